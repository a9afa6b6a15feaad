#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/files.h"
#include "core/leftovers.h"
#include "core/pipe.h"
#include "core/process_spawn.h"

extern char** environ;

namespace pelmisto::core {

namespace {

// Lower-case signal names, as users of Go-built tools know them.
struct SignalName {
  int sig;
  const char* name;
};

constexpr SignalName kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "stack fault"},
#endif
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"},
#ifdef SIGPWR
    {SIGPWR, "power failure"},
#endif
    {SIGSYS, "bad system call"},
#ifdef SIGEMT
    {SIGEMT, "EMT trap"},
#endif
#ifdef SIGINFO
    {SIGINFO, "information request"},
#endif
};

std::string signalName(int sig) {
  for (const auto& s : kSignalNames) {
    if (s.sig == sig) return s.name;
  }
  return "signal " + std::to_string(sig);
}

ExitStatus fromWaitStatus(int st) {
  ExitStatus status;
  if (WIFEXITED(st)) {
    status.exited = true;
    status.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status.signal = WTERMSIG(st);
#ifdef WCOREDUMP
    status.core_dumped = WCOREDUMP(st);
#endif
  }
  return status;
}

// `name` in double quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// 0 when `path` is a file we may execute, else the errno saying why not.
int executableProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// Wakes a writer waiting for room in a child's stdin pipe when its context
// is cancelled; a passed deadline is seen through poll's time limit.
class StdinWaker {
 public:
  // A waker registered with `ctx`.
  static Result<std::unique_ptr<StdinWaker>> Make(const Context& ctx) {
    auto p = MakePipe();
    if (!p) return p.error();
    std::unique_ptr<StdinWaker> w(new StdinWaker());
    w->read_end_ = std::move(p->read_end);
    w->write_end_ = std::move(p->write_end);
    process_internal::SetNonBlocking(w->write_end_.Get());
    int fd = w->write_end_.Get();
    w->on_cancel_ = ctx.OnCancel([fd] {
      char byte = 1;
      (void)!::write(fd, &byte, 1);
    });
    return w;
  }

  // Waits until `fd` takes more bytes (or has no reader left); the context's
  // error when it ends first.
  Error WaitWritable(const Context& ctx, int fd) {
    for (;;) {
      if (Error e = ctx.Err()) return e;
      int timeout = -1;
      if (auto deadline = ctx.Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {read_end_.Get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, timeout);
      if (rc < 0 && errno != EINTR) return MakeSystemError("poll", "stdin", errno);
      if (rc > 0 && fds[0].revents != 0) return {};
      if (rc == 0 && timeout == 0) return DeadlineExceeded();
    }
  }

 private:
  StdinWaker() = default;
  UniqueFd read_end_;
  UniqueFd write_end_;
  DoneCallback on_cancel_;  // declared last: unregistered before the pipe closes
};

Error lookError(std::string_view name, std::string reason, int code) {
  return Error::Typed("exec: " + quoted(name) + ": " + reason, std::make_shared<StartError>(code));
}

}  // namespace

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool withheld = false;
    for (std::string_view w : kWithheldVariables) withheld = withheld || name == w;
    if (!withheld) env.emplace_back(entry);
  }
  return env;
}

std::string ExitStatus::Text() const {
  if (exited || signal == 0) return "exit status " + std::to_string(code);
  std::string text = "signal: " + signalName(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path_value) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int code = executableProblem(path)) return lookError(name, std::strerror(code), code);
    return path;
  }
  std::string_view list;
  if (path_value) {
    list = *path_value;
  } else if (const char* env = std::getenv("PATH")) {
    list = env;
  }
  // Only absolute entries are searched: an empty or relative entry would let
  // a file of the current directory (often the working tree being checked)
  // stand in for git, ast-grep or the agent program.
  while (!name.empty() && !list.empty()) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (executableProblem(candidate) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return lookError(name, "executable file not found in $PATH", ENOENT);
}

// The reaping state, shared by Wait, TryWait and Signal.
struct Child::Impl {
  std::mutex mu;  // guards reaped/status and every kill(2)
  bool reaped = false;
  ExitStatus status;
  UniqueFd exit_fd;        // pidfd, when the system has them
  bool own_group = false;  // the child leads a process group of its own
  // The child as the dying path knows it: from before it starts until it
  // is reaped (a reaped child's id may name another process).
  LeftoverRecord leftover;
  std::mutex stdin_mu;             // guards writes to and closing of stdin_fd_
  bool stdin_nonblocking = false;  // stdin_fd_ is non-blocking (stdin_mu)
};

