// Any session token: reading its member id never fails, and an id it finds
// is a non-empty text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/auth/token_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  auto member = pelmisto::cli::auth::ExtractMemberIDFromSessionJWT(token);
  if (member && member->empty()) std::abort();
  return 0;
}
