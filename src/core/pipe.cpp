#include "core/pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace pelmisto::core {

Result<Pipe> MakePipe() {
  int fds[2];
#ifdef __APPLE__
  // No pipe2 here; children are spawned with POSIX_SPAWN_CLOEXEC_DEFAULT, so a
  // racing spawn cannot inherit the ends before their flags are set.
  if (::pipe(fds) != 0) return MakeSystemError("pipe", "", errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return MakeSystemError("pipe", "", errno);
#endif
  Pipe p;
  p.read_end.Reset(fds[0]);
  p.write_end.Reset(fds[1]);
  return p;
}

ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
#ifdef __APPLE__
  // macOS can switch SIGPIPE off for the pipe itself.
  ::fcntl(fd, F_SETNOSIGPIPE, 1);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
#else
  // SIGPIPE for a write is sent to the writing thread: block it here for the
  // write and take back the one this write raised, leaving the process's
  // signal dispositions alone.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
#endif
}

}  // namespace pelmisto::core
