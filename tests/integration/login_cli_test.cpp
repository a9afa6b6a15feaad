// `pelmisto login` and `logout` through the built binary: a stand-in opener
// (xdg-open, first on PATH) follows the authorize URL to the stand-in front
// end, which sends it back to the loopback callback; once, a real headless
// browser does the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cli_support.h"
#include "core/base64url.h"
#include "core/process.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;

// Only RealBrowserTest uses this path; its SetUp skips the test when the file is not executable.
constexpr const char* kBrowser = "/usr/bin/chromium-headless-shell";

// A session token whose payload names a member.
std::string sessionToken() {
  // Three dot-joined parts, with the middle built as the base64url form of a JSON payload naming
  // member_id, so every call returns the same string and tests can compare the stored file with a
  // fresh call.
  return "eyJhbGciOiJub25lIn0." + core::Base64URLEncode(R"({"member_id":"member-test-1"})") + ".sig";
}

// Reads a named pipe to its end, giving up after a generous limit.
std::string readFifo(const fs::path& fifo) {
  // O_NONBLOCK lets the open return at once instead of blocking until some writer opens the pipe.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "<cannot open>";
  std::string out;
  // Before any writer has opened the pipe a read returns 0, so end of file only ends the loop once
  // data has arrived; after that a 0 means every writer has closed it.
  bool writer_seen = false;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, so only two minutes of silence or a poll error ends the read
    // early, returning whatever arrived so far.
    if (::poll(&p, 1, 120000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      writer_seen = true;
    } else if ((n == 0 && writer_seen) || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      // EAGAIN and EINTR go back to poll; any other read error ends the loop.
      break;
    }
  }
  ::close(fd);
  return out;
}

class LoginCliTest : public CliTest {
 protected:
  // StartService must come first because the web URL is taken from the running service.
  void SetUp() override {
    StartService();
    env_.Set("PELMISTO_WEB_URL", service_.BaseUrl());
    // Putting this directory first on PATH makes the login find the opener there; the log path
    // lets tests check what it was asked to open.
    env_.PrependPath(std::string(PELMISTO_FAKES_DIR) + "/opener");
    env_.Set("FAKE_OPENER_LOG", (tmp_ / "opener.log").string());
  }
  // The latest authorize URL as the front end received it.
  std::string authorizeURL() const {
    // Stays as this marker when the service saw no authorize request, so a mismatch shows plainly
    // in failure output.
    std::string url = "<no authorize request>";
    // Each request starting with the prefix overwrites url, so the last one wins; the login must
    // have run for it to be recorded.
    for (const auto& r : service_.Requests()) {
      if (r.path.rfind("/cli-authorize?", 0) == 0) url = service_.BaseUrl() + r.path;
    }
    return url;
  }
  // The challenge in the authorize URL.
  std::string challenge() const {
    std::string url = authorizeURL();
    // 15 is the length of "code_challenge=". When no '&' follows, find gives npos and substr takes
    // the rest of the URL.
    size_t at = url.find("code_challenge=") + 15;
    return url.substr(at, url.find('&', at) - at);
  }
  // What login prints before its outcome when the opener started.
  std::string opened() const {
    // Built from authorizeURL, so it is only right after the Run it describes has reached the
    // service.
    return "\n  Opening browser to log in...\n\n  If your browser didn't open, visit:\n  " + authorizeURL() +
           "\n\n  Waiting for authorization...\n";
  }
  fs::path tokenFile() const { return home_ / ".pelmisto" / "token"; }
};

