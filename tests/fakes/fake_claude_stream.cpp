// Streaming mode of the fake `claude` program: the control protocol's program
// side, steered by a stream script (see fake_claude.h).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>

#include "fake_claude_runtime.h"

namespace pelmisto::testing::fake {

std::optional<std::string> userPrompt(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto msg = j.find("message");
  // A user message, or an envelope of another type around one.
  const bool inner_user = msg != j.end() && msg->is_object() && msg->value("type", "") == "user";
  if (j.value("type", "") != "user" && !inner_user) return std::nullopt;
  if (msg == j.end() || !msg->is_object()) return std::string();
  auto content = msg->find("content");
  if (content == msg->end()) return std::string();
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (content->is_array()) {
    for (const auto& b : *content) {
      if (b.is_object() && b.value("type", "") == "text") text += b.value("text", "");
    }
  }
  return text;
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// How the fake answers the client's control requests of one subtype.
struct Answer {
  enum class Mode { kSuccess, kError, kNever };
  Mode mode = Mode::kSuccess;
  json payload = json::object();  // the "response" of a success
  std::string error;              // the "error" of an error reply
  long delay_ms = 0;              // wait before answering ("late")
};

// The words of `text` after the first `skip` ones, as one text.
std::string rest(const std::string& text, int skip) {
  size_t at = 0;
  for (int i = 0; i < skip && at != std::string::npos; ++i) {
    at = text.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : text.substr(at);
}

// The word number `n` of `text` (from 0).
std::string word(const std::string& text, int n) {
  std::string r = rest(text, n);
  return r.substr(0, r.find(' '));
}

class Stream {
 public:
  Stream(Recorder& rec, Settings& settings) : rec_(rec), settings_(settings) {}

  // Plays the script, then serves the input until it ends.
  void Run(const std::string& script_path) {
    if (!script_path.empty()) {
      std::ifstream in(script_path);
      if (!in)
        play({Step{Step::Kind::kStderr, "fake claude: cannot read stream script " + script_path, 0},
              Step{Step::Kind::kExit, "", 2}},
             -1);
      for (std::string text; std::getline(in, text);) directive(text);
    }
    while (readOne()) {
    }
  }

 private:
  void directive(const std::string& text) {
    if (text.rfind("@await ", 0) == 0) {
      std::string what = word(text, 1);
      while (seen_[what] == 0) {
        if (!readOne()) finish(0);
      }
      --seen_[what];
    } else if (text.rfind("@request ", 0) == 0) {
      ordered_json line;
      line["type"] = "control_request";
      line["request_id"] = word(text, 1);
      line["request"] = json::parse(rest(text, 2));
      writeAll(STDOUT_FILENO, line.dump() + "\n");
    } else if (text.rfind("@expect ", 0) == 0) {
      std::string id = word(text, 1);
      while (!replies_.contains(id)) {
        if (!readOne()) finish(0);
      }
      ordered_json echo;
      echo["type"] = "system";
      echo["subtype"] = "fake_reply";
      echo["request_id"] = id;
      echo["reply"] = replies_[id];
      writeAll(STDOUT_FILENO, echo.dump() + "\n");
    } else if (text.rfind("@answer ", 0) == 0) {
      setAnswer(word(text, 1), word(text, 2), rest(text, 3));
    } else {
      play({ScriptStep(text)}, settings_.delay_ms);
    }
  }

  // "@answer SUBTYPE success [JSON] | error [TEXT] | never | late MS [JSON]".
  void setAnswer(const std::string& subtype, const std::string& mode, const std::string& arg) {
    Answer a;
    if (mode == "error") {
      a.mode = Answer::Mode::kError;
      a.error = arg;
    } else if (mode == "never") {
      a.mode = Answer::Mode::kNever;
    } else if (mode == "late") {
      a.delay_ms = std::strtol(word(arg, 0).c_str(), nullptr, 10);
      std::string payload = rest(arg, 1);
      if (!payload.empty()) a.payload = json::parse(payload);
    } else if (!arg.empty()) {
      a.payload = json::parse(arg);
    }
    answers_[subtype] = a;
  }

  // Reads and handles one input line; false at the end of the input.
  bool readOne() {
    std::string text;
    if (!std::getline(std::cin, text)) return false;
    rec_.AddStdinLine(text);
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return true;
    std::string type = j.value("type", "");
    if (type == "control_request") {
      onRequest(j);
    } else if (type == "control_response") {
      onReply(j);
    } else if (auto prompt = userPrompt(j)) {
      ++seen_["user"];
      rec_.SetPrompt(*prompt);
      play(BuildScenario(settings_, *prompt), settings_.delay_ms);
    }
    return true;
  }

  void onRequest(const json& j) {
    rec_.Append("control_requests", j);
    const json request = j.value("request", json::object());
    std::string subtype = request.is_object() ? request.value("subtype", "") : "";
    if (subtype == "initialize") rec_.SetOnce("initialize", request);
    ++seen_[subtype];
    Answer a = answers_.contains(subtype) ? answers_[subtype] : Answer{};
    if (a.mode == Answer::Mode::kNever) return;
    sleepMs(a.delay_ms);
    ordered_json body;
    body["subtype"] = a.mode == Answer::Mode::kError ? "error" : "success";
    body["request_id"] = j.value("request_id", "");
    if (a.mode == Answer::Mode::kError) {
      body["error"] = a.error;
    } else {
      body["response"] = a.payload;
    }
    ordered_json line;
    line["type"] = "control_response";
    line["response"] = body;
    writeAll(STDOUT_FILENO, line.dump() + "\n");
  }

  void onReply(const json& j) {
    json response = j.value("response", json::object());
    std::string id = response.is_object() ? response.value("request_id", "") : "";
    replies_[id] = response;
    rec_.SetMember("replies", id, response);
  }

  Recorder& rec_;
  Settings& settings_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> seen_;  // requests (by subtype) and user messages not yet awaited
  std::map<std::string, json> replies_;
};

}  // namespace

void runStreaming(Recorder& rec, Settings& settings) {
  const char* script = std::getenv("FAKE_CLAUDE_STREAM_SCRIPT");
  Stream(rec, settings).Run(script != nullptr ? script : "");
}

}  // namespace pelmisto::testing::fake
