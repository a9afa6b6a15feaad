// The subprocess transport: runs one `claude` child for one query, writes its
// input, reads its output into messages through two bounded queues, keeps its
// standard error away from ours, and stops it when closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentclient/command_line.h"
#include "agentclient/control/protocol.h"
#include "agentclient/control/protocol_adapter.h"
#include "agentclient/options.h"
#include "agentclient/parser.h"
#include "agentclient/stream_validator.h"
#include "agentclient/transport.h"
#include "core/process.h"
#include "core/unique_fd.h"

namespace pelmisto::agentclient::subprocess {

// The line size limit of the child's standard output, line end included.
inline constexpr std::size_t kStdoutLineLimit = 1 << 20;
// The line size limit of the child's standard error, line end included.
inline constexpr std::size_t kStderrLineLimit = 64 << 10;
// Room in each of the message and error queues.
inline constexpr std::size_t kQueueCapacity = 10;
// How long the readers may go on after the child has been reaped before they
// are told to stop waiting for more output.
inline constexpr std::chrono::milliseconds kOutputGrace{1000};

// A connection to one `claude` child process. Create it with NewWithPrompt
// (the one-shot mode the query entry uses) or New (the modes that write the
// input to the child's standard input).
class Transport final : public agentclient::Transport {
 public:
  // One-shot: the prompt travels on the command line after "--print", the
  // child's standard input is the null device and SendMessage writes nothing.
  static std::unique_ptr<Transport> NewWithPrompt(std::string cli_path, std::shared_ptr<const Options> options,
                                                  std::string prompt, std::string entrypoint,
                                                  std::unique_ptr<Parser> parser,
                                                  std::unique_ptr<StreamValidator> validator);
  // Input over standard input: with CloseStdinMode::kOn one message and then
  // the end of input ("--print"); with kOff streaming with the control protocol.
  static std::unique_ptr<Transport> New(std::string cli_path, std::shared_ptr<const Options> options,
                                        CloseStdinMode mode, std::string entrypoint, std::unique_ptr<Parser> parser,
                                        std::unique_ptr<StreamValidator> validator);
  // Closes the connection when it is still open.
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  core::Error Close() override;
  core::Error Connect(const core::Context& ctx) override;
  StreamValidator& GetValidator() override { return *validator_; }
  core::Error Interrupt(const core::Context& ctx) override;
  MessageStreams ReceiveMessages(const core::Context& ctx) override;
  core::Error RewindFiles(const core::Context& ctx, const std::string& user_message_id) override;
  core::Error SendMessage(const core::Context& ctx, const StreamMessage& message) override;
  core::Error SetModel(const core::Context& ctx, const std::optional<std::string>& model) override;
  core::Error SetPermissionMode(const core::Context& ctx, const std::string& mode) override;

  // True while connected with a started child.
  bool IsConnected() const;

 private:
  Transport(std::string cli_path, std::shared_ptr<const Options> options, CloseStdinMode mode,
            std::optional<std::string> prompt, std::string entrypoint, std::unique_ptr<Parser> parser,
            std::unique_ptr<StreamValidator> validator);

  // ---- configuration (subprocess_config.cpp) ----
  // The options to build the command line from: the caller's own, or a copy
  // naming the MCP configuration file.
  core::Result<std::shared_ptr<const Options>> prepareMcpConfig();
  // Writes the MCP configuration file and returns its path.
  core::Result<std::string> generateMcpConfigFile();
  // The child's whole environment, a later entry overriding an earlier one.
  std::vector<std::string> buildEnvironment() const;
  // Runs the version probe and hands a warning to the standard-error callback.
  void emitCLIVersionWarning(const core::Context& ctx);
  // ---- control protocol (subprocess_control.cpp) ----
  // Streaming mode: creates and starts the control protocol over the child's
  // standard input and, when the options need it, initialises it.
  core::Error setupControlProtocol(const core::Context& ctx);
  // The protocol options made from the permission callback, the hooks and
  // the in-process tool servers of the options.
  std::vector<control::ProtocolOption> buildProtocolOptions() const;
  // Writes one line of the protocol to the child's standard input.
  core::Error writeProtocolLine(std::string_view line);
  // Closes the protocol and its adapter, when there are any.
  void closeProtocol();
  // Undoes a Connect whose child has started: closes its standard input,
  // ends it (SIGTERM, then SIGKILL), reaps it and releases everything.
  void abortConnect();
  // The protocol for a control operation, or why there is none (the lock
  // is held shared).
  core::Result<std::shared_ptr<control::Protocol>> controlProtocol(const char* one_shot_text) const;

