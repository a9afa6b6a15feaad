/*
 * Commit hands the buffer to the stream only once it is full; Flush, which also runs on
 * destruction, hands over whatever is left.
 */
#include "cli/commands/buffered_writer.h"

namespace pelmisto::cli {

bufferedWriter::bufferedWriter(std::ostream& out, size_t capacity) : out_(out), capacity_(capacity) {
  // A quarter of spare room lets a piece that runs past capacity usually fit without reallocating.
  buf_.reserve(capacity_ + capacity_ / 4);
}

bufferedWriter::~bufferedWriter() { Flush(); }

void bufferedWriter::Commit() {
  if (buf_.size() < capacity_) return;
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  buf_.clear();
}

void bufferedWriter::Flush() {
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  buf_.clear();
  out_.flush();
}

}  // namespace pelmisto::cli
