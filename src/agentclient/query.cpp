/*
 * Runs one prompt through the agent program and hands back its replies one at a time. Query builds
 * the options, finds the program and makes a subprocess transport with its own parser and stream
 * validator, then wraps it in a queryIterator. Nothing runs until the first Next: that call
 * connects, takes the message and error queues and sends the prompt as one user request. Later
 * calls take queued messages before errors and stop for good on an error, on closed queues or on a
 * done context. Close runs once, also from the destructor.
 */
#include "agentclient/query.h"

#include "agentclient/discovery.h"
#include "agentclient/parser.h"
#include "agentclient/stream_validator.h"
#include "agentclient/subprocess_transport.h"
#include "core/queue.h"

namespace pelmisto::agentclient {

// Built on the first call; each later call returns that same object.
const core::Error& ErrNoMoreMessages() {
  static const core::Error kErr = core::Error::New("no more messages");
  return kErr;
}

// The options are passed to createQueryTransport as a copy of the shared pointer, so they can
// still be moved into the iterator afterwards.
core::Result<std::unique_ptr<MessageIterator>> Query(const core::Context& ctx, const std::string& prompt,
                                                     const std::vector<Option>& opts) {
  std::shared_ptr<Options> options = NewOptions(opts);
  auto transport = createQueryTransport(prompt, options);
  if (!transport) return core::Error::Wrap("failed to create query transport", transport.error());
  return queryWithTransportAndOptions(ctx, prompt, std::move(*transport), std::move(options));
}

core::Result<std::unique_ptr<Transport>> createQueryTransport(const std::string& prompt,
                                                              std::shared_ptr<Options> options) {
  // A failure to find the program is returned as is; Query adds the "failed to create query
  // transport" wrapper.
  auto cli = FindCLI();
  if (!cli) return cli.error();
  std::unique_ptr<Transport> transport = subprocess::Transport::NewWithPrompt(
      *cli, std::move(options), prompt, std::string(kQueryEntrypoint), std::make_unique<Parser>(kMaxParserBufferSize),
      std::make_unique<StreamValidator>());
  return transport;
}

core::Result<std::unique_ptr<MessageIterator>> queryWithTransportAndOptions(const core::Context& ctx,
                                                                            const std::string& prompt,
                                                                            std::unique_ptr<Transport> transport,
                                                                            std::shared_ptr<Options> options) {
  // Only checks the transport; nothing connects here, and a failed connection shows up in the
  // first Next.
  if (!transport) return core::Error::New("transport is required");
  std::unique_ptr<MessageIterator> it =
      std::make_unique<queryIterator>(std::move(transport), prompt, ctx, std::move(options));
  return it;
}

queryIterator::queryIterator(std::unique_ptr<Transport> transport, std::string prompt, core::Context ctx,
                             std::shared_ptr<Options> options)
    : transport_(std::move(transport)),
      prompt_(std::move(prompt)),
      ctx_(std::move(ctx)),
      options_(std::move(options)) {}

// Any error from closing the transport is dropped here; callers who need it should call Close
// first.
queryIterator::~queryIterator() { (void)Close(); }

// The order is connect, take the queues, then send the prompt.
core::Error queryIterator::start() {
  if (core::Error err = transport_->Connect(ctx_)) return core::Error::Wrap("failed to connect transport", err);
  MessageStreams streams = transport_->ReceiveMessages(ctx_);
  msgChan_ = streams.messages;
  errChan_ = streams.errors;
  StreamMessage request;
  request.Type = "request";
  UserMessage user;
  user.Content = prompt_;
  request.Message = Message(std::move(user));
  if (core::Error err = transport_->SendMessage(ctx_, request)) return core::Error::Wrap("failed to send message", err);
  return {};
}

void queryIterator::setClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

// The context argument is not used; waiting and cancellation follow the context stored at
// construction. start runs under the lock, and started_ is set only when it succeeds, so a failed
// start is tried again on the next call.
core::Result<std::optional<Message>> queryIterator::Next(const core::Context&) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrNoMoreMessages();
    if (!started_) {
      if (core::Error err = start()) return err;
      started_ = true;
    }
  }
  return waitNext();
}

// For example, with no message queued and the error queue closed, the message queue is looked at
// once more before the end is reported as an empty result rather than an error.
core::Result<std::optional<Message>> queryIterator::waitNext() {
  for (;;) {
    if (ctx_.Done()) {
      setClosed();
      return ctx_.Err();
    }
    // Queued messages first: the error queue closes right after the last
    // message has been queued, and that message must still be delivered.
    Message message;
    core::TakeStatus messages = msgChan_->TryGet(message);
    if (messages == core::TakeStatus::kItem) return std::optional<Message>(std::move(message));
    // When set, checkHook_ runs between the look at messages and the look at errors.
    if (checkHook_) checkHook_();
    core::Error err;
    core::TakeStatus errors = errChan_->TryGet(err);
    if (errors == core::TakeStatus::kItem) {
      setClosed();
      return err;
    }
    if (errors == core::TakeStatus::kClosed) {
      // The reader may have queued its last message and closed the error
      // queue since the first look: every message stands queued by now.
      if (msgChan_->TryGet(message) == core::TakeStatus::kItem) return std::optional<Message>(std::move(message));
      setClosed();
      return std::optional<Message>();
    }
    // If the message queue is closed but the error queue is still open, the run ends with
    // ErrNoMoreMessages.
    if (messages == core::TakeStatus::kClosed) {
      setClosed();
      return ErrNoMoreMessages();
    }
    // Blocks until either queue changes or the context is done; the loop then checks everything
    // again.
    core::WaitAny(ctx_, *msgChan_, *errChan_);
  }
}

core::Error queryIterator::Close() {
  core::Error result;
  // Only the first call closes the transport; later calls return an empty error.
  std::call_once(closeOnce_, [&] {
    setClosed();
    if (transport_) result = transport_->Close();
  });
  return result;
}

}  // namespace pelmisto::agentclient