  // ---- process and threads (subprocess_transport.cpp) ----
  // Chooses the child's streams, makes the standard-error file and the
  // readers' stop pipe.
  core::Error setupIoPipes(core::ProcessSpec& launch);
  // Where the child's standard error goes when nobody reads it.
  core::Error setupStderr(core::ProcessSpec& launch);
  // ---- threads (subprocess_threads.cpp) ----
  // Starts the readers, the watcher of the context given to Connect and the
  // reaper.
  void startThreads(const core::Context& connect_ctx);
  // Body of the reaper: reaps the child (ending its group), then gives the
  // readers a short grace to reach the end of the output.
  void reapChild(core::Child& child);
  // Tells the readers to stop once nothing is waiting in their pipes.
  void haltReaders();
  // Waits up to `limit` for the reader threads to end; true when they did.
  bool waitReaders(core::Clock::duration limit);
  // Stops every thread of the connection and joins it.
  void stopThreads();
  // Sends SIGTERM, then SIGKILL when the child does not end in time.
  core::Error terminateProcess();
  // Closes and removes what a connection made; forgets the child.
  void cleanup();
  // Writes one line to the child's standard input, whole.
  core::Error writeStdinLine(const std::string& line);

  // ---- readers (subprocess_io.cpp) ----
  // Body of the standard-output reader thread.
  void handleStdout();
  // Routes the messages of one output line; false when the reader must stop.
  bool routeMessages(std::vector<Message>& messages);
  // Body of the standard-error reader thread (a callback is set).
  void handleStderrCallback();
  // Where copyStderr sends what it reads.
  enum class StderrSink { kDebugWriter, kDrop };
  // Reads standard error to its end (or the stop) into `sink`.
  void copyStderr(StderrSink sink);
  // Marks one reader thread as ended.
  void readerDone();
  // The protocol, when one has been set up.
  std::shared_ptr<control::Protocol> currentProtocol() const;

  const std::string cliPath_;
  const std::shared_ptr<const Options> options_;
  const CloseStdinMode closeStdin_;
  const std::optional<std::string> promptArg_;
  const std::string entrypoint_;
  bool connected_ = false;
  mutable std::shared_mutex mu_;

  std::unique_ptr<core::Child> cmd_;  // the child; owns its pipe ends
  std::mutex stdinMu_;                // exclusive use of the standard input
  bool stdinOpen_ = false;
  core::UniqueFd stderrFile_;  // the standard-error file, when used
  std::string stderrPath_;
  core::UniqueFd mcpConfigFile_;  // the MCP configuration file, when used
  std::string mcpConfigPath_;

  const std::unique_ptr<Parser> parser_;
  const std::unique_ptr<StreamValidator> validator_;
  std::shared_ptr<MessageQueue> msgChan_;
  std::shared_ptr<ErrorQueue> errChan_;

  mutable std::mutex protocolMu_;  // hands the protocol to the reader safely
  std::shared_ptr<control::ProtocolAdapter> protocolAdapter_;
  std::shared_ptr<control::Protocol> protocol_;

  core::Context ctx_;  // ended by Close
  core::CancelFunc cancel_;

  // Reader threads still running (the readers' count), and their threads.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int readersRunning_ = 0;
  std::thread stdoutThread_;
  std::thread stderrThread_;      // the callback reader or the debug-writer copy
  bool threadsStopping_ = false;  // set by stopThreads (under wgMu_)
  // Tells the readers to give up waiting for output once the child is stopped.
  core::UniqueFd stopRead_;
  core::UniqueFd stopWrite_;
  // Set when the connection's threads are being joined: copies of standard
  // error stop even while output keeps coming.
  std::atomic<bool> readersHalted_{false};
  // Reaps the child as soon as it ends.
  std::thread reaper_;
  // Kills the child when the context given to Connect ends.
  std::thread watcher_;
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool watchStop_ = false;
};

// `env` with each name kept once, at its last occurrence, with its last value.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// True when the options call for the initialize request: hooks, a
// permission callback, file checkpointing or an in-process tool server.
bool needsProtocolHandshake(const Options* options);

// True for errors that say the child had already ended or been reaped.
bool isProcessAlreadyFinishedError(const core::Error& err);

}  // namespace pelmisto::agentclient::subprocess
