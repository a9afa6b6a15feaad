#include "core/process_detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/pipe.h"
#include "core/process.h"
#include "core/process_spawn.h"
#include "core/unique_fd.h"

namespace pelmisto::core {

namespace {

// Everything the forked processes need, prepared before the fork: after it
// only async-signal-safe calls are made.
struct Prepared {
  std::string path;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<std::string> env;  // our environment less what no child inherits
  std::vector<char*> envp;
  int null_fd = -1;
  int report_fd = -1;  // write end: the grandchild's exec errno, if exec fails
  int max_fd = 0;
};

// Closes every descriptor from 3 up except `keep` (closed on exec anyway).
void closeOthers(int keep, int max_fd) {
#if defined(__linux__) && defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// The grandchild: the program itself. Never returns.
[[noreturn]] void execProgram(const Prepared& p) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  for (int n = 0; n < 3; ++n) ::dup2(p.null_fd, n);
  closeOthers(p.report_fd, p.max_fd);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  const int code = errno;
  (void)!::write(p.report_fd, &code, sizeof code);
  ::_exit(127);
}

// The intermediate: starts the grandchild and ends at once, which hands the
// grandchild to the system's reaper.
[[noreturn]] void intermediate(const Prepared& p) {
  pid_t pid = ::fork();
  if (pid == 0) execProgram(p);
  if (pid < 0) {
    const int code = errno;
    (void)!::write(p.report_fd, &code, sizeof code);
  }
  ::_exit(0);
}

// Reads the errno reported through the pipe; 0 when exec succeeded (the
// pipe closed without a word).
int readReport(int fd) {
  int code = 0;
  ssize_t n;
  do {
    n = ::read(fd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof code) ? code : 0;
}

}  // namespace

Error StartDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = LookPath(program);
  if (!path) return path.error();
  Prepared p;
  p.path = *path;
  p.strings.push_back(program);
  p.strings.insert(p.strings.end(), args.begin(), args.end());
  for (auto& s : p.strings) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  p.env = InheritedEnvironment();
  for (auto& s : p.env) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  struct rlimit lim {};
  p.max_fd = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536)
                 ? static_cast<int>(lim.rlim_cur)
                 : 65536;

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return process_internal::StartFailure("open", "/dev/null", errno);
  auto report = MakePipe();
  if (!report) return report.error();
  UniqueFd read_end = std::move(report->read_end), write_end = std::move(report->write_end);
  p.null_fd = null_fd.Get();
  p.report_fd = write_end.Get();

  pid_t pid = ::fork();
  if (pid == 0) intermediate(p);
  if (pid < 0) return process_internal::StartFailure("fork/exec", p.path, errno);
  write_end.Reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (int code = readReport(read_end.Get()); code != 0)
    return process_internal::StartFailure("fork/exec", p.path, code);
  return {};
}

}  // namespace pelmisto::core
