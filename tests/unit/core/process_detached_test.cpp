/*
 * Tests StartDetached, which runs a program that is not a child of the caller and returns without
 * waiting, along with the URL escaping helpers. Each test gets a fresh temporary folder, where the
 * started shell reports back through a FIFO read by readFifo. The cases check that arguments
 * arrive untouched and that PELMISTO_TOKEN is removed while other variables pass. They also check
 * that a missing program or an exec failure comes back as a StartError carrying the errno.
 */
#include "core/process_detached.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/process.h"
#include "core/url_escape.h"
#include "support/scoped_env.h"

namespace pelmisto::core {
namespace {

namespace fs = std::filesystem;

class DetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelmisto-detached-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads a named pipe to its end; gives up after a generous limit so a
  // program that never started fails the test instead of hanging it.
  static std::string readFifo(const fs::path& fifo) {
    // Non-blocking, so the open returns before any writer arrives; until one does, reads return 0,
    // which is why end of file counts only after data has been seen.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return "open failed";
    std::string out;
    bool writer_seen = false;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      // 60 s without data or a hang-up ends the read with whatever has arrived.
      if (::poll(&p, 1, 60000) <= 0) break;
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        writer_seen = true;
      } else if (n == 0 && writer_seen) {
        break;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
    ::close(fd);
    return out;
  }

  fs::path dir_;
};

TEST_F(DetachedTest, TheProgramGetsItsArgumentsAndIsNeverOurChild) {
  const fs::path fifo = dir_ / "out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Spaces, command substitution, quotes and a glob: any shell re-parsing along the way would
  // change or run them.
  const std::string tricky = "a b; $(touch x) 'q' \"w\" *";
  // The shell stands in for an opener; the words arrive untouched.
  ASSERT_FALSE(StartDetached("/bin/sh", {"-c", "printf '%s|%s' \"$1\" \"$PPID\" > \"$0\"", fifo.string(), tricky}));
  // Returned at once: the intermediate is reaped, the program is not ours.
  int st;
  // With no children left, waitpid fails with ECHILD, showing that the intermediate was already
  // reaped and the program was never ours.
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const std::string got = readFifo(fifo);
  ASSERT_NE(got.find('|'), std::string::npos) << got;
  EXPECT_EQ(got.substr(0, got.find('|')), tricky);
  // $PPID in the program is its parent, which must not be this process.
  EXPECT_NE(std::stoi(got.substr(got.find('|') + 1)), static_cast<int>(::getpid()));
}

TEST_F(DetachedTest, TheProgramNeverReceivesTheAccessToken) {
  const fs::path fifo = dir_ / "env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test_support::ScopedEnv token("PELMISTO_TOKEN", "secret-token");
  test_support::ScopedEnv other("PELMISTO_DETACHED_MARK", "kept");
  ASSERT_FALSE(StartDetached(
      "/bin/sh",
      {"-c", "printf '%s|%s' \"${PELMISTO_TOKEN-unset}\" \"$PELMISTO_DETACHED_MARK\" > \"$0\"", fifo.string()}));
  // ${PELMISTO_TOKEN-unset} prints 'unset' only when the variable is absent, not merely empty.
  EXPECT_EQ(readFifo(fifo), "unset|kept");
}

TEST_F(DetachedTest, AMissingProgramIsAStartError) {
  Error err = StartDetached("pelmisto-no-such-opener", {"x"});
  ASSERT_TRUE(err);
  const auto* start = ErrorAs<StartError>(err);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->code, ENOENT);
}

TEST_F(DetachedTest, AnExecFailureInTheProgramIsReported) {
  const fs::path bogus = dir_ / "bogus";
  // An executable file whose contents exec cannot run, so the failure happens after the fork.
  std::ofstream(bogus) << "\x7f"
                       << "not a program";
  fs::permissions(bogus, fs::perms::owner_all);
  Error err = StartDetached(bogus.string(), {});
  ASSERT_TRUE(err);
  // The message joins 'fork/exec', the path and the system text for ENOEXEC.
  EXPECT_EQ(err.Text(), "fork/exec " + bogus.string() + ": Exec format error");
  ASSERT_NE(ErrorAs<StartError>(err), nullptr);
  EXPECT_EQ(ErrorAs<StartError>(err)->code, ENOEXEC);
}

TEST(UrlEscapeTest, QueryAndPathSegment) {
  struct Case {
    std::string in, query, segment;
  };
  // Query escaping turns a space into '+' and path-segment escaping into %20. A segment that is
  // exactly '.' or '..' is escaped so it cannot act as a path step, while '...' is left alone.
  // Unreserved characters pass unchanged, and other bytes become upper-case %XX.
  const Case cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"http://127.0.0.1:5/callback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e", "a%2Fb%3Fc%23d%25e"},
      {"..", "..", "%2E%2E"},
      {".", ".", "%2E"},
      {"...", "...", "..."},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathSegmentEscape(c.in), c.segment) << c.in;
  }
}

}  // namespace
}  // namespace pelmisto::core
