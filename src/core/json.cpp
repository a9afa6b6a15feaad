/*
 * Validates JSON text and gives typed access to its parts without building a tree. Parser checks
 * the whole text once and returns a RawValue holding the value's span and kind. Members and
 * Elements later re-scan such spans with the unchecked skip helpers, which rely on that validation
 * having passed. UnquoteString turns a string span into UTF-8, and the Decode overloads map a
 * RawValue onto C++ types, leaving the target unchanged on null. ObjectReader lists an object's
 * members once with case-folded keys, so fields can be looked up by name.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace pelmisto::core::json {

namespace {

// Nesting limit: deeper input is refused rather than risking the small stacks
// of worker threads (512 KiB on macOS); no document of the system nests deeply.
constexpr int kMaxDepth = 1000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Shows a character for error messages: printable ASCII in quotes, other bytes as a hex escape, so
// a newline shows as '\x0a'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

// Skips a well-formed string starting at the opening quote; returns the
// position after the closing quote.
size_t skipString(std::string_view s, size_t i) {
  // No bounds check: the text must already have passed Parser, which guarantees a closing quote. A
  // backslash skips the escaped character, so an escaped quote does not end the string.
  for (++i; s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

// Skips one well-formed value starting at `i`; returns the position after it.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  // Numbers and literals run until whitespace or a delimiter.
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ':') ++i;
    return i;
  }
  // A container ends when depth returns to zero. Strings are skipped whole, so brackets inside
  // them, as in [1,"]",2], are not counted.
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return i;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

void appendRune(std::string& out, std::uint32_t r) {
  // Standard UTF-8: one byte below 0x80, two below 0x800, three below 0x10000 and four beyond. For
  // example, 0xE9 gives 0xC3 then 0xA9.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. Anything else, such as a stray continuation byte, is invalid.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms are rejected: lead bytes 0xC0 and 0xC1 would encode values under 0x80, and
  // three- and four-byte forms must exceed the shorter ranges. Surrogates and values past 0x10FFFF
  // are refused too.
  if (n == 2 && c < 0xC2) return 0;
  if (n == 3) {
    std::uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  }
  if (n == 4) {
    std::uint32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint32_t readHex4(std::string_view s, size_t i) {
  std::uint32_t r = 0;
  // Expects four digits that Parser has already checked as hex.
  for (size_t k = 0; k < 4; ++k) r = r * 16 + static_cast<std::uint32_t>(hexValue(s[i + k]));
  return r;
}

}  // namespace

// Validating recursive-descent reader of one JSON text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Whitespace-only input fails as unexpected end, and only whitespace may follow the one value,
  // so "1 2" fails at the '2'.
  Result<RawValue> Run() {
    size_t i = skipSpace(s_, 0);
    if (i == s_.size()) return endError();
    size_t start = i;
    Kind kind;
    if (auto err = value(i, kind, 0)) return err;
    RawValue v(s_.substr(start, i - start), kind);
    i = skipSpace(s_, i);
    if (i != s_.size()) return Error::New(fmt::format("invalid character {} after top-level value", quoteChar(s_[i])));
    return v;
  }

 private:
  static Error endError() { return Error::New("unexpected end of JSON input"); }

  Error unexpected(size_t i, std::string_view context) const {
    if (i >= s_.size()) return endError();
    return Error::New(fmt::format("invalid character {} {}", quoteChar(s_[i]), context));
  }

  // Dispatches on the first byte. Containers pass depth+1, so the outermost object or array is
  // depth 1 and kMaxDepth nested containers are still accepted.
  Error value(size_t& i, Kind& kind, int depth) {
    if (i >= s_.size()) return endError();
    switch (s_[i]) {
      case '{':
        kind = Kind::kObject;
        return object(i, depth + 1);
      case '[':
        kind = Kind::kArray;
        return array(i, depth + 1);
      case '"':
        kind = Kind::kString;
        return string(i);
      case 't':
        kind = Kind::kBool;
        return literal(i, "true");
      case 'f':
        kind = Kind::kBool;
        return literal(i, "false");
      case 'n':
        kind = Kind::kNull;
        return literal(i, "null");
      default:
        if (s_[i] == '-' || (s_[i] >= '0' && s_[i] <= '9')) {
          kind = Kind::kNumber;
          return number(i);
        }
        return unexpected(i, "looking for beginning of value");
    }
  }

  // Compares byte by byte: "tru" ends early with an end-of-input error, while "trux" fails at 'x',
  // expecting 'e'.
  Error literal(size_t& i, std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i) {
      if (i >= s_.size()) return endError();
      if (s_[i] != word[k]) {
        return unexpected(i, fmt::format("in literal {} (expecting {})", word, quoteChar(word[k])));
      }
    }
    return {};
  }

  // At least one digit is required, and the loop then takes all that follow.
  Error digits(size_t& i, std::string_view context) {
    if (i >= s_.size()) return endError();
    if (s_[i] < '0' || s_[i] > '9') return unexpected(i, context);
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
    return {};
  }

  Error number(size_t& i) {
    if (s_[i] == '-') ++i;
    if (i >= s_.size()) return endError();
    // A leading zero takes no more digits, so in "01" the number ends after the 0 and the caller
    // reports the 1 as an unexpected character.
    if (s_[i] == '0') {
      ++i;
    } else if (auto err = digits(i, "in numeric literal")) {
      return err;
    }
    // A fraction and an exponent each need at least one digit, so "1." and "1e+" fail.
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      if (auto err = digits(i, "after decimal point in numeric literal")) return err;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (auto err = digits(i, "in exponent of numeric literal")) return err;
    }
    return {};
  }

  // Control bytes below 0x20 must be escaped. Bytes of 0x80 and above pass unchecked here, and
  // UnquoteString later replaces any invalid UTF-8.
  Error string(size_t& i) {
    for (++i; i < s_.size(); ++i) {
      auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') {
        ++i;
        return {};
      }
      if (c < 0x20) return unexpected(i, "in string literal");
      if (c != '\\') continue;
      if (++i >= s_.size()) return endError();
      switch (s_[i]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          // Only the four hex digits are checked; surrogate pairing is left to UnquoteString.
          for (int k = 0; k < 4; ++k) {
            if (++i >= s_.size()) return endError();
            if (hexValue(s_[i]) < 0) return unexpected(i, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return unexpected(i, "in string escape code");
      }
    }
    return endError();
  }

  Error object(size_t& i, int depth) {
    // Depth is checked on entry, before any recursion into members.
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    i = skipSpace(s_, i + 1);
    if (i < s_.size() && s_[i] == '}') {
      ++i;
      return {};
    }
    for (;;) {
      if (i >= s_.size()) return endError();
      // A trailing comma, as in {"a":1,}, fails here, because a key is required after the comma.
      if (s_[i] != '"') return unexpected(i, "looking for beginning of object key string");
      if (auto err = string(i)) return err;
      i = skipSpace(s_, i);
      if (i >= s_.size()) return endError();
      if (s_[i] != ':') return unexpected(i, "after object key");
      i = skipSpace(s_, i + 1);
      Kind kind;
      if (auto err = value(i, kind, depth)) return err;
      i = skipSpace(s_, i);
      if (i >= s_.size()) return endError();
      if (s_[i] == '}') {
        ++i;
        return {};
      }
      if (s_[i] != ',') return unexpected(i, "after object key:value pair");
      i = skipSpace(s_, i + 1);
    }
  }

  Error array(size_t& i, int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    i = skipSpace(s_, i + 1);
    if (i < s_.size() && s_[i] == ']') {
      ++i;
      return {};
    }
    for (;;) {
      Kind kind;
      // A value is required after a comma, so [1,] fails at the ']'.
      if (auto err = value(i, kind, depth)) return err;
      i = skipSpace(s_, i);
      if (i >= s_.size()) return endError();
      if (s_[i] == ']') {
        ++i;
        return {};
      }
      if (s_[i] != ',') return unexpected(i, "after array element");
      i = skipSpace(s_, i + 1);
    }
  }

 public:
  // Builds the RawValue of an already validated value at s[start, end).
  static RawValue Make(std::string_view text) {
    Kind kind;
    // Chooses the kind from the first byte alone, trusting earlier validation; empty text counts
    // as null.
    switch (text.empty() ? 'n' : text[0]) {
      case '{':
        kind = Kind::kObject;
        break;
      case '[':
        kind = Kind::kArray;
        break;
      case '"':
        kind = Kind::kString;
        break;
      case 't':
      case 'f':
        kind = Kind::kBool;
        break;
      case 'n':
        kind = Kind::kNull;
        break;
      default:
        kind = Kind::kNumber;
    }
    return RawValue(text, kind);
  }

 private:
  std::string_view s_;
};

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enum.
  return "value";
}

Result<RawValue> Parse(std::string_view text) { return Parser(text).Run(); }

std::vector<Member> Members(const RawValue& object) {
  std::vector<Member> out;
  if (object.GetKind() != Kind::kObject) return out;
  std::string_view s = object.Text();
  // Starts past the '{' and walks the validated text; the loop ends at the closing brace, where no
  // key quote follows.
  size_t i = skipSpace(s, 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = skipString(s, i);
    std::string key = UnquoteString(Parser::Make(s.substr(i, key_end - i)));
    i = skipSpace(s, key_end);
    i = skipSpace(s, i + 1);  // the colon
    size_t value_end = skipValue(s, i);
    out.push_back({std::move(key), Parser::Make(s.substr(i, value_end - i))});
    i = skipSpace(s, value_end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

std::vector<RawValue> Elements(const RawValue& array) {
  std::vector<RawValue> out;
  if (array.GetKind() != Kind::kArray) return out;
  std::string_view s = array.Text();
  size_t i = skipSpace(s, 1);
  while (i < s.size() && s[i] != ']') {
    size_t end = skipValue(s, i);
    out.push_back(Parser::Make(s.substr(i, end - i)));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

std::string UnquoteString(const RawValue& value) {
  std::string_view s = value.Text();
  std::string out;
  // Non-strings, and spans shorter than the two quotes, give an empty string.
  if (value.GetKind() != Kind::kString || s.size() < 2) return out;
  s = s.substr(1, s.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      size_t n = utf8Length(s, i);
      // Each byte that does not start valid UTF-8 becomes one U+FFFD, and decoding moves on by one
      // byte.
      if (n == 0) {
        appendRune(out, kReplacement);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    // A backslash is never last, since Parser requires an escape character after it.
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t r = readHex4(s, i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            std::uint32_t lo = readHex4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              i += 6;
              break;
            }
          }
          // A high surrogate without a low partner, like a lone low one, becomes U+FFFD; a
          // following escape is then read on its own.
          r = kReplacement;
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = kReplacement;
        }
        appendRune(out, r);
        break;
      }
      default:
        out += e;  // '"', '\\' and '/'
    }
  }
  return out;
}

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // ASCII capitals are lowered and two multi-byte sequences map to ASCII letters; every other
    // byte, other non-ASCII letters included, is kept as is.
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN folds with k
      out += 'k';
      // The loop's own increment skips the last byte of the sequence.
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S folds with s
      out += 's';
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

Error typeError(const RawValue& v, std::string_view where, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into {} of type {}", KindName(v.GetKind()), where, type));
}

Error numberError(const RawValue& v, std::string_view where, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal number {} into {} of type {}", v.Text(), where, type));
}

}  // namespace

Error Decode(const RawValue& v, std::string& out, std::string_view where) {
  // A null leaves out unchanged, so a default set by the caller survives.
  if (v.IsNull()) return {};
  if (v.GetKind() != Kind::kString) return typeError(v, where, "string");
  out = UnquoteString(v);
  return {};
}

Error Decode(const RawValue& v, bool& out, std::string_view where) {
  if (v.IsNull()) return {};
  if (v.GetKind() != Kind::kBool) return typeError(v, where, "bool");
  // Validated bool text is exactly true or false.
  out = v.Text() == "true";
  return {};
}

Error Decode(const RawValue& v, std::int64_t& out, std::string_view where) {
  if (v.IsNull()) return {};
  if (v.GetKind() != Kind::kNumber) return typeError(v, where, "int64");
  std::string_view t = v.Text();
  std::int64_t n = 0;
  // from_chars must consume the whole text: "1.0" and "1e3" stop early and fail, and values past
  // the int64 range fail with out_of_range.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || ptr != t.data() + t.size()) return numberError(v, where, "int64");
  out = n;
  return {};
}

Error Decode(const RawValue& v, int& out, std::string_view where) {
  if (v.IsNull()) return {};
  if (v.GetKind() != Kind::kNumber) return typeError(v, where, "int");
  std::string_view t = v.Text();
  int n = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || ptr != t.data() + t.size()) return numberError(v, where, "int");
  out = n;
  return {};
}

Error Decode(const RawValue& v, double& out, std::string_view where) {
  if (v.IsNull()) return {};
  if (v.GetKind() != Kind::kNumber) return typeError(v, where, "float64");
  std::string_view t = v.Text();
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // Besides consuming the whole text, the result must be finite.
  if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(d)) return numberError(v, where, "float64");
  out = d;
  return {};
}

Error Decode(const RawValue& v, std::vector<std::string>& out, std::string_view where) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (v.GetKind() != Kind::kArray) return typeError(v, where, "[]string");
  // Elements decode into a temporary, so out is replaced only when all succeed. A non-string
  // element fails, and a null element gives an empty string.
  std::vector<std::string> items;
  for (const auto& e : Elements(v)) {
    std::string s;
    if (auto err = Decode(e, s, where)) return err;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

namespace {

template <typename T>
Error decodeOptional(const RawValue& v, std::optional<T>& out, std::string_view where) {
  // Null resets the optional, unlike the plain overloads, which leave out as is. Otherwise the
  // value decodes into a temporary, so out stays unchanged on error.
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto err = Decode(v, value, where)) return err;
  out = std::move(value);
  return {};
}

}  // namespace

Error Decode(const RawValue& v, std::optional<std::string>& out, std::string_view where) {
  return decodeOptional(v, out, where);
}
Error Decode(const RawValue& v, std::optional<std::int64_t>& out, std::string_view where) {
  return decodeOptional(v, out, where);
}
Error Decode(const RawValue& v, std::optional<bool>& out, std::string_view where) {
  return decodeOptional(v, out, where);
}

Result<ObjectReader> ObjectReader::From(const RawValue& value, std::string_view type_name) {
  ObjectReader r;
  r.type_name_ = std::string(type_name);
  // A missing or null value gives a reader with no members, so every Find returns an empty
  // RawValue.
  if (value.Absent() || value.IsNull()) return r;
  if (value.GetKind() != Kind::kObject) return typeError(value, "value", type_name);
  r.members_ = Members(value);
  r.folded_.reserve(r.members_.size());
  // folded_[i] holds the folded key of members_[i], and Find relies on the two lists staying
  // parallel.
  for (const auto& m : r.members_) r.folded_.push_back(FoldKey(m.key));
  return r;
}

RawValue ObjectReader::Find(std::string_view field) const {
  std::string want = FoldKey(field);
  // Scans from the end, so among keys that fold alike the last one wins: in {"A":1,"a":2},
  // Find("a") gives 2.
  for (size_t i = members_.size(); i-- > 0;) {
    if (folded_[i] == want) return members_[i].value;
  }
  return {};
}

std::string ObjectReader::whereOf(std::string_view field) const {
  // Names the field in error messages as "field Type.name".
  return fmt::format("field {}.{}", type_name_, field);
}

}  // namespace pelmisto::core::json
