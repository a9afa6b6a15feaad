#include "agentclient/subprocess_transport.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "agentclient/discovery.h"
#include "agentclient/errors.h"
#include "agentclient/temp_file.h"
#include "core/files.h"
#include "core/pipe.h"

namespace pelmisto::agentclient::subprocess {

namespace {

using namespace std::chrono_literals;

// How long Close waits for the readers, and terminateProcess for the exit.
constexpr auto kStopWait = 5s;

core::Error notConnectedOrClosed() { return ErrStdinClosed(); }

// How long a Close waits for a Close or Connect under way on another thread:
// more than either takes to stop the agent and its threads.
constexpr auto kCloseWaitLimit = 30s;

core::Error errTransportClosed() { return core::Error::New("transport closed"); }

core::Error errEarlierThreads() {
  return core::Error::New("transport cannot connect: threads of its earlier connection are still running");
}

// Close's result for a child that ended: success for exit status 0 or a death
// by signal, else the exit status.
core::Error exitResult(const core::ExitStatus& status) {
  if (status.Success() || !status.exited) return {};
  return core::Error::Typed(status.Text(), std::make_shared<core::ExitError>(status));
}

}  // namespace

Transport::Transport(std::string cli_path, std::shared_ptr<const Options> options, CloseStdinMode mode,
                     std::optional<std::string> prompt, std::string entrypoint, std::unique_ptr<Parser> parser,
                     std::unique_ptr<StreamValidator> validator)
    : cliPath_(std::move(cli_path)),
      options_(std::move(options)),
      closeStdin_(mode),
      promptArg_(std::move(prompt)),
      entrypoint_(std::move(entrypoint)),
      parser_(std::move(parser)),
      validator_(std::move(validator)) {}

std::unique_ptr<Transport> Transport::NewWithPrompt(std::string cli_path, std::shared_ptr<const Options> options,
                                                    std::string prompt, std::string entrypoint,
                                                    std::unique_ptr<Parser> parser,
                                                    std::unique_ptr<StreamValidator> validator) {
  return std::unique_ptr<Transport>(new Transport(std::move(cli_path), std::move(options), CloseStdinMode::kOn,
                                                  std::move(prompt), std::move(entrypoint), std::move(parser),
                                                  std::move(validator)));
}

std::unique_ptr<Transport> Transport::New(std::string cli_path, std::shared_ptr<const Options> options,
                                          CloseStdinMode mode, std::string entrypoint, std::unique_ptr<Parser> parser,
                                          std::unique_ptr<StreamValidator> validator) {
  return std::unique_ptr<Transport>(new Transport(std::move(cli_path), std::move(options), mode, std::nullopt,
                                                  std::move(entrypoint), std::move(parser), std::move(validator)));
}

Transport::~Transport() {
  (void)Close();
  {
    // A Close under way on another thread (a callback's) finishes first.
    std::unique_lock lock(mu_);
    closeCv_.wait(lock, [&] { return !closing_ && !connecting_; });
  }
  // Threads that Close left running (held in a caller's callback) end once
  // the callback returns; what they use is released after them.
  joinAllThreads();
  cleanup(true);
}

core::Error Transport::Connect(const core::Context& ctx) {
  auto refused = [&]() -> core::Error {
    if (connected_ || connecting_) return core::Error::New("transport already connected");
    if (closing_) return core::Error::New("transport is closing");
    return {};
  };
  {
    std::lock_guard lock(mu_);
    if (core::Error err = refused()) return err;
  }
  // A thread of an earlier connection, held in a caller's callback, still
  // uses the record: a new connection must not replace what it reads.
  if (!joinEndedThreads()) return errEarlierThreads();
  core::Context connect_ctx;
  {
    std::lock_guard lock(mu_);
    if (core::Error err = refused()) return err;
    // What an earlier connection kept for its threads is free now.
    cleanup(true);
    connecting_ = true;
    closeRequested_ = false;
    connectThread_ = std::this_thread::get_id();
    // A Close during Connect ends this context, so every wait of the
    // attempt (version probe, initialisation) gives up at once.
    std::tie(connect_ctx, connectCancel_) = core::WithCancel(ctx);
  }
  // Whatever way Connect leaves (an error, or a callback's exception), a
  // failed attempt leaves nothing behind and the record is free again.
  struct Finish {
    Transport* self;
    bool thrown = true;
    ~Finish() {
      core::Error ignored;
      if (thrown) self->finishConnect(false, ignored);
    }
  } finish{this};
  core::Error err = connect(connect_ctx);
  finish.thrown = false;
  finishConnect(!err, err);
  return err;
}

void Transport::finishConnect(bool ok, core::Error& result) {
  std::unique_lock lock(mu_);
  if (closeRequested_ || !ok) {
    const bool closed = closeRequested_;
    lock.unlock();
    // A Close came meanwhile: the connection it asked to end goes now.
    if (closed && ok) abortConnect(errTransportClosed());
    if (closed) result = errTransportClosed();
    ok = false;
    // A thread held in a callback keeps what it uses until the destructor.
    cleanup(!threadsLeft());
    lock.lock();
  }
  connecting_ = false;
  connected_ = ok;
  connectCancel_ = nullptr;
  connectThread_ = std::thread::id();
  closeCv_.notify_all();
}

core::Error Transport::connect(const core::Context& ctx) {
  // A query whose context has already ended starts nothing.
  if (core::Error err = ctx.Err()) return err;
  auto options = prepareMcpConfig();
  if (!options) return options.error();
  std::vector<std::string> argv = promptArg_ ? BuildCommandWithPrompt(cliPath_, options->get(), *promptArg_)
                                             : BuildCommand(cliPath_, options->get(), closeStdin_);
  core::ProcessSpec launch;
  launch.program = argv.front();
  launch.args.assign(argv.begin() + 1, argv.end());
  launch.env = DedupEnv(buildEnvironment());
  // Its own process group, so that whatever the agent starts ends with it.
  launch.group = core::ProcessGroup::kOwn;
  if (options_ && options_->Cwd) {
    if (core::Error err = ValidateWorkingDirectory(*options_->Cwd)) return err;
    launch.dir = *options_->Cwd;
  }
  emitCLIVersionWarning(ctx);
  if (core::Error err = setupIoPipes(launch)) return err;
  if (core::Error err = ctx.Err()) return err;  // ended during the version probe
  auto child = core::Child::Start(launch);
  if (!child) {
    core::Error start_err = child.error();
    // The cause's text follows the message once.
    return NewConnectionError("failed to start Claude CLI", start_err);
  }
  ++connection_;
  {
    // From here the input belongs to this connection: a write begun on an
    // earlier one is refused its turn.
    std::lock_guard input(inputMu_);
    cmd_ = std::move(*child);
    inputConnection_ = connection_;
    stdinOpen_ = cmd_->StdinFd() >= 0;
    inputBusy_ = false;
    inputBroken_ = {};
    agentEnded_ = false;
    inputStop_ = nullptr;
  }
  std::tie(ctx_, cancel_) = core::WithCancel(ctx);
  msgChan_ = std::make_shared<MessageQueue>(kQueueCapacity);
  errChan_ = std::make_shared<ErrorQueue>(kQueueCapacity);
  if (core::Error err = startThreads(ctx)) {
    err = core::Error::Wrap("failed to start the agent's threads", err);
    abortConnect(err);  // the child runs already
    return err;
  }
  if (core::Error err = setupControlProtocol(ctx_)) {
    abortConnect(err);
    return err;
  }
  return {};
}

core::Error Transport::setupIoPipes(core::ProcessSpec& launch) {
  launch.stdin_mode = promptArg_ ? core::InputMode::kNull : core::InputMode::kPipe;
  launch.stdout_mode = core::OutputMode::kPipe;
  if (core::Error err = setupStderr(launch)) return err;
  // The pipe that tells the readers to stop waiting for output.
  auto stop = core::MakePipe();
  if (!stop) return core::Error::Wrap("failed to create reader stop pipe", stop.error());
  stopRead_ = std::move(stop->read_end);
  stopWrite_ = std::move(stop->write_end);
  return {};
}

core::Error Transport::setupStderr(core::ProcessSpec& launch) {
  launch.stderr_mode = core::OutputMode::kPipe;
  if (options_ && (options_->StderrCallback || options_->DebugWriter)) return {};
  // Nobody reads it: a copier keeps the first part in a private file and
  // drops the rest, so a flood cannot fill the temporary folder.
  auto file = CreateTempFile("claude_stderr_", ".log");
  if (!file) return core::Error::Wrap("failed to create stderr file", file.error());
  stderrFile_ = std::move(file->fd);
  stderrPath_ = std::move(file->path);
  stderrRecord_ = std::move(file->record);
  stderrWritten_ = 0;
  return {};
}

core::Error Transport::Close() {
  const bool own_thread = onOwnThread();
  std::unique_lock lock(mu_);
  if (connecting_ && !closeRequested_) {
    // Connect fails with "transport closed" and undoes what it started.
    closeRequested_ = true;
    core::CancelFunc cancel = connectCancel_;
    lock.unlock();
    if (cancel) cancel();
    lock.lock();
  }
  if (connected_) {
    // From here every other call finds the transport not connected.
    connected_ = false;
    closing_ = true;
    lock.unlock();
    core::Error err = shutDown();
    lock.lock();
    closing_ = false;
    closeCv_.notify_all();
    return err;
  }
  // Another thread is closing the connection, or Connect is undoing it:
  // return once that is done, so that a caller who exits next leaves nothing
  // running. A callback's thread does not wait, since the Close or Connect
  // under way may be waiting for that very callback.
  if (!own_thread) closeCv_.wait_for(lock, kCloseWaitLimit, [&] { return !connecting_ && !closing_; });
  return {};
}

core::Error Transport::shutDown() {
  // Ending the connection's context first frees every writer and waiter
  // (a blocked write to the child included) before anything else is taken.
  cancel_();
  closeProtocol(core::Error::New("the agent connection was closed"));
  closeInput();
  waitReaders(kStopWait);
  core::Error err = terminateProcess();
  cleanup(stopThreads());
  return err;
}

void Transport::closeInput() {
  bool open = false;
  {
    // The writer holding the turn ends at once: the connection's context
    // has ended.
    std::unique_lock lock(inputMu_);
    inputCv_.wait_for(lock, kStopWait, [&] { return !inputBusy_; });
    open = stdinOpen_;
    stdinOpen_ = false;
  }
  if (open) cmd_->CloseStdin();
}

core::Error Transport::terminateProcess() {
  if (!cmd_) return {};
  // A child that has already ended reports how it ended.
  if (auto status = cmd_->TryWait()) return exitResult(*status);
  if (core::Error term = cmd_->Signal(SIGTERM)) {
    if (!isProcessAlreadyFinishedError(term)) (void)cmd_->Signal(SIGKILL);
    cmd_->Wait();
    return {};
  }
  std::optional<core::ExitStatus> reported;
  {
    std::unique_lock lock(wgMu_);
    if (reaping_) {
      // The reaper reports the end; the connection's context has ended in
      // Close, so the grace applies only while it is live.
      ctx_.WaitUntil(wgCv_, lock, core::Clock::now() + kStopWait, [&] { return exited_.has_value(); });
      reported = exited_;
    }
  }
  if (reported) return exitResult(*reported);
  core::Error kill = cmd_->Signal(SIGKILL);
  // The child ends after SIGKILL, so this wait is short.
  core::ExitStatus final_status = cmd_->Wait();
  if (kill && !isProcessAlreadyFinishedError(kill)) return kill;
  // A child that was already on its way out when the signals came keeps its
  // own exit status; one that our signals ended counts as success.
  return exitResult(final_status);
}

void Transport::cleanup(bool all) {
  // The files go at once: an open descriptor keeps working without its name.
  if (!stderrPath_.empty()) ::unlink(stderrPath_.c_str());
  if (!mcpConfigPath_.empty()) ::unlink(mcpConfigPath_.c_str());
  stderrPath_.clear();
  mcpConfigPath_.clear();
  // Gone: the dying path need not remove them.
  stderrRecord_.reset();
  mcpConfigRecord_.reset();
  if (!all) return;
  std::unique_ptr<core::Child> child;
  {
    std::lock_guard lock(inputMu_);
    child = std::move(cmd_);
    inputConnection_ = 0;
  }
  child.reset();  // closes the output pipes
  stopRead_.Reset();
  stopWrite_.Reset();
  stderrFile_.Reset();
  mcpConfigFile_.Reset();
}

bool Transport::IsConnected() const {
  std::lock_guard lock(mu_);
  return connected_ && cmd_ != nullptr;
}

core::Error Transport::takeInput(const core::Context& ctx, std::uint64_t connection,
                                 std::unique_lock<std::mutex>& lock) {
  auto usable = [&]() -> core::Error {
    // The input now belongs to a later connection, or to none.
    if (inputConnection_ != connection) return ErrStdinClosed();
    if (inputBroken_) return inputBroken_;
    if (!stdinOpen_) return ErrStdinClosed();
    if (agentEnded_) return ErrAgentEnded();
    return {};
  };
  if (core::Error err = usable()) return err;
  const bool turn = ctx.WaitFor(inputCv_, lock, [&] { return !inputBusy_ || usable(); });
  if (core::Error err = usable()) return err;
  if (!turn) return ctx.Err();
  inputBusy_ = true;
  return {};
}

core::Error Transport::writeStdinLine(const core::Context& ctx, const InputTarget& target, std::string_view line,
                                      bool close_after) {
  // The wait for the turn and the write give up when the caller's context
  // or the connection's ends, so lines never interleave and no writer waits
  // past its own limit.
  auto [write_ctx, release] = core::WithCancel(ctx);
  core::DoneCallback on_close = target.ctx.OnCancel(release);
  if (target.ctx.Done()) release();
  struct Release {
    core::DoneCallback& on_close;
    core::CancelFunc& release;
    ~Release() {
      on_close = core::DoneCallback();
      release();
    }
  } released{on_close, release};
  core::Child* child = nullptr;
  {
    std::unique_lock lock(inputMu_);
    if (core::Error err = takeInput(write_ctx, target.connection, lock)) return err;
    // The turn is ours, on the connection the write began on: Close waits
    // for it before it closes the input, and the reaper ends the write once
    // the agent has ended.
    child = cmd_.get();
    inputStop_ = release;
  }
  std::size_t written = 0;
  core::Error err = child->WriteStdin(write_ctx, line, &written);
  if (!err && close_after) child->CloseStdin();
  core::Error broken;
  {
    std::lock_guard lock(inputMu_);
    inputBusy_ = false;
    inputStop_ = nullptr;
    // Ended by the reaper: neither the caller's context nor the connection's.
    if (agentEnded_ && core::ErrorIs(err, core::Canceled()) && !ctx.Done() && !target.ctx.Done()) {
      err = ErrAgentEnded();
    }
    if (!err && close_after) stdinOpen_ = false;
    if (err && written > 0 && written < line.size()) {
      // The agent holds the start of a line: whatever came next would be
      // read as its end.
      inputBroken_ = core::Error::New("the agent's input is unusable: a write stopped part-way through a line");
      broken = inputBroken_;
    }
    inputCv_.notify_all();
  }
  if (broken) (void)target.errors->TryPut(broken);
  return err;
}

core::Error Transport::SendMessage(const core::Context& ctx, const StreamMessage& message) {
  if (promptArg_) return {};
  InputTarget target;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return notConnectedOrClosed();
    target = inputTarget();
  }
  {
    std::lock_guard lock(inputMu_);
    if (!stdinOpen_ || inputConnection_ != target.connection) return notConnectedOrClosed();
  }
  if (ctx.Done()) return ctx.Err();
  // Encoded before the input is taken: a large message holds up nobody.
  auto json = MarshalJSON(message);
  if (!json) return core::Error::Wrap("failed to marshal message", json.error());
  json->push_back('\n');
  core::Error err = writeStdinLine(ctx, target, *json, closeStdin_ == CloseStdinMode::kOn);
  if (err.SameAs(ErrStdinClosed())) return err;
  if (err) return core::Error::Wrap("failed to write message", err);
  return {};
}

MessageStreams Transport::ReceiveMessages(const core::Context&) {
  std::lock_guard lock(mu_);
  if (connected_) return {msgChan_, errChan_};
  MessageStreams none{std::make_shared<MessageQueue>(1), std::make_shared<ErrorQueue>(1)};
  none.messages->Close();
  none.errors->Close();
  return none;
}

core::Error Transport::Interrupt(const core::Context&) {
  std::lock_guard lock(mu_);
  if (!connected_ || !cmd_) return core::Error::New("process not running");
  return cmd_->Signal(SIGINT);
}

const core::Error& ErrStdinClosed() {
  static const core::Error kErr = core::Error::New("transport not connected or stdin closed");
  return kErr;
}

const core::Error& ErrAgentEnded() {
  static const core::Error kErr = core::Error::New("the agent has ended");
  return kErr;
}

bool isProcessAlreadyFinishedError(const core::Error& err) {
  if (!err) return false;
  const std::string& text = err.Text();
  for (const char* phrase :
       {"process already finished", "process already released", "no child processes", "signal: killed"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  const auto* sys = core::ErrorAs<core::SystemError>(err);
  return sys != nullptr && (sys->code == ESRCH || sys->code == ECHILD);
}

}  // namespace pelmisto::agentclient::subprocess
