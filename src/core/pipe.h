// Pipes whose two ends are closed on exec from the moment they exist.
#pragma once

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

}  // namespace pelmisto::core
