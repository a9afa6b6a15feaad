// The fake `claude` program used by tests and benchmarks, and helpers that read
// what it recorded.
//
// The fake is built as an executable named `claude` alone in the directory
// kFakeClaudeDir, so a test puts that directory first on PATH and the agent
// client finds and runs it like the real program. It speaks the real program's
// side of the line protocol:
//
//   claude -v | --version   prints FAKE_CLAUDE_VERSION ("2.1.0 (Claude Code)" by
//                           default) and exits with FAKE_CLAUDE_VERSION_EXIT_CODE (0),
//                           after FAKE_CLAUDE_VERSION_DELAY_MS milliseconds (0).
//                           FAKE_CLAUDE_VERSION_ORPHAN "1" first starts an "@orphan"
//                           (below), "escaped" an "@orphan escaped".
//   claude ... --print PROMPT ...
//                           the prompt is the word after "--print" (unless that word
//                           starts with "--"); standard input is not read.
//   claude ... --print ...  (no prompt word) reads standard input to its end; the
//                           prompt is the text content of the first "user" message.
//   claude ... --input-format stream-json ...
//                           streaming: reads standard input line by line; answers a
//                           "control_request" line with a success "control_response"
//                           for its request_id ("response": {} unless an "@answer"
//                           says otherwise), runs the scenario once per "user"
//                           message, and exits at the end of its input. With
//                           FAKE_CLAUDE_STREAM_SCRIPT set, it first plays that file
//                           (the stream script, below), then goes on as described.
//
// Every other argument is accepted and only recorded. Standard output carries one
// JSON object per line; what is written is chosen by FAKE_CLAUDE_SCENARIO:
//
//   answer (default)  system "init", an assistant text (FAKE_CLAUDE_ANSWER), and a
//                     "success" result whose "structured_output" is
//                     FAKE_CLAUDE_STRUCTURED_OUTPUT (raw JSON; "none" leaves it
//                     out; default {"violation":false,"explanation":"No violation found."}).
//   verdict           like answer, but the verdict depends on the prompt:
//                     "violation" is true exactly when the prompt contains
//                     FAKE_CLAUDE_VIOLATION_MARKER (never when it is empty or unset);
//                     the assistant text and "result" carry the same verdict as JSON.
//   tool_use          system "init", an assistant "tool_use" block (id "toolu_01",
//                     tool "Read"), a user "tool_result" for it, an assistant text and
//                     a success result.
//   large_tools       system "init", then FAKE_CLAUDE_TOOL_CALLS (default 1) tool
//                     calls, each an assistant "tool_use" (id "toolu_big_<n>", tool
//                     "Read", input {"file_path":"big.txt","content":TEXT}) and a user
//                     "tool_result" whose content is [{"type":"text","text":TEXT}],
//                     TEXT being FAKE_CLAUDE_TOOL_BYTES (default 900000) bytes of
//                     "d"; then an assistant text and a success result.
//   error_result      system "init" and a result with subtype "error_max_turns",
//                     "is_error" true and no structured output.
//   parse_error       an assistant text "before", the line {"type":"fake_unknown"}
//                     (a valid JSON object of an unknown kind, which the parser
//                     rejects), an assistant text "after" and a success result.
//   long_line         system "init", then one valid assistant line of exactly
//                     FAKE_CLAUDE_LINE_BYTES bytes before its "\n" (default 1048576:
//                     one byte too long for a 1 MiB line buffer with its line end),
//                     then a success result.
//   no_newline        like answer, but the result line has no final "\n".
//   control_request   system "init", a "control_request" line (request_id
//                     "req_fake_1", subtype "can_use_tool"), an assistant text and a
//                     success result.
//   silent            writes nothing and waits until it is killed.
//   slow              like answer, with FAKE_CLAUDE_DELAY_MS (default 100) before
//                     every line.
//   fail              writes "fake claude failure" on standard error and system
//                     "init" on standard output, then exits with
//                     FAKE_CLAUDE_EXIT_CODE (default 1).
//   stderr            writes "first line  \r", a line of blanks and "second line" on
//                     standard error, then behaves like answer.
//   script            the lines of the file FAKE_CLAUDE_SCRIPT (chosen as well when
//                     FAKE_CLAUDE_SCRIPT is set and FAKE_CLAUDE_SCENARIO is not).
//                     Each line is written as it is, followed by "\n", except the
//                     directives: "@sleep MS", "@stderr TEXT", "@raw TEXT" (written
//                     without "\n"), "@line BYTES" (a valid assistant line of that
//                     length), "@exit CODE", "@hang" (wait until killed) and
//                     "@close-stdout" (close standard output and go on),
//                     "@orphan" (start a process of our own that keeps
//                     standard output and standard error open and waits until
//                     killed), "@orphan escaped" (the same, but it leaves our
//                     process group with setsid), "@stderr-flood BYTES" (that
//                     many bytes of "x" lines on standard error) and "@@TEXT"
//                     (the line "@TEXT").
//
// The stream script (streaming mode only), one directive or line per line; input
// is read only while a directive waits for it, and every line read is handled
// as in the plain streaming loop:
//   @answer SUBTYPE success [JSON]   answer the client's requests of SUBTYPE
//                                    ("initialize", "set_model", ...) with a success
//                                    whose "response" is JSON (default {});
//   @answer SUBTYPE error [TEXT]     ... with an error reply whose "error" is TEXT;
//   @answer SUBTYPE never            ... not at all;
//   @answer SUBTYPE late MS [JSON]   ... with a success after MS milliseconds.
//   @await SUBTYPE                   read input until a client request of SUBTYPE
//                                    (or, for "user", a user message) has arrived
//                                    and been answered since the last such await.
//   @request ID JSON                 write the control request {"type":
//                                    "control_request","request_id":ID,"request":JSON}.
//   @expect ID                       read input until the client's control_response
//                                    for ID has arrived, then write the system message
//                                    {"type":"system","subtype":"fake_reply",
//                                    "request_id":ID,"reply":<its "response" object>}.
//   @sleep, @stderr, @stderr-flood, @raw, @line, @exit, @hang, @close-stdout, @@TEXT and plain lines as in the
//                                    script scenario.
// The end of the input while a directive waits ends the run with status 0.
// Streaming runs add to their record: "control_requests" (every control request
// line read, whole), "initialize" (the first initialize request's body) and
// "replies" (the client's replies by request id).
//
// Settings for every scenario:
//   FAKE_CLAUDE_LATENCY_MS   wait before the first line (simulated model latency).
//   FAKE_CLAUDE_DELAY_MS     wait before each line.
//   FAKE_CLAUDE_EXIT_CODE    exit status after the last line (default 0; fail: 1).
//   FAKE_CLAUDE_IGNORE_SIGTERM  when not empty, SIGTERM does not end the program,
//                            so only SIGKILL stops it.
//   FAKE_CLAUDE_RECORD_DIR   when set, an existing directory where every run records:
//     - "invocation-<pid>-<n>.json": {"argv": [...], "environ": ["K=V", ...] in
//       order, "env": {K: V}, "cwd": "...", "pid": N, "prompt": "..." (when known),
//       "stdin": [lines read]}; written at start and rewritten as input arrives.
//     - "signals-<pid>.log": one line per SIGINT or SIGTERM received ("SIGINT",
//       "SIGTERM").
//     - "orphans.txt": the process id of every process started by "@orphan",
//       one a line.
//     The invocation record also holds "nofile": the soft limit of open files
//     the run started with.
//     - "concurrency.txt": "running peak total", updated under flock(2) by every
//       run (version probes included) at its start and its end; "peak" is the
//       largest number of copies that ran at once. A copy killed by a signal
//       never lowers "running".
#pragma once

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmisto::testing {

// Directory that holds only the fake program, named `claude`.
inline const std::string kFakeClaudeDir = std::string(PELMISTO_FAKES_DIR) + "/agent";
// Full path of the fake program.
inline const std::string kFakeClaudePath = kFakeClaudeDir + "/claude";

// One recorded run of the fake program, as its record file holds it.
using FakeClaudeInvocation = nlohmann::json;

// The records of every run in `dir` (each a JSON object, see above), in no
// particular order.
inline std::vector<FakeClaudeInvocation> ReadFakeClaudeInvocations(const std::string& dir) {
  std::vector<FakeClaudeInvocation> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("invocation-", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    std::ifstream in(dir + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(nlohmann::json::parse(ss.str(), nullptr, false));
  }
  closedir(d);
  return out;
}

// Counters of the runs recorded in `dir`.
struct FakeClaudeCounts {
  int running = 0;  // copies started and not yet ended
  int peak = 0;     // most copies running at once
  int total = 0;    // copies started
};

// Reads "concurrency.txt" in `dir`; all zero when no run has recorded.
inline FakeClaudeCounts ReadFakeClaudeCounts(const std::string& dir) {
  FakeClaudeCounts c;
  std::ifstream in(dir + "/concurrency.txt");
  in >> c.running >> c.peak >> c.total;
  return c;
}

// The process ids of the processes that runs in `dir` started with "@orphan".
inline std::vector<long> ReadFakeClaudeOrphans(const std::string& dir) {
  std::vector<long> out;
  std::ifstream in(dir + "/orphans.txt");
  for (long pid; in >> pid;) out.push_back(pid);
  return out;
}

// The signal names recorded by the run with process id `pid` in `dir`.
inline std::vector<std::string> ReadFakeClaudeSignals(const std::string& dir, long pid) {
  std::vector<std::string> out;
  std::ifstream in(dir + "/signals-" + std::to_string(pid) + ".log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace pelmisto::testing
