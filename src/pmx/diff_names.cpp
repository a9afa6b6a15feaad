#include "pmx/diff_names.h"

namespace pelmisto::pmx {
namespace {

// The byte a one-letter escape stands for, or -1.
int simpleEscape(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'v':
      return '\v';
    case 'f':
      return '\f';
    case 'r':
      return '\r';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return -1;
  }
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// An unquoted header name pair: the last " b/" that follows an "a/" name.
std::optional<std::string> plainHeaderNewName(std::string_view text) {
  if (!text.starts_with("a/")) return std::nullopt;
  const size_t at = text.rfind(" b/");
  if (at == std::string_view::npos || at < 3) return std::nullopt;  // "a/" needs a name before " b/"
  std::string_view name = text.substr(at + 1);
  if (name.size() <= 2) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<DiffName> UnquoteDiffName(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  DiffName out;
  size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out.used = i + 1;
      return out;
    }
    if (c != '\\') {
      out.name.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    if (const int b = simpleEscape(e); b >= 0) {
      out.name.push_back(static_cast<char>(b));
      i += 2;
    } else if (i + 3 < text.size() && e <= '3' && isOctal(e) && isOctal(text[i + 2]) && isOctal(text[i + 3])) {
      out.name.push_back(static_cast<char>(((e - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

std::string DecodeDiffName(std::string_view text) {
  if (auto quoted = UnquoteDiffName(text)) return std::move(quoted->name);
  // An unquoted name never holds a tab (git quotes those), so a tab at its
  // end is the one git adds after a name with a space.
  if (text.ends_with('\t')) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> HeaderNewName(std::string_view text) {
  auto first = UnquoteDiffName(text);
  if (!first) {
    // The old name is plain; the new one may still be quoted, after the last
    // space that opens a quoted name reaching to the end of the line.
    for (size_t at = text.rfind(" \""); at != std::string_view::npos && at > 0; at = text.rfind(" \"", at - 1)) {
      auto second = UnquoteDiffName(text.substr(at + 1));
      if (second && at + 1 + second->used == text.size() && text.starts_with("a/") && second->name.starts_with("b/")) {
        return std::move(second->name);
      }
    }
    return plainHeaderNewName(text);
  }
  if (!first->name.starts_with("a/") || first->used >= text.size() || text[first->used] != ' ') return std::nullopt;
  std::string_view rest = text.substr(first->used + 1);
  std::string second;
  if (auto quoted = UnquoteDiffName(rest); quoted && quoted->used == rest.size()) {
    second = std::move(quoted->name);
  } else {
    second = std::string(rest);
  }
  if (!second.starts_with("b/") || second.size() <= 2) return std::nullopt;
  return second;
}

}  // namespace pelmisto::pmx
