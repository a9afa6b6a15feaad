// The entry point for a one-shot question to the agent program: Query
// prepares a run of `claude` with the prompt on its command line and returns
// an iterator over the program's messages. Nothing runs before the first Next.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentclient/messages.h"
#include "agentclient/options.h"
#include "agentclient/transport.h"
#include "core/context.h"
#include "core/result.h"

namespace pelmisto::agentclient {

// The value of CLAUDE_CODE_ENTRYPOINT that tells the program who runs it.
inline constexpr std::string_view kQueryEntrypoint = "sdk-cpp";

// The error that ends a query's stream: "no more messages". Next returns this
// very value; test for it with core::ErrorIs.
const core::Error& ErrNoMoreMessages();

// The messages of one query, in stream order.
class MessageIterator {
 public:
  virtual ~MessageIterator() = default;
  // Stops the program and removes its files; later calls do nothing.
  virtual core::Error Close() = 0;
  // The next message; ErrNoMoreMessages() at the end. A result holding
  // neither a message nor an error may come once before the end: skip it.
  virtual core::Result<std::optional<Message>> Next(const core::Context& ctx) = 0;
};

// Finds the program and prepares the query; fails at once when `claude` is
// missing ("failed to create query transport: …", see AsCLINotFoundError).
core::Result<std::unique_ptr<MessageIterator>> Query(const core::Context& ctx, const std::string& prompt,
                                                     const std::vector<Option>& opts = {});

// The one-shot transport for `prompt`: the program found by FindCLI, a 1 MiB
// stream parser and a new validator.
core::Result<std::unique_ptr<Transport>> createQueryTransport(const std::string& prompt,
                                                              std::shared_ptr<Options> options);

// An iterator over `transport`, which must be given.
core::Result<std::unique_ptr<MessageIterator>> queryWithTransportAndOptions(const core::Context& ctx,
                                                                            const std::string& prompt,
                                                                            std::unique_ptr<Transport> transport,
                                                                            std::shared_ptr<Options> options);

// The only MessageIterator: one per query.
class queryIterator final : public MessageIterator {
 public:
  queryIterator(std::unique_ptr<Transport> transport, std::string prompt, core::Context ctx,
                std::shared_ptr<Options> options);
  ~queryIterator() override;

  core::Error Close() override;
  core::Result<std::optional<Message>> Next(const core::Context& ctx) override;
  // Runs `hook` each time Next has found no queued message and is about to
  // look at the error queue (lets a test place the reader's end there).
  void SetCheckHookForTest(std::function<void()> hook) { checkHook_ = std::move(hook); }

 private:
  // Connects the transport, takes its queues and sends the prompt.
  core::Error start();
  // Marks the iterator closed.
  void setClosed();
  // Waits for the context, a message or an error, preferring queued messages.
  core::Result<std::optional<Message>> waitNext();

  std::unique_ptr<Transport> transport_;
  std::string prompt_;
  core::Context ctx_;
  std::shared_ptr<Options> options_;
  bool started_ = false;
  std::shared_ptr<MessageQueue> msgChan_;
  std::shared_ptr<ErrorQueue> errChan_;
  std::mutex mu_;
  bool closed_ = false;
  std::once_flag closeOnce_;
  std::function<void()> checkHook_;
};

}  // namespace pelmisto::agentclient
