// The lines of a code block: views into one text shared by every block cut
// from the same read of a file, so that blocks and their narrowings copy no
// line.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmisto::pmx {

// Lines kept as one text with the lines joined by line feeds, and where each
// line begins. Immutable once built; shared by the blocks that view it.
class LineStore {
 public:
  // A store of `text` cut at every line feed: the text after the last line
  // feed is a last line (empty when the text ends with one).
  static std::shared_ptr<const LineStore> FromText(std::string text);
  // A store of `lines`, which must hold no line feed.
  static std::shared_ptr<const LineStore> FromLines(const std::vector<std::string>& lines);

  // The number of lines.
  size_t Size() const { return starts_.size() - 1; }
  // Line `i` (from 0), without its line feed.
  std::string_view Line(size_t i) const {
    return std::string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i] - 1);
  }
  // Lines `first`..`first + count` (excluded) joined by line feeds, as one view.
  std::string_view Joined(size_t first, size_t count) const;

 private:
  friend class LineStoreBuilder;
  LineStore() = default;
  std::string text_;
  // Where each line begins, then one more entry: the text's size plus one,
  // as if a line feed closed the last line.
  std::vector<size_t> starts_;
};

// Builds a store line by line, for readers that keep only some lines of a
// file.
class LineStoreBuilder {
 public:
  // Appends one line (without its line feed).
  void Add(std::string_view line);
  // The number of lines added so far.
  size_t Size() const { return store_->starts_.size(); }
  // The finished store; the builder is empty afterwards.
  std::shared_ptr<const LineStore> Finish();

 private:
  std::shared_ptr<LineStore> store_ = std::shared_ptr<LineStore>(new LineStore());
};

// A run of consecutive lines of a LineStore: what CodeBlock::Lines gives.
// Cheap to copy; the lines live as long as any view of their store.
class BlockLines {
 public:
  // Iterates over the lines as views.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const LineStore* store, size_t i) : store_(store), i_(i) {}
    std::string_view operator*() const { return store_->Line(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const LineStore* store_ = nullptr;
    size_t i_ = 0;
  };
  using value_type = std::string_view;
  using iterator = const_iterator;
  using size_type = size_t;

  // No lines.
  BlockLines() = default;
  // Lines `first`..`first + count` (excluded) of `store`.
  BlockLines(std::shared_ptr<const LineStore> store, size_t first, size_t count)
      : store_(std::move(store)), first_(first), count_(count) {}
  // All the lines of `store`.
  explicit BlockLines(std::shared_ptr<const LineStore> store);

  // The number of lines.
  size_t size() const { return count_; }
  // True when there is no line.
  bool empty() const { return count_ == 0; }
  // Line `i` (from 0) of the run.
  std::string_view operator[](size_t i) const { return store_->Line(first_ + i); }
  const_iterator begin() const { return {store_.get(), first_}; }
  const_iterator end() const { return {store_.get(), first_ + count_}; }
  // The lines joined by line feeds (no line feed after the last), as one view.
  std::string_view Joined() const { return count_ == 0 ? std::string_view() : store_->Joined(first_, count_); }
  // Lines `from`..`to` (excluded) of this run, clamped to what exists; the
  // result views the same store.
  BlockLines Slice(long long from, long long to) const;

 private:
  std::shared_ptr<const LineStore> store_;
  size_t first_ = 0;
  size_t count_ = 0;
};

}  // namespace pelmisto::pmx
