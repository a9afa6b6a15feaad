// The pieces of the browser login that carry no I/O: the code verifier and
// its S256 challenge, and the authorization code the callback delivers.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace pelmisto::cli::auth {

// The decoded authorization code.
struct authCodePayload {
  std::string SessionJWT;     // "session_jwt": stored as the access token
  std::string CodeChallenge;  // "code_challenge": must equal the challenge this login sent
  std::string MemberID;       // "member_id": optional
};

// A new code verifier: 32 bytes from the system's cryptographic random
// source as unpadded URL-safe base64 (43 characters); fails only when the
// random source fails.
core::Result<std::string> generateCodeVerifier();

// The S256 challenge of `verifier`: its SHA-256 digest as unpadded URL-safe
// base64 (43 characters).
std::string generateCodeChallenge(std::string_view verifier);

// Decodes an authorization code: surrounding white space removed, unpadded
// URL-safe base64 ("decoding: <cause>"), a JSON object whose keys match the
// payload's without regard to case ("parsing: <cause>"), a non-empty
// session token ("missing session token") that is not white space only and
// holds no control character ("invalid session token").
core::Result<authCodePayload> decodeAuthCode(std::string_view code);

}  // namespace pelmisto::cli::auth
