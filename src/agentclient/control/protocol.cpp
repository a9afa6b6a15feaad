/*
 * Runs the control protocol over a Transport: Start launches a read thread that decodes each line
 * as a JSON object and routes it by "type" to the program's control requests, to replies for this
 * client's own requests, or else to the message stream. SendControlRequest registers a one-slot
 * reply queue under a fresh id in pendingRequests_, writes the request and waits, within a limit,
 * for handleControlResponse to put the matching reply there. mu_ guards the shared state: the
 * pending map, the request counter, the start and close flags, the cancel function and the cached
 * initialize reply. EndPending fails every waiting request with a recorded cause; Close cancels
 * the reader, joins it and closes the message stream.
 */
#include "agentclient/control/protocol.h"

#include <openssl/rand.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "core/json.h"
#include "core/thread_start.h"

namespace pelmisto::agentclient::control {

namespace {

// Four bytes from the cryptographic source, as eight lower-case hex digits.
std::string randomHex4() {
  std::array<unsigned char, 4> bytes{};
  // Falls back to std::random_device when OpenSSL reports failure, so a suffix is produced either
  // way.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// The object a line holds, or nothing when it holds no JSON object.
std::optional<Object> decodeLine(const std::string& line) {
  // Anything but a top-level object, such as a blank line, an array or malformed text, yields
  // nothing and is skipped by the read loop.
  auto raw = core::json::Parse(line);
  if (!raw || raw->GetKind() != core::json::Kind::kObject) return std::nullopt;
  auto value = FromRaw(*raw);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->get_ref<Object&>());
}

// A context that has already ended: a Put under it never waits.
const core::Context& noWait() {
  // Built once and cancelled at creation, so a Put under it returns at once on a full queue
  // instead of blocking the read thread.
  static const core::Context kEnded = [] {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    return ctx;
  }();
  return kEnded;
}

}  // namespace

// Each option sets one settings field; NewProtocol applies them in order, so a later option of the
// same kind replaces an earlier one.
ProtocolOption WithCanUseToolCallback(CanUseToolCallback callback) {
  return [callback = std::move(callback)](ProtocolSettings& s) { s.canUseTool = callback; };
}

ProtocolOption WithHooks(HookRegistrations hooks) {
  return [hooks = std::move(hooks)](ProtocolSettings& s) { s.hooks = hooks; };
}

ProtocolOption WithSdkMcpServers(McpServers servers) {
  return [servers = std::move(servers)](ProtocolSettings& s) { s.sdkMcpServers = servers; };
}

Protocol::Protocol(std::shared_ptr<Transport> transport, ProtocolSettings settings)
    : transport_(std::move(transport)),
      messageStream_(std::make_shared<MessageStream>(kMessageStreamCapacity)),
      canUseToolCallback_(std::move(settings.canUseTool)),
      hooks_(std::move(settings.hooks)),
      sdkMcpServers_(std::move(settings.sdkMcpServers)) {}

// Applies every option to a default ProtocolSettings before construction; an empty list leaves the
// permission callback, hooks and servers unset.
std::shared_ptr<Protocol> Protocol::NewProtocol(std::shared_ptr<Transport> transport,
                                                const std::vector<ProtocolOption>& options) {
  ProtocolSettings settings;
  for (const auto& option : options) option(settings);
  return std::shared_ptr<Protocol>(new Protocol(std::move(transport), std::move(settings)));
}

// Close does the main work; the cancel and join here cover a thread Close did not join, and the
// join is skipped when the destructor runs on the read thread, which cannot join itself.
Protocol::~Protocol() {
  (void)Close();
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (readThread_.joinable() && readThread_.get_id() != std::this_thread::get_id()) readThread_.join();
}

core::Error Protocol::Start(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  // A second Start, or a Start after Close, does nothing and reports no error.
  if (started_ || closed_) return {};
  // Named members rather than a structured binding, which a lambda cannot
  // capture in C++20 as every compiler we build with reads it.
  const auto cancellable = core::WithCancel(ctx);
  const core::Context& own = cancellable.first;
  const auto& cancel = cancellable.second;
  // The line queue is obtained under the new context before the thread runs, and the thread keeps
  // its own copy of that context, so cancel_ ends both the queue wait and the loop.
  auto started = core::StartThread(ctx, [this, own, lines = transport_->Read(own)] { readLoop(own, lines); });
  if (!started) {
    cancel();
    return started.error();
  }
  ctx_ = own;
  cancel_ = cancel;
  started_ = true;
  readThread_ = std::move(*started);
  return {};
}

// Lines are handled one at a time on this thread, so a slow callback delays every later line,
// replies included; an error from handling one line is dropped and the loop goes on.
void Protocol::readLoop(const core::Context& ctx, std::shared_ptr<LineQueue> lines) {
  if (!lines) return;
  for (;;) {
    auto got = lines->Get(ctx);
    // An error result means the context ended; a result with no value means the queue closed.
    if (!got || !got->has_value()) return;  // the context ended or the queue closed
    if (auto object = decodeLine(**got)) (void)HandleIncomingMessage(ctx, *object);
  }
}

std::string Protocol::generateRequestID() {
  std::int64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++requestCounter_;
  }
  // The counter under mu_ keeps ids distinct within this Protocol; the third request gets an id
  // like req_3_ followed by eight hex digits.
  return fmt::format("req_{}_{}", n, randomHex4());
}

