// The stages of a policy's action chain: the interfaces through which blocks
// flow, the result they produce, and the records decoded from a document.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pmx/blocks.h"

namespace pelmisto::pmx {

// A block reported as breaking a policy, with the policy's comment. The only
// result that leaves the policy engine.
struct Violation {
  CodeBlockPtr Block;   // the offending lines
  std::string Comment;  // the ReportViolation action's comment

  // Compact JSON: "comment", "end_line", "file_path_in_repo", "start_line".
  std::string MarshalJSON() const;
};

// A stage of the chain: takes the blocks of the stage before it and returns
// what its own chain returns.
class ReceivesBlocks {
 public:
  virtual ~ReceivesBlocks() = default;
  // Runs this stage on `blocks`, then hands its output to the next stage.
  virtual core::Result<std::vector<Violation>> processBlocks(const std::vector<CodeBlockPtr>& blocks) const = 0;
};

// Owned link to the next stage of a chain.
using StagePtr = std::unique_ptr<const ReceivesBlocks>;

// What a root action needs at run time.
struct RuntimeDependencies {
  const PullRequestReader* PullRequest = nullptr;  // not owned; may be absent
};

// An action that can start a chain.
class StartableAction {
 public:
  virtual ~StartableAction() = default;
  // Runs the chain and returns its violations.
  virtual core::Result<std::vector<Violation>> Start(const RuntimeDependencies& deps) const = 0;
};

// The root action: lists the changed blocks and hands them on.
struct ListAddedOrChangedBlocks final : StartableAction {
  std::string Type;  // the document's "type"; no behaviour
  std::string ID;    // the document's "id"; no behaviour
  StagePtr Then;     // the next stage

  core::Result<std::vector<Violation>> Start(const RuntimeDependencies& deps) const override;
};

// Keeps each line that a regular expression (RE2 syntax) matches, as a
// one-line block; patterns that do not compile are skipped.
struct MatchLinesViaRegex final : ReceivesBlocks {
  std::string Type;                        // the document's "type"; no behaviour
  std::string ID;                          // the document's "id"; no behaviour
  std::vector<std::string> RegexPatterns;  // tried in order; the first match decides
  StagePtr Then;                           // the next stage

  core::Result<std::vector<Violation>> processBlocks(const std::vector<CodeBlockPtr>& blocks) const override;
};

// Keeps the blocks whose file path ends with one of the suffixes.
struct FilterByFileSuffix final : ReceivesBlocks {
  std::string Type;                 // the document's "type"; no behaviour
  std::string ID;                   // the document's "id"; no behaviour
  std::vector<std::string> Suffix;  // case-sensitive; an empty entry keeps every path
  StagePtr Then;                    // the next stage

  core::Result<std::vector<Violation>> processBlocks(const std::vector<CodeBlockPtr>& blocks) const override;
};

// Keeps the blocks of files below one of the top directories.
struct FilterByTopDirectory final : ReceivesBlocks {
  std::string Type;                       // the document's "type"; no behaviour
  std::string ID;                         // the document's "id"; no behaviour
  std::vector<std::string> TopDirectory;  // directory names, matched with a following "/"
  StagePtr Then;                          // the next stage

  core::Result<std::vector<Violation>> processBlocks(const std::vector<CodeBlockPtr>& blocks) const override;
};

// Keeps the matches of an ast-grep rule that touch a changed block.
struct AstGrep final : ReceivesBlocks {
  std::string Type;  // the document's "type"; no behaviour
  std::string ID;    // the document's "id"; no behaviour
  std::string Rule;  // ast-grep rule text, passed as "--inline-rules"
  StagePtr Then;     // the next stage

  core::Result<std::vector<Violation>> processBlocks(const std::vector<CodeBlockPtr>& blocks) const override;
};

// How much of a block's file the agent sees: kFilterViaLLMWindow for the
// lines around the block, any other value for the whole file.
using FilterViaLLMContextWindow = std::string;

// The context-window value that selects the lines around the block.
inline constexpr std::string_view kFilterViaLLMWindow = "Window";

// Keeps the blocks that the local coding agent judges to break the policy text.
struct FilterViaLLM final : ReceivesBlocks {
  std::string Type;                         // the document's "type"; no behaviour
  std::string ID;                           // the document's "id"; no behaviour
  std::string PolicyText;                   // the policy in words, put into the prompt
  FilterViaLLMContextWindow ContextWindow;  // see kFilterViaLLMWindow
  StagePtr Then;                            // the next stage

  core::Result<std::vector<Violation>> processBlocks(const std::vector<CodeBlockPtr>& blocks) const override;
};

// The terminal stage: every block it receives becomes a violation.
struct ReportViolation final : ReceivesBlocks {
  std::string Type;     // the document's "type"; no behaviour
  std::string ID;       // the document's "id"; no behaviour
  std::string Comment;  // the comment of every violation

  core::Result<std::vector<Violation>> processBlocks(const std::vector<CodeBlockPtr>& blocks) const override;
};

// Hands `blocks` to `then`; a chain built without its next stage fails
// cleanly instead of crashing.
core::Result<std::vector<Violation>> HandOn(const StagePtr& then, const std::vector<CodeBlockPtr>& blocks);

}  // namespace pelmisto::pmx
