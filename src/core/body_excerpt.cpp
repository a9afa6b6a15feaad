#include "core/body_excerpt.h"

#include <fmt/format.h>

#include <algorithm>

namespace pelmisto::core {

namespace {

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text` without a UTF-8 sequence that its end cuts short.
std::string_view withoutCutEnd(std::string_view text) {
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if (continuationByte(static_cast<char>(c))) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (back < length) text.remove_suffix(back);
    break;
  }
  return text;
}

// `text` without the continuation bytes of a UTF-8 sequence that its
// beginning cuts short.
std::string_view withoutCutBeginning(std::string_view text) {
  for (int i = 0; i < 3 && !text.empty() && continuationByte(text.front()); ++i) text.remove_prefix(1);
  return text;
}

}  // namespace

std::string BodyExcerpt(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return std::string(body);
  std::size_t end = limit;
  // Step back over continuation bytes so the cut keeps whole characters.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}... [cut: {} bytes in all]", body.substr(0, end), body.size());
}

OutputExcerpt::OutputExcerpt(std::size_t limit) : headLimit_(limit / 2), tailLimit_(limit - limit / 2) {}

void OutputExcerpt::Add(std::string_view piece) {
  size_ += piece.size();
  if (headOpen_ && head_.size() < headLimit_) {
    const std::size_t take = std::min(piece.size(), headLimit_ - head_.size());
    head_.append(piece.substr(0, take));
    piece.remove_prefix(take);
  }
  if (piece.size() >= tailLimit_) {
    tail_.assign(piece.substr(piece.size() - tailLimit_));
    return;
  }
  const std::size_t over = tail_.size() + piece.size() > tailLimit_ ? tail_.size() + piece.size() - tailLimit_ : 0;
  tail_.erase(0, over);
  tail_.append(piece);
}

void OutputExcerpt::Skip(std::size_t n) {
  if (n == 0) return;
  size_ += n;
  headOpen_ = false;
  // What the tail held no longer ends where the next piece begins.
  tail_.clear();
}

std::string OutputExcerpt::Text() const {
  if (head_.size() + tail_.size() == size_) return head_ + tail_;
  const std::string_view head = withoutCutEnd(head_);
  const std::string_view tail = withoutCutBeginning(tail_);
  return fmt::format("{}... [{} bytes left out] ...{}", head, size_ - head.size() - tail.size(), tail);
}

std::string ExcerptOf(std::string_view text, std::size_t limit) {
  OutputExcerpt excerpt(limit);
  excerpt.Add(text);
  return excerpt.Text();
}

}  // namespace pelmisto::core
