// Where the service's API lives and how long one request to it may take.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pelmisto::cli {

// The service API's built-in base: an HTTPS origin without a trailing slash.
inline constexpr std::string_view kDefaultAPIBaseURL = "https://api.pelmisto.com";

// Limit for one whole API exchange (connect, send, reply, body); no retry.
inline constexpr std::chrono::seconds kAPIRequestTimeout{30};

// PELMISTO_API_URL when set and not empty, else the built-in base. Used
// unchanged: paths are appended as plain text, so a trailing slash stays.
std::string GetAPIBaseURL();

}  // namespace pelmisto::cli
