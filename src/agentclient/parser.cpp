#include "agentclient/parser.h"

#include <fmt/format.h>

#include "agentclient/errors.h"
#include "core/json.h"
#include "core/text_trim.h"

namespace pelmisto::agentclient {

namespace json = core::json;

namespace {

// The reader's error for input that ends before the value does: the only
// failure that means "wait for more pieces".
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

std::string_view trimSpace(std::string_view s) { return core::TrimSpace(s); }

}  // namespace

ParsedLines Parser::ProcessLine(std::string_view chunk) {
  std::lock_guard lock(mu_);
  ParsedLines out;
  std::string_view rest = trimSpace(chunk);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (piece.empty()) continue;
    if (auto err = processJSONLineUnlocked(piece, out.messages)) {
      out.error = std::move(err);
      return out;
    }
  }
  return out;
}

core::Error Parser::processJSONLineUnlocked(std::string_view piece, std::vector<Message>& out) {
  buffer_.append(piece);
  auto size = static_cast<std::int64_t>(buffer_.size());
  if (size > maxBufferSize_) {
    buffer_.clear();
    return NewJSONDecodeError("buffer overflow", 0,
                              core::Error::New(fmt::format("buffer size {} exceeds limit {}", size, maxBufferSize_)));
  }

  auto raw = json::Parse(buffer_);
  if (!raw && raw.error().Text() == kEndOfInput) return {};  // an object split over pieces: wait for the rest

  // From here on the buffer is spent, whether it held a message or not: a
  // piece that can never become an object must not block the pieces after it.
  core::Error decode_err;
  Value value;
  if (!raw) {
    decode_err = raw.error();
  } else if (raw->GetKind() != json::Kind::kObject && !raw->IsNull()) {
    decode_err = core::Error::New(
        fmt::format("json: cannot unmarshal {} into value of type map[string]any", json::KindName(raw->GetKind())));
  } else if (auto decoded = FromRaw(*raw)) {
    value = std::move(*decoded);
  } else {
    decode_err = decoded.error();
  }
  if (decode_err) {
    std::string text = std::move(buffer_);
    buffer_.clear();
    return NewJSONDecodeError(std::move(text), 0, decode_err);
  }
  buffer_.clear();  // kept allocated for the next line
  if (value.is_null()) return NewMessageParseError("missing or invalid type field", Value());

  auto message = ParseMessage(std::move(value.get_ref<Object&>()));
  if (!message) return message.error();
  out.push_back(std::move(*message));
  return {};
}

void Parser::Reset() {
  std::lock_guard lock(mu_);
  buffer_.clear();
}

std::int64_t Parser::BufferSize() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(buffer_.size());
}

}  // namespace pelmisto::agentclient
