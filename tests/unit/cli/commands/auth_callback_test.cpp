#include "cli/commands/auth_callback.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace pelmisto::cli {
namespace {

// One request to the handler with `params` as its query.
httplib::Response call(CallbackQueues& q, std::initializer_list<std::pair<std::string, std::string>> params) {
  httplib::Request req;
  req.path = "/callback";
  for (const auto& [k, v] : params) req.params.emplace(k, v);
  httplib::Response res;
  handleAuthCallback(q, req, res);
  return res;
}

std::string takeCode(CallbackQueues& q) {
  std::string code;
  return q.codes.TryGet(code) == core::TakeStatus::kItem ? code : "<none>";
}

std::string takeError(CallbackQueues& q) {
  core::Error err;
  return q.errors.TryGet(err) == core::TakeStatus::kItem ? err.Text() : "<none>";
}

TEST(AuthCallbackTest, PagesAreByteExact) {
  const std::string head =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Pelmisto CLI</title></head>\n"
      "<body style=\"font-family:system-ui;display:flex;justify-content:center;align-items:center;min-height:100vh;"
      "margin:0;background:#fafafa\">\n<div style=\"text-align:center;max-width:400px;padding:40px;border:1px solid "
      "#e0e0e0;border-radius:10px;background:#fff;box-shadow:0 2px 10px rgba(0,0,0,0.1)\">\n";
  EXPECT_EQ(completionPage(), head +
                                  "<div style=\"font-size:48px;margin-bottom:20px\">\xE2\x9C\x93</div>\n<h1 "
                                  "style=\"margin:0 0 10px\">Authorization Complete</h1>\n<p style=\"color:#666\">You "
                                  "can close this window now.</p>\n</div></body></html>");
  EXPECT_EQ(cancellationPage("M"), head +
                                       "<div style=\"font-size:48px;margin-bottom:20px\">\xE2\x9C\x97</div>\n<h1 "
                                       "style=\"margin:0 0 10px\">Authorization Cancelled</h1>\n<p "
                                       "style=\"color:#666\">M</p>\n<p style=\"color:#999;font-size:14px\">You can "
                                       "close this tab and return to your terminal.</p>\n</div></body></html>");
}

TEST(AuthCallbackTest, HtmlEscapingOfTheFiveCharacters) {
  EXPECT_EQ(htmlEscape(R"(<script>alert("x" & 'y')</script>)"),
            "&lt;script&gt;alert(&#34;x&#34; &amp; &#39;y&#39;)&lt;/script&gt;");
  EXPECT_EQ(htmlEscape("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(AuthCallbackTest, AnErrorWinsOverACodeAndPrefersTheDescription) {
  struct Case {
    std::string name;
    std::initializer_list<std::pair<std::string, std::string>> params;
    std::string message;
  };
  const Case cases[] = {
      {"description", {{"error", "access_denied"}, {"error_description", "<b>No</b> way"}}, "<b>No</b> way"},
      {"empty description", {{"error", "access_denied"}, {"error_description", ""}}, "access_denied"},
      {"error and code", {{"code", "abc"}, {"error", "denied"}}, "denied"},
  };
  for (const auto& c : cases) {
    CallbackQueues q;
    auto res = call(q, c.params);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/html") << c.name;
    EXPECT_EQ(res.body, cancellationPage(c.message)) << c.name;
    EXPECT_EQ(takeError(q), c.message) << c.name;  // the terminal gets it unescaped
    EXPECT_EQ(takeCode(q), "<none>") << c.name;
  }
}

TEST(AuthCallbackTest, ACodeGetsTheCompletionPage) {
  CallbackQueues q;
  auto res = call(q, {{"code", "the-code"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(res.body, completionPage());
  EXPECT_EQ(takeCode(q), "the-code");
}

TEST(AuthCallbackTest, NeitherErrorNorCodeIs400WithNothing) {
  CallbackQueues q;
  auto res = call(q, {{"code", ""}, {"state", "x"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.has_header("Content-Type"));
  EXPECT_EQ(takeCode(q), "<none>");
  EXPECT_EQ(takeError(q), "<none>");
}

TEST(AuthCallbackTest, ASecondValueIsAnsweredButDropped) {
  CallbackQueues q;
  call(q, {{"code", "first"}});
  auto res = call(q, {{"code", "second"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, completionPage());
  call(q, {{"error", "one"}});
  EXPECT_EQ(call(q, {{"error", "two"}}).status, 200);
  EXPECT_EQ(takeCode(q), "first");
  EXPECT_EQ(takeCode(q), "<none>");
  EXPECT_EQ(takeError(q), "one");
  EXPECT_EQ(takeError(q), "<none>");
}

TEST(AuthCallbackTest, TheFirstOfRepeatedParametersCounts) {
  CallbackQueues q;
  call(q, {{"code", "a"}, {"code", "b"}});
  EXPECT_EQ(takeCode(q), "a");
}

}  // namespace
}  // namespace pelmisto::cli
