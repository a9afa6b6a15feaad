/*
 * Builds the steps the fake `claude` program plays for one prompt, using settings read from the
 * environment. ReadSettings fills a Settings from the FAKE_CLAUDE_* variables and picks "script"
 * when only FAKE_CLAUDE_SCRIPT is set, or "answer" when nothing is set. BuildScenario looks the
 * scenario name up in a fixed table and calls its builder with the settings and the prompt.
 * Builders assemble stream-json lines from the shared frame helpers and wrap each line as a Step,
 * while script files become steps through ScriptStep. An unknown scenario or an unreadable script
 * becomes a stderr message followed by exit 2.
 */
#include "fake_claude_scenarios.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

namespace pelmisto::testing::fake {
namespace {

using nlohmann::ordered_json;

// Every generated line carries this session id and model, so all messages of one run agree with
// the init line.
constexpr const char* kSession = "fake-session";
constexpr const char* kModel = "claude-fake";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An unset or empty variable gives `fallback`; otherwise strtol reads base 10, so "12ms" gives 12
// and a non-numeric value gives 0.
long envNumber(const char* name, long fallback) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  return std::strtol(v.c_str(), nullptr, 10);
}

// The system/init line that opens most scenarios. ordered_json keeps keys in insertion order, so
// the output text is the same on every run.
std::string initLine(const Settings& s) {
  ordered_json j;
  j["type"] = "system";
  j["subtype"] = "init";
  j["cwd"] = s.cwd;
  j["session_id"] = kSession;
  j["tools"] = {"Read", "Grep", "Glob"};
  j["mcp_servers"] = ordered_json::array();
  j["model"] = kModel;
  j["permissionMode"] = "default";
  j["apiKeySource"] = "none";
  return j.dump();
}

// Wraps content blocks in the assistant envelope; stop_reason and parent_tool_use_id are written
// as JSON null.
ordered_json assistantFrame(ordered_json content) {
  ordered_json msg;
  msg["id"] = "msg_fake";
  msg["type"] = "message";
  msg["role"] = "assistant";
  msg["model"] = kModel;
  msg["content"] = std::move(content);
  msg["stop_reason"] = nullptr;
  ordered_json j;
  j["type"] = "assistant";
  j["message"] = std::move(msg);
  j["parent_tool_use_id"] = nullptr;
  j["session_id"] = kSession;
  return j;
}

std::string assistantText(const std::string& text) {
  ordered_json block;
  block["type"] = "text";
  block["text"] = text;
  return assistantFrame(ordered_json::array({block})).dump();
}

// The default id "toolu_01" matches toolResultLine's default, so the two defaults form one Read
// call on main.go and its result.
std::string toolUseLine(const std::string& id = "toolu_01", ordered_json input = {{"file_path", "main.go"}}) {
  ordered_json block;
  block["type"] = "tool_use";
  block["id"] = id;
  block["name"] = "Read";
  block["input"] = std::move(input);
  return assistantFrame(ordered_json::array({block})).dump();
}

// A user message whose single tool_result block answers the tool call `id`.
std::string toolResultLine(const std::string& id = "toolu_01", ordered_json content = "package main\n") {
  ordered_json block;
  block["tool_use_id"] = id;
  block["type"] = "tool_result";
  block["content"] = std::move(content);
  ordered_json msg;
  msg["role"] = "user";
  msg["content"] = ordered_json::array({block});
  ordered_json j;
  j["type"] = "user";
  j["message"] = std::move(msg);
  j["parent_tool_use_id"] = nullptr;
  j["session_id"] = kSession;
  j["uuid"] = "uuid-fake-1";
  return j.dump();
}

// A result message; `structured` is raw JSON, or empty to leave it out.
std::string resultLine(const std::string& subtype, bool is_error, const std::string& result,
                       const std::string& structured) {
  // An error result reports 3 turns and leaves out "result"; a success reports 1. `structured` is
  // parsed without exceptions, so malformed text yields a discarded value instead of throwing.
  ordered_json j;
  j["type"] = "result";
  j["subtype"] = subtype;
  j["is_error"] = is_error;
  j["duration_ms"] = 1234;
  j["duration_api_ms"] = 1100;
  j["num_turns"] = is_error ? 3 : 1;
  if (!is_error) j["result"] = result;
  j["session_id"] = kSession;
  j["total_cost_usd"] = 0.0123;
  j["usage"] = {{"input_tokens", 120}, {"output_tokens", 40}};
  if (!structured.empty()) j["structured_output"] = ordered_json::parse(structured, nullptr, false);
  return j.dump();
}

// The `number` of a line step is unused and left at 0.
Step line(std::string text) { return Step{Step::Kind::kLine, std::move(text), 0}; }

// "none" maps to the empty string, which makes resultLine leave structured_output out. Any other
// set value passes through raw, and an unset value gives a no-violation object.
std::string structuredFor(const Settings& s) {
  if (s.structured_output == "none") return "";
  if (!s.structured_output.empty()) return s.structured_output;
  return R"({"violation":false,"explanation":"No violation found."})";
}

// Writes three lines: init, assistant text, and a success result. The text is FAKE_CLAUDE_ANSWER,
// or "No violation found." when that is unset. The prompt is ignored.
std::vector<Step> answer(const Settings& s, const std::string&) {
  std::string text = s.answer.empty() ? "No violation found." : s.answer;
  return {line(initLine(s)), line(assistantText(text)), line(resultLine("success", false, text, structuredFor(s)))};
}

std::vector<Step> verdict(const Settings& s, const std::string& prompt) {
  bool violation = !s.violation_marker.empty() && prompt.find(s.violation_marker) != std::string::npos;
  ordered_json v;
  v["violation"] = violation;
  v["explanation"] = violation ? "The block contains the marked text." : "The block does not contain the marked text.";
  std::string text = v.dump();
  return {line(initLine(s)), line(assistantText(text)), line(resultLine("success", false, text, text))};
}

// Writes five lines: init, a Read tool use, its tool result, a closing text, and a success result.
std::vector<Step> toolUse(const Settings& s, const std::string&) {
  return {line(initLine(s)), line(toolUseLine()), line(toolResultLine()), line(assistantText("Read the file.")),
          line(resultLine("success", false, "Read the file.", structuredFor(s)))};
}

// `line` with `text` put between the quotes of its first `"key":""`: the
// filler is spliced in rather than escaped by the JSON writer, which is slow
// for megabytes in a sanitizer build.
std::string withText(std::string line, const std::string& key, const std::string& text) {
  // The insertion point is the closing quote of the empty value. For key "text" the pattern
  // `"text":""` is 9 characters long, so the text goes at match + 8, between the two quotes. Only
  // text that needs no JSON escaping keeps the line valid.
  const std::string empty = "\"" + key + "\":\"\"";
  line.insert(line.find(empty) + empty.size() - 1, text);
  return line;
}

// Each call reads a large file: its input is an object and its result an
// array of one text block, each holding about tool_bytes bytes.
std::vector<Step> largeTools(const Settings& s, const std::string&) {
  std::vector<Step> steps = {line(initLine(s))};
  // A negative tool_bytes clamps to 0, giving empty payloads. The filler is all 'd', so splicing
  // it in needs no escaping.
  const std::string text(static_cast<size_t>(std::max(0L, s.tool_bytes)), 'd');
  // The ids run toolu_big_1 to toolu_big_N. A tool_calls of 0 or less writes no calls, only init,
  // the text and the result.
  for (long i = 1; i <= s.tool_calls; ++i) {
    const std::string id = "toolu_big_" + std::to_string(i);
    // file_path comes before the empty "content" member, so the first `"content":""` match is the
    // placeholder that withText fills.
    steps.push_back(line(withText(toolUseLine(id, {{"file_path", "big.txt"}, {"content", ""}}), "content", text)));
    steps.push_back(
        line(withText(toolResultLine(id, ordered_json::array({{{"type", "text"}, {"text", ""}}})), "text", text)));
  }
  steps.push_back(line(assistantText("Read the files.")));
  steps.push_back(line(resultLine("success", false, "Read the files.", structuredFor(s))));
  return steps;
}

// An error_max_turns result with is_error true and no result text or structured_output.
std::vector<Step> errorResult(const Settings& s, const std::string&) {
  return {line(initLine(s)), line(resultLine("error_max_turns", true, "", ""))};
}

// This scenario has no init line. A line whose type no other builder emits sits between two
// assistant texts.
std::vector<Step> parseError(const Settings& s, const std::string&) {
  return {line(assistantText("before")), line(R"({"type":"fake_unknown"})"), line(assistantText("after")),
          line(resultLine("success", false, "after", structuredFor(s)))};
}

// The middle line is an assistant message padded to line_bytes (1048576 when unset).
std::vector<Step> longLine(const Settings& s, const std::string&) {
  return {line(initLine(s)), line(SizedAssistantLine(s.line_bytes)),
          line(resultLine("success", false, "long", structuredFor(s)))};
}

// The same lines as answer, except the final result is written raw, so the output ends without a
// newline.
std::vector<Step> noNewline(const Settings& s, const std::string& prompt) {
  auto steps = answer(s, prompt);
  steps.back().kind = Step::Kind::kRaw;
  return steps;
}

// A can_use_tool request for Read on main.go is written between init and the answer. The scenario
// goes on without reading any reply.
std::vector<Step> controlRequest(const Settings& s, const std::string&) {
  ordered_json req;
  req["type"] = "control_request";
  req["request_id"] = "req_fake_1";
  req["request"] = {{"subtype", "can_use_tool"}, {"tool_name", "Read"}, {"input", {{"file_path", "main.go"}}}};
  return {line(initLine(s)), line(req.dump()), line(assistantText("done")),
          line(resultLine("success", false, "done", structuredFor(s)))};
}

// A single hang step: nothing is written and the process waits until it is killed.
std::vector<Step> silent(const Settings&, const std::string&) { return {Step{Step::Kind::kHang, "", 0}}; }

// Writes the stderr text and the init line, then exits with FAKE_CLAUDE_EXIT_CODE, or 1 when that
// is unset or negative.
std::vector<Step> fail(const Settings& s, const std::string&) {
  return {Step{Step::Kind::kStderr, "fake claude failure", 0}, line(initLine(s)),
          Step{Step::Kind::kExit, "", s.exit_code < 0 ? 1 : s.exit_code}};
}

// Three stderr lines come before the normal answer: one with trailing spaces and a carriage
// return, one of only whitespace, and one plain.
std::vector<Step> withStderr(const Settings& s, const std::string& prompt) {
  std::vector<Step> steps = {Step{Step::Kind::kStderr, "first line  \r", 0}, Step{Step::Kind::kStderr, "   \t", 0},
                             Step{Step::Kind::kStderr, "second line", 0}};
  for (auto& st : answer(s, prompt)) steps.push_back(st);
  return steps;
}

}  // namespace

