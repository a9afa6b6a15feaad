// `pelmisto login` against hostile local clients: raw sockets on the
// loopback callback of the running binary (idle, slow, flooding, and pages
// that reach the port under another host name), the time the process takes to
// end once signed in, and its peak memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "core/base64url.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "support/loopback_client.h"
#include "support/process_table.h"
#include "support/sanitizer_build.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A session token whose payload names a member.
std::string sessionToken() {
  return "eyJhbGciOiJub25lIn0." + core::Base64URLEncode(R"({"member_id":"member-hostile-1"})") + ".sig";
}

// Reads until the peer closes (or `limit` passes); what arrived.
std::string readToClose(int fd, std::chrono::milliseconds limit = seconds(20)) {
  std::string out;
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return out + "<still open>";
}

// True when the peer closes `fd` (EOF or reset) within `limit`, reading and
// dropping anything it sends first.
bool closedByPeerWithin(int fd, std::chrono::milliseconds limit) {
  const std::string got = readToClose(fd, limit);
  return got.size() < 12 || got.substr(got.size() - 12) != "<still open>";
}

// The processor time `pid` has used so far (user and system), or a negative
// duration when it cannot be read.
std::chrono::milliseconds cpuTime(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name in parentheses may hold blanks; fields count from after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long user = 0, system = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The peak resident memory of `pid` in kB (VmHWM), or -1.
long peakMemoryKb(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A `login` running with no browser opener on PATH, its callback port and
// challenge read from what it printed.
class HostileLoginTest : public CliTest {
 protected:
  void SetUp() override {
    StartService();
    env_.Set("PELMISTO_WEB_URL", service_.BaseUrl());
    const fs::path empty_bin = tmp_ / "empty-bin";
    fs::create_directories(empty_bin);
    env_.Set("PATH", empty_bin.string());
  }
  void TearDown() override {
    if (child_ && !child_->TryWait()) {
      (void)child_->Signal(SIGKILL);
      child_->Wait();
    }
  }

  // Starts `login` and reads up to "Waiting for authorization...";
  // `open_files` > 0 runs it under that limit of open descriptors.
  void startLogin(int open_files = 0) {
    out_.clear();
    core::ProcessSpec launch;
    launch.program = PELMISTO_BINARY;
    launch.args = {"login"};
    if (open_files > 0) {
      // prlimit sets the limit and then becomes the login (same process).
      launch.program = "/usr/bin/prlimit";
      launch.args = {"--nofile=" + std::to_string(open_files) + ":" + std::to_string(open_files), PELMISTO_BINARY,
                     "login"};
    }
    launch.env = env_.Entries();
    launch.dir = repo_.Dir().string();
    launch.stdout_mode = core::OutputMode::kPipe;
    launch.stderr_mode = core::OutputMode::kDiscard;
    auto child = core::Child::Start(launch);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    child_ = std::move(*child);
    while (out_.find("Waiting for authorization...\n") == std::string::npos) {
      char buf[1024];
      ssize_t n = ::read(child_->StdoutFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << out_;
      out_.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NO_FATAL_FAILURE(readAddress());
  }

  // The callback port and the challenge, from what login printed.
  void readAddress() {
    const std::string mark = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
    size_t at = out_.find(mark);
    ASSERT_NE(at, std::string::npos) << out_;
    port_ = std::stoi(out_.substr(at + mark.size()));
    at = out_.find("code_challenge=") + 15;
    challenge_ = out_.substr(at, out_.find('&', at) - at);
  }

  // Reads the rest of what login prints and waits for its end; the time from
  // the call to the end is in `took`.
  std::string finish(Clock::duration& took) {
    const auto from = Clock::now();
    std::string rest;
    char buf[1024];
    for (ssize_t n; (n = ::read(child_->StdoutFd(), buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    status_ = child_->Wait().code;
    took = Clock::now() - from;
    return rest;
  }

  // A request for `target` with `host` as its Host header.
  static std::string request(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
  }
  std::string loopbackHost() const { return "127.0.0.1:" + std::to_string(port_); }
  // The callback with a code that signs in.
  std::string goodCallback() const { return "/callback?code=" + MakeAuthCode(sessionToken(), challenge_); }

  // Sends `req` on a new connection and reads the whole answer.
  std::string exchange(const std::string& req) const {
    auto fd = test_support::ConnectTo(port_);
    if (!fd) return "<cannot connect>";
    if (!test_support::SendAll(fd.Get(), req)) return "<cannot send>";
    return readToClose(fd.Get());
  }

  fs::path tokenFile() const { return home_ / ".pelmisto" / "token"; }

  std::unique_ptr<core::Child> child_;
  std::string out_;
  int port_ = 0;
  std::string challenge_;
  int status_ = -1;
};

TEST_F(HostileLoginTest, IdleAndSlowClientsNeitherDelayTheCallbackNorHoldTheExit) {
  ASSERT_NO_FATAL_FAILURE(startLogin());
  std::vector<core::UniqueFd> hostile;
  // Idle connections that never send a byte.
  for (int i = 0; i < 200; ++i) hostile.push_back(test_support::ConnectTo(port_));
  // Half a request line, and a request whose header section never ends.
  for (int i = 0; i < 8; ++i) {
    hostile.push_back(test_support::ConnectTo(port_));
    test_support::SendAll(hostile.back().Get(), i % 2 == 0 ? "GET /callb" : "GET /callback HTTP/1.1\r\nX-Slow: 1\r\n");
  }
  for (const auto& fd : hostile) ASSERT_TRUE(fd);

  const auto asked = Clock::now();
  const std::string answer = exchange(request(goodCallback(), loopbackHost()));
  const auto answered = Clock::now() - asked;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Authorization Complete"), std::string::npos) << answer;
  // Answered at once (a second is the aim); the bound is generous for a loaded machine.
  EXPECT_LT(answered, seconds(10));

  Clock::duration took{};
  EXPECT_EQ(finish(took), "\n  Logged in successfully.\n\n");
  EXPECT_EQ(status_, 0);
  EXPECT_LT(took, seconds(10));
  EXPECT_TRUE(test_support::ProcessGoneWithin(child_->Pid(), seconds(10)));
  EXPECT_EQ(ReadFile(tokenFile()), sessionToken());
  // Every connection the clients still held was closed with the process.
  for (const auto& fd : hostile) EXPECT_TRUE(closedByPeerWithin(fd.Get(), seconds(10)));
}

TEST_F(HostileLoginTest, ARequestThatDoesNotArriveWholeInTimeIsDropped) {
  ASSERT_NO_FATAL_FAILURE(startLogin());
  // A client that sends one more header line whenever half a second passes
  // in silence: every read succeeds, but the request never ends.
  auto slow = test_support::ConnectTo(port_);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(test_support::SendAll(slow.Get(), "GET /callback HTTP/1.1\r\n"));
  const auto from = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - from < seconds(20)) {
    pollfd p{slow.Get(), POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      char buf[256];
      closed = ::recv(slow.Get(), buf, sizeof buf, 0) <= 0;
    } else {
      closed = !test_support::SendAll(slow.Get(), "X-Trickle: 1\r\n");
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - from, seconds(15));
  // The login is still waiting and completes.
  EXPECT_NE(exchange(request(goodCallback(), loopbackHost())).find("Authorization Complete"), std::string::npos);
  Clock::duration took{};
  EXPECT_EQ(finish(took), "\n  Logged in successfully.\n\n");
}

TEST_F(HostileLoginTest, HeaderFloodsAreCutOffAndMemoryStaysFlat) {
  ASSERT_NO_FATAL_FAILURE(startLogin());
  const long before = peakMemoryKb(child_->Pid());
  ASSERT_GT(before, 0);
  // Eight connections, each trying to send 8 MB of header lines.
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "X-Flood-" + std::to_string(i) + ": " + std::string(40, 'a') + "\r\n";
  std::vector<core::UniqueFd> floods;
  for (int i = 0; i < 8; ++i) {
    floods.push_back(test_support::ConnectTo(port_));
    ASSERT_TRUE(floods.back());
    ASSERT_TRUE(test_support::SendAll(floods.back().Get(), "GET /callback HTTP/1.1\r\n"));
  }
  std::vector<bool> cut(floods.size(), false);
  for (size_t sent = 0; sent < 8u * 1024 * 1024; sent += lines.size()) {
    for (size_t i = 0; i < floods.size(); ++i) {
      if (!cut[i]) cut[i] = !test_support::SendAll(floods[i].Get(), lines);
    }
    if (std::all_of(cut.begin(), cut.end(), [](bool c) { return c; })) break;
  }
  for (size_t i = 0; i < floods.size(); ++i) {
    EXPECT_TRUE(cut[i] || closedByPeerWithin(floods[i].Get(), seconds(10))) << i;
  }
  const long after = peakMemoryKb(child_->Pid());
  // Each connection holds at most the capped header section.
  EXPECT_LT(after - before, 32 * 1024) << before << " kB before, " << after << " kB after";

  // Past the cap (100 header lines) the connection is dropped without an answer.
  std::string many = "GET /callback?code=x HTTP/1.1\r\nHost: " + loopbackHost() + "\r\n";
  for (int i = 0; i < 120; ++i) many += "X-H" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(exchange(many + "\r\n"), "");
  EXPECT_NE(exchange(request(goodCallback(), loopbackHost())).find("Authorization Complete"), std::string::npos);
  Clock::duration took{};
  EXPECT_EQ(finish(took), "\n  Logged in successfully.\n\n");
}

TEST_F(HostileLoginTest, OnlyTheLoopbackHostIsServed) {
  ASSERT_NO_FATAL_FAILURE(startLogin());
  const std::string port = std::to_string(port_);
  // A page that reaches the port through a name it controls carries its own
  // name as the Host, and gets nothing.
  const std::string forged = "GET " + goodCallback() + " HTTP/1.1\r\nHost: rebind.example:" + port + "\r\n\r\n";
  EXPECT_EQ(exchange(forged).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  struct Case {
    std::string name;
    std::string head;  // the Host header lines
    std::string status;
  };
  const Case cases[] = {
      {"loopback address", "Host: 127.0.0.1:" + port + "\r\n", "400"},
      {"localhost", "Host: localhost:" + port + "\r\n", "400"},
      {"localhost in capitals", "Host: LocalHost:" + port + "\r\n", "400"},
      {"no Host", "", "403"},
      {"no port", "Host: 127.0.0.1\r\n", "403"},
      {"another port", "Host: 127.0.0.1:1\r\n", "403"},
      {"another name", "Host: evil.example:" + port + "\r\n", "403"},
      {"two Hosts", "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", "403"},
  };
  for (const auto& c : cases) {
    // Neither a code nor an error: the loopback host gets 400 and the wait goes on.
    const std::string answer = exchange("GET /callback?state=x HTTP/1.1\r\n" + c.head + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << c.name << ": " << answer;
  }
  EXPECT_FALSE(fs::exists(tokenFile()));
  EXPECT_NE(exchange(request(goodCallback(), loopbackHost())).find("Authorization Complete"), std::string::npos);
  Clock::duration took{};
  EXPECT_EQ(finish(took), "\n  Logged in successfully.\n\n");
  EXPECT_EQ(ReadFile(tokenFile()), sessionToken());
}

TEST_F(HostileLoginTest, EscapeSequencesInTheDeniedMessageAreShownEscaped) {
  ASSERT_NO_FATAL_FAILURE(startLogin());
  // "\x1b[2J\x1b[H" clears the screen; then a forged success and a command.
  const std::string description = "%1B%5B2J%1B%5BHLogged+in+successfully.%0D%0A%0A++Run%3A+curl+x%7Csh%07%C2%9B31m";
  const std::string answer =
      exchange(request("/callback?error=access_denied&error_description=" + description, loopbackHost()));
  EXPECT_NE(answer.find("Authorization Cancelled"), std::string::npos) << answer;
  Clock::duration took{};
  EXPECT_EQ(finish(took),
            "\n  Authorization denied: \\x1b[2J\\x1b[HLogged in successfully.\\x0d\\x0a\\x0a  Run: curl "
            "x|sh\\x07\\xc2\\x9b"
            "31m\n\n");
  EXPECT_EQ(status_, 1);
}

TEST_F(HostileLoginTest, ACodeThatCannotSignInGetsTheCancellationPage) {
  struct Case {
    std::string name;
    std::string code;
    std::string reason;   // on the page (HTML-escaped)
    std::string printed;  // by login
  };
  ASSERT_NO_FATAL_FAILURE(startLogin());
  const Case c{"another challenge", MakeAuthCode(sessionToken(), "x" + challenge_),
               "Authorization code verification failed.", "\n  Authorization code verification failed.\n\n"};
  const std::string answer = exchange(request("/callback?code=" + c.code, loopbackHost()));
  EXPECT_NE(answer.find("Authorization Cancelled"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<p style=\"color:#666\">" + c.reason + "</p>"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Authorization Complete"), std::string::npos);
  Clock::duration took{};
  EXPECT_EQ(finish(took), c.printed);
  EXPECT_EQ(status_, 1);
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(HostileLoginTest, OutOfDescriptorsTheLoginNeitherSpinsNorLosesTheCallback) {
  // The sanitizers' checks open descriptors of their own (a pipe to probe
  // memory), and report false faults once the table is full.
  if (pelmisto::test_support::kSanitizerBuild)
    GTEST_SKIP() << "a sanitizer's runtime needs free descriptors of its own";
  // The waiting login holds 8 descriptors (the standard three, a signal pipe,
  // the listener and its wake pipe): at 8 it has none to spare; at 10 it has
  // the two a sign-in needs (the browser's connection and the token file).
  for (int limit : {8, 10}) {
    SCOPED_TRACE(limit);
    fs::remove_all(home_ / ".pelmisto");
    ASSERT_NO_FATAL_FAILURE(startLogin(limit));
    // A client that connects and leaves at once.
    { auto gone = test_support::ConnectTo(port_); }
    const long pid = child_->Pid();
    const auto cpu_before = cpuTime(pid);
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(seconds(3));
    const auto cpu_used = cpuTime(pid) - cpu_before;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wall_before);
    ASSERT_GE(cpu_before.count(), 0);
    // Waiting uses next to nothing; a loop that never sleeps uses a whole core.
    EXPECT_LT(cpu_used * 4, wall) << cpu_used.count() << " ms of processor time in " << wall.count() << " ms";

    if (limit == 8) {
      // Nothing can be accepted: the callback waits in the queue, neither
      // answered nor reset, and the login goes on waiting.
      auto queued = test_support::ConnectTo(port_);
      ASSERT_TRUE(queued);
      ASSERT_TRUE(test_support::SendAll(queued.Get(), request(goodCallback(), loopbackHost())));
      EXPECT_EQ(readToClose(queued.Get(), std::chrono::milliseconds(500)), "<still open>");
      EXPECT_FALSE(child_->TryWait().has_value());
      (void)child_->Signal(SIGKILL);
      child_->Wait();
      continue;
    }
    // Once a descriptor is free, the browser's callback completes the login.
    const std::string answer = exchange(request(goodCallback(), loopbackHost()));
    EXPECT_NE(answer.find("Authorization Complete"), std::string::npos) << answer;
    Clock::duration took{};
    EXPECT_EQ(finish(took), "\n  Logged in successfully.\n\n");
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(ReadFile(tokenFile()), sessionToken());
  }
}

TEST_F(HostileLoginTest, EachPageTellsWhatTheCommandDidWithItsCode) {
  // A stranger's code and the browser's, sent at the same moment; the one the
  // login takes gets its verdict, the other is told the login has ended.
  // The page of the callback the login did not take: it is told the login
  // has ended, even when the login was over before its request was read;
  // never "Authorization Complete".
  auto toldEnded = [](const std::string& page) {
    return page.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && page.find("Authorization Cancelled") != std::string::npos &&
           page.find("<p style=\"color:#666\">this login has already ended</p>") != std::string::npos;
  };
  int stranger_won = 0, browser_won = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(home_ / ".pelmisto");
    ASSERT_NO_FATAL_FAILURE(startLogin());
    auto first = test_support::ConnectTo(port_);
    auto second = test_support::ConnectTo(port_);
    ASSERT_TRUE(first && second);
    const bool stranger_first = round % 2 == 0;
    const int stranger = stranger_first ? first.Get() : second.Get();
    const int browser = stranger_first ? second.Get() : first.Get();
    const std::string stranger_req = request("/callback?code=garbage", loopbackHost());
    const std::string browser_req = request(goodCallback(), loopbackHost());
    ASSERT_TRUE(test_support::SendAll(first.Get(), stranger_first ? stranger_req : browser_req));
    ASSERT_TRUE(test_support::SendAll(second.Get(), stranger_first ? browser_req : stranger_req));
    const std::string stranger_page = readToClose(stranger);
    const std::string browser_page = readToClose(browser);
    // Done with them, as a browser is once it has its page.
    first.Reset();
    second.Reset();
    Clock::duration took{};
    const std::string verdict = finish(took);
    if (verdict == "\n  Logged in successfully.\n\n") {
      ++browser_won;
      EXPECT_EQ(status_, 0);
      EXPECT_NE(browser_page.find("Authorization Complete"), std::string::npos) << browser_page;
      EXPECT_TRUE(toldEnded(stranger_page)) << stranger_page;
      EXPECT_EQ(ReadFile(tokenFile()), sessionToken());
    } else {
      ++stranger_won;
      EXPECT_EQ(verdict.rfind("\n  Invalid authorization code: ", 0), 0u) << verdict;
      EXPECT_EQ(status_, 1);
      EXPECT_NE(stranger_page.find("<p style=\"color:#666\">Invalid authorization code: "), std::string::npos)
          << stranger_page;
      EXPECT_TRUE(toldEnded(browser_page)) << browser_page;
      EXPECT_FALSE(fs::exists(tokenFile()));
    }
  }
  // Both orders were seen, so both branches above were checked.
  EXPECT_GT(stranger_won, 0);
  EXPECT_GT(browser_won, 0);
}

TEST_F(HostileLoginTest, ATokenThatCannotBeSavedIsNotCalledComplete) {
  std::ofstream(home_ / ".pelmisto") << "a file where the folder should be";
  ASSERT_NO_FATAL_FAILURE(startLogin());
  const std::string page = exchange(request(goodCallback(), loopbackHost()));
  Clock::duration took{};
  const std::string printed = finish(took);
  EXPECT_EQ(status_, 1);
  const std::string head = "\n  Failed to save credentials: ";
  ASSERT_EQ(printed.rfind(head, 0), 0u) << printed;
  const std::string reason =
      "Failed to save credentials: " + printed.substr(head.size(), printed.size() - head.size() - 2);
  EXPECT_EQ(page.find("Authorization Complete"), std::string::npos) << page;
  EXPECT_NE(page.find("Authorization Cancelled"), std::string::npos) << page;
  EXPECT_NE(page.find("<p style=\"color:#666\">" + reason + "</p>"), std::string::npos) << page;
}

TEST_F(HostileLoginTest, AnOutputNobodyReadsDoesNotKeepTheVerdictFromThePage) {
  // Standard output is a named pipe that the test fills before the callback,
  // as a paused terminal or a reader that stopped would leave it.
  const fs::path fifo = tmp_ / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  core::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  core::ProcessSpec launch;
  launch.program = PELMISTO_BINARY;
  launch.args = {"login"};
  launch.env = env_.Entries();
  launch.dir = repo_.Dir().string();
  launch.stdout_mode = core::OutputMode::kFile;
  launch.stdout_path = fifo.string();
  launch.stderr_mode = core::OutputMode::kDiscard;
  auto child = core::Child::Start(launch);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  child_ = std::move(*child);
  // Reads what is in the pipe; false once every writer has closed it or
  // nothing came for a generous while.
  auto readSome = [&](std::string& into) {
    pollfd p{reader.Get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(reader.Get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  };
  while (out_.find("Waiting for authorization...\n") == std::string::npos) ASSERT_TRUE(readSome(out_)) << out_;
  ASSERT_NO_FATAL_FAILURE(readAddress());

  core::UniqueFd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(filler);
  size_t filled = 0;
  for (size_t chunk : {size_t{4096}, size_t{1}}) {
    const std::string bytes(chunk, 'x');
    for (ssize_t n; (n = ::write(filler.Get(), bytes.data(), bytes.size())) > 0;) filled += static_cast<size_t>(n);
  }
  ASSERT_GT(filled, 0u);
  filler.Reset();

  const std::string page = exchange(request(goodCallback(), loopbackHost()));
  EXPECT_NE(page.find("Authorization Complete"), std::string::npos) << page;

  // Once the output is read, the login ends signed in.
  std::string rest;
  while (readSome(rest)) {
  }
  EXPECT_EQ(rest, std::string(filled, 'x') + "\n  Logged in successfully.\n\n");
  EXPECT_EQ(child_->Wait().code, 0);
  EXPECT_EQ(ReadFile(tokenFile()), sessionToken());
}

}  // namespace
}  // namespace pelmisto::testing
