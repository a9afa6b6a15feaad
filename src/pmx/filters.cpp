// The line matcher and the two file filters of the action chain.
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pmx/actions.h"
#include "pmx/regex_check.h"

namespace pelmisto::pmx {
namespace {

// RE2's memory budget per pattern. Its default (8 MiB) refuses ordinary
// patterns such as "\pL{500}"; this one holds the largest repetition RE2
// allows (1000) of its widest classes ("[\pL\pN]{1000}", about 21 MiB of
// program). Memory beyond the program is only taken as matching needs it.
constexpr int64_t kPatternMaxMem = int64_t{64} << 20;

// The length of the "[...]" class starting at p[i] ('['), or the rest of
// `p` when it is not closed: a ']' first in the class is literal, and
// "[:alpha:]" stands inside it.
size_t classLength(std::string_view p, size_t i) {
  size_t k = i + 1;
  if (k < p.size() && p[k] == '^') ++k;
  if (k < p.size() && p[k] == ']') ++k;
  while (k < p.size() && p[k] != ']') {
    if (p[k] == '\\') {
      k += 2;
    } else if (p.substr(k, 2) == "[:" && p.find(":]", k + 2) != std::string_view::npos) {
      k = p.find(":]", k + 2) + 2;
    } else {
      ++k;
    }
  }
  return std::min(k + 1, p.size()) - i;
}

// `pattern` with each named group written "(?<name>" as "(?P<name>", the
// form RE2 knows; escaped text, "\Q...\E" and classes stay as they are.
std::string withRe2GroupNames(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (size_t i = 0; i < pattern.size();) {
    const std::string_view rest = pattern.substr(i);
    size_t n = 1;
    if (rest.starts_with("\\Q")) {
      const size_t end = rest.find("\\E", 2);
      n = end == std::string_view::npos ? rest.size() : end + 2;
    } else if (rest[0] == '\\') {
      n = std::min<size_t>(2, rest.size());
    } else if (rest[0] == '[') {
      n = classLength(pattern, i);
    } else if (rest.starts_with("(?<") && rest.size() > 3 && rest[3] != '=' && rest[3] != '!') {
      out += "(?P<";
      i += 3;
      continue;
    }
    out.append(rest.substr(0, n));
    i += n;
  }
  return out;
}

// The options every pattern is compiled with (RE2's own error logging off).
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMaxMem);
  return options;
}

// Compiles the patterns that RE2 accepts, in order; the others are dropped
// here (eval warns about them before it runs the policies).
std::vector<std::unique_ptr<const RE2>> compilePatterns(const std::vector<std::string>& patterns) {
  const RE2::Options options = patternOptions();
  std::vector<std::unique_ptr<const RE2>> compiled;
  compiled.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    auto re = std::make_unique<const RE2>(withRe2GroupNames(pattern), options);
    if (re->ok()) compiled.push_back(std::move(re));
  }
  return compiled;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  uint32_t r = c & (0x7Fu >> n);
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (b(i + k) & 0x3Fu);
  const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (r < least || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// RE2 matches nothing, not even ".", against bytes that are not UTF-8, so a
// line of a Latin-1 file would hide its text from patterns such as
// "TODO.*fix". Such bytes are read as U+FFFD instead, one per byte; lines
// that are valid UTF-8 come back unchanged.
std::string_view matchableText(std::string_view line, std::string& scratch) {
  size_t i = 0;
  // Most code is ASCII: pass over it eight bytes at a time.
  for (uint64_t word; i + 8 <= line.size(); i += 8) {
    std::memcpy(&word, line.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < line.size()) {
    const size_t n = utf8Length(line, i);
    if (n == 0) break;
    i += n;
  }
  if (i == line.size()) return line;
  scratch.assign(line.substr(0, i));
  while (i < line.size()) {
    const size_t n = utf8Length(line, i);
    if (n == 0) {
      scratch += "\xEF\xBF\xBD";
      ++i;
    } else {
      scratch.append(line.substr(i, n));
      i += n;
    }
  }
  return scratch;
}

bool matchesAny(const std::vector<std::unique_ptr<const RE2>>& patterns, std::string_view line, std::string& scratch) {
  if (patterns.empty()) return false;
  const std::string_view text = matchableText(line, scratch);
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace

core::Result<std::vector<Violation>> MatchLinesViaRegex::processBlocks(const std::vector<CodeBlockPtr>& blocks) const {
  const auto patterns = compilePatterns(RegexPatterns);
  std::vector<CodeBlockPtr> out;
  std::string scratch;
  for (const CodeBlockPtr& block : blocks) {
    const BlockLines& lines = block->Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!matchesAny(patterns, lines[i], scratch)) continue;
      const int number = block->StartLine() + static_cast<int>(i);
      out.push_back(block->Narrow(number, number));
    }
  }
  return HandOn(Then, out);
}

core::Result<std::vector<Violation>> FilterByFileSuffix::processBlocks(const std::vector<CodeBlockPtr>& blocks) const {
  std::vector<CodeBlockPtr> out;
  for (const CodeBlockPtr& block : blocks) {
    const std::string path = block->GetFileHandle()->PathInRepo();
    for (const std::string& suffix : Suffix) {
      if (path.ends_with(suffix)) {
        out.push_back(block);
        break;
      }
    }
  }
  return HandOn(Then, out);
}

core::Result<std::vector<Violation>> FilterByTopDirectory::processBlocks(
    const std::vector<CodeBlockPtr>& blocks) const {
  std::vector<CodeBlockPtr> out;
  for (const CodeBlockPtr& block : blocks) {
    const std::string path = block->GetFileHandle()->PathInRepo();
    for (const std::string& dir : TopDirectory) {
      if (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/') {
        out.push_back(block);
        break;
      }
    }
  }
  return HandOn(Then, out);
}

std::optional<std::string> RegexCompileError(const std::string& pattern) {
  const RE2 re(withRe2GroupNames(pattern), patternOptions());
  if (re.ok()) return std::nullopt;
  return re.error();
}

}  // namespace pelmisto::pmx
