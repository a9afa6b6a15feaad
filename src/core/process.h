// Child processes: always an argument vector, never a shell string.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace pelmisto::core {

// Where a child's standard input comes from.
enum class InputMode {
  kNull,     // the null device
  kBytes,    // ProcessSpec::stdin_data, then end of file
  kPipe,     // a pipe the caller writes (Child::StdinFd)
  kInherit,  // our own standard input
};

// Where a child's standard output or standard error goes.
enum class OutputMode {
  kCapture,  // collected in memory (Run only)
  kDiscard,  // the null device
  kInherit,  // our own stream
  kFile,     // appended to ProcessSpec::stdout_path / stderr_path, created 0600
  kPipe,     // a pipe the caller reads (Child::StdoutFd / StderrFd)
};

// How much of a captured stream Run keeps.
enum class CaptureKeep {
  kWhole,    // every byte, within the output limit
  kExcerpt,  // only what an error text quotes (core::OutputExcerpt): for a
             // stream read only to be quoted, so a flood of it costs no memory
};

// Which process group a child joins.
enum class ProcessGroup {
  kShared,  // ours
  kOwn,     // a new one that the child leads; it is ended (SIGKILL to the
            // whole group) when the child is reaped, so nothing the child
            // started outlives it
};

// Variables that no child inherits from our environment: the access token
// stays in this process, away from git, ast-grep, the agent and the package
// managers, which run code we do not control.
inline constexpr std::string_view kWithheldVariables[] = {"PELMISTO_TOKEN"};

// Our environment as children inherit it: every "KEY=VALUE" entry in order,
// the withheld variables left out.
std::vector<std::string> InheritedEnvironment();

// The default of ProcessSpec::output_limit: generous, for callers whose
// children may write much; callers that expect little set a smaller one.
inline constexpr std::size_t kOutputLimit = std::size_t{1} << 30;

// What to run and how.
struct ProcessSpec {
  std::string program;            // a name looked up in PATH, or a path with a '/'
  std::vector<std::string> args;  // arguments after the program name
  // "KEY=VALUE" entries, taken as given; unset: InheritedEnvironment().
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty keeps ours
  InputMode stdin_mode = InputMode::kNull;
  std::string stdin_data;  // for InputMode::kBytes
  OutputMode stdout_mode = OutputMode::kCapture;
  std::string stdout_path;  // for OutputMode::kFile
  OutputMode stderr_mode = OutputMode::kCapture;
  std::string stderr_path;                 // for OutputMode::kFile
  std::optional<Clock::duration> timeout;  // Run kills the child after this long
  ProcessGroup group = ProcessGroup::kShared;
  // Run only: how long reading goes on once the child has been reaped, for
  // output that something the child started (and left outside its group)
  // still holds open. Then what is waiting is read, reading stops and the
  // run ends with the child's own status. Unset: output is read to its end.
  std::optional<Clock::duration> output_grace;
  // Run only, with OutputMode::kCapture for standard output: each piece of
  // the output is handed here as it arrives instead of being collected, so
  // the caller can work on it while the child still writes (RunResult::out
  // stays empty). Called on Run's thread.
  std::function<void(std::string_view)> stdout_sink;
  // Run only: the most bytes collected from each captured stream (a stream
  // handed to stdout_sink is not collected and has no limit). A child whose
  // output passes it is killed (a leader with its group), reading stops,
  // and the run fails with "standard output passed the limit of N bytes"
  // (or "standard error ...").
  std::size_t output_limit = kOutputLimit;
  // Run only, with OutputMode::kCapture for standard error: kExcerpt holds
  // only the beginning and the end of it as it is read, and RunResult::err
  // is then OutputExcerpt's text of the whole stream. The output limit still
  // counts every byte read.
  CaptureKeep stderr_keep = CaptureKeep::kWhole;
};

// A short grace for ProcessSpec::output_grace: what a child wrote before it
// ended is in the pipe by then, so only a straggler's output is given up.
inline constexpr std::chrono::milliseconds kOutputGrace{500};

// How a child ended.
struct ExitStatus {
  bool exited = false;       // true: ended by exit; false: killed by a signal
  int code = -1;             // the exit code when exited
  int signal = 0;            // the signal number when killed
  bool core_dumped = false;  // killed, and the system wrote a core file
  // True for an exit with code 0.
  bool Success() const { return exited && code == 0; }
  // "exit status 3", "signal: killed" or "signal: aborted (core dumped)".
  std::string Text() const;
};

