// Any authorization code: decoding either fails or gives a payload with a
// session token, and a code rebuilt from that payload decodes to the same one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/auth/auth_code.h"
#include "core/base64url.h"
#include "core/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmisto;
  std::string_view code(reinterpret_cast<const char*>(data), size);
  auto payload = cli::auth::decodeAuthCode(code);
  if (!payload.ok()) return 0;
  if (payload->SessionJWT.empty()) std::abort();
  core::json::Writer w;
  w.BeginObject().Key("session_jwt").String(payload->SessionJWT);
  w.Key("code_challenge").String(payload->CodeChallenge).Key("member_id").String(payload->MemberID).EndObject();
  auto again = cli::auth::decodeAuthCode(core::Base64URLEncode(w.Take()));
  if (!again.ok() || again->SessionJWT != payload->SessionJWT || again->CodeChallenge != payload->CodeChallenge ||
      again->MemberID != payload->MemberID) {
    std::abort();
  }
  return 0;
}
