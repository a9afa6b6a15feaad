// Whole-file reading and crash-safe writing, with system errors kept typed.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pelmisto::core {

// Detail of an error that came from a system call: the operation, the path
// and errno. Test it with `ErrorAs<SystemError>` or `IsNotExist`.
struct SystemError : ErrorDetail {
  std::string op;
  std::string path;
  int code = 0;
  SystemError(std::string o, std::string p, int c) : op(std::move(o)), path(std::move(p)), code(c) {}
};

// "<op> <path>: <strerror>", typed as SystemError.
Error MakeSystemError(std::string_view op, std::string_view path, int code);

// True when the chain of `err` holds a SystemError for a missing file.
bool IsNotExist(const Error& err);

// Reads the whole file; a missing file, a directory or a read failure is an error.
Result<std::string> ReadFile(const std::string& path);

// Like ReadFile, into `data` (replacing its content, reusing its room), for
// callers that read many files in a row.
Error ReadFileInto(const std::string& path, std::string& data);

// Creates `dir` and its missing parents with `mode` (like mkdir -p).
Error MakeDirs(const std::string& dir, mode_t mode);

// Writes `data` to a temporary file beside `path` with `mode`, flushes it and
// renames it over `path`, so a crash leaves either the old or the new file.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The user's home directory ($HOME, else the password database).
Result<std::string> HomeDir();

// The current working directory.
Result<std::string> CurrentDir();

}  // namespace pelmisto::core
