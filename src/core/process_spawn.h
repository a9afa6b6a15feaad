// Starting a child with posix_spawn, and the few system calls around it that
// differ between Linux and macOS. Used by the process module only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/process.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace pelmisto::core::process_internal {

// A child just started, with our ends of the streams that are pipes.
struct Spawned {
  pid_t pid = -1;
  UniqueFd stdin_fd;   // write end for InputMode::kBytes and kPipe
  UniqueFd stdout_fd;  // read end for OutputMode::kCapture and kPipe
  UniqueFd stderr_fd;  // read end for OutputMode::kCapture and kPipe
};

// A start failure: the system error's text, errno kept in a StartError and
// the system error kept as the cause (so IsNotExist works on it too).
Error StartFailure(std::string_view op, std::string_view path, int code);

// Starts the program at `path` as the launch says (arguments, environment,
// directory, streams). Only descriptors 0, 1 and 2 reach the new program.
// Failures carry a StartError detail.
Result<Spawned> Spawn(const std::string& path, const ProcessSpec& launch);

// A descriptor that turns readable when `pid` ends (a Linux pidfd), or an
// empty one where the system has none.
UniqueFd OpenPidFd(pid_t pid);

// Makes our end of a pipe non-blocking; false with errno on failure.
bool SetNonBlocking(int fd);

}  // namespace pelmisto::core::process_internal
