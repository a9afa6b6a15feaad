// The subprocess transport: runs one `claude` child for one query, writes its
// input, reads its output into messages through two bounded queues, keeps its
// standard error away from ours, and stops it when closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentclient/command_line.h"
#include "agentclient/control/protocol.h"
#include "agentclient/control/protocol_adapter.h"
#include "agentclient/json_value.h"
#include "agentclient/options.h"
#include "agentclient/parser.h"
#include "agentclient/stream_validator.h"
#include "agentclient/transport.h"
#include "core/leftovers.h"
#include "core/process.h"
#include "core/queue.h"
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
// Most bytes of standard error kept in the standard-error file; the rest is
// read and dropped.
inline constexpr std::size_t kStderrFileLimit = 8 << 20;
// How long the output reader waits, at the end of the output, to learn
// whether the agent has exited or only closed its output.
inline constexpr std::chrono::milliseconds kExitNoticeWait{500};
// Room in the queue of the program's control requests for the dispatcher.
inline constexpr std::size_t kRequestQueueCapacity = 100;

// A connection to one `claude` child process. Create it with NewWithPrompt
// (the one-shot mode the query entry uses) or New (the modes that write the
// input to the child's standard input). Every operation may be called from
// any thread, the caller's callbacks included (Close too); Close returns
// within its bounds whatever a callback does, and what a callback still
// holds is released when the transport is destroyed (which waits for the
// callback to return, so it must not happen on a callback's own thread).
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

  // What a write to the child's standard input needs of the connection it
  // began on.
  struct InputTarget {
    std::uint64_t connection = 0;        // the connection's number
    core::Context ctx;                   // the connection's context, ended by Close
    std::shared_ptr<ErrorQueue> errors;  // the connection's error queue
  };

  // One thread of the connection and whether its body has returned.
  struct Tracked {
    std::thread thread;
    bool done = false;  // wgMu_
  };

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
  // standard input and its dispatcher thread and, when the options need it,
  // initialises it.
  core::Error setupControlProtocol(const core::Context& ctx);
  // The protocol options made from the permission callback, the hooks and
  // the in-process tool servers of the options.
  std::vector<control::ProtocolOption> buildProtocolOptions() const;
  // Writes one line of the protocol to the child's standard input of the
  // connection `target` names.
  core::Error writeProtocolLine(const core::Context& ctx, const InputTarget& target, std::string_view line);
  // Closes the protocol and its adapter, when there are any; their waiting
  // requests fail with `why`.
  void closeProtocol(const core::Error& why);
  // Body of the dispatcher thread: runs the program's control requests (and
  // so the caller's callbacks) away from the output reader.
  void dispatchControlRequests();
  // The protocol for a control operation, or why there is none.
  core::Result<std::shared_ptr<control::Protocol>> controlProtocol(const char* one_shot_text) const;

  // ---- connection (subprocess_transport.cpp) ----
  // Connect once the record is marked as connecting.
  core::Error connect(const core::Context& ctx);
  // Chooses the child's streams, makes the standard-error file and the
  // readers' stop pipe.
  core::Error setupIoPipes(core::ProcessSpec& launch);
  // Where the child's standard error goes when nobody reads it.
  core::Error setupStderr(core::ProcessSpec& launch);
  // Undoes a Connect whose child has started: ends and reaps it, stops the
  // threads and releases everything.
  void abortConnect(const core::Error& why);
  // The end of Connect: marks the record connected, or undoes the attempt
  // (also when a Close came meanwhile: `result` then says so).
  void finishConnect(bool ok, core::Error& result);
  // The steps of Close after the record was marked closed.
  core::Error shutDown();
  // Closes the child's standard input once the writer holding it is done.
  void closeInput();
  // What a write needs of the current connection: only under mu_ while
  // connected, or on the thread running Connect.
  InputTarget inputTarget() const { return {connection_, ctx_, errChan_}; }
  // Writes one line to the standard input of the child of `target`'s
  // connection, whole, within `ctx` and that connection's context: waits for
  // the input's turn (giving up when either context ends or the agent has
  // ended), writes, and with `close_after` then closes the input. A write
  // that stops part-way through the line leaves the input unusable until
  // Close.
  core::Error writeStdinLine(const core::Context& ctx, const InputTarget& target, std::string_view line,
                             bool close_after = false);
  // Takes the input's turn for a write begun on connection `connection`;
  // fails when the input is closed, unusable or another connection's, when
  // the agent has ended, or when `ctx` ends first. inputMu_ is held by `lock`.
  core::Error takeInput(const core::Context& ctx, std::uint64_t connection, std::unique_lock<std::mutex>& lock);
  // True when the calling thread is one of the connection's own threads or
  // the one running Connect (a caller's callback may run on either).
  bool onOwnThread();
  // Joins the threads of an earlier connection that have ended; true when
  // none is left running.
  bool joinEndedThreads();
  // ---- threads (subprocess_threads.cpp) ----
  // Starts the readers, the watcher of the context given to Connect and the
  // reaper; fails when one cannot start (the child still runs then).
  core::Error startThreads(const core::Context& connect_ctx);
  // Starts one tracked thread through the context's thread starter.
  core::Error startThread(const core::Context& ctx, std::function<void()> fn);
  // Body of the reaper: reaps the child (ending its group), then gives the
  // readers a short grace to reach the end of the output.
  void reapChild(core::Child& child);
  // Tells the readers to stop once nothing is waiting in their pipes.
  void haltReaders();
  // Waits up to `limit` for the reader threads to end (but the calling
  // thread's own); true when they did.
  bool waitReaders(core::Clock::duration limit);
  // Stops the threads and joins those that end within the stop grace (the
  // calling thread and a thread held in a caller's callback are left for the
  // destructor); true when every thread was joined.
  bool stopThreads();
  // Joins every thread, however long their callbacks take.
  void joinAllThreads();
  // True while a thread of the connection has not been joined.
  bool threadsLeft();
  // Sends SIGTERM, then SIGKILL when the child does not end in time, and
  // reaps it.
  core::Error terminateProcess();
  // Removes the temporary files; with `all`, also closes the descriptors and
  // forgets the child (only once no thread of the connection runs).
  void cleanup(bool all);
  // Notes the child's status (the reaper) and ends the writes waiting on its
  // input.
  void noteExit(const core::ExitStatus& status);
  // Why no reply can come once the output has ended: the agent has ended,
  // or only its output has.
  core::Error outputEnded();

  // ---- readers (subprocess_io.cpp) ----
  // Body of the standard-output reader thread.
  void handleStdout();
  // Routes the messages of one output line; false when the reader must stop.
  bool routeMessages(std::vector<Message>& messages);
  // Body of the standard-error reader thread (a callback is set).
  void handleStderrCallback();
  // Where copyStderr sends what it reads.
  enum class StderrSink { kDebugWriter, kFile, kDrop };
  // Reads standard error to its end (or the stop) into `sink`.
  void copyStderr(StderrSink sink);
  // Appends to the standard-error file up to its limit.
  void keepStderr(std::string_view data);
  // Marks one reader thread as ended.
  void readerDone();
  // The protocol, when one has been set up.
  std::shared_ptr<control::Protocol> currentProtocol() const;

  const std::string cliPath_;
  const std::shared_ptr<const Options> options_;
  const CloseStdinMode closeStdin_;
  const std::optional<std::string> promptArg_;
  const std::string entrypoint_;
  // Guards the state below; never held while waiting for another thread.
  mutable std::mutex mu_;
  bool connected_ = false;           // mu_
  bool connecting_ = false;          // mu_: a Connect is under way
  bool closing_ = false;             // mu_: a Close is under way
  std::condition_variable closeCv_;  // with mu_: a Close or Connect has ended

  bool closeRequested_ = false;     // mu_: a Close came while Connect ran
  core::CancelFunc connectCancel_;  // mu_: ends the context a Connect under way uses
  std::thread::id connectThread_;   // mu_: the thread running Connect

  // The child; owns its pipe ends. Replaced under inputMu_ too, where a
  // writer reads it.
  std::unique_ptr<core::Child> cmd_;
  // Counts the connections; the current one's number (set by Connect while
  // not connected).
  std::uint64_t connection_ = 0;
  // The turn to write to the child's standard input: one writer at a time,
  // and a writer waiting for its turn gives up when its context ends.
  std::mutex inputMu_;
  std::condition_variable inputCv_;
  bool inputBusy_ = false;             // inputMu_: a writer has the turn
  bool stdinOpen_ = false;             // inputMu_
  core::Error inputBroken_;            // inputMu_: set once a write stopped part-way through a line
  std::uint64_t inputConnection_ = 0;  // inputMu_: the connection whose child cmd_ is; 0 for none
  bool agentEnded_ = false;            // inputMu_: the child has been reaped
  core::CancelFunc inputStop_;         // inputMu_: ends the write of the writer holding the turn
  core::UniqueFd stderrFile_;          // the standard-error file, when used
  std::string stderrPath_;
  std::size_t stderrWritten_ = 0;  // bytes in the standard-error file (its copier only)
  core::UniqueFd mcpConfigFile_;   // the MCP configuration file, when used
  std::string mcpConfigPath_;
  // The two files as the dying path knows them, until they are removed.
  std::unique_ptr<core::LeftoverRecord> stderrRecord_;
  std::unique_ptr<core::LeftoverRecord> mcpConfigRecord_;

  const std::unique_ptr<Parser> parser_;
  const std::unique_ptr<StreamValidator> validator_;
  std::shared_ptr<MessageQueue> msgChan_;
  std::shared_ptr<ErrorQueue> errChan_;
  // The program's control requests on their way to the dispatcher.
  std::shared_ptr<core::BoundedQueue<Object>> requestChan_;

  mutable std::mutex protocolMu_;  // hands the protocol to the reader safely
  std::shared_ptr<control::ProtocolAdapter> protocolAdapter_;
  std::shared_ptr<control::Protocol> protocol_;

  core::Context ctx_;  // ended by Close
  core::CancelFunc cancel_;

  // The connection's threads, the reader threads still running (the readers'
  // count) and the child's end as the reaper saw it.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  std::vector<std::unique_ptr<Tracked>> threads_;  // wgMu_
  int readersRunning_ = 0;                         // wgMu_
  bool threadsStopping_ = false;                   // wgMu_: set by stopThreads
  bool reaping_ = false;                           // wgMu_: the reaper runs
  std::optional<core::ExitStatus> exited_;         // wgMu_: set by the reaper
  // Tells the readers to give up waiting for output once the child is stopped.
  core::UniqueFd stopRead_;
  core::UniqueFd stopWrite_;
  // Set when the connection's threads are being joined: copies of standard
  // error stop even while output keeps coming.
  std::atomic<bool> readersHalted_{false};
  // Ends the watcher of the context given to Connect.
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool watchStop_ = false;  // watchMu_
};

// `env` with each name kept once, at its last occurrence, with its last value.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// True when the options call for the initialize request: hooks, a
// permission callback, file checkpointing or an in-process tool server.
bool needsProtocolHandshake(const Options* options);

// The error of a write when not connected or once the input is closed:
// "transport not connected or stdin closed".
const core::Error& ErrStdinClosed();

// Why a write or a request fails once the agent process has ended: "the
// agent has ended".
const core::Error& ErrAgentEnded();

// True for errors that say the child had already ended or been reaped.
bool isProcessAlreadyFinishedError(const core::Error& err);

}  // namespace pelmisto::agentclient::subprocess
