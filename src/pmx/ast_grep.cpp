#include "pmx/ast_grep.h"

#include <fmt/format.h>

#include <climits>
#include <unordered_map>
#include <utility>

#include "core/json.h"
#include "core/process.h"
#include "pmx/actions.h"

namespace pelmisto::pmx {
namespace {

namespace json = core::json;
using core::Error;

Error decodePosition(const json::RawValue& raw, AstGrepPosition& pos) {
  auto obj = json::ObjectReader::From(raw, "pmx.AstGrepPosition");
  if (!obj.ok()) return obj.error();
  if (auto err = obj->Get("line", pos.Line)) return err;
  return obj->Get("column", pos.Column);
}

Error decodeMatch(const json::RawValue& raw, AstGrepMatch& match) {
  auto obj = json::ObjectReader::From(raw, "pmx.AstGrepMatch");
  if (!obj.ok()) return obj.error();
  if (auto err = obj->Get("text", match.Text)) return err;
  if (auto err = decodePosition(obj->Raw("start"), match.Start)) return err;
  return decodePosition(obj->Raw("end"), match.End);
}

Error decodeResult(const json::RawValue& raw, AstGrepResult& result) {
  auto obj = json::ObjectReader::From(raw, "pmx.AstGrepResult");
  if (!obj.ok()) return obj.error();
  if (auto err = obj->Get("text", result.Text)) return err;
  if (auto err = decodeMatch(obj->Raw("range"), result.Range)) return err;
  if (auto err = obj->Get("file", result.File)) return err;
  if (auto err = obj->Get("language", result.Language)) return err;
  return obj->Get("ruleId", result.RuleID);
}

// The blocks of one file, in input order.
struct FileBlocks {
  std::string path;
  std::vector<CodeBlockPtr> blocks;
};

std::vector<FileBlocks> groupByFile(const std::vector<CodeBlockPtr>& blocks) {
  std::vector<FileBlocks> files;
  std::unordered_map<std::string, size_t> index;
  for (const CodeBlockPtr& block : blocks) {
    const std::string path = block->GetFileHandle()->PathInRepo();
    auto [it, added] = index.emplace(path, files.size());
    if (added) files.push_back({path, {}});
    files[it->second].blocks.push_back(block);
  }
  return files;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

// The arguments of one scan. A rule text that begins with "-" would be read
// as an option, so it then travels inside the option's own word.
std::vector<std::string> inlineRulesArgs(const std::string& rule) {
  if (rule.starts_with('-')) return {"scan", "--stdin", "--json", "--inline-rules=" + rule};
  return {"scan", "--stdin", "--json", "--inline-rules", rule};
}

// A 0-based line from ast-grep as a 1-based line number.
int lineNumber(int zeroBased) { return zeroBased == INT_MAX ? INT_MAX : zeroBased + 1; }

// Runs ast-grep over one file and appends the matched ranges of the whole
// file that touch one of its changed blocks.
Error scanFile(const FileBlocks& file, const std::string& rule, std::vector<CodeBlockPtr>& out) {
  const CodeBlockPtr& first = file.blocks.front();
  auto whole = first->GetFileHandle()->GetContent();
  if (!whole.ok()) return Error::Wrap("failed to get full file content", whole.error());

  core::ProcessSpec launch;
  launch.program = "ast-grep";
  launch.args = inlineRulesArgs(rule);
  launch.stdin_mode = core::InputMode::kBytes;
  launch.stdin_data = joinLines((*whole)->Lines());
  launch.stdout_mode = core::OutputMode::kCapture;
  launch.stderr_mode = core::OutputMode::kCapture;
  const core::RunResult run = core::Run(first->Context(), launch);
  if (run.error) {
    const auto* exit = core::ErrorAs<core::ExitError>(run.error);
    const bool scannedWithMatches = exit != nullptr && exit->status.exited && exit->status.code == 1;
    if (!scannedWithMatches) {
      return Error::WithCause(fmt::format("ast-grep failed: {}, stderr: {}", run.error.Text(), run.err), run.error);
    }
  }
  if (run.out.empty()) return {};

  auto results = ParseAstGrepOutput(run.out);
  if (!results.ok()) return Error::Wrap("failed to parse ast-grep output", results.error());
  for (const AstGrepResult& result : *results) {
    const int start = lineNumber(result.Range.Start.Line);
    const int end = lineNumber(result.Range.End.Line);
    for (const CodeBlockPtr& block : file.blocks) {
      if (block->StartLine() <= end && block->EndLine() >= start) {
        out.push_back((*whole)->Narrow(start, end));
        break;
      }
    }
  }
  return {};
}

}  // namespace

core::Result<std::vector<AstGrepResult>> ParseAstGrepOutput(std::string_view output) {
  auto value = json::Parse(output);
  if (!value.ok()) return value.error();
  if (value->IsNull()) return std::vector<AstGrepResult>{};
  if (value->GetKind() != json::Kind::kArray) {
    return Error::New(fmt::format("json: cannot unmarshal {} into value of type []pmx.AstGrepResult",
                                  json::KindName(value->GetKind())));
  }
  std::vector<AstGrepResult> results;
  for (const json::RawValue& element : json::Elements(*value)) {
    AstGrepResult result;
    if (auto err = decodeResult(element, result)) return err;
    results.push_back(std::move(result));
  }
  return results;
}

core::Result<std::vector<Violation>> AstGrep::processBlocks(const std::vector<CodeBlockPtr>& blocks) const {
  std::vector<CodeBlockPtr> out;
  for (const FileBlocks& file : groupByFile(blocks)) {
    if (auto err = scanFile(file, Rule, out)) return err;
  }
  return HandOn(Then, out);
}

}  // namespace pelmisto::pmx
