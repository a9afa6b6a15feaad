/*
 * Takes a one-time read of a working tree's changed files for an eval run. Take groups the ranges
 * by file in first-appearance order. The caller's thread and any extra readers then claim files
 * from a shared counter, building each file's blocks either from copied changed lines or as slices
 * of the kept whole text. Once all readers finish, Take stores either the blocks or the first
 * failing file's error. FileText later serves the kept whole texts by path.
 */
#include "pmx/local_blocks_snapshot.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "core/files.h"
#include "core/thread_start.h"
#include "pmx/llm_config.h"
#include "pmx/local_blocks.h"

namespace pelmisto::pmx {
namespace {

// One changed file: where its ranges stand in the input, and what reading it gave.
struct fileRead {
  std::vector<size_t> inputs;             // positions in the changed ranges, in order
  std::shared_ptr<const LineStore> text;  // the file as read
  core::Error error;                      // the read error, when reading failed
};

// The blocks of `file`'s ranges as views into its text, into `out`.
void cutBlocks(const fileRead& file, const std::vector<ChangedBlockInput>& changes,
               const std::shared_ptr<const BlockSource>& source, std::vector<CodeBlockPtr>& out) {
  const BlockLines all(file.text);
  for (size_t input : file.inputs) {
    const ChangedBlockInput& c = changes[input];
    // Slicing the whole text means these blocks share the same store that FileText and the blocks'
    // handles serve.
    BlockLines lines = all.Slice(int64_t{c.StartLine} - 1, c.EndLine);
    out[input] = std::make_shared<const CodeBlockLocal>(source, std::move(lines), c.StartLine, c.EndLine);
  }
}

}  // namespace

std::shared_ptr<const WorkingTreeSnapshot> WorkingTreeSnapshot::Take(const core::Context& ctx, std::string rootPath,
                                                                     std::vector<ChangedBlockInput> changedBlocks,
                                                                     FileContents contents, size_t readers) {
  std::shared_ptr<WorkingTreeSnapshot> snap(new WorkingTreeSnapshot());
  const core::Context base = ctx.IsAbsent() ? core::Context::Background() : ctx;
  snap->ctx_ = ContextWithLLMConfig(base, LLMConfig{.Model = "", .Prompt = "", .UseLocalAgent = true});
  snap->root_ = std::move(rootPath);
  snap->changes_ = std::move(changedBlocks);
  const std::vector<ChangedBlockInput>& changes = snap->changes_;

  std::vector<fileRead> files;
  for (size_t i = 0; i < changes.size(); ++i) {
    // The keys view the File strings inside snap->changes_. That vector is never resized
    // afterwards, so the keys stay valid for the snapshot's whole life.
    auto [it, added] = snap->fileIndex_.try_emplace(changes[i].File, files.size());
    if (added) files.emplace_back();
    files[it->second].inputs.push_back(i);
  }
  std::vector<CodeBlockPtr> blocks(changes.size());
  std::atomic<size_t> next{0};
  auto read = [&] {
    std::string text;  // one buffer per reader when only changed lines are kept
    std::vector<size_t> starts;
    // Each fetch-and-increment hands out a distinct file, and every range belongs to exactly one
    // file. Readers therefore write disjoint entries of `files` and `blocks` without locks.
    for (size_t f = next++; f < files.size(); f = next++) {
      fileRead& file = files[f];
      const std::string& path = changes[file.inputs.front()].File;
      if (contents == FileContents::kChangedLines) {
        file.error = core::ReadFileInto(ResolvePath(snap->root_, path), text, core::Links::kLinkText);
        if (file.error) continue;
        auto source = std::make_shared<const BlockSource>(BlockSource{snap->ctx_, path, snap->root_, nullptr});
        CutChangedLines(text, changes, file.inputs, source, starts, blocks);
        continue;
      }
      auto whole = core::ReadFile(ResolvePath(snap->root_, path), core::Links::kLinkText);
      if (!whole.ok()) {
        file.error = whole.error();
        continue;
      }
      file.text = LineStore::FromText(std::move(*whole));
      auto source = std::make_shared<const BlockSource>(BlockSource{snap->ctx_, path, snap->root_, file.text});
      cutBlocks(file, changes, source, blocks);
    }
  };
  // Small changes are read on the caller's thread alone.
  constexpr size_t kFilesPerReader = 64;
  // The formula gives one reader per 64 files, with at least one and at most `readers`. With 8
  // readers allowed, 200 files get 3 readers and 100 files get 1.
  readers = std::clamp<size_t>(files.size() / kFilesPerReader, 1, std::max<size_t>(readers, 1));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < readers; ++i) {
    auto thread = core::StartThread(base, read);
    // If a thread cannot start, no further threads are started; the caller's own read() below
    // still works through every remaining file.
    if (!thread.ok()) break;
    threads.push_back(std::move(*thread));
  }
  read();
  for (std::thread& t : threads) t.join();

  snap->texts_.reserve(files.size());
  for (fileRead& file : files) {
    // Errors are checked in first-appearance order, so the earliest unreadable file's error wins,
    // and the blocks are stored only when no file failed. texts_ gets one entry per file, so its
    // positions match fileIndex_.
    if (file.error && snap->blocks_.ok()) snap->blocks_ = file.error;
    snap->texts_.push_back(std::move(file.text));
  }
  if (snap->blocks_.ok()) snap->blocks_ = std::move(blocks);
  return snap;
}

std::optional<std::string_view> WorkingTreeSnapshot::FileText(std::string_view pathInRepo) const {
  auto it = fileIndex_.find(pathInRepo);
  // Unknown paths give nothing. So do files that failed to read or kept only their changed lines,
  // and callers then fall back to the disk.
  if (it == fileIndex_.end() || !texts_[it->second]) return std::nullopt;
  const LineStore& text = *texts_[it->second];
  return text.Joined(0, text.Size());
}

}  // namespace pelmisto::pmx
