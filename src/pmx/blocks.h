// Code blocks: ranges of lines of one file that flow down a policy's action
// chain, and the reader that lists the changed ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "pmx/block_lines.h"

namespace pelmisto::pmx {

class FileHandle;
class CodeBlock;

// Blocks are shared, immutable and safe to read from many threads.
using CodeBlockPtr = std::shared_ptr<const CodeBlock>;

// A range of lines of one file. The numbers are the range the block stands
// for; Lines() holds the lines of that range that exist in the file as read,
// which may be fewer, or none.
class CodeBlock {
 public:
  virtual ~CodeBlock() = default;
  // The evaluation context; child processes and agent queries run under it.
  virtual const core::Context& Context() const = 0;
  // Last line number of the range (from 1, inclusive).
  virtual int EndLine() const = 0;
  // The block's file.
  virtual std::shared_ptr<const FileHandle> GetFileHandle() const = 0;
  // The lines of the range that exist, in order.
  virtual const BlockLines& Lines() const = 0;
  // A new block for lines `start` to `end` of this block, sharing its lines;
  // numbers outside the lines present give fewer lines, or none, and no error.
  virtual CodeBlockPtr Narrow(int start, int end) const = 0;
  // First line number of the range (from 1).
  virtual int StartLine() const = 0;
};

// A file of the working tree.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  // The whole file as a block from line 1, read afresh.
  virtual core::Result<CodeBlockPtr> GetContent() const = 0;
  // The path as the diff names it (normally relative to the repository root).
  virtual std::string PathInRepo() const = 0;
};

// The source of the changed blocks a policy's root action lists.
class PullRequestReader {
 public:
  virtual ~PullRequestReader() = default;
  // One block per changed range, in order.
  virtual core::Result<std::vector<CodeBlockPtr>> GetAddedOrUpdatedBlocks() const = 0;
  // The whole text of the file at `path`.
  virtual core::Result<std::string> GetFileContens(const std::string& path) const = 0;
};

}  // namespace pelmisto::pmx
