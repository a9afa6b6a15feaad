// The process's standard streams with its secrets masked: every text any
// command prints passes through here, so no command has to remember to.
// Both streams are written straight to their descriptors, so a write that
// fails is seen at once, on the thread that made it:
// - a closed pipe, on either stream, ends the run through the dying path (the
//   process dies of SIGPIPE, as a reader that quit expects);
// - a stream that cannot take more yet (a non-blocking descriptor the parent
//   handed over) is waited for, until an ending signal ends the wait;
// - any other failure of standard output is kept for the end of the run to
//   name; one of standard error is dropped, there being nowhere to name it.
#pragma once

#include <iostream>
#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "core/log/writer.h"
#include "core/masking_streambuf.h"
#include "core/standard_descriptors.h"

namespace pelmisto::cli {

// While alive, std::cout and std::cerr mask the process's secrets; on
// destruction what is held is written and the original buffers come back.
class MaskedStandardStreams {
 public:
  // `closed`: the standard descriptors that were closed at start; writing a
  // stream closed at start fails as writing a closed descriptor does.
  explicit MaskedStandardStreams(core::ClosedStandardDescriptors closed = {});
  ~MaskedStandardStreams();
  MaskedStandardStreams(const MaskedStandardStreams&) = delete;
  MaskedStandardStreams& operator=(const MaskedStandardStreams&) = delete;

  // Writes everything held so far (before the process ends by a signal).
  static void FlushAll();
  // Ends, once `ctx` is cancelled, every wait for a stream to take more: the
  // text still unwritten is dropped, standard output writes nothing more, and
  // the run ends by the signal that cancelled it.
  void EndWaitsWith(const core::Context& ctx);
  // The first failed write of standard output ("write standard output:
  // <cause>"), or no error; what was written after it was dropped.
  core::Error OutputFailure() const;
  // Standard output as a sink of log lines, written as the report is: a
  // closed pipe or a failed write is handled the same way.
  std::shared_ptr<core::log::Writer> OutputLogWriter() const;
  // Standard error as a sink of log lines, written as every other text on it.
  std::shared_ptr<core::log::Writer> ErrorLogWriter() const;

  // One standard stream's descriptor as the streams write it.
  class streamSink;
  // The end of every wait for a stream to take more.
  class waitEnd;

 private:
  std::streambuf* out_original_;
  std::streambuf* err_original_;
  std::shared_ptr<waitEnd> wait_end_;
  std::shared_ptr<streamSink> out_sink_;  // outlives out_, which writes to it
  std::shared_ptr<streamSink> err_sink_;  // outlives err_, which writes to it
  std::unique_ptr<core::MaskingStreambuf> out_;
  std::unique_ptr<core::MaskingStreambuf> err_;
};

}  // namespace pelmisto::cli
