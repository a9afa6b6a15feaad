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

// How a read treats a path whose last element is a symbolic link.
enum class Links {
  kFollow,    // read the file the link leads to
  kLinkText,  // read the link's own text (what git records), never its target
};

// Reads the whole regular file at `path`. The file is opened without
// blocking and checked before any byte is read, so a FIFO, a device or a
// directory is a "read <path>: ..." error instead of a hang or an endless
// read; a missing file or a read failure is an error as well.
Result<std::string> ReadFile(const std::string& path, Links links = Links::kFollow);

// Like ReadFile, into `data` (replacing its content, reusing its room), for
// callers that read many files in a row.
Error ReadFileInto(const std::string& path, std::string& data, Links links = Links::kFollow);

// Creates `dir` and its missing parents with `mode` (like mkdir -p).
Error MakeDirs(const std::string& dir, mode_t mode);

// Writes `data` to a temporary file beside `path` with `mode`, flushes it and
// renames it over `path`, so a crash leaves either the old or the new file.
// The temporary file is in the dying path's table (core/leftovers) for as
// long as it exists, and locked (flock) from just after its creation until
// it is renamed or removed; once the process is dying nothing is written.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that WriteFileAtomic left beside `path` in a
// run killed before it could remove them: regular files only, never a link,
// and only those it can lock at once and that are a few seconds old, so the
// write of a run still under way is left alone. Silent, best effort: a file
// it cannot open stays.
void RemoveAtomicWriteLeftovers(const std::string& path);

// Unit tests only: `hold` runs with the temporary file's path once its data
// is flushed and before it is renamed, so a test can keep a write at its
// slowest point; nullptr takes it away.
void HoldAtomicWritesForTest(void (*hold)(const std::string& tmp));

// The user's home directory ($HOME, else the password database).
Result<std::string> HomeDir();

// The current working directory.
Result<std::string> CurrentDir();

}  // namespace pelmisto::core
