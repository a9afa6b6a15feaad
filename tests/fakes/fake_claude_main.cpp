// The fake `claude` program: see fake_claude.h for what it does and how tests
// steer it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_claude_runtime.h"
#include "fake_claude_scenarios.h"

extern char** environ;

namespace pelmisto::testing::fake {

// An unset variable gives the fallback, but a variable that is set and empty gives "".
static std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::string(v);
}

// Zero or negative values do not wait.
void sleepMs(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Adds `delta` to the running count in "concurrency.txt" under an exclusive
// flock, raising the peak and (for a start) the total.
static void adjustRunning(const std::string& dir, int delta) {
  if (dir.empty()) return;
  int fd = open((dir + "/concurrency.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The lock spans the whole read-modify-write, so copies running at once do not lose updates; if
  // the lock fails, the counters stay as they were.
  if (flock(fd, LOCK_EX) == 0) {
    char buf[128] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    long running = 0, peak = 0, total = 0;
    // An empty file, as on the first run, leaves all three at 0. For example, "2 3 5" becomes "3 3
    // 6" with +1 and "1 3 5" with -1.
    if (n > 0) std::sscanf(buf, "%ld %ld %ld", &running, &peak, &total);
    running += delta;
    if (delta > 0) total += delta;
    if (running > peak) peak = running;
    std::string text = std::to_string(running) + " " + std::to_string(peak) + " " + std::to_string(total) + "\n";
    // Truncating first means a shorter new text leaves no tail of the old one.
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, text.data(), text.size(), 0);
    flock(fd, LOCK_UN);
  }
  close(fd);
}

// Kept globally so that finish can lower "running" from any exit path.
static std::string g_record_dir;

// _Exit skips stdio flushing, so stdout is flushed by hand. Only exits through here lower
// "running".
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  adjustRunning(g_record_dir, -1);
  std::_Exit(code);
}

// ---- Signals -----------------------------------------------------------------

static char g_signal_log[4096];
static bool g_ignore_sigterm = false;

// The handler only opens, writes and closes a path prepared beforehand. It then restores the
// default action and raises the signal again, so the process dies by that signal without passing
// through finish.
static void onSignal(int sig) {
  if (g_signal_log[0] != '\0') {
    int fd = open(g_signal_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const char* text = sig == SIGTERM ? "SIGTERM\n" : "SIGINT\n";
      (void)!write(fd, text, std::strlen(text));
      close(fd);
    }
  }
  // An ignored SIGTERM is still logged.
  if (sig == SIGTERM && g_ignore_sigterm) return;
  signal(sig, SIG_DFL);
  raise(sig);
}

static void installSignals(const std::string& dir) {
  // With SIGPIPE ignored, a write to a closed pipe fails with an error, which writeAll turns into
  // finish(1).
  signal(SIGPIPE, SIG_IGN);
  g_ignore_sigterm = !envOr("FAKE_CLAUDE_IGNORE_SIGTERM", "").empty();
  if (!dir.empty()) {
    std::string path = dir + "/signals-" + std::to_string(getpid()) + ".log";
    // The path is copied into a fixed buffer now so the handler builds no strings; longer paths
    // are cut.
    std::snprintf(g_signal_log, sizeof g_signal_log, "%s", path.c_str());
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// ---- Output -------------------------------------------------------------------

void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also ends the run with status 1.
    if (n <= 0) finish(1);  // the reader went away
    off += static_cast<size_t>(n);
  }
}

// Starts a process that keeps our standard streams open and waits until it is
// killed, optionally in a session (and process group) of its own; its id goes
// to "orphans.txt".
void startOrphan(bool escaped) {
  // The child holds the inherited stdout and stderr, so a reader sees no end of file until the
  // child is killed. With setsid, a signal sent to the parent's process group misses it. A failed
  // fork records nothing.
  pid_t pid = fork();
  if (pid == 0) {
    if (escaped) setsid();
    for (;;) pause();
  }
  if (pid > 0 && !g_record_dir.empty()) {
    int fd = open((g_record_dir + "/orphans.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string text = std::to_string(pid) + "\n";
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  }
}

// Runs the steps of one answer; returns only when the steps do not end the run.
void play(const std::vector<Step>& steps, long delay_ms) {
  for (const Step& st : steps) {
    switch (st.kind) {
      case Step::Kind::kLine:
        // The delay applies only before stdout writes.
        sleepMs(delay_ms);
        writeAll(STDOUT_FILENO, st.text + "\n");
        break;
      case Step::Kind::kRaw:
        sleepMs(delay_ms);
        writeAll(STDOUT_FILENO, st.text);
        break;
      case Step::Kind::kStderr:
        writeAll(STDERR_FILENO, st.text + "\n");
        break;
      case Step::Kind::kSleep:
        sleepMs(st.number);
        break;
      case Step::Kind::kExit:
        // finish never returns, so no break is needed; kHang likewise never falls through.
        finish(static_cast<int>(st.number));
      case Step::Kind::kHang:
        for (;;) pause();
      case Step::Kind::kOrphan:
        startOrphan(st.number == 1);
        break;
      case Step::Kind::kCloseStdout:
        // Later writes to stdout fail, and writeAll then ends the run with status 1.
        close(STDOUT_FILENO);
        break;
      case Step::Kind::kFlood: {
        // Chunks are 4096 bytes and the last one is cut to the remainder, so exactly st.number
        // bytes are written. For 5000, a full chunk is followed by 904 "x" bytes with no newline.
        const std::string chunk = std::string(4095, 'x') + "\n";
        for (long left = st.number; left > 0; left -= static_cast<long>(chunk.size())) {
          writeAll(STDERR_FILENO, chunk.substr(0, static_cast<size_t>(std::min<long>(left, chunk.size()))));
        }
        break;
      }
    }
  }
}

// ---- Input --------------------------------------------------------------------

// One-shot input over standard input: everything up to its end, the prompt being
// the first user message.
static std::string readStdinPrompt(Recorder& rec) {
  std::optional<std::string> prompt;
  for (std::string text; std::getline(std::cin, text);) {
    rec.AddStdinLine(text);
    // Lines are parsed with exceptions off, so a line that is not JSON does not throw. Every line
    // is recorded, even after the prompt is found.
    if (!prompt) prompt = userPrompt(nlohmann::json::parse(text, nullptr, false));
  }
  return prompt.value_or("");
}

struct Args {
  bool version = false;
  bool streaming = false;
  bool print = false;
  std::optional<std::string> prompt;
};

static Args parseArgs(int argc, char** argv) {
  Args a;
  // Only a first argument of "-v" or "--version" counts, so "claude --print -v" is not a version
  // probe.
  if (argc >= 2 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) a.version = true;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "--print") {
      a.print = true;
      // "--print hello" takes "hello" and skips it; "--print --model x" takes no prompt word.
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) a.prompt = argv[++i];
    } else if (w == "--input-format" && i + 1 < argc && std::string(argv[i + 1]) == "stream-json") {
      a.streaming = true;
    }
  }
  return a;
}

