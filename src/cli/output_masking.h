// The process's standard streams with its secrets masked: every text any
// command prints passes through here, so no command has to remember to.
#pragma once

#include <iostream>
#include <memory>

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

 private:
  std::streambuf* out_original_;
  std::streambuf* err_original_;
  std::unique_ptr<core::MaskingStreambuf> out_;
  std::unique_ptr<core::MaskingStreambuf> err_;
};

}  // namespace pelmisto::cli
