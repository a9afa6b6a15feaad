// Streaming mode end to end: the subprocess transport runs the fake `claude`
// program with the control protocol, and the fake's stream script plays the
// program's side of the control traffic.
#include <dirent.h>

#include <fstream>

#include <fmt/format.h>
#include <stdexcept>

#include "agentclient/control/hook_types.h"
#include "agentclient/control/permission_types.h"
#include "agentclient/mcp_server.h"
#include "agentclient/query.h"
#include "agentclient/subprocess_transport.h"
#include "fake_agent_fixture.h"

namespace pelmisto::agentclient::subprocess {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace control = agentclient::control;

// Callbacks' view of the hooks a test registers.
struct HookSeen {
  // Guards calls, which hook callbacks append to and the test reads.
  std::mutex mu;
  std::vector<std::string> calls;  // "<callback>:<tool name>:<tool-use id>"
};

class StreamingTest : public FakeAgentTest {
 protected:
  // A streaming transport whose fake plays `script` (one directive per line).
  std::unique_ptr<Transport> streaming(const std::string& script, std::shared_ptr<Options> options = nullptr) {
    // The script is written to a file under root_, and the fake finds it through
    // FAKE_CLAUDE_STREAM_SCRIPT.
    std::string path = (root_ / "stream-script").string();
    std::ofstream(path) << script;
    setEnv("FAKE_CLAUDE_STREAM_SCRIPT", path);
    if (!options) options = NewOptions({});
    // The transport is returned unconnected; each test calls Connect itself.
    return Transport::New(testing::kFakeClaudePath, std::move(options), CloseStdinMode::kOff, "sdk-cpp",
                          std::make_unique<Parser>(), std::make_unique<StreamValidator>());
  }

  // The next message of the connection (fails the test after 30 s).
  Message nextMessage(Transport& t) {
    // Bounds the wait at 30 s so a silent child fails the test instead of hanging it.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
    auto got = t.ReceiveMessages(ctx).messages->Get(ctx);
    cancel();
    // On failure or an empty result, the failure is recorded and a placeholder message is returned
    // so the caller can continue.
    if (!got || !got->has_value()) {
      ADD_FAILURE() << "no message arrived";
      return SystemMessage{};
    }
    return **got;
  }

  // The "reply" object of the fake's echo of the client's reply to `id`:
  // the next message, which must be that echo.
  json replyTo(Transport& t, const std::string& id) {
    Message m = nextMessage(t);
    const auto* system = std::get_if<SystemMessage>(&m);
    // The fake echoes each reply it receives as a system message with subtype fake_reply, whose
    // Data holds request_id and reply.
    if (system == nullptr || system->Subtype != "fake_reply") {
      ADD_FAILURE() << "expected the echo of " << id << ", got " << Type(m);
      return json();
    }
    json data = Value(system->Data);
    EXPECT_EQ(data["request_id"], id);
    return data["reply"];
  }

  // The record of the one streaming run, after Close.
  json record() {
    auto runs = promptRuns();
    EXPECT_EQ(runs.size(), 1u);
    // Returns null JSON when no run was recorded; the count check above has already reported it.
    return runs.empty() ? json() : runs[0];
  }

  // Closes `t` and checks that its child has gone from the process table.
  void closeAndCheckGone(Transport& t) {
    // The pid is read before Close, with -1 as the default. The assertion comes after Close so
    // Close always runs.
    long pid = record().value("pid", -1L);
    EXPECT_FALSE(t.Close());
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(processExists(pid)) << "child " << pid << " still running";
  }

