// Turns the text of a unified git diff into the changed line ranges that the
// policy engine evaluates.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmisto::pmx {

// One run of consecutive added lines of one file, numbered as lines of the
// new version of the file (counted from 1, both ends included).
struct ChangedBlockInput {
  std::string File;   // the path as the diff names it (git's quoting undone), without a leading "./" or "/"
  int StartLine = 0;  // first added line
  int EndLine = 0;    // last added line; never below StartLine

  // Field-wise equality, for comparing parse results.
  bool operator==(const ChangedBlockInput&) const = default;
};

// One range per run of added lines, in the order the runs end in the text.
// Deleted lines only separate runs; a submodule yields none. Never fails: a malformed diff yields
// fewer or wrong ranges. Keeps no state between calls; safe on any thread.
std::vector<ChangedBlockInput> ParseDiffToChangedBlocks(std::string_view diff);

// ParseDiffToChangedBlocks over a diff that arrives in pieces cut anywhere:
// the ranges are those of the pieces joined, while only the line that a
// piece leaves unfinished is held. One parse per object, on one thread at a
// time.
class DiffStreamParser {
 public:
  DiffStreamParser();
  ~DiffStreamParser();
  DiffStreamParser(const DiffStreamParser&) = delete;
  DiffStreamParser& operator=(const DiffStreamParser&) = delete;

  // Reads the next piece of the diff.
  void Feed(std::string_view piece);
  // Ends the diff and hands back the ranges; the parser is spent afterwards.
  std::vector<ChangedBlockInput> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmisto::pmx
