// Where log lines go: a file descriptor, or nowhere.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pelmisto::core::log {

// Receives whole log lines. The handler serialises calls, so a writer needs no lock.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or reports why it could not.
  virtual core::Error Write(std::string_view data) = 0;
};

// Whether an FdWriter closes its descriptor when destroyed.
enum class FdOwnership { kBorrowed, kOwned };

// What an FdWriter's write to a pipe whose reader has gone does.
enum class BrokenPipe {
  kSignal,  // raises SIGPIPE, as any write does
  kFail,    // fails with EPIPE and raises nothing
};

// Writes to a file descriptor: each Write is one write(2) call unless the
// system takes only part of the data, in which case the rest follows at once.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, FdOwnership ownership, BrokenPipe broken_pipe = BrokenPipe::kSignal)
      : fd_(fd), ownership_(ownership), broken_pipe_(broken_pipe) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  core::Error Write(std::string_view data) override;

 private:
  int fd_;
  FdOwnership ownership_;
  BrokenPipe broken_pipe_;
};

// Drops everything: the sink of an installed copy that writes no local log.
class DiscardWriter : public Writer {
 public:
  core::Error Write(std::string_view) override { return {}; }
};

// The process's standard error (not closed).
std::shared_ptr<Writer> StderrWriter();

// Opens `path` for appending, creating it with `mode` when missing; errors
// read "open <path>: <reason>". The path may name a pipe (a FIFO, a shell's
// process substitution, /dev/stderr): a write after its reader has gone
// fails with EPIPE and never raises SIGPIPE.
Result<std::shared_ptr<Writer>> OpenAppendWriter(const std::string& path, mode_t mode);

}  // namespace pelmisto::core::log
