// Any policy document: decoding either fails with an error or builds a chain.
#include <cstdint>
#include <string_view>

#include "pmx/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = pelmisto::pmx::ParsePMXFromFile(text);
  (void)policy.ok();
  return 0;
}
