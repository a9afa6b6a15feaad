// URLs as the program shows them: credentials in the user part are masked,
// since a service address may carry a password or a token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmisto::core {

// The mask that stands in place of a URL's password or lone user name.
inline constexpr std::string_view kURLCredentialMask = "xxxxx";

// `url` with its credentials masked: "scheme://user:xxxxx@host..." for a user
// and a password, "scheme://xxxxx@host..." for a user part alone (often a
// token); a URL without a user part is returned unchanged.
std::string RedactURL(std::string_view url);

// The secret texts of `url`'s user part (the password, or a lone user name),
// as written and percent-decoded; empty when there are none.
std::vector<std::string> URLCredentials(std::string_view url);

}  // namespace pelmisto::core
