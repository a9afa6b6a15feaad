// The line matcher and the two file filters of the action chain.
#include <re2/re2.h>

#include <memory>

#include "pmx/actions.h"

namespace pelmisto::pmx {
namespace {

// Compiles the patterns that RE2 accepts, in order; the others are dropped
// without a word (RE2's own error logging is off).
std::vector<std::unique_ptr<const RE2>> compilePatterns(const std::vector<std::string>& patterns) {
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<std::unique_ptr<const RE2>> compiled;
  compiled.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    auto re = std::make_unique<const RE2>(pattern, options);
    if (re->ok()) compiled.push_back(std::move(re));
  }
  return compiled;
}

bool matchesAny(const std::vector<std::unique_ptr<const RE2>>& patterns, const std::string& line) {
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(line, *re)) return true;
  }
  return false;
}

}  // namespace

core::Result<std::vector<Violation>> MatchLinesViaRegex::processBlocks(const std::vector<CodeBlockPtr>& blocks) const {
  const auto patterns = compilePatterns(RegexPatterns);
  std::vector<CodeBlockPtr> out;
  for (const CodeBlockPtr& block : blocks) {
    const std::vector<std::string>& lines = block->Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!matchesAny(patterns, lines[i])) continue;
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

}  // namespace pelmisto::pmx
