// Login and Logout in-process: a stand-in browser drives the real loopback
// callback over HTTP; the wait's limit and the opener are set by the tests.
#include "cli/commands/login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/auth/token_store.h"
#include "cli/commands/auth_callback.h"
#include "cli/telemetry/sentry_hub.h"
#include "core/base64url.h"
#include "core/terminal_text.h"
#include "core/thread_start.h"
#include "core/unique_fd.h"
#include "support/loopback_client.h"
#include "support/scoped_env.h"

namespace pelmisto::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Builds the callback code as Base64URL of a JSON object with session_jwt and code_challenge,
// adding member_id only when it is non-empty. The values are spliced in without escaping, so they
// must hold no quotes or backslashes.
std::string codeFor(const std::string& jwt, const std::string& challenge, const std::string& member = "") {
  std::string json = R"({"session_jwt":")" + jwt + R"(","code_challenge":")" + challenge + "\"";
  if (!member.empty()) json += R"(,"member_id":")" + member + "\"";
  return core::Base64URLEncode(json + "}");
}

// A session token whose payload holds `claims`.
std::string jwtWith(const std::string& claims) {
  // Only the middle, dot-separated segment carries the claims, Base64URL-encoded; the first and
  // last segments are fixed text.
  return "eyJhbGciOiJub25lIn0." + core::Base64URLEncode(claims) + ".sig";
}

// The value of `key` in the authorize URL's query, unescaped.
std::string queryValue(const std::string& url, const std::string& key) {
  // Takes the first occurrence of key=. When no & follows it, end is npos, the unsigned length
  // wraps to a huge value, and substr clamps it to the rest of the URL.
  size_t at = url.find(key + "=");
  if (at == std::string::npos) return "";
  size_t end = url.find('&', at);
  // Passing true to decode_url turns + into a space as well as undoing percent escapes.
  return httplib::detail::decode_url(url.substr(at + key.size() + 1, end - at - key.size() - 1), true);
}

// Stands in for the browser: on "open", runs `act` on a thread of its own
// with the callback address and the challenge; joined by the fixture.
struct FakeBrowser {
  std::function<void(const std::string& callback, const std::string& challenge)> act;
  std::string url;
  std::thread thread;
  // Counts the open calls, so tests can check that a Login that fails early never opened the
  // browser.
  int opened = 0;
  core::Error operator()(std::string_view u) {
    ++opened;
    url = std::string(u);
    // The thread captures this and reads url. The object must therefore stay in place until the
    // thread is joined, which login() and TearDown do.
    thread = std::thread([this] { act(queryValue(url, "redirect_uri"), queryValue(url, "code_challenge")); });
    // An empty Error tells Login that opening succeeded.
    return {};
  }
};

// GET `target` on the callback's server.
httplib::Result get(const std::string& callback, const std::string& target) {
  const std::string origin = callback.substr(0, callback.find('/', 7));
  httplib::Client client(origin);
  return client.Get(target.c_str());
}

// The port of the callback address.
int portOf(const std::string& callback) { return std::stoi(callback.substr(std::string("http://127.0.0.1:").size())); }

// What arrives on `fd` until the peer closes it; "<reset>" after a reset and
// "<still open>" when it is still open after a generous limit.
std::string readToClose(int fd) {
  std::string out;
  // Polls in one-second steps under a 60-second overall limit. A socket the server never closes
  // then ends as "<still open>" instead of hanging the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // A poll failure other than an interrupted call ends the loop and falls through to "<still
    // open>".
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    if (p.revents == 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed the connection in an orderly way.
    if (n == 0) return out;
    // Any other recv error, such as a reset, is marked in the result rather than dropped.
    if (n < 0) return out + "<reset>";
    out.append(buf, static_cast<size_t>(n));
  }
  return out + "<still open>";
}

