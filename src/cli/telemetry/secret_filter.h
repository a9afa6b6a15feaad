// Keeps secrets (access token, analytics write key, reporting key) out of
// what the telemetry clients send: every registered secret is replaced in
// outgoing payloads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmisto::cli::telemetry {

// The text that stands in place of a removed secret.
inline constexpr std::string_view kFiltered = "[Filtered]";

// A set of secret texts; safe for concurrent use.
class SecretFilter {
 public:
  // Shortest text treated as a secret: real keys and tokens are far longer,
  // and a short text would cut words out of ordinary messages.
  static constexpr std::size_t kMinSecretSize = 8;

  // Registers `secret`; texts shorter than kMinSecretSize are ignored.
  void Add(std::string_view secret);
  // `text` with every registered secret replaced by kFiltered.
  std::string Scrub(std::string text) const;
  // Scrubs every string and member name inside `value`, in place.
  void ScrubJson(nlohmann::ordered_json& value) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;
};

// The process's secrets (access token, analytics write key, reporting key),
// kept out of everything both telemetry clients send.
const std::shared_ptr<SecretFilter>& ProcessSecrets();

}  // namespace pelmisto::cli::telemetry
