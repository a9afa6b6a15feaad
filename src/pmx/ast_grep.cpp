#include "pmx/ast_grep.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/files.h"
#include "core/json.h"
#include "core/log/logger.h"
#include "core/process.h"
#include "core/processors.h"
#include "core/thread_start.h"
#include "pmx/actions.h"
#include "pmx/ast_grep_batch.h"
#include "pmx/ast_grep_run.h"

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

// A 0-based line from ast-grep as a 1-based line number.
int lineNumber(int zeroBased) { return zeroBased == INT_MAX ? INT_MAX : zeroBased + 1; }

// Appends, for each result in order, the matched lines of the whole file
// when they touch one of the file's changed blocks.
void keepTouching(const FileBlocks& file, const CodeBlock& whole, const std::vector<AstGrepResult>& results,
                  std::vector<CodeBlockPtr>& out) {
  for (const AstGrepResult& result : results) {
    const int start = lineNumber(result.Range.Start.Line);
    const int end = lineNumber(result.Range.End.Line);
    for (const CodeBlockPtr& block : file.blocks) {
      if (block->StartLine() <= end && block->EndLine() >= start) {
        out.push_back(whole.Narrow(start, end));
        break;
      }
    }
  }
}

// Where a stage's runs keep their output: a private folder watched for
// runaway output, or nothing (output collected in memory) when no folder
// could be made.
struct outputPlace {
  const privateFolder* folder = nullptr;
  outputWatch* watch = nullptr;
};

// Runs ast-grep over one file (number `index` of the stage) fed on standard
// input, its child bounded by `ctx`, and appends the matched ranges of the
// whole file that touch one of its changed blocks.
Error scanFile(const FileBlocks& file, size_t index, const std::string& rule, const core::Context& ctx,
               outputPlace place, std::vector<CodeBlockPtr>& out) {
  const CodeBlockPtr& first = file.blocks.front();
  auto whole = first->GetFileHandle()->GetContent();
  if (!whole.ok()) return Error::Wrap("failed to get full file content", whole.error());

  std::vector<std::string> args = {"scan", "--stdin", "--json"};
  AppendInlineRules(args, rule);
  const std::string input((*whole)->Lines().Joined());
  const scanOutput run = withRoom(
      ctx, [&] { return runAstGrep(ctx, args, input, place.folder, fmt::format("file{}", index), place.watch); });
  if (run.overLimit) return outputLimitError();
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
  keepTouching(file, **whole, *results, out);
  return {};
}

// The scans of one stage, run side by side: up to the usable processors of
// ast-grep children at once, each under a context of its own. A failed file
// stops the children of the files after it (their results no longer count)
// but not of those before it, one of which may still fail and so be the
// stage's error.
class parallelScan {
 public:
  parallelScan(const std::vector<FileBlocks>& files, const std::string& rule, outputPlace place)
      : files_(files), rule_(rule), place_(place), outs_(files.size()), errors_(files.size()), cancels_(files.size()) {}

  // Scans every file and returns the blocks in the files' order, or the
  // error of the earliest file that failed.
  core::Result<std::vector<CodeBlockPtr>> Run() {
    const size_t workers =
        childrenForDescriptors(std::min(files_.size(), static_cast<size_t>(core::UsableProcessors())));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; ++i) {
      // Fewer threads when the system gives no more; this one always works.
      auto thread = core::StartThread(files_.front().blocks.front()->Context(), [this] { work(); });
      if (!thread.ok()) break;
      threads.push_back(std::move(*thread));
    }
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
      Error err = scanFile(files_[i], i, rule_, ctx, place_, outs_[i]);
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
  const outputPlace place_;
  std::vector<std::vector<CodeBlockPtr>> outs_;  // each written only by the worker that scans it
  std::vector<Error> errors_;                    // guarded by mu_
  std::vector<core::CancelFunc> cancels_;        // of the children running now; guarded by mu_
  std::mutex mu_;
  size_t next_ = 0;        // the next file to scan; guarded by mu_
  size_t failed_ = kNone;  // the earliest file that failed; guarded by mu_ while workers run
};

// Files per ast-grep child below which another child costs more than it saves.
constexpr size_t kFilesPerChild = 16;

// The largest file that goes into a run over many files: ast-grep passes
// over large files when it walks a folder (it reads them from standard
// input all the same), so a larger one keeps the stage to per-file runs.
constexpr size_t kLargestCopy = size_t{1} << 20;

// The stage's output from ast-grep runs over many files at once, or nothing
// when the stage must scan file by file to give exactly the per-file
// results: a single file, a rule text that is not one language's plain
// rules, a project configuration that every ast-grep run here would read, a
// file that cannot be read, is not UTF-8 or is larger than kLargestCopy, or
// a run that did not scan cleanly (its error is then the per-file runs' own).
std::optional<std::vector<CodeBlockPtr>> scanTogether(const std::vector<FileBlocks>& files, const std::string& rule,
                                                      const core::Context& ctx, const privateFolder& folder,
                                                      outputWatch& watch) {
  if (files.size() < 2) return std::nullopt;
  const auto language = BatchLanguage(rule);
  if (!language) return std::nullopt;
  auto cwd = core::CurrentDir();
  if (!cwd.ok() || ProjectConfigAbove(*cwd)) return std::nullopt;
  std::vector<CodeBlockPtr> wholes;
  std::vector<std::string_view> texts;
  wholes.reserve(files.size());
  texts.reserve(files.size());
  for (const FileBlocks& file : files) {
    auto whole = file.blocks.front()->GetFileHandle()->GetContent();
    if (!whole.ok()) return std::nullopt;
    wholes.push_back(*whole);
    texts.push_back(wholes.back()->Lines().Joined());
    if (texts.back().size() > kLargestCopy || !ValidUtf8(texts.back())) return std::nullopt;
  }
  const size_t wanted = std::min<size_t>((files.size() + kFilesPerChild - 1) / kFilesPerChild,
                                         static_cast<size_t>(core::UsableProcessors()));
  auto results = ScanMany(ctx, rule, *language, texts, childrenForDescriptors(wanted), folder, watch);
  if (!results.ok()) {
    core::log::Debug(ctx, "ast-grep over many files failed; scanning file by file", {{"error", results.error()}});
    return std::nullopt;
  }
  std::vector<CodeBlockPtr> out;
  for (size_t i = 0; i < files.size(); ++i) keepTouching(files[i], *wholes[i], (*results)[i], out);
  return out;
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
  const std::vector<FileBlocks> files = groupByFile(blocks);
  if (files.empty()) return HandOn(Then, {});
  auto folder = privateFolder::Make();
  const core::Context& ctx = files.front().blocks.front()->Context();
  outputWatch watch(ctx);
  const outputPlace place{folder.ok() ? folder->get() : nullptr, &watch};
  if (place.folder != nullptr) {
    if (auto many = scanTogether(files, Rule, ctx, *place.folder, watch)) return HandOn(Then, *many);
  }
  auto out = parallelScan(files, Rule, place).Run();
  if (!out.ok()) return out.error();
  return HandOn(Then, *out);
}

}  // namespace pelmisto::pmx
