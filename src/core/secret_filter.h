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

// What lies beyond an edge of a text handed to a cut: nothing (the text is
// all there is on that side), or bytes that were not kept, where a secret
// that the text only begins or only ends may go on.
enum class Beyond { kNothing, kUnknown };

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
  // The nearest cut at or before `pos` that no secret in `text` crosses, so
  // that the part before it keeps no piece of one; with `after` kUnknown, a
  // secret's beginning that ends `text` counts as one that goes on.
  std::size_t CutBefore(std::string_view text, std::size_t pos, Beyond after = Beyond::kNothing) const;
  // The nearest cut at or after `pos` that no secret in `text` crosses, so
  // that the part after it keeps no piece of one; with `before` kUnknown, a
  // secret's end that begins `text` counts as one begun before it.
  std::size_t CutAfter(std::string_view text, std::size_t pos, Beyond before = Beyond::kNothing) const;
  // The length of the longest secret, 0 without any: how far beyond a cut a
  // text must be known to tell whether a secret crosses it.
  std::size_t Longest() const;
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