  // The control requests the fake received with this subtype, in order.
  std::vector<json> requestsOf(const json& rec, const std::string& subtype) {
    std::vector<json> out;
    // Records without control_requests give an empty list, and requests without a subtype match
    // nothing.
    for (const auto& r : rec.value("control_requests", json::array())) {
      if (r["request"].value("subtype", "") == subtype) out.push_back(r["request"]);
    }
    return out;
  }
};

TEST_F(StreamingTest, InitialisesWithTheHooksAndAnswersAHookCallback) {
  auto seen = std::make_shared<HookSeen>();
  // Builds a callback that records "name:tool:id" and always blocks with the reason "no deleting".
  auto hook = [seen](std::string name) -> control::HookCallback {
    return [seen, name](const core::Context&, const std::any& input, const std::optional<std::string>& tool_use_id,
                        const control::HookContext&) -> core::Result<control::HookJSONOutput> {
      const auto* pre = std::any_cast<control::PreToolUseHookInput>(&input);
      std::lock_guard lock(seen->mu);
      seen->calls.push_back(name + ":" + (pre ? pre->ToolName : "?") + ":" + tool_use_id.value_or("-"));
      control::HookJSONOutput out;
      out.Decision = "block";
      out.Reason = "no deleting";
      return out;
    };
  };
  // Callback ids are given out in registration order: a and b become hook_0 and hook_1, c becomes
  // hook_2. The Bash matcher carries a 10 s timeout; Stop has none.
  control::HookRegistrations hooks = {
      {"PreToolUse", {control::HookMatcher{"Bash", {hook("a"), hook("b")}, 10}}},
      {"Stop", {control::HookMatcher{"", {hook("c")}, std::nullopt}}},
  };
  // The fake answers initialize with success, waits for it, sends a hook_callback for hook_1, and
  // expects the client's reply.
  auto t = streaming(R"(@answer initialize success {"supported_commands":["interrupt"]}
@await initialize
@request h1 {"subtype":"hook_callback","callback_id":"hook_1","input":{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /"}},"tool_use_id":"toolu_9"}
@expect h1
)",
                     NewOptions({agentclient::WithHooks(hooks)}));
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  json reply = replyTo(*t, "h1");
  EXPECT_EQ(reply["subtype"], "success");
  EXPECT_EQ(reply["response"], (json{{"decision", "block"}, {"reason", "no deleting"}}));
  {
    std::lock_guard lock(seen->mu);
    // Only b ran, because hook_1 is the second callback of the Bash matcher.
    EXPECT_EQ(seen->calls, std::vector<std::string>{"b:Bash:toolu_9"});
  }
  closeAndCheckGone(*t);
  // The Stop entry has no timeout key, because its timeout was nullopt.
  EXPECT_EQ(record()["initialize"], json::parse(R"({"subtype":"initialize","hooks":{
      "PreToolUse":[{"matcher":"Bash","hookCallbackIds":["hook_0","hook_1"],"timeout":10}],
      "Stop":[{"matcher":"","hookCallbackIds":["hook_2"]}]}})"));
  // The initialize request is the first line the program read.
  EXPECT_EQ(json::parse(record()["stdin"][0].get<std::string>())["request"]["subtype"], "initialize");
}

TEST_F(StreamingTest, PermissionQuestionsAreAnsweredByTheCallback) {
  CanUseToolFunc decide = [](const core::Context&, const std::string& tool, const Object& input,
                             const std::any& context) -> core::Result<std::any> {
    // The permission context arrives as a std::any holding a ToolPermissionContext.
    const auto* pc = std::any_cast<control::ToolPermissionContext>(&context);
    if (pc == nullptr) return core::Error::New("no permission context");
    if (tool == "Bash") {
      control::PermissionResultAllow allow;
      Object changed = input;
      changed["command"] = "ls -l";
      allow.UpdatedInput = changed;
      // The suggestions offered in the request come back as the updated permissions.
      allow.UpdatedPermissions = pc->Suggestions;
      return std::any(allow);
    }
    if (tool == "Write") {
      control::PermissionResultDeny deny = control::NewPermissionResultDeny("read-only session");
      deny.Interrupt = true;
      return std::any(deny);
    }
    if (tool == "Boom") throw std::runtime_error("callback exploded");
    // The tool "Odd" in p3 lands here. A string is not a verdict, so the reply becomes a deny with
    // "invalid permission result type".
    return std::any(std::string("maybe"));  // not a verdict
  };
  auto t = streaming(R"(@await initialize
@request p1 {"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls"}],"behavior":"allow","destination":"session"}]}
@expect p1
@request p2 {"subtype":"can_use_tool","tool_name":"Write","input":{}}
@expect p2
@request p3 {"subtype":"can_use_tool","tool_name":"Odd"}
@expect p3
@request p4 {"subtype":"can_use_tool","tool_name":"Boom"}
@expect p4
@request p5 {"subtype":"can_use_tool","tool_name":"Bash","input":{}}
@expect p5
)",
                     NewOptions({WithCanUseTool(decide)}));
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  // p1 allows the request with the command rewritten from "ls" to "ls -l" and the suggestions
  // echoed back.
  EXPECT_EQ(replyTo(*t, "p1")["response"], json::parse(R"({"behavior":"allow","updatedInput":{"command":"ls -l"},
      "updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls"}],"behavior":"allow","destination":"session"}]})"));
  EXPECT_EQ(replyTo(*t, "p2")["response"],
            (json{{"behavior", "deny"}, {"message", "read-only session"}, {"interrupt", true}}));
  EXPECT_EQ(replyTo(*t, "p3")["response"], (json{{"behavior", "deny"}, {"message", "invalid permission result type"}}));
  json failed = replyTo(*t, "p4");
  EXPECT_EQ(failed["subtype"], "error");
  EXPECT_EQ(failed["error"], "callback error: permission callback panicked: callback exploded");
  // p5 comes after the throw in p4 and is still answered.
  EXPECT_EQ(replyTo(*t, "p5")["response"]["behavior"], "allow");  // it carries on
  closeAndCheckGone(*t);
}

