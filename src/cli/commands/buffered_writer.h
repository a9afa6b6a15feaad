// A buffered writer for reports that may run to many megabytes.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace pelmisto::cli {

// Collects text in one buffer and hands it to a stream whenever the buffer
// is full, so that a report goes out as it is formatted, in large writes,
// without ever being held whole.
class bufferedWriter {
 public:
  // Writes to `out`, in pieces of about `capacity` bytes. The default is half
  // of what a pipe holds (64 KiB): one piece goes in while its reader takes
  // the one before, so a report through a pipe does not wait for room.
  explicit bufferedWriter(std::ostream& out, size_t capacity = size_t{32} << 10);
  // Hands what is left to the stream and flushes it.
  ~bufferedWriter();
  bufferedWriter(const bufferedWriter&) = delete;
  bufferedWriter& operator=(const bufferedWriter&) = delete;

  // The buffer to append to; call Commit once a piece is complete.
  std::string& Buffer() { return buf_; }
  // Appends `text`.
  void Append(std::string_view text) { buf_.append(text); }
  // Hands the buffer to the stream when it is full.
  void Commit();
  // Hands the buffer to the stream and flushes the stream.
  void Flush();

 private:
  std::ostream& out_;
  size_t capacity_;
  std::string buf_;
};

}  // namespace pelmisto::cli
