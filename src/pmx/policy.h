// PMX policy documents: decoding a document into its chain of actions and
// starting it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pmx/actions.h"

namespace pelmisto::pmx {

// One root entry of a document: the action it names and its decoded record.
class Action final : public StartableAction {
 public:
  // An entry whose record is the root action.
  Action(std::string type, std::string id, std::unique_ptr<const ListAddedOrChangedBlocks> root);
  // An entry whose record is a stage; such an entry cannot start a chain.
  Action(std::string type, std::string id, StagePtr stage);

  // Runs the entry's chain when its action may stand at the root.
  core::Result<std::vector<Violation>> Start(const RuntimeDependencies& deps) const override;
  // The first stage that receives blocks: the root action's next stage, or
  // the entry's own stage; null when there is none.
  const ReceivesBlocks* FirstStage() const { return root_ ? root_->Then.get() : stage_.get(); }

  std::string Type;  // the action name, from "action"
  std::string ID;    // the entry's "id"; no behaviour

 private:
  std::unique_ptr<const ListAddedOrChangedBlocks> root_;  // set for the root action
  StagePtr stage_;                                        // set for any other action
};

// A decoded document: its version label and its root entries.
struct PMXPolicy {
  std::string Version;          // free label; never validated or used
  std::vector<Action> Actions;  // the root entries in document order; only the first runs

  // Starts the first root entry; the others never run.
  core::Result<std::vector<Violation>> Start(const RuntimeDependencies& deps) const;
};

// Decodes a document and requires at least one root entry.
core::Result<PMXPolicy> ParsePMX(std::string_view document);

// ParsePMX plus the check that the first root entry lists the changed
// blocks. Reads no file: the document is passed as bytes.
core::Result<PMXPolicy> ParsePMXFromFile(std::string_view document);

}  // namespace pelmisto::pmx
