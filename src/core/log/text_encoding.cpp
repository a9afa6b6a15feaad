/*
 * Encodes one log record as a space-separated key=value line: the built-ins time, level and msg
 * first, then the nested attributes, with groups flattened into dotted key prefixes. Keys and
 * string values are written bare unless needsQuoting finds an empty text, a space, '=', '"', an
 * unprintable rune or an undecodable byte; in that case AppendQuotedText writes them quoted.
 */
#include <fmt/format.h>

#include "core/log/line_encoding.h"
#include "core/quote.h"
#include "core/unicode.h"

namespace pelmisto::core::log::detail {

namespace {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // A space, '=' or '"' would make the pair hard to split back apart, so "a b" is quoted while
    // "a.b" is not.
    if (n == 0 || r == ' ' || r == '=' || r == '"' || !IsPrint(r)) return true;
    i += n;
  }
  return false;
}

void appendString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    AppendQuotedText(out, s);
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
      // Prefixes accumulate, so group "a" holding group "b" holding key "k" is written as
      // a.b.k=...; an empty-key group keeps the current prefix.
      appendAttrs(out, groups, prefix + a.key + ".", a.value.GroupAttrs(), keep);
      groups.pop_back();
      continue;
    }
    if (a.key.empty() || (keep && !keep(groups, a))) continue;
    // out is empty only before the first pair, so pairs are separated without a leading space; a
    // named group whose members are all dropped writes nothing.
    if (!out.empty()) out += ' ';
    // The full dotted key is quoted as a whole if any part of it needs quoting.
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