core::Result<std::optional<Value>> Protocol::SendControlRequest(const core::Context& ctx, const RequestBody& body,
                                                                core::Clock::duration limit) {
  const std::string id = generateRequestID();
  // One slot only: handleControlResponse offers without waiting, so a second reply under the same
  // id is dropped.
  auto replies = std::make_shared<ReplyQueue>(1);
  {
    std::lock_guard lock(mu_);
    // After EndPending nothing new is registered; the request fails at once with the recorded
    // cause.
    if (ended_) return core::Error::Wrap("control request failed", ended_);
    pendingRequests_[id] = replies;
  }
  // Erases the entry on every return path, so a reply arriving after a timeout finds no id and is
  // ignored; it holds a reference to `id`, which is declared first and so outlives it.
  struct Unregister {
    Protocol* self;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(self->mu_);
      self->pendingRequests_.erase(id);
    }
  } unregister{this, id};

  auto line = EncodeControlRequest(id, body);
  if (!line) return core::Error::Wrap("failed to marshal control request", line.error());
  {
    // The request's limit bounds the write too: the wait for the program's
    // input and a program that reads nothing.
    auto [writing, stop] = core::WithTimeout(ctx, limit);
    core::Error err = transport_->Write(writing, *line);
    stop();
    if (err) return core::Error::Wrap("failed to send control request", err);
  }

  // A fresh timeout for the wait: the write and the wait each get the full limit, so the whole
  // call can take up to twice `limit`.
  auto [waiting, release] = core::WithTimeout(ctx, limit);
  auto reply = replies->Get(waiting);
  release();
  if (reply && !reply->has_value()) {
    // Closed by EndPending: no reply can come.
    std::lock_guard lock(mu_);
    return core::Error::Wrap("control request failed", ended_ ? ended_ : core::Error::New("reply queue closed"));
  }
  // The context ended first, by the limit or by the caller's own cancellation.
  if (!reply) return core::Error::Wrap("control request timeout", reply.error());
  Response& response = **reply;
  // A control-level error reply becomes an error here; a success without a response member yields
  // an empty optional.
  if (response.Subtype == "error") return core::Error::New("control request error: " + response.Error);
  return std::move(response.Response);
}

// The first successful reply is cached and returned by later calls without a request; a failed
// call caches nothing, so Initialize may be retried.
core::Result<InitializeResponse> Protocol::Initialize(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (initialized_ && initResponse_) return *initResponse_;
  }
  InitializeRequest request;
  // Hook callback ids are assigned only here, so no hook_callback request can find a callback
  // before Initialize has run.
  if (hooks_) request.Hooks = buildHooksConfig();
  auto reply = SendControlRequest(ctx, request, initTimeout_);
  if (!reply) return core::Error::Wrap("initialize failed", reply.error());

  InitializeResponse response;
  // Only string entries of supported_commands are kept; any other reply shape gives an empty list.
  if (*reply && (*reply)->is_object()) {
    const Value* commands = FindMember((*reply)->get_ref<const Object&>(), "supported_commands");
    if (commands != nullptr && commands->is_array()) {
      for (const auto& item : *commands) {
        if (item.is_string()) response.SupportedCommands.push_back(item.get<std::string>());
      }
    }
  }
  std::lock_guard lock(mu_);
  initialized_ = true;
  initResponse_ = response;
  return response;
}

// Each command waits up to kCommandTimeout and returns only the error; the program's response
// value is discarded.
core::Error Protocol::Interrupt(const core::Context& ctx) {
  return SendControlRequest(ctx, InterruptRequest{}, kCommandTimeout).error();
}

core::Error Protocol::SetModel(const core::Context& ctx, const std::optional<std::string>& model) {
  SetModelRequest request;
  request.Model = model;
  return SendControlRequest(ctx, request, kCommandTimeout).error();
}

core::Error Protocol::SetPermissionMode(const core::Context& ctx, const std::string& mode) {
  SetPermissionModeRequest request;
  request.Mode = mode;
  return SendControlRequest(ctx, request, kCommandTimeout).error();
}

core::Error Protocol::RewindFiles(const core::Context& ctx, const std::string& user_message_id) {
  RewindFilesRequest request;
  request.UserMessageID = user_message_id;
  return SendControlRequest(ctx, request, kCommandTimeout).error();
}