// A browser's GET of `target` on the callback's server.
std::string rawRequest(const std::string& target, int port) {
  // Built by hand so it can be sent over sockets the test opens itself, whose answers are then
  // read byte for byte.
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: */*\r\n\r\n";
}

// The whole HTTP answer carrying an HTML `page`.
std::string httpAnswer(std::string_view page) {
  // The exact bytes the server is expected to send, including Connection: close, so readToClose's
  // output can be compared whole.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(page);
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so test processes running at the same time do not
    // share a home.
    home_ = fs::temp_directory_path() / ("pelmisto-login-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    // With HOME pointing at the temporary directory, the token is written under it, at
    // tokenFile().
    env_.Set("HOME", home_.string());
    // The variable must be unset, or Login reports an existing sign-in and opens nothing, as
    // AlreadySignedInOpensNothing shows.
    env_.Unset("PELMISTO_TOKEN");
    env_.Set("PELMISTO_WEB_URL", "http://web.invalid");
    // Sends std::cout into out_ so printed text can be compared; TearDown restores the old buffer.
    old_out_ = std::cout.rdbuf(out_.rdbuf());
    // Clears any user left by an earlier test, since user() reads the shared hub.
    telemetry::sentry::SetUserContext("", "");
  }
  void TearDown() override {
    std::cout.rdbuf(old_out_);
    // Joins the browser thread even when a test stopped before login() joined it, since destroying
    // a joinable std::thread terminates the process.
    if (browser_.thread.joinable()) browser_.thread.join();
    fs::remove_all(home_);
  }
  // Logs in with the stand-in browser doing `act`, and `options` for the rest.
  core::Error login(std::function<void(const std::string&, const std::string&)> act, LoginOptions options = {}) {
    browser_.act = std::move(act);
    // Two minutes keeps a stalled test from waiting forever, while leaving every browser action
    // time to finish.
    options.wait_limit = std::chrono::minutes(2);
    // std::ref makes Login call this fixture's browser_, so url, opened and the thread are visible
    // here; a copy would keep its own.
    options.open_browser = std::ref(browser_);
    auto err = Login(ctx_, options);
    // Joined here so the browser's checks and captured values are complete before the test reads
    // them.
    if (browser_.thread.joinable()) browser_.thread.join();
    return err;
  }
  // The text printed up to the wait, for a browser that opened.
  std::string opened() const {
    // The expected output up to the wait. It embeds the URL the browser received, so it holds only
    // after the browser was opened.
    return "\n  Opening browser to log in...\n\n  If your browser didn't open, visit:\n  " + browser_.url +
           "\n\n  Waiting for authorization...\n";
  }
  fs::path tokenFile() const { return home_ / ".pelmisto" / "token"; }
  std::string storedToken() const {
    std::ifstream in(tokenFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    // Keeps only the permission bits. A failed stat gives 0, so a missing path never matches 0600
    // or 0700.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  std::string user() const { return telemetry::sentry::CurrentHub()->ScopeSnapshot().user.id; }

  test_support::ScopedEnv env_;
  fs::path home_;
  std::ostringstream out_;
  std::streambuf* old_out_ = nullptr;
  FakeBrowser browser_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(LoginTest, ACodeWithTheChallengeSignsIn) {
  // The token's claims and the code's payload carry different member ids, to show which one
  // becomes the telemetry user.
  const std::string jwt = jwtWith(R"({"member_id":"m-claim"})");
  auto err = login([&](const std::string& cb, const std::string& challenge) {
    auto res = get(cb, "/callback?code=" + codeFor(jwt, challenge, "m-payload"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, completionPage());
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out_.str(), opened() + "\n  Logged in successfully.\n\n");
  EXPECT_EQ(storedToken(), jwt);
  // The token file must be readable only by its owner, and its folder only by its owner as well.
  EXPECT_EQ(modeOf(tokenFile()), 0600u);
  EXPECT_EQ(modeOf(home_ / ".pelmisto"), 0700u);
  EXPECT_EQ(user(), "m-payload");  // the payload's member id wins over the token's
}

TEST_F(LoginTest, TheAuthorizeUrlNamesTheChallengeAndTheListeningPort) {
  std::string port_seen;
  login([&](const std::string& cb, const std::string& challenge) {
    // Keeps the port text between the prefix and the next /, to compare with the port named in the
    // authorize URL.
    port_seen = cb.substr(std::string("http://127.0.0.1:").size());
    port_seen = port_seen.substr(0, port_seen.find('/'));
    get(cb, "/callback?code=" + codeFor("j.w.t", challenge));
  });
  // The challenge must be 43 Base64URL characters, the unpadded length of a SHA-256 digest.
  // redirect_uri must be percent-encoded and point at /callback.
  const std::regex shape(
      "http://web\\.invalid/cli-authorize\\?code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256&"
      "redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(browser_.url, m, shape)) << browser_.url;
  EXPECT_EQ(m[1].str(), port_seen);
  // The URL must name the port actually bound, never 0.
  EXPECT_NE(port_seen, "0");
}

TEST_F(LoginTest, TheMemberIdFallsBackToTheTokenClaims) {
  struct Case {
    std::string claims, member;
  };
  // A string member_id is used; a non-string one falls back to sub; an empty sub leaves the user
  // empty.
  const Case cases[] = {
      {R"({"member_id":"m-1","sub":"s-1"})", "m-1"},
      {R"({"member_id":7,"sub":"s-2"})", "s-2"},
      {R"({"sub":""})", ""},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole loop, so each case clears the user, the stored token and the
    // output itself.
    telemetry::sentry::SetUserContext("", "");
    fs::remove_all(home_ / ".pelmisto");
    out_.str("");
    auto err = login([&](const std::string& cb, const std::string& challenge) {
      get(cb, "/callback?code=" + codeFor(jwtWith(c.claims), challenge));
    });
    EXPECT_FALSE(err) << c.claims;
    EXPECT_EQ(user(), c.member) << c.claims;
  }
}

TEST_F(LoginTest, RequestsWithoutAValueKeepItWaiting) {
  auto err = login([&](const std::string& cb, const std::string& challenge) {
    // A /callback with neither code nor error gets 400, and another path gets 404. Neither ends
    // the login, so the valid callback that follows still signs in.
    auto empty = get(cb, "/callback");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400);
    auto other = get(cb, "/elsewhere?code=x");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    get(cb, "/callback?code=" + codeFor("j.w.t", challenge));
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(storedToken(), "j.w.t");
}

TEST_F(LoginTest, ADeniedLoginShowsTheMessageUnescapedAndStoresNothing) {
  // The message holds HTML and quotes. The error and the terminal carry it exactly as sent, and
  // the page is whatever cancellationPage makes of the raw text.
  const std::string message = "<script>alert('x')</script> & \"no\"";
  auto err = login([&](const std::string& cb, const std::string&) {
    auto res =
        get(cb, "/callback?error=access_denied&error_description=" + httplib::detail::encode_query_param(message));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, cancellationPage(message));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), message);
  EXPECT_EQ(out_.str(), opened() + "\n  Authorization denied: " + message + "\n\n");
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(LoginTest, AChallengeThatDiffersOnlyInLetterCaseFails) {
  auto err = login([&](const std::string& cb, const std::string& challenge) {
    std::string other = challenge;
    // Flips the case of every letter, so the challenge differs only in case; the comparison must
    // be exact.
    for (char& c : other) c = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
    get(cb, "/callback?code=" + codeFor("j.w.t", other));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "PKCE challenge mismatch");
  EXPECT_EQ(out_.str(), opened() + "\n  Authorization code verification failed.\n\n");
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(LoginTest, ATokenThatCannotBeStoredIsReported) {
  // A home whose name holds an escape sequence: the error quotes the path.
  const fs::path home = home_ / "h\x1b[2Jome";
  fs::create_directories(home);
  env_.Set("HOME", home.string());
  // A file named .pelmisto stands where the folder must be created, so saving the token fails.
  std::ofstream(home / ".pelmisto") << "a file where the folder should be";
  std::string page;
  auto err = login([&](const std::string& cb, const std::string& challenge) {
    auto res = get(cb, "/callback?code=" + codeFor("j.w.t", challenge));
    if (res) page = res->body;
  });
  ASSERT_TRUE(err);
  // The raw path, escape byte included, stays in the error text, while TerminalSafe must strip it
  // from the printed line.
  ASSERT_NE(err.Text().find("h\x1b[2Jome"), std::string::npos) << err.Text();
  EXPECT_EQ(out_.str(), opened() + "\n  Failed to save credentials: " + core::TerminalSafe(err.Text()) + "\n\n");
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos);
  // The browser is told the same, not that the login completed.
  EXPECT_EQ(page, cancellationPage("Failed to save credentials: " + err.Text()));
}

TEST_F(LoginTest, AVerdictLaterThanThePageNamesNoOutcomeAndTheLoginStillSucceeds) {
  // The token's write lasts until the browser has its page, as on a disk
  // that takes longer than the page waits.
  std::mutex mu;
  std::condition_variable cv;
  bool page_shown = false;
  LoginOptions options;
  // The page waits at most 300 ms for the save's verdict. save_token blocks until the page has
  // been shown, so the page can only point to the terminal.
  options.server_limits.answer_deadline = milliseconds(300);
  options.save_token = [&](std::string_view token) {
    std::unique_lock lock(mu);
    // The 30-second bound ends the test if the page never arrives.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return page_shown; });
    return auth::SetAccessToken(token);
  };
  std::string page;
  auto err = login(
      [&](const std::string& cb, const std::string& challenge) {
        auto res = get(cb, "/callback?code=" + codeFor("j.w.t", challenge));
        if (res) page = res->body;
        std::lock_guard lock(mu);
        page_shown = true;
        cv.notify_all();
      },
      options);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out_.str(), opened() + "\n  Logged in successfully.\n\n");
  EXPECT_EQ(storedToken(), "j.w.t");
  // The save finished after the answer, so the page names no outcome even though the login
  // succeeds.
  EXPECT_EQ(page, resultInTerminalPage());
}

TEST_F(LoginTest, EveryCallbackThatReachedTheLoginBeforeItEndedIsAnswered) {
  constexpr int kOthers = 50;
  // The token's write waits until every other callback, and one that never
  // finishes its request, has reached the server: the login ends with them
  // all unanswered.
  std::mutex mu;
  std::condition_variable cv;
  bool code_taken = false, all_sent = false;
  LoginOptions options;
  // The first page waits for the verdict however long the others take, and
  // an unfinished request is cut by the end of the login, not by this.
  options.server_limits.answer_deadline = std::chrono::seconds(30);
  options.server_limits.request_deadline = std::chrono::seconds(120);
  // Signals that the code was taken, then holds the save until the other requests are sent. They
  // all arrive while the login is still running.
  options.save_token = [&](std::string_view token) {
    std::unique_lock lock(mu);
    code_taken = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return all_sent; });
    return auth::SetAccessToken(token);
  };
  std::string first_answer;
  std::vector<std::string> answers;
  std::string unfinished_answer;
  auto err = login(
      [&](const std::string& cb, const std::string& challenge) {
        const int port = portOf(cb);
        const std::string req = rawRequest("/callback?code=" + codeFor("j.w.t", challenge), port);
        // Raw sockets, not httplib, so many requests can be open at once and their exact answers
        // read.
        auto first = test_support::ConnectTo(port);
        ASSERT_TRUE(first && test_support::SendAll(first.Get(), req));
        {
          std::unique_lock lock(mu);
          // The others connect only once the first code is being saved, so none of them can be the
          // callback that signs in.
          ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return code_taken; }));
        }
        std::vector<core::UniqueFd> others;
        for (int i = 0; i < kOthers; ++i) {
          others.push_back(test_support::ConnectTo(port));
          EXPECT_TRUE(others.back() && test_support::SendAll(others.back().Get(), req)) << i;
        }
        auto unfinished = test_support::ConnectTo(port);
        // These headers lack the closing blank line, so this request never completes.
        EXPECT_TRUE(unfinished &&
                    test_support::SendAll(unfinished.Get(), "GET /callback?code=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        {
          std::lock_guard lock(mu);
          all_sent = true;
          cv.notify_all();
        }
        // Reads after all_sent, so each result is everything the server sent on that connection
        // before closing it.
        first_answer = readToClose(first.Get());
        for (auto& fd : others) answers.push_back(readToClose(fd.Get()));
        unfinished_answer = readToClose(unfinished.Get());
      },
      options);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(storedToken(), "j.w.t");
  EXPECT_EQ(first_answer, httpAnswer(completionPage()));
  ASSERT_EQ(answers.size(), static_cast<size_t>(kOthers));
  for (size_t i = 0; i < answers.size(); ++i) {
    // Every later callback, though its code is valid, must get the cancellation page with
    // kLoginEndedReason.
    EXPECT_EQ(answers[i], httpAnswer(cancellationPage(kLoginEndedReason))) << i;
  }
  // Closed without an answer once the login ended, long before its own limit.
  EXPECT_EQ(unfinished_answer, "");
}

TEST_F(LoginTest, WithoutAnOpenerTheUrlIsShownAndTheWaitEndsAtItsLimit) {
  env_.Set("PATH", home_.string());  // no xdg-open or open here
  LoginOptions options;
  // No open_browser is set here, and a short limit makes the wait end quickly. The test then
  // checks the timeout error, the printed URL and that nothing was stored.
  options.wait_limit = milliseconds(200);
  auto err = Login(ctx_, options);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "authorization timed out");
  const std::regex shape(
      "\n  Visit this URL to log in:\n  http://web\\.invalid/cli-authorize\\?code_challenge=[A-Za-z0-9_-]{43}&"
      "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+%2Fcallback\n\n"
      "  Waiting for authorization...\n\n  Authorization timed out\\. Please try again\\.\n\n");
  EXPECT_TRUE(std::regex_match(out_.str(), shape)) << out_.str();
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(LoginTest, AnEndedContextEndsTheWaitSilently) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ctx_ = ctx;
  // Cancelling from the browser thread ends the wait. Only the opening text is printed, with no
  // outcome line.
  auto err = login([&, cancel = cancel](const std::string&, const std::string&) { cancel(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::ErrorIs(err, core::Canceled()));
  EXPECT_EQ(out_.str(), opened());
}

TEST_F(LoginTest, FailuresBeforeTheWaitArePrintedAsErrors) {
  LoginOptions random_fails;
  // A failing verifier stops Login before any server or browser, and the printed error carries the
  // step's prefix.
  random_fails.make_verifier = [] { return core::Result<std::string>(core::Error::New("no entropy")); };
  auto err = Login(ctx_, random_fails);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "generating code verifier: no entropy");
  EXPECT_EQ(out_.str(), "\n  Error: generating code verifier: no entropy\n\n");

  out_.str("");
  LoginOptions cannot_listen;
  cannot_listen.listen_host = "203.0.113.7";  // an address of no interface here
  cannot_listen.open_browser = std::ref(browser_);
  err = Login(ctx_, cannot_listen);
  ASSERT_TRUE(err);
  // rfind at position 0 tests for a prefix only, since the system's reason after it can vary.
  EXPECT_EQ(err.Text().rfind("starting callback server: listen tcp 203.0.113.7:0: ", 0), 0u) << err.Text();
  EXPECT_EQ(out_.str(), "\n  Error: " + err.Text() + "\n\n");
  // Failing to listen stops Login before the browser is opened.
  EXPECT_EQ(browser_.opened, 0);
}

TEST_F(LoginTest, ASystemOutOfThreadsIsAnErrorNotATermination) {
  const auto no_threads = core::WithThreadStarter(
      ctx_, [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); });
  LoginOptions options;
  options.open_browser = std::ref(browser_);
  auto err = Login(no_threads, options);
  ASSERT_TRUE(err);
  const std::string want = "starting callback server: cannot start a thread: " +
                           std::system_error(EAGAIN, std::generic_category()).code().message();
  EXPECT_EQ(err.Text(), want);
  EXPECT_EQ(out_.str(), "\n  Error: " + want + "\n\n");
  EXPECT_EQ(browser_.opened, 0);
}

TEST_F(LoginTest, AlreadySignedInOpensNothing) {
  env_.Set("PELMISTO_TOKEN", "from-env");
  // With the variable set, Login returns success at once and never calls the browser.
  EXPECT_FALSE(login([](const std::string&, const std::string&) {}));
  EXPECT_EQ(out_.str(), "\n  Already logged in. Use 'pelmisto logout' to sign out first.\n\n");
  EXPECT_EQ(browser_.opened, 0);
}

TEST_F(LoginTest, Logout) {
  const std::string note =
      "\n  Note: PELMISTO_TOKEN is set in your environment and still signs you in; unset it to log out "
      "completely.\n\n";
  struct Case {
    std::string name;
    bool token_file;    // a stored token before the logout
    std::string env;    // PELMISTO_TOKEN
    std::string shown;  // what logout prints
  };
  const Case cases[] = {
      {"nothing stored", false, "", "\n  Not currently logged in.\n\n"},
      {"a stored token", true, "", "\n  Logged out successfully.\n\n"},
      {"a stored token and the variable", true, "from-env", "\n  Logged out successfully.\n\n" + note},
      // Only the variable signs in: nothing is removed, and the note says why
      // the user is still signed in.
      {"the variable alone", false, "from-env", "\n  Not currently logged in.\n\n" + note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".pelmisto");
    if (c.token_file) {
      fs::create_directories(home_ / ".pelmisto");
      std::ofstream(tokenFile()) << "tok";
    }
    // An empty value is treated as not signed in, since the cases with "" print no note.
    env_.Set("PELMISTO_TOKEN", c.env);
    out_.str("");
    EXPECT_FALSE(Logout(ctx_));
    EXPECT_EQ(out_.str(), c.shown);
    // Whatever the case, no token file remains afterwards.
    EXPECT_FALSE(fs::exists(tokenFile()));
  }

  // A token path that cannot be removed: the failure is shown, not hidden.
  env_.Set("PELMISTO_TOKEN", "from-env");
  // A folder with content at the token path makes removing it fail.
  fs::create_directories(tokenFile() / "inside");
  out_.str("");
  auto err = Logout(ctx_);
  ASSERT_TRUE(err);
  // Only the prefix is fixed; the rest comes from the system's error.
  EXPECT_EQ(err.Text().rfind("failed to log out: ", 0), 0u) << err.Text();
  EXPECT_EQ(out_.str(), "\n  Error: " + err.Text() + "\n\n");
}

}  // namespace
}  // namespace pelmisto::cli
