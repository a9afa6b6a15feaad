// What the fake `claude` program writes for one prompt: the steps of a scenario
// (the scenarios are described in fake_claude.h).
#pragma once

#include <string>
#include <vector>

namespace pelmisto::testing::fake {

// One thing the fake does while answering.
struct Step {
  // The kind of step.
  enum class Kind {
    kLine,         // write `text` and "\n" on standard output
    kRaw,          // write `text` on standard output without a line end
    kStderr,       // write `text` and "\n" on standard error
    kSleep,        // wait `number` milliseconds
    kExit,         // exit with status `number`
    kHang,         // wait until killed
    kOrphan,       // start a process that keeps our output open and waits until
                   // killed; `number` 1: it leaves our process group (setsid)
    kFlood,        // write `number` bytes ("x" lines) on standard error
    kCloseStdout,  // close standard output and go on running
  };
  Kind kind = Kind::kLine;
  std::string text;
  long number = 0;
};

// Settings read from the environment that shape a scenario.
struct Settings {
  std::string scenario;           // FAKE_CLAUDE_SCENARIO (or "script")
  std::string script_path;        // FAKE_CLAUDE_SCRIPT
  std::string answer;             // FAKE_CLAUDE_ANSWER
  std::string structured_output;  // FAKE_CLAUDE_STRUCTURED_OUTPUT, raw JSON or "none"
  std::string violation_marker;   // FAKE_CLAUDE_VIOLATION_MARKER
  long line_bytes = 1048576;      // FAKE_CLAUDE_LINE_BYTES
  long tool_calls = 1;            // FAKE_CLAUDE_TOOL_CALLS
  long tool_bytes = 900000;       // FAKE_CLAUDE_TOOL_BYTES
  long delay_ms = -1;             // FAKE_CLAUDE_DELAY_MS; -1 when unset
  long exit_code = -1;            // FAKE_CLAUDE_EXIT_CODE; -1 when unset
  std::string cwd;                // working directory, shown in the init message
};

// Reads the settings from the environment.
Settings ReadSettings();

// The steps for `prompt` under `settings`; an unknown scenario or an unreadable
// script gives a single step that reports it on standard error and exits 2.
std::vector<Step> BuildScenario(const Settings& settings, const std::string& prompt);

// One line of a script: a directive ("@sleep MS", "@stderr TEXT", "@raw TEXT",
// "@line BYTES", "@exit CODE", "@hang", "@@TEXT") or a line to write as it is.
Step ScriptStep(const std::string& text);

// A valid assistant message line of exactly `bytes` bytes (at least its frame).
std::string SizedAssistantLine(long bytes);

}  // namespace pelmisto::testing::fake
