#include "cli/commands/auth_callback.h"

#include <gtest/gtest.h>

#include "core/base64url.h"
#include "core/url_escape.h"

namespace pelmisto::cli {
namespace {

// The challenge of the login these requests come back to.
constexpr std::string_view kChallenge = "ch";

// An authorization code carrying `json`.
std::string code(std::string_view json) { return core::Base64URLEncode(json); }

// A code that signs in with kChallenge.
const std::string kGoodCode = code(R"({"session_jwt":"a.b.c","code_challenge":"ch"})");

// One request to the handler with `params` as its query, encoded as a
// browser would send it.
callbackReply call(CallbackQueues& q, std::initializer_list<std::pair<std::string, std::string>> params) {
  std::string query;
  for (const auto& [k, v] : params) query += (query.empty() ? "" : "&") + k + "=" + core::QueryEscape(v);
  callbackRequest req;
  req.path = "/callback";
  req.params = parseQuery(query);
  callbackReply res;
  handleAuthCallback(q, kChallenge, req, res);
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
    EXPECT_EQ(res.content_type, "text/html") << c.name;
    EXPECT_EQ(res.body, cancellationPage(c.message)) << c.name;
    EXPECT_EQ(takeError(q), c.message) << c.name;  // the terminal gets it unescaped
    EXPECT_EQ(takeCode(q), "<none>") << c.name;
  }
}

TEST(AuthCallbackTest, ACodeThatSignsInGetsTheCompletionPage) {
  CallbackQueues q;
  auto res = call(q, {{"code", kGoodCode}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/html");
  EXPECT_EQ(res.body, completionPage());
  EXPECT_EQ(takeCode(q), kGoodCode);
}

TEST(AuthCallbackTest, ACodeThatCannotSignInGetsTheCancellationPageWithTheReason) {
  struct Case {
    std::string name;
    std::string code;
    std::string reason;
  };
  const Case cases[] = {
      {"not base64", "!!!", "Invalid authorization code: decoding: illegal base64 data at input byte 0"},
      {"no session token", code(R"({"code_challenge":"ch"})"), "Invalid authorization code: missing session token"},
      {"markup in the token", code(R"({"session_jwt":"<b>\r\n","code_challenge":"ch"})"),
       "Invalid authorization code: invalid session token"},
      {"another challenge", code(R"({"session_jwt":"a.b.c","code_challenge":"CH"})"),
       "Authorization code verification failed."},
  };
  for (const auto& c : cases) {
    CallbackQueues q;
    auto res = call(q, {{"code", c.code}});
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.content_type, "text/html") << c.name;
    EXPECT_EQ(res.body, cancellationPage(c.reason)) << c.name;
    // The login still gets the code and says what went wrong itself.
    EXPECT_EQ(takeCode(q), c.code) << c.name;
  }
}

TEST(AuthCallbackTest, ReasonsAreEscapedInThePage) {
  CallbackQueues q;
  auto res = call(q, {{"code", code(R"({"session_jwt":"t","code_challenge":"<i>"})")}});
  EXPECT_NE(res.body.find("<p style=\"color:#666\">Authorization code verification failed.</p>"), std::string::npos);
  auto bad = call(q, {{"code", "<script>"}});
  EXPECT_EQ(bad.body.find("<script>"), std::string::npos) << bad.body;
}

TEST(AuthCallbackTest, NeitherErrorNorCodeIs400WithNothing) {
  CallbackQueues q;
  auto res = call(q, {{"code", ""}, {"state", "x"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.content_type, "");
  EXPECT_EQ(takeCode(q), "<none>");
  EXPECT_EQ(takeError(q), "<none>");
}

TEST(AuthCallbackTest, ASecondValueIsAnsweredButDropped) {
  CallbackQueues q;
  const std::string second = code(R"({"session_jwt":"x.y.z","code_challenge":"ch"})");
  call(q, {{"code", kGoodCode}});
  auto res = call(q, {{"code", second}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, completionPage());
  call(q, {{"error", "one"}});
  EXPECT_EQ(call(q, {{"error", "two"}}).status, 200);
  EXPECT_EQ(takeCode(q), kGoodCode);
  EXPECT_EQ(takeCode(q), "<none>");
  EXPECT_EQ(takeError(q), "one");
  EXPECT_EQ(takeError(q), "<none>");
}

TEST(AuthCallbackTest, TheFirstOfRepeatedParametersCounts) {
  CallbackQueues q;
  call(q, {{"code", "a"}, {"code", "b"}});
  EXPECT_EQ(takeCode(q), "a");
}

TEST(CallbackQueryTest, QueriesDecodeAsBrowsersEncodeThem) {
  auto params = parseQuery("a=1+2%26%3d&b&=x&c=%zz%4&a=2&&d=%E2%9C%93");
  EXPECT_EQ(params["a"], "1 2&=");
  EXPECT_EQ(params["b"], "");
  EXPECT_EQ(params[""], "x");
  EXPECT_EQ(params["c"], "%zz%4");
  EXPECT_EQ(params["d"], "\xE2\x9C\x93");
}

}  // namespace
}  // namespace pelmisto::cli
