#include <cmath>

#include <fmt/format.h>

#include "core/log/line_encoding.h"
#include "core/unicode.h"

namespace pelmisto::core::log::detail {

namespace {

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // When DecodeRune reports no rune, that single byte becomes one replacement escape and
    // decoding resumes at the next byte.
    if (n == 0) {
      out += "\\ufffd";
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
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // U+2028 and U+2029 are legal inside JSON strings; escaping them keeps raw line-separator
      // characters out of the output.
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (r < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void appendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      appendJSONString(out, v.String());
      break;
    case Value::Kind::kInt64:
      out += std::to_string(v.Int64());
      break;
    case Value::Kind::kUint64:
      out += std::to_string(v.Uint64());
      break;
    case Value::Kind::kFloat64:
      // JSON has no NaN or infinities: those are written as texts.
      if (std::isfinite(v.Float64())) {
        out += fmt::format("{}", v.Float64());
      } else {
        // fmt writes these as "nan", "inf" or "-inf", and quoting them keeps the line valid JSON.
        appendJSONString(out, fmt::format("{}", v.Float64()));
      }
      break;
    case Value::Kind::kBool:
      out += v.Bool() ? "true" : "false";
      break;
    // appendMembers handles groups itself and never passes one here, so this case writes nothing.
    case Value::Kind::kGroup:
      break;
  }
}

// Writes the members of one object level; `first` tracks the comma.
void appendMembers(std::string& out, bool& first, std::vector<std::string>& groups, const std::vector<Attr>& attrs,
                   const AttrFilter& keep) {
  for (const auto& a : attrs) {
    if (a.value.kind() == Value::Kind::kGroup) {
      if (a.key.empty()) {
        appendMembers(out, first, groups, a.value.GroupAttrs(), keep);
        continue;
      }
      // The group gets its own buffer and comma state; it is attached to out only if inner_first
      // turned false, that is if at least one member was written.
      std::string inner;
      bool inner_first = true;
      // groups is the path the filter sees; pushing before the recursion and popping after keeps
      // it equal to the enclosing named keys.
      groups.push_back(a.key);
      appendMembers(inner, inner_first, groups, a.value.GroupAttrs(), keep);
      groups.pop_back();
      if (inner_first) continue;  // nothing kept: the group is left out
      if (!first) out += ',';
      first = false;
      appendJSONString(out, a.key);
      out += ":{" + inner + "}";
      continue;
    }
    // Empty keys are dropped, and the filter runs only when set; inlined empty-key groups add
    // nothing to the path it sees.
    if (a.key.empty() || (keep && !keep(groups, a))) continue;
    if (!first) out += ',';
    first = false;
    appendJSONString(out, a.key);
    out += ':';
    appendJSONValue(out, a.value);
  }
}

}  // namespace

std::string EncodeJSONLine(const Record& record, const std::vector<Attr>& attrs, const AttrFilter& keep) {
  std::string out = "{";
  bool first = true;
  std::vector<std::string> groups;
  // The built-ins pass through the same filter with an empty path, so a filter can drop them too;
  // a top-level attribute keyed "msg" is written as a further member after them.
  std::vector<Attr> builtins{{"time", FormatTime(record.time, TimeFraction::kTrimmedNanos)},
                             {"level", LevelName(record.level)},
                             {"msg", record.message}};
  appendMembers(out, first, groups, builtins, keep);
  appendMembers(out, first, groups, attrs, keep);
  out += "}\n";
  return out;
}

}  // namespace pelmisto::core::log::detail
