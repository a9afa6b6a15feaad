/*
 * Builds the verifier and challenge pair for the browser login, and turns the returned
 * authorization code into a payload. Decoding goes from trimmed text to base64url bytes, then to a
 * JSON object read field by field. The session token is checked last, and each stage wraps its own
 * error with a prefix.
 */
#include "cli/auth/auth_code.h"

#include <openssl/sha.h>

#include "core/base64url.h"
#include "core/json.h"
#include "core/system_random.h"
#include "core/text_trim.h"

namespace pelmisto::cli::auth {

namespace json = core::json;

core::Result<std::string> generateCodeVerifier() {
  auto bytes = core::SystemRandomBytes(32);
  // A failure of the random source is passed back unchanged.
  if (!bytes) return bytes.error();
  return core::Base64URLEncode(*bytes);
}

std::string generateCodeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's encoded text, not the random bytes behind it, so the server must hash
  // that same text.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return core::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

core::Result<authCodePayload> parsePayload(const std::string& bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return parsed.error();
  auto r = json::ObjectReader::From(*parsed, "auth.authCodePayload");
  if (!r) return r.error();
  authCodePayload p;
  // Fields are read in order, and the first failing field's error is returned.
  if (auto err = r->Get("session_jwt", p.SessionJWT)) return err;
  if (auto err = r->Get("code_challenge", p.CodeChallenge)) return err;
  if (auto err = r->Get("member_id", p.MemberID)) return err;
  return p;
}

// True when no request could carry `token` in a header: white space only, or
// holding a control character (CR, LF, NUL, ...).
bool unusableToken(std::string_view token) {
  // Catches text that is only white space, for example "  ".
  if (core::TrimSpace(token).empty()) return true;
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    // Rejects bytes below 0x20, including tab, CR, LF and NUL, and also rejects DEL. Bytes from
    // 0x80 up, as in UTF-8, pass.
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

}  // namespace

core::Result<authCodePayload> decodeAuthCode(std::string_view code) {
  auto bytes = core::Base64URLDecode(core::TrimSpace(code));
  if (!bytes) return core::Error::Wrap("decoding", bytes.error());
  auto payload = parsePayload(*bytes);
  if (!payload) return core::Error::Wrap("parsing", payload.error());
  // The empty case is checked first so it reports "missing" rather than "invalid", since
  // unusableToken would also reject it.
  if (payload->SessionJWT.empty()) return core::Error::New("missing session token");
  if (unusableToken(payload->SessionJWT)) return core::Error::New("invalid session token");
  return payload;
}

}  // namespace pelmisto::cli::auth
