// Pipes whose two ends are closed on exec from the moment they exist, and
// writes to a pipe whose reader may have gone that raise no SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "core/result.h"
#include "core/unique_fd.h"

namespace pelmisto::core {

// The two ends of one pipe.
struct Pipe {
  UniqueFd read_end;   // the end that reads
  UniqueFd write_end;  // the end that writes
};

// A new pipe with both ends closed on exec. Failures ("pipe: Too many open
// files") carry a SystemError with the errno.
Result<Pipe> MakePipe();

// Writes up to `size` bytes with a single write(2), retrying on EINTR, without
// letting a reader that went away raise SIGPIPE in this process: returns the
// count written, or -1 with errno (EPIPE when the reader is gone). For the
// pipes to children, and for a file the user names, which may be a pipe.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size);

}  // namespace pelmisto::core
