// Unpadded URL-safe base64 (RFC 4648, section 5), as used in JWTs and PKCE.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace pelmisto::core {

// Encodes bytes with the alphabet A-Z a-z 0-9 - _ and no "=" padding.
std::string Base64URLEncode(std::string_view data);

// Decodes unpadded URL-safe base64. Padding, the standard alphabet's "+" and
// "/", white space and a dangling final character are errors.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace pelmisto::core