TEST_F(StreamingTest, WithoutAPermissionCallbackTheToolIsDenied) {
  // Hooks of another kind still call for the handshake, without hooks.
  auto t = streaming(R"(@await initialize
@request p1 {"subtype":"can_use_tool","tool_name":"Bash","input":{}}
@expect p1
)",
                     NewOptions({agentclient::WithHooks(std::string("not hooks"))}));
  // Hooks given as a string rather than HookRegistrations still trigger the handshake, but the
  // initialize request carries no hooks.
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  EXPECT_EQ(replyTo(*t, "p1")["response"],
            (json{{"behavior", "deny"}, {"message", "no permission callback registered"}}));
  closeAndCheckGone(*t);
  EXPECT_EQ(record()["initialize"], (json{{"subtype", "initialize"}}));
}

// A tool server with one tool, "add".
class Calculator final : public McpServer {
 public:
  // Sums every argument value as a double; any name other than "add" is an error.
  core::Result<McpToolResult> CallTool(const core::Context&, const std::string& name, const Object& args) override {
    if (name != "add") return core::Error::New("no tool " + name);
    double sum = 0;
    for (const auto& [key, value] : args) sum += value.get<double>();
    // For a=2 and b=40 the sum is 42.0, which fmt formats as "42".
    return McpToolResult{{{"text", fmt::format("{}", sum), "", ""}}, false};
  }
  core::Result<std::vector<McpToolDefinition>> ListTools(const core::Context&) override {
    return std::vector<McpToolDefinition>{{"add", "Adds numbers", json{{"type", "object"}}.get<Object>()}};
  }
  std::string Name() override { return "calculator"; }
  std::string Version() override { return "0.1"; }
};