static int run(int argc, char** argv) {
  Recorder rec(argc, argv);
  g_record_dir = rec.Dir();
  installSignals(rec.Dir());
  // Every run is counted before anything else, version probes included, and finish lowers the
  // count again.
  adjustRunning(rec.Dir(), +1);
  rec.Save();
  Args args = parseArgs(argc, argv);
  // The version path ends inside this block and never reads the scenario settings.
  if (args.version) {
    // "1": a helper in our group keeps the output open; "escaped": one that
    // left the group (setsid).
    if (std::string orphan = envOr("FAKE_CLAUDE_VERSION_ORPHAN", ""); !orphan.empty()) {
      startOrphan(orphan == "escaped");
    }
    sleepMs(std::strtol(envOr("FAKE_CLAUDE_VERSION_DELAY_MS", "0").c_str(), nullptr, 10));
    writeAll(STDOUT_FILENO, envOr("FAKE_CLAUDE_VERSION", "2.1.0 (Claude Code)") + "\n");
    finish(static_cast<int>(std::strtol(envOr("FAKE_CLAUDE_VERSION_EXIT_CODE", "0").c_str(), nullptr, 10)));
  }
  Settings settings = ReadSettings();
  settings.cwd = rec.Cwd();
  sleepMs(std::strtol(envOr("FAKE_CLAUDE_LATENCY_MS", "0").c_str(), nullptr, 10));
  if (args.streaming) {
    runStreaming(rec, settings);
  } else {
    std::string prompt = args.prompt ? *args.prompt : readStdinPrompt(rec);
    rec.SetPrompt(prompt);
    play(BuildScenario(settings, prompt), settings.delay_ms);
  }
  // A negative exit code becomes 0; streaming runs reach this line once runStreaming returns.
  finish(settings.exit_code < 0 ? 0 : static_cast<int>(settings.exit_code));
}

}  // namespace pelmisto::testing::fake

// run always ends through finish, so main's return value is never used.
int main(int argc, char** argv) { return pelmisto::testing::fake::run(argc, argv); }
