#include "core/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelmisto::core {

namespace {

// True when `fd` is not an open descriptor.
bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Puts the null device on the closed descriptor `fd`. The system gives the
// lowest free number, `fd` itself once the lower ones are filled; when a lower
// one could not be, the device is moved onto `fd`. Not closed on exec: a
// child that inherits the stream finds it as this process does.
void fill(int fd, int flags) {
  int opened = -1;
  do {
    opened = ::open("/dev/null", flags);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0 || opened == fd) return;
  (void)::dup2(opened, fd);
  ::close(opened);
}

}  // namespace

ClosedStandardDescriptors FillClosedStandardDescriptors() {
  ClosedStandardDescriptors closed;
  closed.input = isClosed(STDIN_FILENO);
  if (closed.input) fill(STDIN_FILENO, O_RDONLY);
  closed.output = isClosed(STDOUT_FILENO);
  if (closed.output) fill(STDOUT_FILENO, O_WRONLY);
  closed.error = isClosed(STDERR_FILENO);
  if (closed.error) fill(STDERR_FILENO, O_WRONLY);
  return closed;
}

}  // namespace pelmisto::core
