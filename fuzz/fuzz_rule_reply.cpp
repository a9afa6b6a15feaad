// Any reply of the single-rule endpoints: a rule either fails to decode or
// is written back and read again to the same JSON; any 422 body gives a
// "validation error: " text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/commands/rules_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmisto;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (cli::handleAPIError(422, body).Text().rfind("validation error: ", 0) != 0) std::abort();
  auto rule = cli::decodePolicyDetail(body);
  if (!rule.ok()) return 0;
  core::json::Writer w;
  cli::writePolicyDetail(w, *rule);
  std::string once = w.Take();
  auto again = cli::decodePolicyDetail(once);
  if (!again.ok()) std::abort();
  core::json::Writer w2;
  cli::writePolicyDetail(w2, *again);
  if (w2.Take() != once) std::abort();
  return 0;
}