// Prefixes are tested in order, and `rfind(p, 0) == 0` means "starts with". Numbers go through
// strtol, so a missing or non-numeric argument gives 0. Any line that matches no directive,
// including an unknown @-word or "@hang " with a trailing space, is written as it is.
Step ScriptStep(const std::string& text) {
  // Returns the text after an n-character prefix, or empty when nothing follows it.
  auto arg = [&](size_t n) { return text.size() > n ? text.substr(n) : std::string(); };
  // "@@" escapes the at sign by dropping one '@': "@@literal" writes "@literal".
  if (text.rfind("@@", 0) == 0) return line(text.substr(1));
  if (text.rfind("@sleep ", 0) == 0) return Step{Step::Kind::kSleep, "", std::strtol(arg(7).c_str(), nullptr, 10)};
  if (text.rfind("@stderr ", 0) == 0) return Step{Step::Kind::kStderr, arg(8), 0};
  if (text.rfind("@raw ", 0) == 0) return Step{Step::Kind::kRaw, arg(5), 0};
  if (text.rfind("@line ", 0) == 0) return line(SizedAssistantLine(std::strtol(arg(6).c_str(), nullptr, 10)));
  if (text.rfind("@exit ", 0) == 0) return Step{Step::Kind::kExit, "", std::strtol(arg(6).c_str(), nullptr, 10)};
  if (text == "@hang") return Step{Step::Kind::kHang, "", 0};
  if (text == "@close-stdout") return Step{Step::Kind::kCloseStdout, "", 0};
  // "@stderr " needs a space right after the word, so "@stderr-flood N" never matches the earlier
  // test.
  if (text.rfind("@stderr-flood ", 0) == 0) {
    return Step{Step::Kind::kFlood, "", std::strtol(arg(14).c_str(), nullptr, 10)};
  }
  if (text == "@orphan") return Step{Step::Kind::kOrphan, "", 0};
  // Number 1 makes the orphan leave the process group; plain "@orphan" keeps it inside.
  if (text == "@orphan escaped") return Step{Step::Kind::kOrphan, "", 1};
  return line(text);
}