// A line without a text "type", or with any other type, goes to the message stream.
core::Error Protocol::HandleIncomingMessage(const core::Context& ctx, const Object& data) {
  const std::string* type = TextMember(data, "type");
  if (type != nullptr && *type == "control_request") return handleIncomingControlRequest(ctx, data);
  if (type != nullptr && *type == "control_response") return handleControlResponse(ctx, data);
  return forwardToStream(ctx, data);
}

// A missing request_id is answered under the empty id; a missing subtype counts as an unserved
// request.
core::Error Protocol::handleIncomingControlRequest(const core::Context& ctx, const Object& data) {
  const Object* request = ObjectMember(data, "request");
  if (request == nullptr) return core::Error::New("invalid control request: missing request field");
  const std::string* subtype = TextMember(*request, "subtype");
  const std::string* id = TextMember(data, "request_id");
  const std::string request_id = id != nullptr ? *id : std::string();
  const std::string kind = subtype != nullptr ? *subtype : std::string();
  if (kind == "mcp_message") return handleMcpMessageRequest(ctx, request_id, *request);
  if (kind == "can_use_tool") return handleCanUseToolRequest(ctx, request_id, *request);
  if (kind == "hook_callback") return handleHookCallbackRequest(ctx, request_id, *request);
  return {};  // a request this client does not serve gets no reply
}

// The reply is matched by the request_id inside the "response" body, not by any member of the
// outer message.
core::Error Protocol::handleControlResponse(const core::Context&, const Object& data) {
  const Object* body = ObjectMember(data, "response");
  if (body == nullptr) return core::Error::New("invalid control response: missing response field");
  const std::string* id = TextMember(*body, "request_id");
  if (id == nullptr) return core::Error::New("invalid control response: missing request_id");
  std::shared_ptr<ReplyQueue> replies;
  {
    std::lock_guard lock(mu_);
    auto it = pendingRequests_.find(*id);
    if (it == pendingRequests_.end()) return {};  // never issued, or already given up
    replies = it->second;
  }
  Response response;
  response.RequestID = *id;
  if (const std::string* subtype = TextMember(*body, "subtype")) response.Subtype = *subtype;
  // An error reply keeps only its "error" text; a success keeps its "response" member whatever its
  // JSON kind.
  if (response.Subtype == "error") {
    if (const std::string* text = TextMember(*body, "error")) response.Error = *text;
  } else if (const Value* value = FindMember(*body, "response")) {
    response.Response = *value;
  }
  // Offered without waiting: when the one slot is taken, this reply is dropped.
  (void)replies->Put(noWait(), std::move(response));
  return {};
}

// Waits under ctx while the stream is full, so a reader that falls behind stalls the read loop and
// with it all replies.
core::Error Protocol::forwardToStream(const core::Context& ctx, const Object& data) {
  core::Error err = messageStream_->Put(ctx, data);
  if (err && err.SameAs(core::QueueClosed())) return {};  // after Close the line is dropped
  return err;
}

core::Error Protocol::sendErrorResponse(const core::Context& ctx, const std::string& request_id,
                                        const std::string& message) {
  auto line = EncodeControlResponse(Response{"error", request_id, std::nullopt, message});
  if (!line) return core::Error::Wrap("failed to marshal error response", line.error());
  return transport_->Write(ctx, *line);
}

// `what` names the reply kind in the marshal error, e.g. "failed to marshal hook response".
core::Error Protocol::sendSuccess(const core::Context& ctx, const std::string& request_id, const Value& payload,
                                  const char* what) {
  auto line = EncodeSuccessReply(request_id, payload);
  if (!line) return core::Error::Wrap(fmt::format("failed to marshal {} response", what), line.error());
  return transport_->Write(ctx, *line);
}

// The first cause is kept for later requests; each call still closes every queue pending at that
// moment.
void Protocol::EndPending(const core::Error& why) {
  std::vector<std::shared_ptr<ReplyQueue>> waiting;
  {
    std::lock_guard lock(mu_);
    if (!ended_) ended_ = why;
    for (auto& [id, replies] : pendingRequests_) waiting.push_back(replies);
  }
  // A reply already delivered stays readable; the others end now.
  for (auto& replies : waiting) replies->Close();
}

bool Protocol::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Only the first call cancels, joins the reader and closes the stream; every later call returns at
// once with no error.
core::Error Protocol::Close() {
  bool started;
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    started = started_;
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (started && readThread_.joinable() && readThread_.get_id() != std::this_thread::get_id()) readThread_.join();
  // Closed after the join, so the reader has stopped forwarding before readers of the stream see
  // its end.
  messageStream_->Close();
  return {};
}

}  // namespace pelmisto::agentclient::control
