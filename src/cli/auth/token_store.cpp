#include "cli/auth/token_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/base64url.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/secret_filter.h"
#include "core/text_trim.h"

namespace pelmisto::cli::auth {

namespace {

constexpr const char* kTokenEnv = "PELMISTO_TOKEN";

// The token from the environment, when set and not empty.
std::optional<std::string> envToken() {
  const char* v = std::getenv(kTokenEnv);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The second "."-separated part of a token, when it has one.
std::optional<std::string_view> payloadPart(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  return rest.substr(0, rest.find('.'));
}

// The claim `name` when it is a non-empty JSON string.
std::optional<std::string> stringClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

core::Result<std::string> getTokenDir() {
  auto home = core::HomeDir();
  if (!home) return home.error();
  return core::JoinPath(*home, ".pelmisto");
}

core::Result<std::string> getTokenPath() {
  auto dir = getTokenDir();
  if (!dir) return dir.error();
  return core::JoinPath(*dir, "token");
}

// The token from the environment or the token file; empty when neither holds one.
static core::Result<std::string> readAccessToken() {
  if (auto env = envToken()) return *env;
  auto path = getTokenPath();
  if (!path) return path.error();
  auto data = core::ReadFile(*path);
  if (!data) {
    if (core::IsNotExist(data.error())) return std::string();
    return data.error();
  }
  return std::string(core::TrimSpace(*data));
}

core::Result<std::string> GetAccessToken() {
  auto token = readAccessToken();
  // Once read, the token is masked in every text the program prints or logs.
  if (token.ok()) core::ProcessSecrets()->Add(*token);
  return token;
}

core::Error SetAccessToken(std::string_view token) {
  core::ProcessSecrets()->Add(token);
  auto dir = getTokenDir();
  if (!dir) return dir.error();
  if (auto err = core::MakeDirs(*dir, 0700)) return err;
  RemoveLeftoverTokenFiles();
  return core::WriteFileAtomic(core::JoinPath(*dir, "token"), token, 0600);
}

core::Error DeleteAccessToken() {
  auto path = getTokenPath();
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return core::MakeSystemError("remove", *path, errno);
  return {};
}

void RemoveLeftoverTokenFiles() {
  if (auto path = getTokenPath()) core::RemoveAtomicWriteLeftovers(*path);
}

bool IsAuthenticated() {
  auto token = GetAccessToken();
  return token.ok() && !token->empty();
}

std::optional<std::string> ExtractMemberIDFromSessionJWT(std::string_view token) {
  auto payload = payloadPart(token);
  if (!payload) return std::nullopt;
  auto bytes = core::Base64URLDecode(*payload);
  if (!bytes) return std::nullopt;
  auto claims = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return std::nullopt;
  if (auto id = stringClaim(claims, "member_id")) return id;
  return stringClaim(claims, "sub");
}

}  // namespace pelmisto::cli::auth
