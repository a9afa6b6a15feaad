// Internal to core/unicode: the generated Unicode tables.
#pragma once

#include <span>

namespace pelmisto::core::detail {

// One simple case folding: `from` folds to `to`.
struct FoldPair {
  char32_t from;
  char32_t to;
};

// An inclusive range of code points.
struct RuneRange {
  char32_t first;
  char32_t last;
};

// Every character that simple case folding changes, sorted by `from`.
std::span<const FoldPair> SimpleFolds();

// The printable characters (letters, marks, numbers, punctuation, symbols),
// sorted and disjoint; the ASCII space is not among them.
std::span<const RuneRange> PrintableRanges();

}  // namespace pelmisto::core::detail
