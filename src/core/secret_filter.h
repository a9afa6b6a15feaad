// Keeps secrets (access token, analytics write key, reporting key, the
// password of a service URL) out of everything the program prints, logs or
// sends: every registered secret is replaced by a mask.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmisto::core {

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
  // Where `text`, which more text may follow, can be cut so that scrubbing
  // the part before the cut misses no secret: no secret found in `text`
  // crosses the cut, and the part after it is too short to hold the start
  // of one that goes on in the text to come.
  std::size_t SafeCut(std::string_view text) const;
  // Scrubs every string and member name inside `value`, in place.
  void ScrubJson(nlohmann::ordered_json& value) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;
};

// The process's secrets, masked by the output streams, the log handlers and
// both telemetry clients.
const std::shared_ptr<SecretFilter>& ProcessSecrets();

}  // namespace pelmisto::core
