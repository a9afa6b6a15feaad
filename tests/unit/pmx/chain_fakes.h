// Small stand-ins for tests of the action chain: a recording stage, a
// reader with fixed blocks, and a block builder.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pmx/actions.h"
#include "pmx/local_blocks.h"

namespace pelmisto::pmx::testing {

// A stage that records every list it receives and returns no violations,
// or a fixed error when one is set.
class RecordingStage : public ReceivesBlocks {
 public:
  core::Result<std::vector<Violation>> processBlocks(const std::vector<CodeBlockPtr>& blocks) const override {
    calls_.push_back(blocks);
    if (error_) return error_;
    return std::vector<Violation>{};
  }
  void FailWith(core::Error err) { error_ = std::move(err); }
  // The lists received, one per call.
  const std::vector<std::vector<CodeBlockPtr>>& Calls() const { return calls_; }

 private:
  mutable std::vector<std::vector<CodeBlockPtr>> calls_;
  core::Error error_;
};

// Puts a new RecordingStage into `then` and returns it (still owned by `then`).
inline RecordingStage* RecordInto(StagePtr& then) {
  auto stage = std::make_unique<RecordingStage>();
  RecordingStage* raw = stage.get();
  then = std::move(stage);
  return raw;
}

// A block of `lines` standing for lines start..start+n-1 (or `end` when given).
inline CodeBlockPtr MakeBlock(std::string path, int start, std::vector<std::string> lines, int end = -1) {
  if (end < 0) end = start + static_cast<int>(lines.size()) - 1;
  return std::make_shared<const CodeBlockLocal>(core::Context::Background(), std::move(lines), start, end,
                                                std::move(path), "/nonexistent-root");
}

// A reader that returns fixed blocks or a fixed error.
class FakeReader : public PullRequestReader {
 public:
  explicit FakeReader(std::vector<CodeBlockPtr> blocks) : blocks_(std::move(blocks)) {}
  explicit FakeReader(core::Error err) : error_(std::move(err)) {}
  core::Result<std::vector<CodeBlockPtr>> GetAddedOrUpdatedBlocks() const override {
    if (error_) return error_;
    return blocks_;
  }
  core::Result<std::string> GetFileContens(const std::string&) const override { return core::Error::New("not used"); }

 private:
  std::vector<CodeBlockPtr> blocks_;
  core::Error error_;
};

// The file paths and line numbers of `blocks`, as "path:start-end".
inline std::vector<std::string> Describe(const std::vector<CodeBlockPtr>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    out.push_back(b->GetFileHandle()->PathInRepo() + ":" + std::to_string(b->StartLine()) + "-" +
                  std::to_string(b->EndLine()));
  }
  return out;
}

}  // namespace pelmisto::pmx::testing
