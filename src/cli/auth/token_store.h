// The access token: kept in ~/.pelmisto/token, or supplied by PELMISTO_TOKEN.
// Nothing here prints or logs, and no error text ever contains the token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pelmisto::cli::auth {

// The token folder: the home directory joined with ".pelmisto" (shared with
// the policy cache); fails when the home directory is not defined.
core::Result<std::string> getTokenDir();

// The token file: "token" in the token folder.
core::Result<std::string> getTokenPath();

// The access token: PELMISTO_TOKEN unchanged when it is not empty, else the
// token file with surrounding white space removed. A missing file gives the
// empty text and no error; any other failure is an error.
core::Result<std::string> GetAccessToken();

// Stores `token` exactly (no newline added) in the token file, mode 0600,
// through a temporary file renamed over the old one; the folder is created
// with mode 0700. Writes the file whatever PELMISTO_TOKEN holds.
core::Error SetAccessToken(std::string_view token);

// Removes the token file; a missing file counts as success.
core::Error DeleteAccessToken();

// Removes the temporary token files (".token.tmp" and digits) that a run
// killed while storing a token left in the token folder; silent, best effort.
void RemoveLeftoverTokenFiles();

// True when GetAccessToken gives no error and a non-empty token.
bool IsAuthenticated();

// The member id in a session JWT's payload (the second "."-separated part,
// unpadded URL-safe base64 of a JSON object): the "member_id" claim when it
// is a non-empty string, else "sub" on the same terms. Nothing is verified;
// any malformed token gives no member id.
std::optional<std::string> ExtractMemberIDFromSessionJWT(std::string_view token);

}  // namespace pelmisto::cli::auth