namespace {

// Writes "fake claude: " and the reason on stderr, then exits with status 2.
std::vector<Step> refuse(const std::string& why) {
  return {Step{Step::Kind::kStderr, "fake claude: " + why, 0}, Step{Step::Kind::kExit, "", 2}};
}

// Each file line becomes one step in file order, so an empty file gives no steps at all.
std::vector<Step> script(const Settings& s, const std::string&) {
  std::ifstream in(s.script_path);
  if (!in) return refuse("cannot read script " + s.script_path);
  std::vector<Step> steps;
  for (std::string text; std::getline(in, text);) steps.push_back(ScriptStep(text));
  return steps;
}

}  // namespace

// cwd is not filled here; the caller sets it before the init line is built.
Settings ReadSettings() {
  Settings s;
  s.script_path = env("FAKE_CLAUDE_SCRIPT");
  s.scenario = env("FAKE_CLAUDE_SCENARIO");
  if (s.scenario.empty()) s.scenario = s.script_path.empty() ? "answer" : "script";
  s.answer = env("FAKE_CLAUDE_ANSWER");
  s.structured_output = env("FAKE_CLAUDE_STRUCTURED_OUTPUT");
  s.violation_marker = env("FAKE_CLAUDE_VIOLATION_MARKER");
  s.line_bytes = envNumber("FAKE_CLAUDE_LINE_BYTES", 1048576);
  s.tool_calls = envNumber("FAKE_CLAUDE_TOOL_CALLS", 1);
  s.tool_bytes = envNumber("FAKE_CLAUDE_TOOL_BYTES", 900000);
  s.delay_ms = envNumber("FAKE_CLAUDE_DELAY_MS", -1);
  s.exit_code = envNumber("FAKE_CLAUDE_EXIT_CODE", -1);
  // "slow" plays the answer builder, and only its delay differs. The 100 ms applies only when
  // FAKE_CLAUDE_DELAY_MS is unset or negative.
  if (s.scenario == "slow" && s.delay_ms < 0) s.delay_ms = 100;
  return s;
}

