// Facts about processes from the operating system: our executable's path, our
// parent's id, a process's name. Linux and macOS.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/context.h"
#include "core/result.h"

namespace pelmisto::core {

// The running program's file with every symbolic link resolved
// (/proc/self/exe on Linux, _NSGetExecutablePath on macOS).
Result<std::string> ExecutablePath();

// The id of the process that started us.
pid_t ParentProcessID();

// A process's name as the system keeps it (/proc/<pid>/comm on Linux,
// proc_name on macOS). The system may cut long names short; a name of 15
// bytes or more is completed from `ps -o comm= -p PID` when ps reports a
// longer name that begins with it. Fails when the process cannot be read.
Result<std::string> ProcessName(const Context& ctx, pid_t pid);

}  // namespace pelmisto::core
