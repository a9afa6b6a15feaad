// Any diff text: ranges are always well formed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pmx/diff_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& b : pelmisto::pmx::ParseDiffToChangedBlocks(text)) {
    if (b.File.empty() || b.StartLine < 1 || b.EndLine < b.StartLine) std::abort();
  }
  return 0;
}