Child::Child() : impl_(std::make_unique<Impl>()) {}

Child::~Child() {
  if (!reap(WNOHANG)) {
    (void)Signal(SIGKILL);
    Wait();
  }
  CloseStdin();
  for (int fd : {stdout_fd_, stderr_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::unique_ptr<Child>> Child::Start(const ProcessSpec& launch) {
  if (launch.stdin_mode == InputMode::kBytes || launch.stdout_mode == OutputMode::kCapture ||
      launch.stderr_mode == OutputMode::kCapture) {
    return Error::New("process: kBytes and kCapture need Run; a Child uses pipes");
  }
  return start(launch);
}

Result<std::unique_ptr<Child>> Child::start(const ProcessSpec& launch) {
  std::string path = launch.program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(launch.program);
    if (!found) return found.error();
    path = std::move(*found);
  }
  std::unique_ptr<Child> child(new Child());
  // Nothing to reap until the child exists.
  child->impl_->reaped = true;
  // Known to the dying path before it exists, so that a child started just
  // before the end is ended with the others; none starts once it is dying.
  if (!child->impl_->leftover.Take()) {
    return Error::Typed("fork/exec " + path + ": the process is ending", std::make_shared<StartError>(ECANCELED));
  }
  auto spawned = process_internal::Spawn(path, launch);
  if (!spawned) return spawned.error();
  child->impl_->reaped = false;
  child->pid_ = spawned->pid;
  child->impl_->own_group = launch.group == ProcessGroup::kOwn;
  child->impl_->leftover.SetChild(child->impl_->own_group ? Leftover::kGroup : Leftover::kProcess, spawned->pid);
  child->impl_->exit_fd = process_internal::OpenPidFd(spawned->pid);
  child->stdin_fd_ = spawned->stdin_fd.Release();
  child->stdout_fd_ = spawned->stdout_fd.Release();
  child->stderr_fd_ = spawned->stderr_fd.Release();
  return child;
}

int Child::exitFd() const { return impl_->exit_fd.Get(); }

Error Child::WriteStdin(std::string_view data) { return WriteStdin(Context::Background(), data); }

Error Child::WriteStdin(const Context& ctx, std::string_view data, std::size_t* written) {
  std::size_t ignored = 0;
  std::size_t& count = written != nullptr ? *written : ignored;
  count = 0;
  std::lock_guard lock(impl_->stdin_mu);
  if (stdin_fd_ < 0) return Error::New("write stdin: the pipe is closed");
  if (Error e = ctx.Err()) return e;
  if (!impl_->stdin_nonblocking) impl_->stdin_nonblocking = process_internal::SetNonBlocking(stdin_fd_);
  std::unique_ptr<StdinWaker> waker;
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(stdin_fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      count += static_cast<size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return MakeSystemError("write", "stdin", errno);
    // The child is not reading: wait for room or the end of the context.
    if (!waker) {
      auto made = StdinWaker::Make(ctx);
      if (!made) return made.error();
      waker = std::move(*made);
    }
    if (Error e = waker->WaitWritable(ctx, stdin_fd_)) return e;
  }
  return {};
}

void Child::CloseStdin() {
  std::lock_guard lock(impl_->stdin_mu);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Error Child::Signal(int sig) {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return {};
  if (::kill(pid_, sig) != 0) return MakeSystemError("kill", std::to_string(pid_), errno);
  return {};
}

std::optional<ExitStatus> Child::reap(int options) {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return impl_->status;
  // Look without reaping: while the child is an unreaped zombie its id
  // (and a leader's group id) still names it, so the group can be ended
  // without any risk of hitting a reused id.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (options & WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return std::nullopt;  // still running
  if (rc == 0 && impl_->own_group) ::kill(-pid_, SIGKILL);
  // Forgotten before it is reaped: the dying path never signals a reused id.
  impl_->leftover.Forget();
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  impl_->reaped = true;  // on ECHILD someone else reaped it: the status is unknown
  if (r == pid_) impl_->status = fromWaitStatus(st);
  return impl_->status;
}

ExitStatus Child::Wait() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return impl_->status;
  }
  // Wait for the end without reaping, so that Signal (which holds the lock)
  // can never hit a reaped and reused process id; then reap under the lock.
  int rc;
  if (exitFd() >= 0) {
    pollfd p{exitFd(), POLLIN, 0};
    do {
      rc = ::poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
  } else {
    siginfo_t info;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
  }
  return *reap(0);
}

std::optional<ExitStatus> Child::TryWait() { return reap(WNOHANG); }

}  // namespace pelmisto::core
