// Code blocks read from the local working tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pmx/block_lines.h"
#include "pmx/blocks.h"
#include "pmx/diff_parser.h"

namespace pelmisto::pmx {

// Where a working-tree path is read from: a path that begins with "/" as it
// is; any other path joined to `root` and normalised lexically ("." and empty
// elements dropped, ".." removes the element before it). An empty root
// leaves the result relative to the current directory.
std::string ResolvePath(std::string_view root, std::string_view path);

// Splits at every line feed and nowhere else: carriage returns stay, and the
// text after the last line feed is a last line (empty when the text ends
// with a line feed; an empty text is one empty line).
std::vector<std::string> SplitLines(std::string_view text);

// What every block of one file shares: the evaluation context, the path as
// the diff names it and the repository root.
struct BlockSource {
  core::Context ctx;       // the evaluation context
  std::string pathInRepo;  // the path from the diff
  std::string rootPath;    // the repository root
  // The whole file as an eval run read it once; null: read on every request.
  std::shared_ptr<const LineStore> whole;
};

// The blocks of the ranges `inputs` (positions in `changes`) of one file
// whose text is `text`, into the same positions of `out`: the lines of every
// range are copied once into one store of their own, so the blocks keep
// nothing else of the text. `starts` is room the call reuses.
void CutChangedLines(std::string_view text, const std::vector<ChangedBlockInput>& changes,
                     const std::vector<size_t>& inputs, const std::shared_ptr<const BlockSource>& source,
                     std::vector<size_t>& starts, std::vector<CodeBlockPtr>& out);

// A block of lines read from a working-tree file.
class CodeBlockLocal : public CodeBlock {
 public:
  // A block standing for lines `startLine`..`endLine` of the source's file,
  // holding the `lines` of that range that exist.
  CodeBlockLocal(std::shared_ptr<const BlockSource> source, BlockLines lines, int startLine, int endLine);
  // The same from separate lines, for callers that build a block by hand.
  CodeBlockLocal(core::Context ctx, const std::vector<std::string>& lines, int startLine, int endLine,
                 std::string pathInRepo, std::string rootPath);

  const core::Context& Context() const override { return source_->ctx; }
  int EndLine() const override { return endLine_; }
  std::shared_ptr<const FileHandle> GetFileHandle() const override;
  const BlockLines& Lines() const override { return lines_; }
  CodeBlockPtr Narrow(int start, int end) const override;
  int StartLine() const override { return startLine_; }

 private:
  std::shared_ptr<const BlockSource> source_;
  BlockLines lines_;
  int startLine_;
  int endLine_;
};

// A working-tree file, named by its path from the diff.
class FileLocalHandle : public FileHandle {
 public:
  // A handle for `path`, resolved against `rootPath` when read.
  FileLocalHandle(core::Context ctx, std::string path, std::string rootPath);
  // A handle for the file of `source`.
  explicit FileLocalHandle(std::shared_ptr<const BlockSource> source) : source_(std::move(source)) {}

  core::Result<CodeBlockPtr> GetContent() const override;
  std::string PathInRepo() const override { return source_->pathInRepo; }

 private:
  std::shared_ptr<const BlockSource> source_;
};

// The changed ranges of a working tree. Outside an eval run each listing
// reads each file once and cuts all of that file's ranges from the one text;
// nothing is kept between requests, so every request sees the files as they
// are when it asks. Within a run it lists the run's snapshot instead.
class WorkingTreeSnapshot;

class LocalRepo : public PullRequestReader {
 public:
  // A reader for `changedBlocks` under `rootPath`; its blocks carry `ctx`.
  LocalRepo(core::Context ctx, std::string rootPath, std::vector<ChangedBlockInput> changedBlocks)
      : LocalRepo(std::move(ctx), std::move(rootPath),
                  std::make_shared<const std::vector<ChangedBlockInput>>(std::move(changedBlocks))) {}
  // The same over a list shared with others (every evaluation of one run
  // reads the same list; none copies it).
  LocalRepo(core::Context ctx, std::string rootPath,
            std::shared_ptr<const std::vector<ChangedBlockInput>> changedBlocks)
      : Ctx(std::move(ctx)),
        RootPath(std::move(rootPath)),
        changes_(std::move(changedBlocks)),
        ChangedBlocks(*changes_) {}
  // A reader over a snapshot of one eval run: the blocks and texts it read.
  explicit LocalRepo(std::shared_ptr<const WorkingTreeSnapshot> snapshot);

  core::Result<std::vector<CodeBlockPtr>> GetAddedOrUpdatedBlocks() const override;
  core::Result<std::string> GetFileContens(const std::string& path) const override;

  const core::Context Ctx;     // the evaluation context
  const std::string RootPath;  // the repository root

 private:
  std::shared_ptr<const std::vector<ChangedBlockInput>> changes_;  // keeps ChangedBlocks alive
  std::shared_ptr<const WorkingTreeSnapshot> snapshot_;            // null outside an eval run

 public:
  const std::vector<ChangedBlockInput>& ChangedBlocks;  // the ranges to list
};

}  // namespace pelmisto::pmx
