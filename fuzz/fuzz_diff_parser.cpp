// Any diff text: ranges are always well formed, and the diff parsed as it
// streams in pieces gives the ranges of the whole text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pmx/diff_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = pelmisto::pmx::ParseDiffToChangedBlocks(text);
  for (const auto& b : whole) {
    if (b.File.empty() || b.StartLine < 1 || b.EndLine < b.StartLine) std::abort();
  }
  // Pieces of a size taken from the input itself, so the cuts fall anywhere.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 61;
  pelmisto::pmx::DiffStreamParser stream;
  for (std::size_t at = 0; at < size; at += piece) stream.Feed(text.substr(at, piece));
  if (stream.Finish() != whole) std::abort();
  return 0;
}
