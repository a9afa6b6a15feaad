#include "core/body_excerpt.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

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

// The end of a head of `text` cut at `pos` or before it: after no UTF-8
// sequence cut short and inside no secret of `secrets`.
std::size_t headEnd(const SecretFilter& secrets, std::string_view text, std::size_t pos, Beyond after) {
  for (;;) {
    pos = withoutCutEnd(text.substr(0, pos)).size();
    const std::size_t cut = secrets.CutBefore(text, pos, after);
    if (cut == pos) return pos;
    pos = cut;
  }
}

// The start of a tail of `text` cut at `pos` or after it: before no UTF-8
// sequence cut short and inside no secret of `secrets`.
std::size_t tailStart(const SecretFilter& secrets, std::string_view text, std::size_t pos, Beyond before) {
  for (;;) {
    pos = text.size() - withoutCutBeginning(text.substr(pos)).size();
    const std::size_t cut = secrets.CutAfter(text, pos, before);
    if (cut == pos) return pos;
    pos = cut;
  }
}

// An excerpt's text: `head`, the count of bytes left out, and `tail`.
std::string joined(std::string_view head, std::size_t leftOut, std::string_view tail) {
  return fmt::format("{}... [{} bytes left out] ...{}", head, leftOut, tail);
}

}  // namespace

std::string BodyExcerpt(std::string_view body, std::size_t limit, const SecretFilter& secrets) {
  if (body.size() <= limit) return std::string(body);
  std::size_t end = limit;
  for (;;) {
    // Step back over continuation bytes so the cut keeps whole characters.
    while (end > 0 && continuationByte(body[end])) --end;
    const std::size_t cut = secrets.CutBefore(body, end);
    if (cut == end) break;
    end = cut;
  }
  return fmt::format("{}... [cut: {} bytes in all]", body.substr(0, end), body.size());
}

OutputExcerpt::OutputExcerpt(std::size_t limit, std::shared_ptr<const SecretFilter> secrets)
    : headLimit_(limit / 2), tailLimit_(limit - limit / 2), secrets_(std::move(secrets)) {}

void OutputExcerpt::Add(std::string_view piece) {
  size_ += piece.size();
  const std::size_t margin = secrets_->Longest();
  const std::size_t headBytes = headLimit_ + margin;
  if (headOpen_ && head_.size() < headBytes) {
    const std::size_t take = std::min(piece.size(), headBytes - head_.size());
    head_.append(piece.substr(0, take));
    piece.remove_prefix(take);
  }
  // The head ends where the first byte past it went: a margin that grows
  // with a secret added later must not join later bytes to it.
  if (!piece.empty()) headOpen_ = false;
  const std::size_t tailBytes = tailLimit_ + margin;
  if (piece.size() >= tailBytes) {
    tail_.assign(piece.substr(piece.size() - tailBytes));
    return;
  }
  const std::size_t over = tail_.size() + piece.size() > tailBytes ? tail_.size() + piece.size() - tailBytes : 0;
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
  if (head_.size() + tail_.size() == size_) {
    const std::string whole = head_ + tail_;
    if (size_ <= headLimit_ + tailLimit_) return whole;
    // Nothing was left out between the two: the cuts see all around them.
    const std::size_t end = headEnd(*secrets_, whole, headLimit_, Beyond::kNothing);
    const std::size_t start = tailStart(*secrets_, whole, size_ - tailLimit_, Beyond::kNothing);
    return joined(std::string_view(whole).substr(0, end), start - end, std::string_view(whole).substr(start));
  }
  // What lies between head_ and tail_ was not kept: a secret may go on
  // into it from either side.
  const std::size_t end = headEnd(*secrets_, head_, std::min(headLimit_, head_.size()), Beyond::kUnknown);
  const std::size_t start =
      tailStart(*secrets_, tail_, tail_.size() > tailLimit_ ? tail_.size() - tailLimit_ : 0, Beyond::kUnknown);
  const std::size_t kept = end + (tail_.size() - start);
  return joined(std::string_view(head_).substr(0, end), size_ - kept, std::string_view(tail_).substr(start));
}

std::string ExcerptOf(std::string_view text, std::size_t limit, std::shared_ptr<const SecretFilter> secrets) {
  OutputExcerpt excerpt(limit, std::move(secrets));
  excerpt.Add(text);
  return excerpt.Text();
}

}  // namespace pelmisto::core