TEST_F(StreamingTest, AToolIsListedAndCalledThroughTheBridge) {
  // An in-process server of type "sdk" registered under the name "calc".
  auto sdk = std::make_shared<McpSdkServerConfig>();
  sdk->Type = "sdk";
  sdk->Name = "calc";
  sdk->Instance = std::make_shared<Calculator>();
  auto t = streaming(R"(@await initialize
@request m1 {"subtype":"mcp_message","server_name":"calc","message":{"jsonrpc":"2.0","id":1,"method":"initialize"}}
@expect m1
@request m2 {"subtype":"mcp_message","server_name":"calc","message":{"jsonrpc":"2.0","id":2,"method":"tools/list"}}
@expect m2
@request m3 {"subtype":"mcp_message","server_name":"calc","message":{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":40}}}}
@expect m3
@request m4 {"subtype":"mcp_message","server_name":"calc","message":{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"sub"}}}
@expect m4
@request m5 {"subtype":"mcp_message","server_name":"other","message":{"jsonrpc":"2.0","id":5,"method":"tools/list"}}
@expect m5
)",
                     NewOptions({WithMcpServers({{"calc", sdk}})}));
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  // Pulls the JSON-RPC reply out of the control reply's mcp_response.
  auto mcp = [&](const std::string& id) { return replyTo(*t, id)["response"]["mcp_response"]; };
  EXPECT_EQ(mcp("m1")["result"]["serverInfo"], (json{{"name", "calculator"}, {"version", "0.1"}}));
  EXPECT_EQ(mcp("m2")["result"]["tools"],
            json::parse(R"([{"name":"add","description":"Adds numbers","inputSchema":{"type":"object"}}])"));
  EXPECT_EQ(mcp("m3"), json::parse(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"42"}]}})"));
  // A CallTool error maps to code -32603 with the error's text, and an unregistered server name
  // maps to -32601.
  EXPECT_EQ(mcp("m4")["error"], (json{{"code", -32603}, {"message", "no tool sub"}}));
  EXPECT_EQ(mcp("m5")["error"], (json{{"code", -32601}, {"message", "server 'other' not found"}}));
  closeAndCheckGone(*t);
}

TEST_F(StreamingTest, AThrowingHookAndAStrayReplyLeaveTheConnectionWorking) {
  control::HookCallback explode = [](const core::Context&, const std::any&, const std::optional<std::string>&,
                                     const control::HookContext&) -> core::Result<control::HookJSONOutput> {
    throw std::runtime_error("hook exploded");
  };
  // The fake sends a control_response whose request id matches no pending request. It then calls
  // hook_0, the throwing hook, then hook_7, which is not registered, and then waits for set_model.
  auto t = streaming(R"(@await initialize
{"type":"control_response","response":{"subtype":"success","request_id":"req_999_deadbeef","response":{}}}
@request h1 {"subtype":"hook_callback","callback_id":"hook_0","input":{}}
@expect h1
@request h2 {"subtype":"hook_callback","callback_id":"hook_7"}
@expect h2
@await set_model
)",
                     NewOptions({agentclient::WithHooks(
                         control::HookRegistrations{{"Stop", {control::HookMatcher{"", {explode}, std::nullopt}}}})}));
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  json failed = replyTo(*t, "h1");
  EXPECT_EQ(failed["subtype"], "error");
  EXPECT_EQ(failed["error"], "callback error: hook callback panicked: hook exploded");
  EXPECT_EQ(replyTo(*t, "h2")["error"], "callback not found: hook_7");
  // SetModel still succeeds, so neither the stray reply nor the throw broke the connection.
  EXPECT_FALSE(t->SetModel(core::Context::Background(), "claude-next"));
  closeAndCheckGone(*t);
}

