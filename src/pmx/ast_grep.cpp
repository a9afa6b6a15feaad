#include "pmx/ast_grep.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/json.h"
#include "core/process.h"
#include "core/processors.h"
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

// The arguments of one scan. A rule text that begins with "-" would be read
// as an option, so it then travels inside the option's own word.
std::vector<std::string> inlineRulesArgs(const std::string& rule) {
  if (rule.starts_with('-')) return {"scan", "--stdin", "--json", "--inline-rules=" + rule};
  return {"scan", "--stdin", "--json", "--inline-rules", rule};
}

// A 0-based line from ast-grep as a 1-based line number.
int lineNumber(int zeroBased) { return zeroBased == INT_MAX ? INT_MAX : zeroBased + 1; }

// Runs ast-grep over one file, its child bounded by `ctx`, and appends the
// matched ranges of the whole file that touch one of its changed blocks.
Error scanFile(const FileBlocks& file, const std::string& rule, const core::Context& ctx,
               std::vector<CodeBlockPtr>& out) {
  const CodeBlockPtr& first = file.blocks.front();
  auto whole = first->GetFileHandle()->GetContent();
  if (!whole.ok()) return Error::Wrap("failed to get full file content", whole.error());

  core::ProcessSpec launch;
  launch.program = "ast-grep";
  launch.args = inlineRulesArgs(rule);
  launch.stdin_mode = core::InputMode::kBytes;
  launch.stdin_data = std::string((*whole)->Lines().Joined());
  launch.stdout_mode = core::OutputMode::kCapture;
  launch.stderr_mode = core::OutputMode::kCapture;
  // Whatever ast-grep starts ends with it, and a straggler that left its
  // group cannot keep the scan waiting on the output.
  launch.group = core::ProcessGroup::kOwn;
  launch.output_grace = core::kOutputGrace;
  const core::RunResult run = core::Run(ctx, launch);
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

// The scans of one stage, run side by side: up to the usable processors of
// ast-grep children at once, each under a context of its own. A failed file
// stops the children of the files after it (their results no longer count)
// but not of those before it, one of which may still fail and so be the
// stage's error.
class parallelScan {
 public:
  parallelScan(const std::vector<FileBlocks>& files, const std::string& rule)
      : files_(files), rule_(rule), outs_(files.size()), errors_(files.size()), cancels_(files.size()) {}

  // Scans every file and returns the blocks in the files' order, or the
  // error of the earliest file that failed.
  core::Result<std::vector<CodeBlockPtr>> Run() {
    const size_t workers = std::min(files_.size(), static_cast<size_t>(core::UsableProcessors()));
    std::vector<std::thread> threads;
    threads.reserve(workers > 0 ? workers - 1 : 0);
    for (size_t i = 1; i < workers; ++i) threads.emplace_back([this] { work(); });
    work();
    for (std::thread& t : threads) t.join();
    if (failed_ < files_.size()) return errors_[failed_];
    std::vector<CodeBlockPtr> out;
    for (std::vector<CodeBlockPtr>& blocks : outs_) {
      out.insert(out.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
    }
    return out;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void work() {
    for (;;) {
      size_t i = 0;
      core::Context ctx;
      {
        std::lock_guard lock(mu_);
        if (next_ >= files_.size() || next_ > failed_) return;
        i = next_++;
        auto [child, cancel] = core::WithCancel(files_[i].blocks.front()->Context());
        ctx = std::move(child);
        cancels_[i] = std::move(cancel);
      }
      Error err = scanFile(files_[i], rule_, ctx, outs_[i]);
      finish(i, std::move(err));
    }
  }

  // Records the outcome of file i; a failure before any other stops the
  // children of the later files.
  void finish(size_t i, Error err) {
    std::vector<core::CancelFunc> stop;
    {
      std::lock_guard lock(mu_);
      stop.push_back(std::move(cancels_[i]));
      cancels_[i] = nullptr;
      if (err && i < failed_) {
        errors_[i] = std::move(err);
        for (size_t j = i + 1; j < files_.size() && j < failed_; ++j) {
          if (cancels_[j]) stop.push_back(cancels_[j]);
        }
        failed_ = i;
      }
    }
    for (const core::CancelFunc& cancel : stop) cancel();
  }

  const std::vector<FileBlocks>& files_;
  const std::string& rule_;
  std::vector<std::vector<CodeBlockPtr>> outs_;  // each written only by the worker that scans it
  std::vector<Error> errors_;                    // guarded by mu_
  std::vector<core::CancelFunc> cancels_;        // of the children running now; guarded by mu_
  std::mutex mu_;
  size_t next_ = 0;        // the next file to scan; guarded by mu_
  size_t failed_ = kNone;  // the earliest file that failed; guarded by mu_ while workers run
};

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
  const std::vector<FileBlocks> files = groupByFile(blocks);
  auto out = parallelScan(files, Rule).Run();
  if (!out.ok()) return out.error();
  return HandOn(Then, *out);
}

}  // namespace pelmisto::pmx
