// The control protocol of streaming mode: numbers the client's requests and
// matches the program's replies to them, answers the program's own requests
// (hook callbacks, tool permissions, in-process tool servers) by running the
// caller's callbacks, and passes every other line on as a message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentclient/control/control_transport.h"
#include "agentclient/control/hook_types.h"
#include "agentclient/control/permission_types.h"
#include "agentclient/control/wire.h"
#include "agentclient/json_value.h"
#include "agentclient/mcp_server.h"
#include "core/context.h"
#include "core/queue.h"
#include "core/result.h"

namespace pelmisto::agentclient::control {

// Time limit of the initialize request.
inline constexpr auto kInitTimeout = std::chrono::seconds(60);
// Time limit of the interrupt, model, permission-mode and rewind requests.
inline constexpr auto kCommandTimeout = std::chrono::seconds(5);
// Room in the stream of lines that are not control messages.
inline constexpr std::size_t kMessageStreamCapacity = 100;

// The in-process tool servers, by the name the caller registered them under.
using McpServers = std::map<std::string, std::shared_ptr<McpServer>>;

// What the options of a new protocol set.
struct ProtocolSettings {
  CanUseToolCallback canUseTool;
  std::optional<HookRegistrations> hooks;
  std::optional<McpServers> sdkMcpServers;
};

// An option of a new protocol.
using ProtocolOption = std::function<void(ProtocolSettings&)>;

// Sets the permission callback.
ProtocolOption WithCanUseToolCallback(CanUseToolCallback callback);
// Sets the hook registrations (present even when empty).
ProtocolOption WithHooks(HookRegistrations hooks);
// Sets the in-process tool servers.
ProtocolOption WithSdkMcpServers(McpServers servers);

// The queue of decoded lines that are not control messages.
using MessageStream = core::BoundedQueue<Object>;

class Protocol {
 public:
  // A protocol over `transport` with the options applied in order.
  static std::shared_ptr<Protocol> NewProtocol(std::shared_ptr<Transport> transport,
                                               const std::vector<ProtocolOption>& options = {});
  // Closes the protocol and joins its read loop.
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // Starts the read loop over the transport's queue (once; never after Close).
  core::Error Start(const core::Context& ctx);
  // Sends the initialize request (with the hooks configuration when hooks
  // are set); after one success, returns its reply without sending again.
  core::Result<InitializeResponse> Initialize(const core::Context& ctx);
  // Sends one request and waits up to `limit` (counted from the write) for
  // its reply; gives the reply's "response" value, absent when it had none.
  core::Result<std::optional<Value>> SendControlRequest(const core::Context& ctx, const RequestBody& body,
                                                        core::Clock::duration limit);
  // The four commands: each sends its request and waits up to 5 seconds.
  core::Error Interrupt(const core::Context& ctx);
  core::Error SetModel(const core::Context& ctx, const std::optional<std::string>& model);
  core::Error SetPermissionMode(const core::Context& ctx, const std::string& mode);
  core::Error RewindFiles(const core::Context& ctx, const std::string& user_message_id);
  // Takes one decoded line of the program: a control request is answered, a
  // control reply delivered to its waiting request, anything else queued as
  // a message. Runs the caller's callbacks on the calling thread.
  core::Error HandleIncomingMessage(const core::Context& ctx, const Object& data);
  // The stream of lines that are not control messages; closed by Close.
  std::shared_ptr<MessageStream> ReceiveMessages() const { return messageStream_; }
  // True once Close has run.
  bool IsClosed() const;
  // The program has ended (or the connection is going away): the requests
  // waiting for a reply fail at once, and so do later ones, with `why`.
  void EndPending(const core::Error& why);
  // Ends the read loop and closes the message stream; the transport and the
  // requests still waiting are left alone.
  core::Error Close();

 private:
  using ReplyQueue = core::BoundedQueue<Response>;

  Protocol(std::shared_ptr<Transport> transport, ProtocolSettings settings);

  // ---- core (protocol.cpp) ----
  void readLoop(const core::Context& ctx, std::shared_ptr<LineQueue> lines);
  std::string generateRequestID();
  core::Error handleIncomingControlRequest(const core::Context& ctx, const Object& data);
  core::Error handleControlResponse(const core::Context& ctx, const Object& data);
  core::Error forwardToStream(const core::Context& ctx, const Object& data);
  core::Error sendErrorResponse(const core::Context& ctx, const std::string& request_id, const std::string& message);
  // Writes a success reply carrying `payload`; `what` names it in an
  // encoding failure ("failed to marshal <what> response: …").
  core::Error sendSuccess(const core::Context& ctx, const std::string& request_id, const Value& payload,
                          const char* what);

  // ---- hooks (hooks.cpp) ----
  std::optional<HooksConfig> buildHooksConfig();
  core::Error handleHookCallbackRequest(const core::Context& ctx, const std::string& request_id, const Object& request);
  core::Error sendHookResponse(const core::Context& ctx, const std::string& request_id, const HookJSONOutput& out);

  // ---- permissions (permissions.cpp) ----
  core::Error handleCanUseToolRequest(const core::Context& ctx, const std::string& request_id, const Object& request);
  core::Error sendPermissionResponse(const core::Context& ctx, const std::string& request_id,
                                     const PermissionResult* result);

  // ---- in-process tool servers (mcp_bridge.cpp) ----
  core::Error handleMcpMessageRequest(const core::Context& ctx, const std::string& request_id, const Object& request);
  core::Result<Object> routeMcpMethod(const core::Context& ctx, McpServer& server, const Object& message);
  core::Error sendMcpResponse(const core::Context& ctx, const std::string& request_id, const Object& reply);
  core::Error sendMcpErrorResponse(const core::Context& ctx, const std::string& request_id, const Object& message,
                                   int code, const std::string& text);

  mutable std::mutex mu_;
  const std::shared_ptr<Transport> transport_;
  std::map<std::string, std::shared_ptr<ReplyQueue>> pendingRequests_;  // mu_
  std::int64_t requestCounter_ = 0;                                     // mu_
  const std::shared_ptr<MessageStream> messageStream_;
  bool initialized_ = false;                        // mu_
  std::optional<InitializeResponse> initResponse_;  // mu_
  bool closed_ = false;                             // mu_
  core::Error ended_;                               // mu_: set by EndPending
  bool started_ = false;                            // mu_
  const core::Clock::duration initTimeout_ = kInitTimeout;
  const CanUseToolCallback canUseToolCallback_;  // read under mu_
  const std::optional<HookRegistrations> hooks_;
  std::optional<std::map<std::string, HookCallback>> hookCallbacks_;  // hookCallbacksMu_
  std::shared_mutex hookCallbacksMu_;
  std::int64_t nextHookCallback_ = 0;              // hookCallbacksMu_
  const std::optional<McpServers> sdkMcpServers_;  // looked up under mu_
  core::Context ctx_;                              // set by Start
  core::CancelFunc cancel_;                        // mu_
  std::thread readThread_;                         // joined by Close or the destructor (mu_ to set)
};

}  // namespace pelmisto::agentclient::control