// Detail of an error for a child that ran and did not succeed.
struct ExitError : ErrorDetail {
  ExitStatus status;  // how the child ended
  explicit ExitError(ExitStatus s) : status(s) {}
};

// Detail of an error for a program that could not be started.
struct StartError : ErrorDetail {
  int code = 0;  // errno of the failure (ENOENT for a program not found)
  explicit StartError(int c) : code(c) {}
};

// What Run reports. `error` is no error only when the child exited with 0.
struct RunResult {
  Error error;        // StartError, ExitError, or a kill by the context/timeout
  ExitStatus status;  // how the child ended (default when it never started)
  std::string out;    // captured standard output (within the output limit)
  std::string err;    // captured standard error (within the output limit), or its excerpt
};

// Runs the child to its end, feeding and collecting its streams without
// deadlock, each collected stream within the launch's output limit. The
// context's end or the launch's time limit kills it (SIGKILL); the error of
// such a run reads "signal: killed", carries an ExitError and has Canceled()
// or DeadlineExceeded() in its chain. A context already done returns its
// error without starting anything. InputMode::kPipe and OutputMode::kPipe
// belong to Child::Start and are refused here. Captured output is read to its
// end: a background process that the child leaves holding its stdout keeps
// Run waiting until that closes or the context ends, unless the child leads a
// group of its own (which ends when it is reaped) or an output grace is set.
RunResult Run(const Context& ctx, const ProcessSpec& launch);

// The full path of `name` found through PATH (or `path_value` when given),
// skipping directories and files we may not execute; only absolute elements
// are searched (never the current directory), an unset or empty list finds
// nothing.
// A name with a '/' is checked as it is. Failures carry a StartError:
// `exec: "NAME": executable file not found in $PATH` (ENOENT).
Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path_value = std::nullopt);

// A started child with pipes for the caller. Destroying a Child that was not
// waited for kills it and reaps it, so no zombie is ever left; a child with a
// group of its own takes its group with it whenever it is reaped. Signal, Wait
// and TryWait may be called from different threads at once; a signal never
// reaches a process id after the child was reaped.
// Every child is known to the dying path (core/leftovers.h) from before it
// starts until it is reaped: a process about to die at once ends them all (a
// leader's whole group), so nothing it started outlives it.
class Child {
 public:
  // Starts the child; kCapture and kBytes are Run's (use kPipe). Start
  // failures carry a StartError: "fork/exec PATH: <reason>" (also "the
  // process is ending" once the dying path has begun), "chdir DIR:
  // <reason>", "open PATH: <reason>" or LookPath's error.
  static Result<std::unique_ptr<Child>> Start(const ProcessSpec& launch);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's process id.
  pid_t Pid() const { return pid_; }
  // Pipe ends owned by the Child; -1 when that stream is not a pipe.
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  // Writes all of `data` to the stdin pipe (blocking). A child that stopped
  // reading gives an error ("write stdin: Broken pipe"), never a SIGPIPE.
  // Safe against CloseStdin from another thread.
  Error WriteStdin(std::string_view data);
  // Like WriteStdin, but a pipe that stays full gives up when the context
  // ends, with the context's error (part of `data` may have been written:
  // the count goes to `written` when given).
  Error WriteStdin(const Context& ctx, std::string_view data, std::size_t* written = nullptr);
  // Closes our end of the stdin pipe, so the child sees end of file.
  void CloseStdin();
  // Sends a signal; no error when the child was already reaped.
  Error Signal(int sig);
  // Waits for the end and reaps the child; later calls return the same status.
  ExitStatus Wait();
  // The status when the child has ended (reaping it), else nothing.
  std::optional<ExitStatus> TryWait();

 private:
  friend RunResult Run(const Context& ctx, const ProcessSpec& launch);
  Child();
  // Starts without checking which modes the caller may use.
  static Result<std::unique_ptr<Child>> start(const ProcessSpec& launch);
  // A descriptor readable once the child ended, or -1 (see OpenPidFd).
  int exitFd() const;
  // Reaps with waitpid `options` under the lock unless already reaped.
  std::optional<ExitStatus> reap(int options);
  struct Impl;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmisto::core
