/*
 * Keeps a file's lines as one text plus a table of where each line starts, built either by cutting
 * a whole text or line by line through the builder; BlockLines then views runs of it without
 * copying. The table always ends with one extra entry, the text's size plus one, so every line,
 * the last included, ends one byte before the next start.
 */
#include "pmx/block_lines.h"

#include <algorithm>
#include <cstring>

namespace pelmisto::pmx {

std::shared_ptr<const LineStore> LineStore::FromText(std::string text) {
  std::shared_ptr<LineStore> store(new LineStore());
  store->text_ = std::move(text);
  const std::string& t = store->text_;
  store->starts_.reserve(static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) + 2);
  store->starts_.push_back(0);
  for (const char* p = t.data(); const void* nl = std::memchr(p, '\n', static_cast<size_t>(t.data() + t.size() - p));) {
    p = static_cast<const char*>(nl) + 1;
    store->starts_.push_back(static_cast<size_t>(p - t.data()));
  }
  // For "a\nb" the starts are 0, 2, 4, so Line(1) is substr(2, 4-2-1), which is "b".
  store->starts_.push_back(t.size() + 1);
  return store;
}

std::shared_ptr<const LineStore> LineStore::FromLines(const std::vector<std::string>& lines) {
  LineStoreBuilder builder;
  for (const std::string& line : lines) builder.Add(line);
  return builder.Finish();
}

std::string_view LineStore::Joined(size_t first, size_t count) const {
  const size_t from = starts_[first];
  // The minus one drops the line feed after the range's last line: with starts 0, 2, 4, Joined(0,
  // 2) gives "a\nb".
  return std::string_view(text_).substr(from, starts_[first + count] - 1 - from);
}

void LineStoreBuilder::Add(std::string_view line) {
  std::string& text = store_->text_;
  // A line feed goes only between lines, never before the first.
  if (!store_->starts_.empty()) text.push_back('\n');
  store_->starts_.push_back(text.size());
  text.append(line);
}

std::shared_ptr<const LineStore> LineStoreBuilder::Finish() {
  std::shared_ptr<LineStore> done = std::move(store_);
  // A new empty store lets the builder be used again after Finish.
  store_ = std::shared_ptr<LineStore>(new LineStore());
  done->starts_.push_back(done->text_.size() + 1);
  done->text_.shrink_to_fit();
  done->starts_.shrink_to_fit();
  return done;
}

BlockLines::BlockLines(std::shared_ptr<const LineStore> store) : store_(std::move(store)) {
  count_ = store_ ? store_->Size() : 0;
}

BlockLines BlockLines::Slice(long long from, long long to) const {
  // Out-of-range bounds are clamped; an empty result holds no store.
  from = std::max<long long>(from, 0);
  to = std::min(to, static_cast<long long>(count_));
  if (from >= to) return BlockLines();
  return BlockLines(store_, first_ + static_cast<size_t>(from), static_cast<size_t>(to - from));
}

}  // namespace pelmisto::pmx
