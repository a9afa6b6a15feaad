// One read of the changed files of a working tree, shared by every policy of
// an eval run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "pmx/blocks.h"
#include "pmx/diff_parser.h"

namespace pelmisto::pmx {

// What a snapshot keeps of each changed file.
enum class FileContents {
  kChangedLines,  // the lines of the changed ranges only: whole files are read again on request
  kWholeFiles,    // the whole text, for policies that read whole files
};

// The changed files of a working tree as one eval run sees them: each file is
// read once, its blocks are views into that one text, and every policy of
// the run lists the same blocks and reads the same whole-file contents, so
// all of them judge one version of each file. Immutable once taken; safe to
// read from many threads.
class WorkingTreeSnapshot {
 public:
  // Reads the files of `changedBlocks` below `rootPath`, on up to `readers`
  // threads (started through `ctx`; fewer, or only the caller's, when the
  // system gives none), and keeps what `contents` says of them; the blocks
  // are the same either way. Every block carries a child of `ctx` with the
  // local-agent configuration; an absent `ctx` stands for a background one.
  static std::shared_ptr<const WorkingTreeSnapshot> Take(const core::Context& ctx, std::string rootPath,
                                                         std::vector<ChangedBlockInput> changedBlocks,
                                                         FileContents contents, size_t readers = 1);

  // The evaluation context the blocks carry.
  const core::Context& Context() const { return ctx_; }
  // The repository root.
  const std::string& RootPath() const { return root_; }
  // The changed ranges, as given.
  const std::vector<ChangedBlockInput>& ChangedBlocks() const { return changes_; }
  // One block per changed range, in order, or the read error of the first
  // file (in order of first appearance) that could not be read.
  const core::Result<std::vector<CodeBlockPtr>>& Blocks() const { return blocks_; }
  // The whole text of the changed file named `pathInRepo` as read, or
  // nothing when the run did not read such a file or kept only its changed
  // lines.
  std::optional<std::string_view> FileText(std::string_view pathInRepo) const;

 private:
  WorkingTreeSnapshot() = default;
  core::Context ctx_;
  std::string root_;
  std::vector<ChangedBlockInput> changes_;
  core::Result<std::vector<CodeBlockPtr>> blocks_ = std::vector<CodeBlockPtr>{};
  std::vector<std::shared_ptr<const LineStore>> texts_;     // per file read, in first-appearance order
  std::unordered_map<std::string_view, size_t> fileIndex_;  // path -> position in texts_
};

}  // namespace pelmisto::pmx
