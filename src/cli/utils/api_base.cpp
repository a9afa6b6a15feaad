#include "cli/utils/api_base.h"

#include <cstdlib>

#include "core/secret_filter.h"
#include "core/url_redact.h"

namespace pelmisto::cli {

std::string GetAPIBaseURL() {
  if (const char* url = std::getenv("PELMISTO_API_URL"); url && *url) {
    // A password (or token) in the address is masked wherever the program
    // shows text, like the access token.
    for (const auto& secret : core::URLCredentials(url)) core::ProcessSecrets()->Add(secret);
    return url;
  }
  return std::string(kDefaultAPIBaseURL);
}

}  // namespace pelmisto::cli
