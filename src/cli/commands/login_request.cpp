/*
 * Turns the raw bytes of a loopback connection into a callbackRequest. requestReader::Feed buffers
 * each chunk, cuts off complete lines and, at the first blank line after some text, calls parse,
 * which checks the request line and every header line; the outcome then sticks. The target's query
 * is split by parseQuery and decoded by decodeQueryComponent, and the accessors return the first
 * value of a parameter or every value of a header.
 */
#include "cli/commands/login_request.h"

#include <algorithm>
#include <cctype>

#include "core/text_trim.h"

namespace pelmisto::cli {

namespace {

// The value of hex digit `c`, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `a` and `b` are equal without regard to ASCII letter case.
bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first so the element-wise check never reads past b; the unsigned char casts
  // keep tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// True for a token character of an HTTP method or header name.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// True when `s` is a non-empty run of token characters.
bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// Splits "METHOD SP target SP HTTP/1.x" into the request; false when it is not one.
bool parseRequestLine(std::string_view line, callbackRequest& req) {
  const size_t sp1 = line.find(' ');
  // With no first space the second search is skipped and the line is refused.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // The target must start with '/'; an extra space makes it empty or pushes text into the version,
  // and both are refused. Example: "GET /callback?code=x HTTP/1.1" gives method GET, path
  // /callback and code=x.
  if (!isToken(method) || target.empty() || target[0] != '/' || version.substr(0, 7) != "HTTP/1.") return false;
  if (version.size() != 8 || !std::isdigit(static_cast<unsigned char>(version[7]))) return false;
  req.method = method;
  const size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string_view::npos) req.params = parseQuery(target.substr(q + 1));
  return true;
}

// Adds "Name: value" to the request; false when the line is not a header.
bool parseHeaderLine(std::string_view line, callbackRequest& req) {
  const size_t colon = line.find(':');
  // A space before the colon fails the token check, and so does a line starting with a blank, so
  // either makes the request malformed.
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
  req.headers.emplace_back(line.substr(0, colon), core::TrimSpace(line.substr(colon + 1)));
  return true;
}

}  // namespace

std::string callbackRequest::Param(const std::string& name) const {
  auto it = params.find(name);
  // A missing parameter and one sent with an empty value both give an empty string.
  return it == params.end() ? std::string() : it->second;
}

std::vector<std::string> callbackRequest::Headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) values.push_back(value);
  }
  return values;
}

readState requestReader::Feed(std::string_view bytes) {
  if (state_ != readState::kMore) return state_;
  buf_.append(bytes);
  // scanned_ marks the end of the last whole line, so a line split across two Feed calls is found
  // once its newline arrives.
  for (size_t nl; (nl = buf_.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1) {
    std::string_view line(buf_.data() + scanned_, nl - scanned_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // scanned_ is left at the blank line's start here, which parse uses as the size of the header
    // section.
    if (line.empty() && !lines_.empty()) return state_ = parse();
    if (line.empty()) continue;  // blank lines before the request line are tolerated
    // lines_ holds the request line too, so with max_headers 2 a request line and two headers fit
    // and a fourth non-empty line is refused.
    if (lines_.size() > max_headers_) return state_ = readState::kTooLarge;
    // Copied into a string because a later append may move buf_'s storage.
    lines_.emplace_back(line);
  }
  // Checked only when this chunk did not end the section, and it counts a trailing partial line.
  if (buf_.size() > max_bytes_) return state_ = readState::kTooLarge;
  return state_;
}

readState requestReader::parse() {
  // A section that arrived whole in one chunk skipped Feed's size check, so it is measured here by
  // the bytes before the blank line.
  if (scanned_ > max_bytes_) return readState::kTooLarge;
  if (!parseRequestLine(lines_.front(), request_)) return readState::kMalformed;
  for (size_t i = 1; i < lines_.size(); ++i) {
    if (!parseHeaderLine(lines_[i], request_)) return readState::kMalformed;
  }
  return readState::kComplete;
}

std::string decodeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = decodeQueryComponent(pair.substr(0, eq));
    // A pair without '=' gives its key an empty value.
    std::string value = eq == std::string_view::npos ? std::string() : decodeQueryComponent(pair.substr(eq + 1));
    // emplace leaves an existing key as it is, so "a=1&a=2" keeps 1; keys are compared after
    // decoding, so "%61=1&a=2" keeps 1 too.
    params.emplace(std::move(key), std::move(value));
  }
  return params;
}

}  // namespace pelmisto::cli
