// The agent judgment stage. Judging blocks needs the local agent client,
// which this build does not include yet; the stage fails cleanly instead.
#include "pmx/actions.h"

namespace pelmisto::pmx {

core::Result<std::vector<Violation>> FilterViaLLM::processBlocks(const std::vector<CodeBlockPtr>& /*blocks*/) const {
  return core::Error::New("FilterViaLLM is not available in this build");
}

}  // namespace pelmisto::pmx
