#include "cli/commands/auth_callback.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base64url.h"
#include "core/thread_start.h"
#include "core/url_escape.h"

namespace pelmisto::cli {
namespace {

// An authorization code carrying `json`.
std::string code(std::string_view json) { return core::Base64URLEncode(json); }

// A code that signs in.
const std::string kGoodCode = code(R"({"session_jwt":"a.b.c","code_challenge":"ch"})");

// One request to the handler with `params` as its query, encoded as a
// browser would send it; a code's page waits up to `verdict_wait`.
callbackReply call(CallbackQueues& q, std::initializer_list<std::pair<std::string, std::string>> params,
                   std::chrono::milliseconds verdict_wait = std::chrono::milliseconds(0)) {
  std::string query;
  for (const auto& [k, v] : params) query += (query.empty() ? "" : "&") + k + "=" + core::QueryEscape(v);
  callbackRequest req;
  req.path = "/callback";
  req.params = parseQuery(query);
  callbackReply res;
  handleAuthCallback(q, req, res, verdict_wait);
  return res;
}

// Plays the login: takes the code from `q` and gives `reason` as its verdict
// (empty: the token is stored); joined on destruction.
class verdictGiver {
 public:
  verdictGiver(CallbackQueues& q, std::string reason) {
    auto t = core::StartThread(core::Context::Background(), [&q, reason = std::move(reason)] {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
      (void)q.codes.Get(ctx);
      cancel();
      q.Decide(reason);
    });
    EXPECT_TRUE(t.ok());
    if (t.ok()) thread_ = std::move(*t);
  }
  ~verdictGiver() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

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

TEST(AuthCallbackTest, ACodeGetsThePageOfTheLoginsVerdict) {
  struct Case {
    std::string name;
    std::string reason;  // the login's verdict
    std::string page;
  };
  const Case cases[] = {
      {"token stored", "", std::string(completionPage())},
      {"not decodable", "Invalid authorization code: missing session token",
       cancellationPage("Invalid authorization code: missing session token")},
      {"cannot be stored", "Failed to save credentials: mkdir /h/.pelmisto: not a directory",
       cancellationPage("Failed to save credentials: mkdir /h/.pelmisto: not a directory")},
      {"markup in the reason", "Invalid authorization code: <script>",
       cancellationPage("Invalid authorization code: <script>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackQueues q;
    callbackReply res;
    {
      verdictGiver login(q, c.reason);
      res = call(q, {{"code", kGoodCode}}, std::chrono::seconds(30));
    }
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "text/html");
    EXPECT_EQ(res.body, c.page);
    EXPECT_EQ(res.body.find("<script>"), std::string::npos);
  }
}

TEST(AuthCallbackTest, ACodeWithoutAVerdictInTimeClaimsNoOutcome) {
  CallbackQueues q;
  auto res = call(q, {{"code", kGoodCode}}, std::chrono::milliseconds(20));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/html");
  EXPECT_EQ(res.body, resultInTerminalPage());
  // The login may still succeed or fail: the page says neither.
  EXPECT_EQ(res.body.find("Complete"), std::string::npos);
  EXPECT_EQ(res.body.find("Cancelled"), std::string::npos);
  EXPECT_NE(res.body.find("<h1 style=\"margin:0 0 10px\">Login Result in Terminal</h1>"), std::string::npos);
  EXPECT_NE(res.body.find("result is shown in your terminal"), std::string::npos);
  EXPECT_EQ(takeCode(q), kGoodCode);
}

TEST(AuthCallbackTest, ACallbackAfterTheLoginEndedIsToldSo) {
  CallbackQueues q;
  q.End();
  EXPECT_EQ(call(q, {{"code", kGoodCode}}).body, cancellationPage(kLoginEndedReason));
  EXPECT_EQ(call(q, {{"error", "denied"}}).body, cancellationPage(kLoginEndedReason));
  EXPECT_EQ(takeCode(q), "<none>");
  EXPECT_EQ(takeError(q), "<none>");

  // A code taken but not yet judged when the login stops waiting.
  CallbackQueues late;
  auto t = core::StartThread(core::Context::Background(), [&late] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (late.codes.Size() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    late.End();
  });
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(call(late, {{"code", kGoodCode}}, std::chrono::seconds(30)).body, cancellationPage(kLoginEndedReason));
  t->join();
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

TEST(AuthCallbackTest, OnlyTheFirstValueIsTakenTheRestAreToldTheLoginEnded) {
  const std::string second = code(R"({"session_jwt":"x.y.z","code_challenge":"ch"})");
  CallbackQueues q;
  {
    verdictGiver login(q, "");
    EXPECT_EQ(call(q, {{"code", kGoodCode}}, std::chrono::seconds(30)).body, completionPage());
  }
  for (const auto& params : {std::initializer_list<std::pair<std::string, std::string>>{{"code", second}},
                             std::initializer_list<std::pair<std::string, std::string>>{{"error", "two"}}}) {
    auto res = call(q, params);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, cancellationPage(kLoginEndedReason));
  }
  EXPECT_EQ(takeCode(q), "<none>");
  EXPECT_EQ(takeError(q), "<none>");

  // An error first: a code after it is dropped too.
  CallbackQueues denied;
  EXPECT_EQ(call(denied, {{"error", "one"}}).body, cancellationPage("one"));
  EXPECT_EQ(call(denied, {{"code", kGoodCode}}).body, cancellationPage(kLoginEndedReason));
  EXPECT_EQ(takeError(denied), "one");
  EXPECT_EQ(takeCode(denied), "<none>");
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
