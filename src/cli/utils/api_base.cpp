#include "cli/utils/api_base.h"

#include <cstdlib>

namespace pelmisto::cli {

std::string GetAPIBaseURL() {
  if (const char* url = std::getenv("PELMISTO_API_URL"); url && *url) return url;
  return std::string(kDefaultAPIBaseURL);
}

}  // namespace pelmisto::cli
