#include "core/secret_filter.h"

#include <algorithm>

namespace pelmisto::core {

void SecretFilter::Add(std::string_view secret) {
  if (secret.size() < kMinSecretSize) return;
  std::lock_guard lock(mu_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.emplace_back(secret);
  // Longer secrets first, so one that contains another is removed whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string SecretFilter::Scrub(std::string text) const {
  std::lock_guard lock(mu_);
  for (const auto& secret : secrets_) {
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kFiltered.size())) {
      text.replace(pos, secret.size(), kFiltered);
    }
  }
  return text;
}

std::size_t SecretFilter::SafeCut(std::string_view text) const {
  std::lock_guard lock(mu_);
  if (secrets_.empty()) return text.size();
  const std::size_t longest = secrets_.front().size();  // kept longest first
  std::size_t cut = text.size() >= longest ? text.size() - (longest - 1) : 0;
  // Every secret that starts before `cut` ends within `text`; move the cut
  // back before any that crosses it, until none does.
  for (bool moved = true; moved && cut > 0;) {
    moved = false;
    for (const auto& secret : secrets_) {
      const std::size_t from = cut > secret.size() - 1 ? cut - (secret.size() - 1) : 0;
      const auto pos = text.substr(0, cut + secret.size() - 1).find(secret, from);
      if (pos != std::string_view::npos && pos < cut) {
        cut = pos;
        moved = true;
      }
    }
  }
  return cut;
}

void SecretFilter::ScrubJson(nlohmann::ordered_json& value) const {
  if (value.is_string()) {
    value = Scrub(value.get<std::string>());
  } else if (value.is_array()) {
    for (auto& item : value) ScrubJson(item);
  } else if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto& [key, item] : value.items()) {
      ScrubJson(item);
      out[Scrub(key)] = std::move(item);
    }
    value = std::move(out);
  }
}

const std::shared_ptr<SecretFilter>& ProcessSecrets() {
  static const std::shared_ptr<SecretFilter> secrets = std::make_shared<SecretFilter>();
  return secrets;
}

}  // namespace pelmisto::core
