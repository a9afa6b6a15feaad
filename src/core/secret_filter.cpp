#include "core/secret_filter.h"

#include <algorithm>

namespace pelmisto::core {

namespace {

// The earliest start before `pos` of an occurrence of `secret` in `text`
// that crosses `pos` (or, with `after` kUnknown, of a beginning of `secret`
// that ends `text`); npos when none does.
std::size_t earliestCrossing(std::string_view text, std::size_t pos, std::string_view secret, Beyond after) {
  const std::size_t from = pos >= secret.size() ? pos - (secret.size() - 1) : 0;
  // A whole occurrence always starts before a cut-short one at the end.
  const auto found = text.substr(0, pos + secret.size() - 1).find(secret, from);
  if (found != std::string_view::npos && found < pos) return found;
  if (after == Beyond::kUnknown) {
    const std::size_t first = text.size() >= secret.size() ? text.size() - (secret.size() - 1) : 0;
    for (std::size_t start = std::max(first, from); start < pos; ++start) {
      if (secret.starts_with(text.substr(start))) return start;
    }
  }
  return std::string_view::npos;
}

// The latest end after `pos` of an occurrence of `secret` in `text` that
// crosses `pos` (or, with `before` kUnknown, of an end of `secret` that
// begins `text`); 0 when none does.
std::size_t latestCrossingEnd(std::string_view text, std::size_t pos, std::string_view secret, Beyond before) {
  if (pos > 0) {
    const std::size_t from = pos >= secret.size() ? pos - (secret.size() - 1) : 0;
    // A whole occurrence always ends after a cut-short one at the beginning.
    const auto found = text.substr(0, pos + secret.size() - 1).rfind(secret, pos - 1);
    if (found != std::string_view::npos && found >= from) return found + secret.size();
  }
  if (before == Beyond::kUnknown) {
    const std::size_t last = std::min(text.size(), secret.size() - 1);
    for (std::size_t end = last; end > pos; --end) {
      if (secret.ends_with(text.substr(0, end))) return end;
    }
  }
  return 0;
}

}  // namespace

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

std::size_t SecretFilter::CutBefore(std::string_view text, std::size_t pos, Beyond after) const {
  std::lock_guard lock(mu_);
  pos = std::min(pos, text.size());
  // Moving the cut back before one secret may put it inside another.
  for (bool moved = true; moved && pos > 0;) {
    moved = false;
    for (const auto& secret : secrets_) {
      const std::size_t start = earliestCrossing(text, pos, secret, after);
      if (start < pos) {
        pos = start;
        moved = true;
      }
    }
  }
  return pos;
}

std::size_t SecretFilter::CutAfter(std::string_view text, std::size_t pos, Beyond before) const {
  std::lock_guard lock(mu_);
  pos = std::min(pos, text.size());
  for (bool moved = true; moved && pos < text.size();) {
    moved = false;
    for (const auto& secret : secrets_) {
      const std::size_t end = latestCrossingEnd(text, pos, secret, before);
      if (end > pos) {
        pos = end;
        moved = true;
      }
    }
  }
  return pos;
}

std::size_t SecretFilter::Longest() const {
  std::lock_guard lock(mu_);
  return secrets_.empty() ? 0 : secrets_.front().size();  // kept longest first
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