TEST_F(StreamingTest, ModelPermissionModeAndRewindTravelAsControlRequests) {
  auto t = streaming("@answer rewind_files error no checkpoint for msg_1\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  // A nullopt model is sent as an explicit JSON null (checked below).
  EXPECT_FALSE(t->SetModel(core::Context::Background(), std::nullopt));
  EXPECT_FALSE(t->SetModel(core::Context::Background(), "claude-other"));
  EXPECT_FALSE(t->SetPermissionMode(core::Context::Background(), "acceptEdits"));
  EXPECT_EQ(t->RewindFiles(core::Context::Background(), "msg_1").Text(),
            "control request error: no checkpoint for msg_1");
  closeAndCheckGone(*t);
  json rec = record();
  // No hooks, callback, checkpointing or server: no handshake.
  EXPECT_TRUE(requestsOf(rec, "initialize").empty());
  auto models = requestsOf(rec, "set_model");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_TRUE(models[0].contains("model"));
  EXPECT_TRUE(models[0]["model"].is_null());
  EXPECT_EQ(models[1]["model"], "claude-other");
  EXPECT_EQ(requestsOf(rec, "set_permission_mode"),
            std::vector<json>{json::parse(R"({"subtype":"set_permission_mode","mode":"acceptEdits"})")});
  EXPECT_EQ(requestsOf(rec, "rewind_files"),
            std::vector<json>{json::parse(R"({"subtype":"rewind_files","user_message_id":"msg_1"})")});
}

TEST_F(StreamingTest, ARequestWithoutReplyTimesOutAndItsLateReplyIsDropped) {
  // set_permission_mode is never answered, and set_model is answered late.
  auto t = streaming("@answer set_permission_mode never\n@answer set_model late 1000\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  auto before = Clock::now();
  EXPECT_EQ(t->SetPermissionMode(core::Context::Background(), "plan").Text(),
            "control request timeout: context deadline exceeded");
  // With no deadline from the caller, the transport's own limit ends the wait after at least 4900
  // ms.
  EXPECT_GE(Clock::now() - before, 4900ms);
  // The caller's own context ends the wait sooner.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
  EXPECT_EQ(t->SetModel(ctx, "m").Text(), "control request timeout: context deadline exceeded");
  cancel();
  // The late reply to that request does not answer the next one, which
  // waits for its own.
  EXPECT_FALSE(t->SetModel(core::Context::Background(), "n"));
  closeAndCheckGone(*t);
}

TEST_F(StreamingTest, OrdinaryMessagesFlowThroughTheIteratorBetweenControlLines) {
  // The script scenario reads its answers from /dev/null, so the user message gets no reply of its
  // own.
  setEnv("FAKE_CLAUDE_SCENARIO", "script");
  setEnv("FAKE_CLAUDE_SCRIPT", "/dev/null");  // the user message itself gets no answer
  CanUseToolFunc allow = [](const core::Context&, const std::string&, const Object&,
                            const std::any&) -> core::Result<std::any> {
    return std::any(control::PermissionResultAllow{});
  };
  auto options = NewOptions({WithCanUseTool(allow)});
  // The fake waits for the user message, then interleaves an init message, a permission request
  // and an assistant message, expects the p1 reply, and ends with a result.
  auto t = streaming(R"(@await user
{"type":"system","subtype":"init","session_id":"s"}
@request p1 {"subtype":"can_use_tool","tool_name":"Read","input":{}}
{"type":"assistant","message":{"content":[{"type":"text","text":"between"}],"model":"m"},"session_id":"s"}
@expect p1
{"type":"result","subtype":"success","duration_ms":1,"duration_api_ms":1,"is_error":false,"num_turns":1,"session_id":"s"}
)",
                     options);
  // The same options object goes to the transport and to the query.
  auto it = queryWithTransportAndOptions(core::Context::Background(), "hello", std::move(t), options);
  ASSERT_TRUE(it.ok());
  std::vector<std::string> kinds;
  // Reads until the result arrives, skipping ok-but-empty results.
  while (kinds.empty() || kinds.back() != "result") {
    auto next = (*it)->Next(core::Context::Background());
    ASSERT_TRUE(next.ok()) << next.error().Text();
    if (!next->has_value()) continue;
    kinds.emplace_back(Type(**next));
    // The fake's echo of the permission reply is relabelled "echo" so it can be told apart from
    // the init system message.
    if (kinds.back() == "system" && std::get<SystemMessage>(**next).Subtype == "fake_reply") kinds.back() = "echo";
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"system", "assistant", "echo", "result"}));
  long pid = record().value("pid", -1L);
  EXPECT_FALSE((*it)->Close());
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(record()["prompt"], "hello");
}