std::vector<Step> BuildScenario(const Settings& settings, const std::string& prompt) {
  using Builder = std::function<std::vector<Step>(const Settings&, const std::string&)>;
  // The table is built once, on the first call. Its names are the only values FAKE_CLAUDE_SCENARIO
  // accepts.
  static const std::map<std::string, Builder> kScenarios = {
      {"answer", answer},
      {"verdict", verdict},
      {"tool_use", toolUse},
      {"large_tools", largeTools},
      {"error_result", errorResult},
      {"parse_error", parseError},
      {"long_line", longLine},
      {"no_newline", noNewline},
      {"control_request", controlRequest},
      {"silent", silent},
      {"slow", answer},
      {"fail", fail},
      {"stderr", withStderr},
      {"script", script},
  };
  auto it = kScenarios.find(settings.scenario);
  if (it == kScenarios.end()) return refuse("unknown scenario " + settings.scenario);
  return it->second(settings, prompt);
}

// The pad is `bytes` minus the length of the empty frame, inserted as 'x' between the quotes of
// the empty text. For bytes 400 and a frame of F bytes, 400 − F x's are added and the line is
// exactly 400 bytes of valid JSON. When `bytes` is at most F, the bare frame is returned.
std::string SizedAssistantLine(long bytes) {
  std::string frame = assistantText("");
  // The empty text sits between the two quotes of "text":"".
  const std::string key = R"("text":"")";
  size_t at = frame.find(key) + key.size() - 1;
  long pad = bytes - static_cast<long>(frame.size());
  if (pad > 0) frame.insert(at, static_cast<size_t>(pad), 'x');
  return frame;
}

}  // namespace pelmisto::testing::fake
