// Any cache file: loading either fails or gives policies that are written
// back and read again to the same file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/commands/policy_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmisto::cli;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cache = decodePoliciesCache(text);
  if (!cache.ok()) return 0;
  std::string once = encodePoliciesCache(*cache);
  auto again = decodePoliciesCache(once);
  if (!again.ok() || encodePoliciesCache(*again) != once) std::abort();
  return 0;
}
