// Any standard output of the ast-grep program: decoding either fails with an
// error or gives results, never a crash.
#include <cstdint>
#include <string_view>

#include "pmx/ast_grep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto results = pelmisto::pmx::ParseAstGrepOutput(text);
  if (!results.ok()) return 0;
  for (const auto& r : *results) (void)r.Range.Start.Line;
  return 0;
}
