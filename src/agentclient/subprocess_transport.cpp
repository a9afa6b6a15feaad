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

Transport::~Transport() { (void)Close(); }

core::Error Transport::Connect(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  if (connected_) return core::Error::New("transport already connected");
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
    if (core::Error err = ValidateWorkingDirectory(*options_->Cwd)) {
      cleanup();
      return err;
    }
    launch.dir = *options_->Cwd;
  }
  emitCLIVersionWarning(ctx);
  if (core::Error err = setupIoPipes(launch)) {
    cleanup();
    return err;
  }
  if (core::Error err = ctx.Err()) {  // ended during the version probe
    cleanup();
    return err;
  }
  auto child = core::Child::Start(launch);
  if (!child) {
    cleanup();
    core::Error start_err = child.error();
    return NewConnectionError(fmt::format("failed to start Claude CLI: {}", start_err.Text()), start_err);
  }
  cmd_ = std::move(*child);
  stderrFile_.Reset();  // the child writes through a descriptor of its own
  stdinOpen_ = cmd_->StdinFd() >= 0;

  std::tie(ctx_, cancel_) = core::WithCancel(ctx);
  msgChan_ = std::make_shared<MessageQueue>(kQueueCapacity);
  errChan_ = std::make_shared<ErrorQueue>(kQueueCapacity);
  startThreads(ctx);
  if (core::Error err = setupControlProtocol(ctx_)) {
    abortConnect();  // the child runs already
    return err;
  }
  connected_ = true;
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
  if (options_ && (options_->StderrCallback || options_->DebugWriter)) {
    launch.stderr_mode = core::OutputMode::kPipe;
    return {};
  }
  auto file = CreateTempFile("claude_stderr_", ".log");
  if (!file) return core::Error::Wrap("failed to create stderr file", file.error());
  stderrFile_ = std::move(file->fd);
  stderrPath_ = std::move(file->path);
  launch.stderr_mode = core::OutputMode::kFile;
  launch.stderr_path = stderrPath_;
  return {};
}

core::Error Transport::Close() {
  std::unique_lock lock(mu_);
  if (!connected_) return {};
  connected_ = false;
  closeProtocol();
  cancel_();
  {
    std::lock_guard slock(stdinMu_);
    if (stdinOpen_) cmd_->CloseStdin();
    stdinOpen_ = false;
  }
  waitReaders(kStopWait);
  core::Error err = cmd_ ? terminateProcess() : core::Error();
  stopThreads();
  cleanup();
  return err;
}

core::Error Transport::terminateProcess() {
  if (!cmd_) return {};
  // A child that has already ended reports how it ended.
  if (auto status = cmd_->TryWait()) return exitResult(*status);
  if (core::Error term = cmd_->Signal(SIGTERM)) {
    if (isProcessAlreadyFinishedError(term)) return {};
    core::Error kill = cmd_->Signal(SIGKILL);
    if (kill && !isProcessAlreadyFinishedError(kill)) return kill;
    return {};
  }
  core::BoundedQueue<core::ExitStatus> exited(1);
  std::thread waiter([&] { (void)exited.Put(core::Context::Background(), cmd_->Wait()); });
  auto [limit, release] = core::WithTimeout(ctx_, kStopWait);
  auto reported = exited.Get(limit);
  release();
  core::Error result;
  if (reported.ok() && reported->has_value()) {
    result = exitResult(**reported);
  } else {
    core::Error kill = cmd_->Signal(SIGKILL);
    if (kill && !isProcessAlreadyFinishedError(kill)) {
      result = kill;
    } else if (auto final_status = exited.Get(core::Context::Background());
               final_status.ok() && final_status->has_value()) {
      // A child that was already on its way out when the signals came keeps
      // its own exit status; one that our signals ended counts as success.
      result = exitResult(**final_status);
    }
  }
  // The child ends after SIGKILL, so the waiter always finishes.
  waiter.join();
  return result;
}

void Transport::cleanup() {
  cmd_.reset();  // closes the output pipes
  stopRead_.Reset();
  stopWrite_.Reset();
  stderrFile_.Reset();
  if (!stderrPath_.empty()) ::unlink(stderrPath_.c_str());
  if (mcpConfigFile_) {
    mcpConfigFile_.Reset();
    ::unlink(mcpConfigPath_.c_str());
  }
  stderrPath_.clear();
  mcpConfigPath_.clear();
}

bool Transport::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_ && cmd_ != nullptr;
}

core::Error Transport::writeStdinLine(const std::string& line) {
  // stdinMu_ is held by the caller: lines never interleave.
  return cmd_->WriteStdin(line);
}

core::Error Transport::SendMessage(const core::Context& ctx, const StreamMessage& message) {
  std::shared_lock lock(mu_);
  if (promptArg_) return {};
  if (!connected_) return notConnectedOrClosed();
  std::lock_guard slock(stdinMu_);
  if (!stdinOpen_) return notConnectedOrClosed();
  if (ctx.Done()) return ctx.Err();
  auto json = MarshalJSON(message);
  if (!json) return core::Error::Wrap("failed to marshal message", json.error());
  if (core::Error err = writeStdinLine(*json + "\n")) return core::Error::Wrap("failed to write message", err);
  if (closeStdin_ == CloseStdinMode::kOn) {
    cmd_->CloseStdin();
    stdinOpen_ = false;
  }
  return {};
}

MessageStreams Transport::ReceiveMessages(const core::Context&) {
  std::shared_lock lock(mu_);
  if (connected_) return {msgChan_, errChan_};
  MessageStreams none{std::make_shared<MessageQueue>(1), std::make_shared<ErrorQueue>(1)};
  none.messages->Close();
  none.errors->Close();
  return none;
}

core::Error Transport::Interrupt(const core::Context&) {
  std::shared_lock lock(mu_);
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
