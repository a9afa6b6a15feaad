/*
 * Parses a template into an ordered list of pieces, which are literal runs and field references
 * written "{{.Name}}", and renders it by joining the literals with values looked up in a map.
 * Parse finds each "{{", takes the text up to the next "}}", trims blanks and accepts only "."
 * followed by a name. Each field piece keeps its line and column for later error messages. Execute
 * walks the pieces in order and stops at the first field the map lacks.
 */
#include "pmx/prompt_template.h"

#include <fmt/format.h>
#include <algorithm>

namespace pelmisto::pmx {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// Only these four ASCII blanks are trimmed; a form feed or other whitespace stays in the action,
// and the action is then refused.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters, digits and "_" (bytes of non-ASCII letters included) make a name.
bool isNameByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Every byte from 0x80 up passes, so any multi-byte UTF-8 character, letter or not, can be part
  // of a name.
  return u >= 0x80 || u == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

bool isName(std::string_view s) {
  // A leading digit is refused: ".1x" is unsupported while ".x1" is a name.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), isNameByte);
}

int lineAt(std::string_view text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

int columnAt(std::string_view text, size_t pos) {
  // In "a\nb{{.X}}" the '.' sits at pos 5, the newline is found at 1, and the column is 5-1-1 = 3.
  const size_t nl = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  if (pos == 0 || nl == std::string_view::npos) return static_cast<int>(pos);
  return static_cast<int>(pos - nl - 1);
}

}  // namespace

core::Result<PromptTemplate> PromptTemplate::Parse(std::string_view name, std::string_view text) {
  PromptTemplate tpl;
  tpl.name_ = std::string(name);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) {
      // Text after the last action becomes the final literal; an empty template gives no pieces at
      // all, because the loop never runs.
      tpl.pieces_.push_back(piece{false, std::string(text.substr(pos)), 0, 0});
      break;
    }
    // Literal text is stored only when non-empty, so two adjacent actions leave no empty piece
    // between them.
    if (open > pos) tpl.pieces_.push_back(piece{false, std::string(text.substr(pos, open - pos)), 0, 0});
    // The first "}}" after the opening ends the action, so "{{.A}}}" leaves a literal "}".
    const size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      return core::Error::New(fmt::format("template: {}:{}: unclosed action", name, lineAt(text, open)));
    }
    size_t begin = open + kOpen.size();
    size_t end = close;
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    const std::string_view action = text.substr(begin, end - begin);
    // "{{ .Name }}" passes after trimming; "{{.}}" and "{{.a.b}}" are refused because '.' is not a
    // name byte.
    if (action.size() < 2 || action[0] != '.' || !isName(action.substr(1))) {
      return core::Error::New(fmt::format("template: {}:{}: unsupported action \"{}\"", name, lineAt(text, open),
                                          text.substr(open, close + kClose.size() - open)));
    }
    // Position is taken at the trimmed start, so it points at the '.' and not at "{{".
    tpl.pieces_.push_back(piece{true, std::string(action.substr(1)), lineAt(text, begin), columnAt(text, begin)});
    pos = close + kClose.size();
  }
  return tpl;
}

core::Result<std::string> PromptTemplate::Execute(const std::map<std::string, std::string>& data) const {
  std::string out;
  for (const auto& p : pieces_) {
    if (!p.field) {
      out += p.text;
      continue;
    }
    // Lookup is exact and case-sensitive. Values are inserted as they are, so a value that
    // contains "{{" is not expanded again.
    auto it = data.find(p.text);
    if (it == data.end()) {
      return core::Error::New(
          fmt::format("template: {}:{}:{}: executing \"{}\" at <.{}>: map has no entry for key \"{}\"", name_, p.line,
                      p.column, name_, p.text, p.text));
    }
    out += it->second;
  }
  return out;
}

}  // namespace pelmisto::pmx
