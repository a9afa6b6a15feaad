#include "core/pipe.h"

#include <fcntl.h>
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

}  // namespace pelmisto::core
