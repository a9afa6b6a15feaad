// The control channel over the agent program's standard input: writes whole
// lines, under one lock so lines from different threads never interleave.
// Its read queue is closed from the start, since the program's control lines
// reach the protocol through the transport's output reader instead.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "agentclient/control/control_transport.h"

namespace pelmisto::agentclient::control {

// Writes bytes to the program's standard input in one call, giving up with
// the context's error when it ends first.
using StdinWriter = std::function<core::Error(const core::Context&, std::string_view)>;

// The error of a write to a closed adapter: "io: read/write on closed pipe".
const core::Error& ErrClosedPipe();

class ProtocolAdapter final : public Transport {
 public:
  // An adapter over `stdin_writer` (none: every write fails).
  explicit ProtocolAdapter(StdinWriter stdin_writer);

  // Refuses later writes; the standard input itself stays open. A write
  // under way ends within its own context.
  core::Error Close() override;
  // The read queue, empty and closed.
  std::shared_ptr<LineQueue> Read(const core::Context& ctx) override;
  // Writes `bytes` unless the context has ended or the adapter is closed.
  core::Error Write(const core::Context& ctx, std::string_view bytes) override;

 private:
  const StdinWriter stdin_;
  std::mutex mu_;
  bool closed_ = false;  // mu_
  const std::shared_ptr<LineQueue> readChan_;
};

// An adapter over the program's standard input.
std::shared_ptr<ProtocolAdapter> NewProtocolAdapter(StdinWriter stdin_writer);

}  // namespace pelmisto::agentclient::control
