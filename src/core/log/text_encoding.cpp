#include <fmt/format.h>

#include "core/log/line_encoding.h"
#include "core/text_trim.h"

namespace pelmisto::core::log::detail {

namespace {

// Printable in the sense of Go's strconv: no controls, no format characters,
// no white space other than the ASCII space.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2060 && r <= 0x2064)) return false;
  return r == ' ' || !IsUnicodeSpace(r);
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0 || r == ' ' || r == '=' || r == '"' || !isPrintable(r)) return true;
    i += n;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
}

void appendString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void appendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      appendString(out, v.String());
      break;
    case Value::Kind::kInt64:
      out += std::to_string(v.Int64());
      break;
    case Value::Kind::kUint64:
      out += std::to_string(v.Uint64());
      break;
    case Value::Kind::kFloat64:
      out += fmt::format("{}", v.Float64());
      break;
    case Value::Kind::kBool:
      out += v.Bool() ? "true" : "false";
      break;
    case Value::Kind::kGroup:
      break;
  }
}

// Writes the attributes of one group level, keys prefixed with the group path.
void appendAttrs(std::string& out, std::vector<std::string>& groups, const std::string& prefix,
                 const std::vector<Attr>& attrs, const AttrFilter& keep) {
  for (const auto& a : attrs) {
    if (a.value.kind() == Value::Kind::kGroup) {
      if (a.key.empty()) {
        appendAttrs(out, groups, prefix, a.value.GroupAttrs(), keep);
        continue;
      }
      groups.push_back(a.key);
      appendAttrs(out, groups, prefix + a.key + ".", a.value.GroupAttrs(), keep);
      groups.pop_back();
      continue;
    }
    if (a.key.empty() || (keep && !keep(groups, a))) continue;
    if (!out.empty()) out += ' ';
    appendString(out, prefix + a.key);
    out += '=';
    appendValue(out, a.value);
  }
}

}  // namespace

std::string EncodeTextLine(const Record& record, const std::vector<Attr>& attrs, const AttrFilter& keep) {
  std::string out;
  std::vector<std::string> groups;
  std::vector<Attr> builtins{{"time", FormatTime(record.time, TimeFraction::kMillis)},
                             {"level", LevelName(record.level)},
                             {"msg", record.message}};
  appendAttrs(out, groups, "", builtins, keep);
  appendAttrs(out, groups, "", attrs, keep);
  out += '\n';
  return out;
}

}  // namespace pelmisto::core::log::detail
