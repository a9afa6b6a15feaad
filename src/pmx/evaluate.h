// The policy engine's entry point: one policy evaluated on the changed ranges
// of a working tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "pmx/actions.h"
#include "pmx/diff_parser.h"

namespace pelmisto::pmx {

// Decodes `policyDocument`, reads the `changedBlocks` below `rootPath` and
// runs the policy's chain. An absent `ctx` runs under a background context;
// every block carries a child context with the local-agent configuration.
// Errors of decoding, reading and the chain come back unchanged. Safe to
// call from many threads at once with the same `changedBlocks`.
core::Result<std::vector<Violation>> EvaluateLocal(const core::Context& ctx, const std::string& rootPath,
                                                   const std::vector<ChangedBlockInput>& changedBlocks,
                                                   std::string_view policyDocument);

class WorkingTreeSnapshot;
enum class FileContents;

// What a snapshot must keep for `policyDocument`: whole files when its chain
// has a stage that reads them (ast-grep, agent judgment, or a stage this
// function does not know), else only the changed lines. A document that
// does not decode needs no file at all: its evaluation fails before reading.
FileContents FileContentsNeeded(std::string_view policyDocument);

// The same over the snapshot of an eval run: the policy lists the
// snapshot's blocks and reads its whole-file contents, never the disk, so
// every policy of the run judges the same version of each file. Safe to call
// from many threads at once with one snapshot.
core::Result<std::vector<Violation>> EvaluateLocal(const std::shared_ptr<const WorkingTreeSnapshot>& snapshot,
                                                   std::string_view policyDocument);

}  // namespace pelmisto::pmx
