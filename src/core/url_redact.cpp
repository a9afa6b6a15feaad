#include "core/url_redact.h"

#include <algorithm>
#include <cctype>

namespace pelmisto::core {

namespace {

// Where the user part of `url` lies: [begin, at), "@" at `at`; npos when none.
struct userPart {
  std::size_t begin = std::string_view::npos;
  std::size_t at = std::string_view::npos;
};

userPart findUserPart(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::size_t begin = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", begin), url.size());
  const std::size_t at = url.substr(begin, authority_end - begin).rfind('@');
  if (at == std::string_view::npos) return {};
  return {begin, begin + at};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const userPart part = findUserPart(url);
  if (part.at == std::string_view::npos) return std::string(url);
  const std::string_view user_info = url.substr(part.begin, part.at - part.begin);
  const std::size_t colon = user_info.find(':');
  std::string masked = colon == std::string_view::npos
                           ? std::string(kURLCredentialMask)
                           : std::string(user_info.substr(0, colon)) + ":" + std::string(kURLCredentialMask);
  return std::string(url.substr(0, part.begin)) + masked + std::string(url.substr(part.at));
}

std::vector<std::string> URLCredentials(std::string_view url) {
  const userPart part = findUserPart(url);
  if (part.at == std::string_view::npos) return {};
  const std::string_view user_info = url.substr(part.begin, part.at - part.begin);
  const std::size_t colon = user_info.find(':');
  const std::string_view secret = colon == std::string_view::npos ? user_info : user_info.substr(colon + 1);
  if (secret.empty()) return {};
  std::vector<std::string> out{std::string(secret)};
  if (std::string decoded = percentDecode(secret); decoded != secret) out.push_back(std::move(decoded));
  return out;
}

}  // namespace pelmisto::core
