// Reads a pipe line by line into one buffer allocated up front, and can be
// told to stop while it waits for input.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pelmisto::agentclient {

// Reads up to `n` bytes of `fd` into `buf`, waiting for input, its end, or
// for `stop_fd` (when not -1) to become readable. Input already waiting is
// read before a stop is noticed. Returns the number of bytes, 0 at the end of
// input or on a stop (then `stopped` is set).
core::Result<std::size_t> ReadOrStop(int fd, int stop_fd, char* buf, std::size_t n, bool& stopped);

// What one call of LineScanner::Next found.
enum class ScanStatus {
  kLine,     // a line (without its "\n" and a "\r" before it)
  kEnd,      // end of input, or the stop descriptor became readable
  kTooLong,  // a line and its line end do not fit in the buffer
  kError,    // reading failed
};

// Splits the bytes of `fd` into lines. A line and its "\n" must fit in
// `max_line` bytes; a last line without "\n" still counts. Reading ends early
// once `stop_fd` (when not -1) becomes readable. Neither descriptor is owned.
class LineScanner {
 public:
  LineScanner(int fd, int stop_fd, std::size_t max_line);

  // The next line, or why there is none; `line` stays valid until the next call.
  ScanStatus Next(std::string_view& line);
  // The read error after kError.
  const core::Error& Err() const { return err_; }

 private:
  // Reads more bytes behind end_; false at end of input, stop or error.
  bool fill();
  std::string_view takeLine(std::size_t end, std::size_t next);

  int fd_;
  int stop_fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool eof_ = false;
  bool stopped_ = false;
  core::Error err_;
};

}  // namespace pelmisto::agentclient
