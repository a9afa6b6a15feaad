// The agent client's connection to one run of the agent program, as the query
// entry sees it. Its only implementation runs the program as a child process
// (agentclient/subprocess_transport.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agentclient/messages.h"
#include "agentclient/stream_validator.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"

namespace pelmisto::agentclient {

// The queue of messages one connection hands to its caller.
using MessageQueue = core::BoundedQueue<Message>;
// The queue of reading errors one connection hands to its caller.
using ErrorQueue = core::BoundedQueue<core::Error>;

// The read sides of one connection: filled by the transport's reader and
// closed by it when the output ends (the error queue first).
struct MessageStreams {
  std::shared_ptr<MessageQueue> messages;
  std::shared_ptr<ErrorQueue> errors;
};

// A connection to one run of the agent program.
class Transport {
 public:
  virtual ~Transport() = default;

  // Stops the program and releases everything the connection holds.
  virtual core::Error Close() = 0;
  // Starts the program; the context bounds the whole run.
  virtual core::Error Connect(const core::Context& ctx) = 0;
  // The record of tool requests and results seen on this connection.
  virtual StreamValidator& GetValidator() = 0;
  // Asks the running program to stop its current work (SIGINT).
  virtual core::Error Interrupt(const core::Context& ctx) = 0;
  // The message and error queues (the same two on every call while connected).
  virtual MessageStreams ReceiveMessages(const core::Context& ctx) = 0;
  // Streaming mode: rewinds the files changed since a user message.
  virtual core::Error RewindFiles(const core::Context& ctx, const std::string& user_message_id) = 0;
  // Writes one input message to the program.
  virtual core::Error SendMessage(const core::Context& ctx, const StreamMessage& message) = 0;
  // Streaming mode: switches the model (none: the default model).
  virtual core::Error SetModel(const core::Context& ctx, const std::optional<std::string>& model) = 0;
  // Streaming mode: switches the permission mode.
  virtual core::Error SetPermissionMode(const core::Context& ctx, const std::string& mode) = 0;
};

}  // namespace pelmisto::agentclient