TEST_F(StreamingTest, ControlOperationsNeedAConnectedStreamingTransport) {
  // A streaming transport that was never connected refuses control operations.
  auto not_connected = streaming("");
  const auto bg = core::Context::Background();
  EXPECT_EQ(not_connected->SetModel(bg, "m").Text(), "transport not connected");
  EXPECT_EQ(not_connected->SetPermissionMode(bg, "plan").Text(), "transport not connected");
  EXPECT_EQ(not_connected->RewindFiles(bg, "u").Text(), "transport not connected");

  // A one-shot transport built with a prompt connects, but refuses control operations in that
  // mode.
  auto one_shot = Transport::NewWithPrompt(testing::kFakeClaudePath, NewOptions({}), "p", "sdk-cpp",
                                           std::make_unique<Parser>(), std::make_unique<StreamValidator>());
  ASSERT_FALSE(one_shot->Connect(bg));
  EXPECT_EQ(one_shot->SetModel(bg, "m").Text(), "SetModel not available in one-shot mode");
  EXPECT_EQ(one_shot->SetPermissionMode(bg, "plan").Text(), "SetPermissionMode not available in one-shot mode");
  EXPECT_EQ(one_shot->RewindFiles(bg, "u").Text(), "RewindFiles not available in one-shot mode");
  // Waits until the one-shot child has recorded its run, and takes its pid.
  long pid = waitForPromptRun();
  EXPECT_FALSE(one_shot->Close());
  EXPECT_FALSE(processExists(pid));
}

// The number of descriptors this process holds open.
int openDescriptors() {
  // Counts the entries of the descriptor directory. The total includes entries that are not this
  // process's open files and the descriptor opendir holds, but it is consistent between calls,
  // which is all the comparison needs.
  int n = 0;
#ifdef __linux__
  const char* dir_path = "/proc/self/fd";
#else
  const char* dir_path = "/dev/fd";
#endif
  if (DIR* d = opendir(dir_path)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(StreamingTest, AFailedSetUpLeavesNoChildAndNoDescriptor) {
  struct Case {
    std::string script;
    bool ignore_sigterm;
    std::string error;
  };
  const std::string refused =
      "failed to initialize control protocol: initialize failed: control request error: refused";
  std::vector<Case> cases = {
      // The child outlives the end of its input: SIGTERM ends it.
      {"@answer initialize error refused\n@await initialize\n@hang\n", false, refused},
      // Only SIGKILL ends it.
      {"@answer initialize error refused\n@await initialize\n@hang\n", true, refused},
      // It ends by itself at the end of its input.
      {"@answer initialize error refused\n", false, refused},
  };
  for (const auto& c : cases) {
    // An empty value turns SIGTERM-ignoring off in the fake.
    setEnv("FAKE_CLAUDE_IGNORE_SIGTERM", c.ignore_sigterm ? "1" : "");
    // File checkpointing makes the client send an initialize request, which the script then
    // refuses.
    auto options = NewOptions({WithEnableFileCheckpointing(true)});
    auto t = streaming(c.script, options);
    // Counted after the transport is built and before Connect, so any pipes Connect leaves open
    // would raise the count.
    const int before = openDescriptors();
    EXPECT_EQ(t->Connect(core::Context::Background()).Text(), c.error);
    EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(openDescriptors(), before);
    long pid = record().value("pid", -1L);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(processExists(pid)) << "the child of a failed set-up still runs";
    EXPECT_FALSE(t->Close());
    // The record directory is emptied and recreated so that record() in the next case sees only
    // that case's single run.
    std::filesystem::remove_all(record_);
    std::filesystem::create_directories(record_);
  }
}

}  // namespace
}  // namespace pelmisto::agentclient::subprocess
