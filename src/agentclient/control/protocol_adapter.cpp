/*
 * Adapts a writer of the agent program's standard input to the Transport interface: Write checks
 * the context, then the closed flag under the mutex, before calling the writer; Read always
 * returns the same queue, closed at construction.
 */
#include "agentclient/control/protocol_adapter.h"

namespace pelmisto::agentclient::control {

namespace {

std::shared_ptr<LineQueue> closedQueue() {
  // Nothing is ever pushed, so capacity one suffices; closing it at once lets readers see the end.
  auto q = std::make_shared<LineQueue>(1);
  q->Close();
  return q;
}

}  // namespace

const core::Error& ErrClosedPipe() {
  static const core::Error kErr = core::Error::New("io: read/write on closed pipe");
  return kErr;
}

ProtocolAdapter::ProtocolAdapter(StdinWriter stdin_writer)
    : stdin_(std::move(stdin_writer)), readChan_(closedQueue()) {}

std::shared_ptr<ProtocolAdapter> NewProtocolAdapter(StdinWriter stdin_writer) {
  return std::make_shared<ProtocolAdapter>(std::move(stdin_writer));
}

core::Error ProtocolAdapter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

std::shared_ptr<LineQueue> ProtocolAdapter::Read(const core::Context&) { return readChan_; }

core::Error ProtocolAdapter::Write(const core::Context& ctx, std::string_view bytes) {
  // An ended context is reported ahead of a closed adapter.
  if (ctx.Done()) return ctx.Err();
  {
    std::lock_guard lock(mu_);
    if (closed_ || !stdin_) return ErrClosedPipe();
  }
  // The writer keeps lines whole; no lock of ours is held while it waits.
  return stdin_(ctx, bytes);
}

}  // namespace pelmisto::agentclient::control