TEST_F(LoginCliTest, TheBrowserRoundTripStoresTheToken) {
  service_.SetAuthorize({.session_jwt = sessionToken(), .member_id = "member-payload-1"});
  auto r = Run({"login"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, opened() + "\n  Logged in successfully.\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(tokenFile()), sessionToken());
  EXPECT_EQ(ModeOf(tokenFile()), 0600u);
  EXPECT_EQ(ModeOf(home_ / ".pelmisto"), 0700u);
  // Searched rather than compared whole, so the log may hold other lines too.
  EXPECT_NE(ReadFile(tmp_ / "opener.log").find("open " + authorizeURL()), std::string::npos);

  // Signed in now: a second login opens nothing.
  auto again = Run({"login"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "\n  Already logged in. Use 'pelmisto logout' to sign out first.\n\n");
  auto out = Run({"logout"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "\n  Logged out successfully.\n\n");
  EXPECT_FALSE(fs::exists(tokenFile()));
  EXPECT_EQ(Run({"logout"}).out, "\n  Not currently logged in.\n\n");
}

TEST_F(LoginCliTest, FailedCallbacksStoreNothing) {
  struct Case {
    std::string name;
    FakeAuthorize authorize;
    std::string printed;  // after the lines up to the wait
  };
  const std::string jwt = sessionToken();
  // Every case must exit 1, print nothing to stderr and leave no token file. The description is
  // printed unchanged, markup and punctuation included; without one, the error code is printed
  // instead.
  const Case cases[] = {
      {"changed challenge",
       {.mode = AuthorizeMode::kWrongChallenge, .session_jwt = jwt},
       "\n  Authorization code verification failed.\n\n"},
      {"error with description",
       {.mode = AuthorizeMode::kError, .error = "access_denied", .error_description = "<b>Denied</b> & 'gone' +"},
       "\n  Authorization denied: <b>Denied</b> & 'gone' +\n\n"},
      {"error alone",
       {.mode = AuthorizeMode::kError, .error = "access_denied"},
       "\n  Authorization denied: access_denied\n\n"},
      {"malformed code",
       {.mode = AuthorizeMode::kMalformedCode},
       "\n  Invalid authorization code: decoding: illegal base64 data at input byte 3\n\n"},
      // The text goes on with where the padding starts.
      {"padded code",
       {.mode = AuthorizeMode::kPaddedCode, .session_jwt = jwt},
       "\n  Invalid authorization code: decoding: illegal base64 data at input byte "},
      {"code without a session token",
       {.mode = AuthorizeMode::kCode, .session_jwt = ""},
       "\n  Invalid authorization code: missing session token\n\n"},
      // Tokens no request could carry are refused before they are stored.
      {"blank session token",
       {.mode = AuthorizeMode::kCode, .session_jwt = " \t "},
       "\n  Invalid authorization code: invalid session token\n\n"},
      {"session token with CR LF",
       {.mode = AuthorizeMode::kCode, .session_jwt = jwt + "\r\nX-Injected: 1"},
       "\n  Invalid authorization code: invalid session token\n\n"},
      {"session token with NUL",
       {.mode = AuthorizeMode::kCode, .session_jwt = std::string("a\0b", 3)},
       "\n  Invalid authorization code: invalid session token\n\n"},
  };
  for (const auto& c : cases) {
    // Cases share one home; since none stores a token, each starts signed out.
    service_.SetAuthorize(c.authorize);
    auto r = Run({"login"});
    EXPECT_EQ(r.status, 1) << c.name;
    const std::string want = opened() + c.printed;
    // The byte offset in the padded case depends on the encoded token, so only the prefix is
    // compared exactly and the rest must be digits then a blank line, such as "12\n\n".
    if (c.authorize.mode == AuthorizeMode::kPaddedCode) {
      EXPECT_EQ(r.out.substr(0, want.size()), want) << c.name;
      EXPECT_TRUE(std::regex_match(r.out.substr(want.size()), std::regex("[0-9]+\n\n"))) << r.out;
    } else {
      EXPECT_EQ(r.out, want) << c.name;
    }
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_FALSE(fs::exists(tokenFile())) << c.name;
  }
}

TEST_F(LoginCliTest, WithoutAnOpenerTheUrlIsPrintedForTheUser) {
  // An empty directory as the whole PATH leaves no opener, so login prints the URL for the user.
  const fs::path empty_bin = tmp_ / "empty-bin";
  fs::create_directories(empty_bin);
  env_.Set("PATH", empty_bin.string());
  service_.SetAuthorize({.session_jwt = sessionToken()});
  // Started directly rather than through Run, because login blocks until its callback arrives and
  // the test must read its output meanwhile.
  core::ProcessSpec launch;
  launch.program = PELMISTO_BINARY;
  launch.args = {"login"};
  launch.env = env_.Entries();
  launch.dir = repo_.Dir().string();
  launch.stdout_mode = core::OutputMode::kPipe;
  launch.stderr_mode = core::OutputMode::kDiscard;
  auto child = core::Child::Start(launch);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // Play the user: read the URL, then visit it.
  std::string out;
  char buf[1024];
  // ASSERT_GT fails the test if stdout closes or errors before the wait line appears.
  while (out.find("Waiting for authorization...\n") == std::string::npos) {
    ssize_t n = ::read((*child)->StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<size_t>(n));
  }
  const std::string head = "\n  Visit this URL to log in:\n  ";
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  const std::string url = out.substr(head.size(), out.find('\n', head.size()) - head.size());
  httplib::Client front(service_.BaseUrl());
  // Following redirects carries the request from the front end on to the login's loopback
  // callback, as a browser would.
  front.set_follow_location(true);
  // The printed URL is absolute; the client takes only the part after the service's base URL.
  auto res = front.Get(url.substr(service_.BaseUrl().size()).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Reads to end of file, which comes once the login exits and its stdout closes.
  for (ssize_t n; (n = ::read((*child)->StdoutFd(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE((*child)->Wait().Success());
  EXPECT_EQ(out, head + url + "\n\n  Waiting for authorization...\n\n  Logged in successfully.\n\n");
  // The printed URL must be exactly the one the front end received.
  EXPECT_EQ(url, authorizeURL());
  EXPECT_EQ(ReadFile(tokenFile()), sessionToken());
}

TEST_F(LoginCliTest, ATokenFileThatCannotBeRemovedIsReported) {
  // Even with the variable set, the failure is reported and no note about it follows.
  env_.Set("PELMISTO_TOKEN", "tok-from-env");
  // A non-empty directory where the token file belongs makes its removal fail, and the system's
  // error text is shown.
  fs::create_directories(tokenFile() / "blocker");
  auto r = Run({"logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n  Error: failed to log out: remove " + tokenFile().string() + ": Is a directory\n\n");
}

TEST_F(LoginCliTest, LeftoverTemporaryTokenFilesAreRemoved) {
  // What a run killed between writing the temporary file and renaming it leaves.
  const fs::path dir = home_ / ".pelmisto";
  // Owner-only permissions, then MakeOld, matching what the comment above says a killed run
  // leaves.
  auto leave = [&](const std::string& name) {
    fs::create_directories(dir);
    std::ofstream(dir / name) << "tok-left-behind";
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
    MakeOld(dir / name);
  };
  // Names of .token.tmp followed by digits are removed; a non-digit suffix or another file's
  // prefix is kept, as the checks below show.
  leave(".token.tmp123456");
  leave(".token.tmp9");
  leave(".token.tmpx");          // not a name this program writes
  leave(".policies.json.tmp1");  // the policy cache's, not a token
  std::ofstream(tokenFile()) << "tok-stored";
  auto out = Run({"logout"});
  EXPECT_EQ(out.out, "\n  Logged out successfully.\n\n");
  EXPECT_FALSE(fs::exists(tokenFile()));
  EXPECT_FALSE(fs::exists(dir / ".token.tmp123456"));
  EXPECT_FALSE(fs::exists(dir / ".token.tmp9"));
  EXPECT_TRUE(fs::exists(dir / ".token.tmpx"));
  EXPECT_TRUE(fs::exists(dir / ".policies.json.tmp1"));

  // Without a stored token too.
  leave(".token.tmp77");
  // Leftovers are removed even when no token is stored.
  EXPECT_EQ(Run({"logout"}).out, "\n  Not currently logged in.\n\n");
  EXPECT_FALSE(fs::exists(dir / ".token.tmp77"));

  // A login removes them before it stores the new token.
  leave(".token.tmp42");
  service_.SetAuthorize({.session_jwt = sessionToken()});
  auto in = Run({"login"});
  EXPECT_EQ(in.status, 0) << in.out;
  EXPECT_FALSE(fs::exists(dir / ".token.tmp42"));
  EXPECT_EQ(ReadFile(tokenFile()), sessionToken());
}

TEST_F(LoginCliTest, TheTokenVariableCountsAsSignedIn) {
  env_.Set("PELMISTO_TOKEN", "tok-from-env");
  auto in = Run({"login"});
  EXPECT_EQ(in.out, "\n  Already logged in. Use 'pelmisto logout' to sign out first.\n\n");
  // The opener never ran: the log it writes does not exist.
  EXPECT_FALSE(fs::exists(tmp_ / "opener.log"));
  const std::string note =
      "\n  Note: PELMISTO_TOKEN is set in your environment and still signs you in; unset it to log out "
      "completely.\n\n";
  // No token file: nothing to remove, and the variable still signs the user in.
  auto out = Run({"logout"});
  EXPECT_EQ(out.status, 0);
  // While the variable holds a value, the note follows whichever outcome logout prints.
  EXPECT_EQ(out.out, "\n  Not currently logged in.\n\n" + note);
  // With a token file, that file goes; the variable stays in force.
  fs::create_directories(tokenFile().parent_path());
  std::ofstream(tokenFile()) << "tok-stored";
  auto stored = Run({"logout"});
  EXPECT_EQ(stored.status, 0);
  EXPECT_EQ(stored.out, "\n  Logged out successfully.\n\n" + note);
  EXPECT_FALSE(fs::exists(tokenFile()));
  // With the file gone, logout is back to the first outcome, note included.
  EXPECT_EQ(Run({"logout"}).out, out.out);
  // An empty variable signs nobody in, and there is nothing to note.
  env_.Set("PELMISTO_TOKEN", "");
  // An empty value counts as unset.
  EXPECT_EQ(Run({"logout"}).out, "\n  Not currently logged in.\n\n");
}

class RealBrowserTest : public LoginCliTest {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so a skipped test starts no service.
    if (::access(kBrowser, X_OK) != 0) {
      GTEST_SKIP() << kBrowser << " is not installed; scripts/setup installs Debian's chromium-headless-shell";
    }
    LoginCliTest::SetUp();
    // These tell the opener which browser to run, a profile directory of its own, and the pipe to
    // write the rendered page into.
    env_.Set("FAKE_OPENER_BROWSER", kBrowser);
    env_.Set("FAKE_OPENER_PROFILE", (tmp_ / "profile").string());
    env_.Set("FAKE_OPENER_DOM", dom_.string());
    // The pipe must exist before login runs the opener.
    ASSERT_EQ(::mkfifo(dom_.c_str(), 0600), 0);
  }
  // A default member initializer runs after CliTest's constructor but before SetUp, so tmp_ must
  // already be set by that constructor.
  fs::path dom_ = tmp_ / "dom.fifo";
};

TEST_F(RealBrowserTest, TheBrowserFollowsTheRedirectsAndTheLoginCompletes) {
  service_.SetAuthorize({.session_jwt = sessionToken()});
  auto r = Run({"login"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, opened() + "\n  Logged in successfully.\n\n");
  EXPECT_EQ(ReadFile(tokenFile()), sessionToken());
  // Read after Run returns: the page the browser ended on, taken from the pipe.
  EXPECT_NE(readFifo(dom_).find("Authorization Complete"), std::string::npos);
}

TEST_F(RealBrowserTest, MarkupInTheDescriptionIsRenderedAsText) {
  // On the terminal the description is printed unchanged; in the page it must appear only as
  // escaped text.
  const std::string description = "<b>bold</b><script>document.title='pwned'</script>";
  service_.SetAuthorize({.mode = AuthorizeMode::kError, .error = "access_denied", .error_description = description});
  auto r = Run({"login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, opened() + "\n  Authorization denied: " + description + "\n\n");
  const std::string dom = readFifo(dom_);
  EXPECT_NE(
      dom.find("<p style=\"color:#666\">&lt;b&gt;bold&lt;/b&gt;&lt;script&gt;document.title='pwned'&lt;/script&gt;"
               "</p>"),
      std::string::npos)
      << dom;
  // The title is unchanged, so the script in the description did not run.
  EXPECT_NE(dom.find("<title>Pelmisto CLI</title>"), std::string::npos) << dom;
  // No literal bold tag means the markup was not turned into elements.
  EXPECT_EQ(dom.find("<b>"), std::string::npos) << dom;
}

}  // namespace
}  // namespace pelmisto::testing
