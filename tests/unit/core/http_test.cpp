/*
 * Runs the HTTP client against a loopback server whose routes do different things: record what
 * arrived, answer chosen statuses and sizes, stall until the server stops, or stream without end.
 * The fixture registers every route before Start. Each test compares the client's result, error
 * text and HttpFailure stage with what its route does. Handlers run on server threads while the
 * test thread reads, so recorded requests pass through seen_ under mu_. A final table drives
 * ChooseProxy with a lookup over a map instead of the process environment.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include "support/scoped_env.h"

#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "core/http_proxy.h"
#include "loopback_server.h"

namespace pelmisto::core {
namespace {

using testing::LoopbackServer;
using namespace std::chrono_literals;

// Bearer value the tests search for in error text, to check that header values never appear there.
constexpr const char* kToken = "secret-token-123";

// What the server saw of the last request.
struct Seen {
  std::string method, path, body;
  std::multimap<std::string, std::string> headers;
};

// Holds the server, what it last saw and the cancel hook that the /cancel-me route calls.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the request under the lock, then answers 201 with an extra header and an echoed body.
    // A test can thus see a non-200 status, a response header and its own body come back through
    // the client.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.method = req.method;
      seen_.path = req.path;
      seen_.body = req.body;
      // Cleared first because seen_ lives for the whole test, and the method loop sends four
      // requests in turn.
      seen_.headers.clear();
      for (const auto& [k, v] : req.headers) seen_.headers.emplace(k, v);
      res.status = 201;
      res.set_header("X-Answer", "forty-two");
      res.set_content("echo:" + req.body, "text/plain");
    };
    srv_.Http().Get("/echo", record);
    srv_.Http().Post("/echo", record);
    srv_.Http().Put("/echo", record);
    srv_.Http().Delete("/echo", record);
    // The path digits become the status, e.g. /status/404 answers 404 with the body "body of 404".
    srv_.Http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    // Answers a redirect to /echo, which the client is expected to hand back as is, without
    // following it.
    srv_.Http().Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    // The content provider is given a length of 1000 but writes only 12 bytes, then blocks until
    // the server stops. The status line and headers (status 200) arrive, but the body stalls, so a
    // timeout must land in the body stage.
    srv_.Http().Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/json", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("{\"policies\":", 12);
        srv_.WaitUntilStopped();
        return false;
      });
    });
    // /sized/N answers exactly N bytes of 'x', e.g. /sized/1001 gives one byte more than a
    // 1000-byte limit.
    srv_.Http().Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    // A reply that never ends: spaces as fast as the client takes them.
    srv_.Http().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // The chunk provider always writes another 64 KiB and never ends the stream, so only the
      // client's body limit can stop the read.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string kChunk(64 * 1024, ' ');
        return sink.write(kChunk.data(), kChunk.size());
      });
    });
    // Blocks before any status or header is sent, so a timeout here finds no reply at all.
    srv_.Http().Get("/stall-header", [this](const httplib::Request&, httplib::Response& res) {
      srv_.WaitUntilStopped();
      res.set_content("late", "text/plain");
    });
    // Fires the test's cancel hook once the request has arrived, then stalls. The client must
    // notice the canceled context instead of waiting for the server.
    srv_.Http().Post("/cancel-me", [this](const httplib::Request&, httplib::Response& res) {
      cancel_();
      srv_.WaitUntilStopped();
      res.set_content("late", "text/plain");
    });
    // Start returns an error value; false means the server is listening before any test sends.
    ASSERT_FALSE(srv_.Start());
  }

  std::string url(const std::string& path) const { return srv_.BaseUrl() + path; }

  // Every request carries a bearer Authorization and a JSON Content-Type, so tests can check that
  // both arrive and that the token stays out of errors.
  HttpRequest request(std::string method, const std::string& path, std::string body = "") const {
    HttpRequest req;
    req.method = std::move(method);
    req.url = url(path);
    req.headers = {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    return req;
  }

  std::mutex mu_;
  Seen seen_;
  // A no-op unless the cancel test swaps in a real cancel function before sending.
  CancelFunc cancel_ = [] {};
  // Declared last, so it is destroyed before mu_, seen_ and cancel_, which its handlers reach
  // through this.
  LoopbackServer srv_;
};

// GET and DELETE send an empty body. Reply header lookup is expected to ignore case ("x-answer"
// finds "X-Answer") and to give an empty string for a missing header. No Expect header may reach
// the server.
TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndPassesTheReplyThrough) {
  auto client = NewHttpClient();
  for (std::string method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    std::string body = method == "GET" || method == "DELETE" ? "" : R"({"name":"x"})";
    auto res = client->Do(Context::Background(), request(method, "/echo", body));
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "echo:" + body);
    EXPECT_EQ(res->Header("x-answer"), "forty-two");
    EXPECT_EQ(res->Header("No-Such-Header"), "");
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_.method, method);
    EXPECT_EQ(seen_.body, body);
    EXPECT_EQ(seen_.headers.count("Authorization"), 1u);
    EXPECT_EQ(seen_.headers.find("Authorization")->second, std::string("Bearer ") + kToken);
    EXPECT_EQ(seen_.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(seen_.headers.count("Expect"), 0u);
  }
}

// Runs started together meet a fresh service together: each of the requests
// that reach it at the same moment gets its own whole reply, and under the
// thread sanitizer the server's first parse on several threads at once is no
// report.
TEST_F(HttpClientTest, RequestsSentTogetherFromManyThreadsEachGetTheirOwnReply) {
  constexpr int kThreads = 8;
  auto client = NewHttpClient();
  // Every thread waits here, so all eight requests leave at the same moment.
  std::latch together(kThreads);
  std::vector<std::string> bodies(kThreads), errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      together.arrive_and_wait();
      // Thread i asks for 100+i bytes, so each body's length shows whose reply it is; e.g. thread
      // 3 must get 103 bytes.
      auto res = client->Do(Context::Background(), request("GET", "/sized/" + std::to_string(100 + i)));
      if (res.ok()) bodies[i] = res->body;
      else errors[i] = res.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(bodies[i], std::string(static_cast<std::size_t>(100 + i), 'x'));
  }
}

// A large body without a Content-Type must reach the server whole, with neither a Content-Type nor
// an Expect header added.
TEST_F(HttpClientTest, BodyWithoutContentTypeIsNotLabelledAsAForm) {
  HttpRequest req;
  req.method = "POST";
  req.url = url("/echo");
  req.body = std::string(5000, 'x');  // large enough for libcurl to want "Expect: 100-continue"
  auto res = NewHttpClient()->Do(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.body.size(), 5000u);
  EXPECT_EQ(seen_.headers.count("Content-Type"), 0u);
  EXPECT_EQ(seen_.headers.count("Expect"), 0u);
}

TEST_F(HttpClientTest, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
  auto client = NewHttpClient();
  // Each status, error codes included, comes back as a response. 204 has no body even though the
  // handler sets one, hence the empty expected body.
  for (int status : {200, 204, 401, 404, 422, 502}) {
    auto res = client->Do(Context::Background(), request("GET", "/status/" + std::to_string(status)));
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, status == 204 ? "" : "body of " + std::to_string(status));
  }
  auto res = client->Do(Context::Background(), request("GET", "/redirect"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("Location"), "/echo");
}

// With a 1s limit, the stalled body fails. Its failure is tagged with the body stage and the
// status 200 that had already arrived.
TEST_F(HttpClientTest, StalledBodyPastTheLimitFailsWhileReadingTheBody) {
  auto client = NewHttpClient({.timeout = 1s});
  auto start = Clock::now();
  auto res = client->Do(Context::Background(), request("GET", "/stall-body"));
  ASSERT_FALSE(res.ok());
  // Five seconds leaves room above the 1s limit while proving that the client did not wait for the
  // server to stop.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(res.error().Text(), "Get \"" + url("/stall-body") + "\": timeout exceeded (limit 1s)");
  EXPECT_TRUE(ErrorIs(res.error(), HttpTimeoutExceeded()));
  const auto* failure = ErrorAs<HttpFailure>(res.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->stage, HttpStage::kBody);
  EXPECT_EQ(failure->status, 200);
}

// The limit is inclusive: 1000 bytes fit and 1001 fail, with the limit spelled in bytes in the
// message.
TEST_F(HttpClientTest, ReplyBodyIsReadUpToTheLimitAndNoFurther) {
  auto client = NewHttpClient({.timeout = 30s, .max_body = 1000});
  auto fits = client->Do(Context::Background(), request("GET", "/sized/1000"));
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_EQ(fits->body.size(), 1000u);

  auto over = client->Do(Context::Background(), request("GET", "/sized/1001"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "Get \"" + url("/sized/1001") + "\": reply body larger than the limit of 1000 bytes");
  EXPECT_TRUE(ErrorIs(over.error(), HttpBodyTooLarge()));
  const auto* failure = ErrorAs<HttpFailure>(over.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->stage, HttpStage::kBody);
  EXPECT_EQ(failure->status, 200);
}

// 2u << 20 is 2097152 bytes, shown as "2 MB" in the message. The 120s timeout means only the size
// limit can end this read within the test.
TEST_F(HttpClientTest, EndlessReplyStopsAtTheLimitNotTheTimeLimit) {
  auto client = NewHttpClient({.timeout = 120s, .max_body = 2u << 20});
  auto res = client->Do(Context::Background(), request("GET", "/endless"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "Get \"" + url("/endless") + "\": reply body larger than the limit of 2 MB");
  EXPECT_TRUE(ErrorIs(res.error(), HttpBodyTooLarge()));
  // The default cap, used when no max_body is given, is 64 MiB.
  EXPECT_EQ(kMaxReplyBody, 64u << 20);
}

// A 400ms limit against a route that never sends headers is reported as a timeout in the no-reply
// stage.
TEST_F(HttpClientTest, StalledHeaderPastTheLimitIsNoReply) {
  auto res = NewHttpClient({.timeout = 400ms})->Do(Context::Background(), request("GET", "/stall-header"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "Get \"" + url("/stall-header") + "\": timeout exceeded (limit 400ms)");
  ASSERT_NE(ErrorAs<HttpFailure>(res.error()), nullptr);
  EXPECT_EQ(ErrorAs<HttpFailure>(res.error())->stage, HttpStage::kNoReply);
}

// The 200ms context deadline comes before the client's own limit, so the error is the context's
// deadline, not a client timeout.
TEST_F(HttpClientTest, ContextDeadlineTighterThanTheLimitWins) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto res = NewHttpClient()->Do(ctx, request("GET", "/stall-header"));
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "Get \"" + url("/stall-header") + "\": context deadline exceeded");
  EXPECT_TRUE(ErrorIs(res.error(), DeadlineExceeded()));
}

TEST_F(HttpClientTest, CancelledContextEndsTheExchangeAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The server calls this once the POST has arrived, which cancels the context mid-exchange.
  cancel_ = cancel;  // the server cancels once the request has arrived
  auto start = Clock::now();
  auto res = NewHttpClient()->Do(ctx, request("POST", "/cancel-me", "{}"));
  ASSERT_FALSE(res.ok());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(res.error().Text(), "Post \"" + url("/cancel-me") + "\": context canceled");
  EXPECT_TRUE(ErrorIs(res.error(), Canceled()));

  // An already-canceled context fails a new exchange too; the method appears in the text as
  // "Delete".
  auto again = NewHttpClient()->Do(ctx, request("DELETE", "/echo"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "Delete \"" + url("/echo") + "\": context canceled");
}

// Starting and then stopping a server gives a port with nothing listening, so the connect fails.
TEST_F(HttpClientTest, ConnectionRefused) {
  LoopbackServer closed;
  ASSERT_FALSE(closed.Start());
  std::string base = closed.BaseUrl();
  closed.Stop();
  HttpRequest req = request("GET", "/");
  req.url = base + "/api/policies/";
  auto res = NewHttpClient()->Do(Context::Background(), req);
  ASSERT_FALSE(res.ok());
  const std::string& text = res.error().Text();
  EXPECT_EQ(text.rfind("Get \"" + req.url + "\": ", 0), 0u) << text;
  // "onnect" matches the word whether or not its first letter is a capital.
  EXPECT_NE(text.find("onnect"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(ErrorAs<HttpFailure>(res.error())->stage, HttpStage::kNoReply);
}

// A header value with a line break, a file scheme and a URL with a space each fail in the request
// stage. The token stays out of the message, and the server records nothing.
TEST_F(HttpClientTest, BadRequestsFailBeforeSendingAndNeverShowHeaderValues) {
  auto client = NewHttpClient();
  HttpRequest bad_header = request("GET", "/echo");
  bad_header.headers.emplace_back("X-Injected", std::string(kToken) + "\r\nEvil: 1");
  HttpRequest bad_scheme = request("GET", "/echo");
  bad_scheme.url = "file:///etc/passwd";
  HttpRequest bad_url = request("GET", "/echo");
  bad_url.url = "http://exa mple.com/";
  for (const auto& req : {bad_header, bad_scheme, bad_url}) {
    auto res = client->Do(Context::Background(), req);
    ASSERT_FALSE(res.ok()) << req.url;
    EXPECT_EQ(res.error().Text().find(kToken), std::string::npos);
    EXPECT_EQ(ErrorAs<HttpFailure>(res.error())->stage, HttpStage::kRequest) << res.error().Text();
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(seen_.method.empty());
}

using pelmisto::test_support::ScopedEnv;

// Clears every other proxy variable, so HTTP_PROXY alone can route the request.
TEST_F(HttpClientTest, UpperCaseProxyVariableIsHonoured) {
  LoopbackServer proxy;
  std::string proxied_target;
  proxy.Http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxied_target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  ASSERT_FALSE(proxy.Start());
  ScopedEnv lower("http_proxy", nullptr);
  ScopedEnv all("all_proxy", nullptr);
  ScopedEnv all_upper("ALL_PROXY", nullptr);
  ScopedEnv no("no_proxy", nullptr);
  ScopedEnv no_upper("NO_PROXY", nullptr);
  ScopedEnv upper("HTTP_PROXY", proxy.BaseUrl().c_str());
  HttpRequest req;
  // A .invalid host cannot be resolved, so a successful reply can only have come through the
  // proxy. The proxy sees the absolute URL as the target.
  req.url = "http://policies.invalid/api/policies/";
  auto res = NewHttpClient({.timeout = 5s})->Do(Context::Background(), req);
  proxy.Stop();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "via proxy");
  EXPECT_EQ(proxied_target, "http://policies.invalid/api/policies/");
}

// Lower-case names win over upper-case, and an empty lower-case value falls through to upper-case.
// HTTP_PROXY is ignored when REQUEST_METHOD is set. ALL_PROXY is the fallback. Loopback hosts get
// no proxy.
TEST(ChooseProxy, EnvironmentTable) {
  struct Case {
    std::string name, scheme, host;
    std::map<std::string, std::string> env;
    std::string proxy, no_proxy;
  };
  const std::vector<Case> cases = {
      {"https lower", "https", "api.example", {{"https_proxy", "http://l"}}, "http://l", ""},
      {"https upper", "https", "api.example", {{"HTTPS_PROXY", "http://u"}}, "http://u", ""},
      {"lower wins",
       "https",
       "api.example",
       {{"https_proxy", "http://l"}, {"HTTPS_PROXY", "http://u"}},
       "http://l",
       ""},
      {"empty lower falls through",
       "https",
       "api.example",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://u"}},
       "http://u",
       ""},
      {"http upper", "http", "api.example", {{"HTTP_PROXY", "http://u"}}, "http://u", ""},
      {"http upper ignored under CGI",
       "http",
       "api.example",
       {{"HTTP_PROXY", "http://u"}, {"REQUEST_METHOD", "GET"}},
       "",
       ""},
      {"scheme-specific only", "https", "api.example", {{"HTTP_PROXY", "http://u"}}, "", ""},
      {"all_proxy fallback", "https", "api.example", {{"ALL_PROXY", "socks5://a"}}, "socks5://a", ""},
      {"no_proxy both cases",
       "https",
       "api.example",
       {{"HTTPS_PROXY", "http://u"}, {"NO_PROXY", ".example"}},
       "http://u",
       ".example"},
      {"no_proxy lower wins", "https", "api.example", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, "", "a"},
      {"loopback name", "https", "localhost", {{"HTTPS_PROXY", "http://u"}}, "", ""},
      {"loopback v4", "http", "127.0.0.1", {{"http_proxy", "http://l"}}, "", ""},
      {"loopback v6", "http", "[::1]", {{"http_proxy", "http://l"}}, "", ""},
  };
  for (const auto& c : cases) {
    // Absent names return nullopt rather than "", so an empty variable and an unset one stay
    // distinct, as the fall-through case needs.
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    ProxyChoice got = ChooseProxy(c.scheme, c.host, env);
    EXPECT_EQ(got.proxy, c.proxy) << c.name;
    EXPECT_EQ(got.no_proxy, c.no_proxy) << c.name;
  }
}

}  // namespace
}  // namespace pelmisto::core
