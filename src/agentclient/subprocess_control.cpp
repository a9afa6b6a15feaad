// Streaming mode's control wiring: the protocol over the child's standard
// input, made from the options, and the undoing of a Connect whose set-up
// failed after the child had started.
#include <fmt/format.h>

#include "agentclient/mcp_server.h"
#include "agentclient/subprocess_transport.h"

namespace pelmisto::agentclient::subprocess {

namespace {

using Verdict = core::Result<std::shared_ptr<const control::PermissionResult>>;

// The verdict a caller's permission callback gave, or a deny for anything
// that is no verdict.
std::shared_ptr<const control::PermissionResult> verdictOf(const std::any& value) {
  // any_cast by pointer matches the exact stored type only. A value of some other type, or a null
  // shared pointer, falls through to the deny at the end.
  if (const auto* allow = std::any_cast<control::PermissionResultAllow>(&value)) {
    return std::make_shared<control::PermissionResultAllow>(*allow);
  }
  if (const auto* deny = std::any_cast<control::PermissionResultDeny>(&value)) {
    return std::make_shared<control::PermissionResultDeny>(*deny);
  }
  // Shared pointers are accepted both to const and to non-const results. They are returned as they
  // are, not copied.
  if (const auto* shared = std::any_cast<std::shared_ptr<const control::PermissionResult>>(&value); shared && *shared) {
    return *shared;
  }
  if (const auto* shared = std::any_cast<std::shared_ptr<control::PermissionResult>>(&value); shared && *shared) {
    return *shared;
  }
  return std::make_shared<control::PermissionResultDeny>(
      control::NewPermissionResultDeny("invalid permission result type"));
}

// True when an MCP entry is an in-process server with an instance.
const McpSdkServerConfig* sdkServer(const std::shared_ptr<McpServerConfig>& config) {
  // An in-process entry without an instance counts as an ordinary server, so it needs no handshake
  // and is not handed to the protocol.
  const auto* sdk = dynamic_cast<const McpSdkServerConfig*>(config.get());
  return sdk != nullptr && sdk->Instance ? sdk : nullptr;
}

}  // namespace

bool needsProtocolHandshake(const Options* options) {
  if (options == nullptr) return false;
  // Any of these features needs the program's initialize exchange; otherwise the protocol starts
  // without one.
  if (options->Hooks.has_value() || options->CanUseTool || options->EnableFileCheckpointing) return true;
  for (const auto& [name, config] : options->McpServers) {
    if (sdkServer(config) != nullptr) return true;
  }
  return false;
}

std::vector<control::ProtocolOption> Transport::buildProtocolOptions() const {
  std::vector<control::ProtocolOption> out;
  if (!options_) return out;
  if (options_->CanUseTool) {
    // The callback is copied into the lambda, so the protocol keeps working after options_
    // changes.
    CanUseToolFunc callback = options_->CanUseTool;
    out.push_back(control::WithCanUseToolCallback(
        [callback](const core::Context& ctx, const std::string& tool, const Object& input,
                   const control::ToolPermissionContext& permission) -> Verdict {
          auto result = callback(ctx, tool, input, std::any(permission));
          if (!result) return result.error();
          return verdictOf(*result);
        }));
  }
  // Hooks are passed on only when they hold exactly HookRegistrations.
  if (const auto* hooks = std::any_cast<control::HookRegistrations>(&options_->Hooks)) {
    out.push_back(control::WithHooks(*hooks));
  }
  control::McpServers servers;
  for (const auto& [name, config] : options_->McpServers) {
    // Only servers with an instance are served in process. The others reach the program through
    // the configuration file.
    if (const auto* sdk = sdkServer(config)) servers[name] = sdk->Instance;
  }
  if (!servers.empty()) out.push_back(control::WithSdkMcpServers(std::move(servers)));
  return out;
}

core::Error Transport::writeProtocolLine(const core::Context& ctx, const InputTarget& target, std::string_view line) {
  return writeStdinLine(ctx, target, line);
}

core::Error Transport::setupControlProtocol(const core::Context& ctx) {
  // One-shot mode sets up no protocol, queue or dispatcher.
  if (closeStdin_ == CloseStdinMode::kOn) return {};
  // The protocol's lines go to this connection's agent only, never to a
  // later connection's.
  auto adapter = control::NewProtocolAdapter(
      [this, target = inputTarget()](const core::Context& write_ctx, std::string_view line) {
        return writeProtocolLine(write_ctx, target, line);
      });
  auto protocol = control::Protocol::NewProtocol(adapter, buildProtocolOptions());
  // The queue is made before the dispatcher starts, because the dispatcher reads requestChan_
  // once, at its start.
  requestChan_ = std::make_shared<core::BoundedQueue<Object>>(kRequestQueueCapacity);
  {
    // Published before the first request, so the reader can hand it the reply.
    std::lock_guard lock(protocolMu_);
    protocolAdapter_ = adapter;
    protocol_ = protocol;
  }
  // The dispatcher runs before Start and Initialize, so the program's requests that arrive during
  // the handshake are taken off the queue and answered.
  if (core::Error err = startThread(ctx, [this] { dispatchControlRequests(); })) {
    return core::Error::Wrap("failed to start control protocol", err);
  }
  if (core::Error err = protocol->Start(ctx)) return core::Error::Wrap("failed to start control protocol", err);
  if (needsProtocolHandshake(options_.get())) {
    auto init = protocol->Initialize(ctx);
    if (!init) return core::Error::Wrap("failed to initialize control protocol", init.error());
  }
  return {};
}

void Transport::dispatchControlRequests() {
  // The dispatcher works on its local copy, so it keeps a live queue even if requestChan_ is later
  // replaced.
  std::shared_ptr<core::BoundedQueue<Object>> requests = requestChan_;
  for (;;) {
    auto got = requests->Get(ctx_);
    // A failed Get or an empty value means the queue was closed or the transport's context ended.
    if (!got || !got->has_value()) return;  // the connection ended
    auto protocol = currentProtocol();
    if (!protocol) return;
    (void)protocol->HandleIncomingMessage(ctx_, **got);
  }
}

void Transport::closeProtocol(const core::Error& why) {
  std::shared_ptr<control::Protocol> protocol;
  std::shared_ptr<control::ProtocolAdapter> adapter;
  {
    std::lock_guard lock(protocolMu_);
    // The pointers are taken out under the lock and closed outside it, so no callback or request
    // runs while protocolMu_ is held.
    protocol = std::move(protocol_);
    adapter = std::move(protocolAdapter_);
    protocol_.reset();
    protocolAdapter_.reset();
  }
  // The queue is closed first so the dispatcher ends. Pending requests then fail with why, before
  // the protocol and adapter close.
  if (requestChan_) requestChan_->Close();
  if (protocol) {
    protocol->EndPending(why);
    (void)protocol->Close();
  }
  if (adapter) (void)adapter->Close();
}

void Transport::abortConnect(const core::Error& why) {
  // The child is terminated before stopThreads, which expects the child to have ended and
  // otherwise waits out its limit for threads held in callbacks.
  if (cancel_) cancel_();
  closeProtocol(why);
  closeInput();
  (void)terminateProcess();  // SIGTERM, SIGKILL after the grace, reaped
  stopThreads();
}

}  // namespace pelmisto::agentclient::subprocess
