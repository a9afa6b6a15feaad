#include "agentclient/subprocess_transport.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

core::Error notConnectedOrClosed() { return core::Error::New("transport not connected or stdin closed"); }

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
  {
    std::lock_guard lock(mu_);
    if (connected_ || connecting_) return core::Error::New("transport already connected");
    if (closing_) return core::Error::New("transport is closing");
    connecting_ = true;
  }
  // Whatever way Connect leaves (an error, or a callback's exception), a
  // failed attempt leaves nothing behind and the record is free again.
  struct Finish {
    Transport* self;
    bool ok = false;
    ~Finish() {
      // A thread held in a callback keeps what it uses until the destructor.
      if (!ok) self->cleanup(!self->threadsLeft());
      std::lock_guard lock(self->mu_);
      self->connecting_ = false;
      self->connected_ = ok;
      self->closeCv_.notify_all();
    }
  } finish{this};
  core::Error err = connect(ctx);
  finish.ok = !err;
  return err;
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
    return NewConnectionError(fmt::format("failed to start Claude CLI: {}", start_err.Text()), start_err);
  }
  cmd_ = std::move(*child);
  {
    std::lock_guard slock(stdinMu_);
    stdinOpen_ = cmd_->StdinFd() >= 0;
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
  stderrWritten_ = 0;
  return {};
}

core::Error Transport::Close() {
  {
    std::lock_guard lock(mu_);
    if (!connected_ || closing_) return {};
    // From here every other call finds the transport not connected.
    connected_ = false;
    closing_ = true;
  }
  core::Error err = shutDown();
  std::lock_guard lock(mu_);
  closing_ = false;
  closeCv_.notify_all();
  return err;
}

core::Error Transport::shutDown() {
  // Ending the connection's context first frees every writer and waiter
  // (a blocked write to the child included) before anything else is taken.
  cancel_();
  closeProtocol(core::Error::New("the agent connection was closed"));
  {
    std::lock_guard slock(stdinMu_);
    if (stdinOpen_) cmd_->CloseStdin();
    stdinOpen_ = false;
  }
  waitReaders(kStopWait);
  core::Error err = terminateProcess();
  cleanup(stopThreads());
  return err;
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
  if (!all) return;
  cmd_.reset();  // closes the output pipes
  stopRead_.Reset();
  stopWrite_.Reset();
  stderrFile_.Reset();
  mcpConfigFile_.Reset();
}

bool Transport::IsConnected() const {
  std::lock_guard lock(mu_);
  return connected_ && cmd_ != nullptr;
}

core::Error Transport::writeStdinLine(const core::Context& ctx, std::string_view line) {
  // stdinMu_ is held by the caller: lines never interleave. The write gives
  // up when the caller's context or the connection's ends.
  auto [write_ctx, release] = core::WithCancel(ctx);
  core::DoneCallback on_close = ctx_.OnCancel(release);
  if (ctx_.Done()) release();
  core::Error err = cmd_->WriteStdin(write_ctx, line);
  on_close = core::DoneCallback();
  release();
  return err;
}

core::Error Transport::SendMessage(const core::Context& ctx, const StreamMessage& message) {
  if (promptArg_) return {};
  {
    std::lock_guard lock(mu_);
    if (!connected_) return notConnectedOrClosed();
  }
  std::lock_guard slock(stdinMu_);
  if (!stdinOpen_) return notConnectedOrClosed();
  if (ctx.Done()) return ctx.Err();
  auto json = MarshalJSON(message);
  if (!json) return core::Error::Wrap("failed to marshal message", json.error());
  if (core::Error err = writeStdinLine(ctx, *json + "\n")) return core::Error::Wrap("failed to write message", err);
  if (closeStdin_ == CloseStdinMode::kOn) {
    cmd_->CloseStdin();
    stdinOpen_ = false;
  }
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
