// The process's standard streams with its secrets masked: every text any
// command prints passes through here, so no command has to remember to.
// Standard output is written straight to its descriptor, so a write that
// fails is seen at once: a closed pipe ends the run through the dying path
// (the process dies of SIGPIPE, as a reader that quit expects), any other
// failure is kept for the end of the run to name.
#pragma once

#include <iostream>
#include <memory>

#include "core/error.h"
#include "core/log/writer.h"
#include "core/masking_streambuf.h"

namespace pelmisto::cli {

// While alive, std::cout and std::cerr mask the process's secrets; on
// destruction what is held is written and the original buffers come back.
class MaskedStandardStreams {
 public:
  MaskedStandardStreams();
  ~MaskedStandardStreams();
  MaskedStandardStreams(const MaskedStandardStreams&) = delete;
  MaskedStandardStreams& operator=(const MaskedStandardStreams&) = delete;

  // Writes everything held so far (before the process ends by a signal).
  static void FlushAll();
  // The first failed write of standard output ("write standard output:
  // <cause>"), or no error; what was written after it was dropped.
  core::Error OutputFailure() const;
  // Standard output as a sink of log lines, written as the report is: a
  // closed pipe or a failed write is handled the same way.
  std::shared_ptr<core::log::Writer> OutputLogWriter() const;

  // Standard output's descriptor as the streams write it.
  class outputSink;

 private:
  std::streambuf* out_original_;
  std::streambuf* err_original_;
  std::shared_ptr<outputSink> out_sink_;  // outlives out_, which writes to it
  std::unique_ptr<core::MaskingStreambuf> out_;
  std::unique_ptr<core::MaskingStreambuf> err_;
};

}  // namespace pelmisto::cli
