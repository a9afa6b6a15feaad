/*
 * Turns C++ values and whole JSON texts into the system's output form. AppendQuoted escapes one
 * string and serves Quote, Writer::Key and Writer::String, while Compact and Indent re-lay
 * existing valid text without parsing it. Writer appends to one buffer, keeping a first-member
 * flag per open container plus an after-key flag, so beforeValue can place commas only between
 * siblings. Begin and End calls must pair up, since End pops the flag stack without checking it.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>

namespace pelmisto::core::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of a valid UTF-8 sequence at s[i], 0 when invalid.
size_t validUtf8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte's high bits give the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives
  // 4; continuation bytes (10xxxxxx) and 0xF8 and up give 0.
  size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // Leads 0xC0 and 0xC1 can only encode overlong forms of ASCII.
  if (n == 2) return c >= 0xC2 ? 2 : 0;
  if (n == 3) {
    unsigned r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Rejects overlong forms below U+0800 and the surrogates U+D800 to U+DFFF.
    return (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) ? 0 : 3;
  }
  unsigned r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
  // For example F4 90 80 80 decodes to 0x110000 and is rejected.
  return (r < 0x10000 || r > 0x10FFFF) ? 0 : 4;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, HtmlEscape html) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII is escaped byte by byte; bytes 0x80 and up go through the UTF-8 check below.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          if (html == HtmlEscape::kOn) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = validUtf8(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s, HtmlEscape html) {
  std::string out;
  AppendQuoted(out, s, html);
  return out;
}

std::string FormatNumber(double d) {
  char buf[64];
  double a = std::fabs(d);
  // Zero stays in fixed form as "0"; to_chars without a precision gives the shortest digits that
  // read back as d.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // "1e-07" reads better as "1e-7"; a positive exponent keeps its sign.
    auto e = out.find('e');
    std::string mant = out.substr(0, e);
    std::string ex = out.substr(e + 1);
    // For example, to_chars gives "1e-07": the mantissa is "1", the sign '-' and the exponent "07"
    // loses its zero, giving "1e-7".
    char sign = ex[0] == '-' ? '-' : '+';
    if (ex[0] == '-' || ex[0] == '+') ex.erase(0, 1);
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    out = mant + "e" + sign + ex;
  }
  return out;
}

// Valid input is assumed: white space outside string literals is dropped and every other byte is
// copied.
std::string Compact(std::string_view text, HtmlEscape html) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c != '"') {
      out += c;
      continue;
    }
    // Copy the string literal, escaping only what the output form requires.
    size_t j = i + 1;
    out += '"';
    while (j < text.size() && text[j] != '"') {
      if (text[j] == '\\') {
        out += text[j];
        out += text[j + 1];
        j += 2;
        continue;
      }
      auto u = static_cast<unsigned char>(text[j]);
      if (html == HtmlEscape::kOn && (u == '<' || u == '>' || u == '&')) {
        appendUnicodeEscape(out, u);
      } else if (u == 0xE2 && j + 2 < text.size() && static_cast<unsigned char>(text[j + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[j + 2]) == 0xA8 || static_cast<unsigned char>(text[j + 2]) == 0xA9)) {
        appendUnicodeEscape(out, static_cast<unsigned char>(text[j + 2]) == 0xA8 ? 0x2028 : 0x2029);
        j += 3;
        continue;
      } else {
        out += text[j];
      }
      ++j;
    }
    out += '"';
    // i lands on the closing quote, and the loop's ++i steps past it.
    i = j;
  }
  return out;
}

// need_indent delays the line break after an opening bracket until the next token shows whether
// the container is empty; for example {"a":[]} becomes "{", newline, prefix, indent, "\"a\": []",
// newline, prefix, "}".
std::string Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool need_indent = false;  // just opened a container: the next token goes on a new line
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int k = 0; k < depth; ++k) out += indent;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty container stays on one line
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '"': {
        size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        out.append(text.substr(i, j + 1 - i));
        i = j;
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

// A value right after Key belongs to that key and takes no comma. At top level no container is
// open, so nothing is added and several top-level values run together.
void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key, html_);
  out_ += ':';
  // Key has already placed the member's comma, so the value that follows must not add another.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s, html_);
  return *this;
}

Writer& Writer::Int(std::int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::Number(double d) {
  beforeValue();
  out_ += FormatNumber(d);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view text) {
  beforeValue();
  // An absent RawValue has empty text, so it is written as null.
  if (text.empty()) {
    out_ += "null";
  } else {
    out_ += Compact(text, html_);
  }
  return *this;
}

// An empty list gives "[]".
Writer& Writer::Strings(const std::vector<std::string>& items) {
  BeginArray();
  for (const auto& s : items) String(s);
  return EndArray();
}

}  // namespace pelmisto::core::json
