// The line channel through which the control protocol reaches the agent
// program: whole lines written to its input, lines read from a queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"

namespace pelmisto::agentclient::control {

// A queue of lines, one line (without its end) per item.
using LineQueue = core::BoundedQueue<std::string>;

// The protocol's connection to the agent program.
class Transport {
 public:
  virtual ~Transport() = default;
  // Ends the channel; later writes fail.
  virtual core::Error Close() = 0;
  // The queue of lines that the program wrote, for the protocol's read loop.
  virtual std::shared_ptr<LineQueue> Read(const core::Context& ctx) = 0;
  // Writes one whole line (its "\n" included) in one piece.
  virtual core::Error Write(const core::Context& ctx, std::string_view bytes) = 0;
};

}  // namespace pelmisto::agentclient::control
