// The answers to the program's own control requests: hook callbacks,
// permission questions and in-process tool servers, each with the caller's
// failures contained.
#include <stdexcept>

#include "control_fixture.h"

namespace pelmisto::agentclient::control {
namespace {

using nlohmann::json;

// ---- hooks -------------------------------------------------------------------

struct HookCall {
  // The hook input exactly as the callback received it. Tests any_cast it to the typed record or
  // to the raw Object they expect.
  std::any input;
  std::optional<std::string> tool_use_id;
  // True when the HookContext's Signal was not absent.
  bool signal_set = false;
};

// Each test registers one callback, which the protocol reaches as hook_0. recording() appends
// every call it receives to calls_.
class HookTest : public ControlTest {
 protected:
  // Registers `callback` for "PreToolUse" as hook_0 (after Initialize).
  void registerHook(HookCallback callback) {
    // One matcher with one callback under PreToolUse. Because it is the only callback, its id is
    // hook_0, the id the requests below use.
    make({WithHooks({{"PreToolUse", {HookMatcher{"*", {std::move(callback)}, std::nullopt}}}})});
    // Initialize waits for the answer to its own control request. It therefore runs on another
    // thread, while this thread reads the request it wrote and answers it.
    auto init = std::async(std::launch::async, [&] { return protocol_->Initialize(core::Context::Background()); });
    // The reply must carry this request's id for Initialize to take it as its answer.
    std::string id = next()["request_id"];
    // The answer has no subtype or payload, and Initialize still has to succeed with it.
    ASSERT_FALSE(deliver(R"({"type":"control_response","response":{"request_id":")" + id + R"("}})"));
    ASSERT_TRUE(init.get().ok());
  }

  // A callback that records its call and answers `output`.
  HookCallback recording(HookJSONOutput output) {
    // `output` is captured by value, so every call answers the same verdict.
    return [this, output](const core::Context&, const std::any& input, const std::optional<std::string>& tool_use_id,
                          const HookContext& hc) -> core::Result<HookJSONOutput> {
      calls_.push_back({input, tool_use_id, !hc.Signal.IsAbsent()});
      return output;
    };
  }

  std::vector<HookCall> calls_;
};

// The success reply lists the output's fields under their wire names with sorted keys. The
// callback receives a PreToolUseHookInput filled from the snake_case members of the input,
// together with the tool-use id and a signal that is set.
TEST_F(HookTest, ACallbackGetsTheTypedInputAndItsVerdictIsSent) {
  HookJSONOutput out;
  out.Continue = false;
  out.SuppressOutput = true;
  out.StopReason = "enough";
  out.Decision = "block";
  out.SystemMessage = "careful";
  out.Reason = "policy";
  out.HookSpecificOutput = json{{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}};
  registerHook(recording(out));
  json input = {{"hook_event_name", "PreToolUse"},
                {"session_id", "s1"},
                {"transcript_path", "/t"},
                {"cwd", "/w"},
                {"tool_name", "Bash"},
                {"tool_input", {{"command", "ls"}}},
                {"permission_mode", "default"}};
  ASSERT_FALSE(request(
      "r1", {{"subtype", "hook_callback"}, {"callback_id", "hook_0"}, {"input", input}, {"tool_use_id", "toolu_1"}}));
  EXPECT_EQ(
      nextLine(),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"continue":false,"decision":"block","hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"},"reason":"policy","stopReason":"enough","suppressOutput":true,"systemMessage":"careful"}}})"
      "\n");
  ASSERT_EQ(calls_.size(), 1u);
  const auto* typed = std::any_cast<PreToolUseHookInput>(&calls_[0].input);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->SessionID, "s1");
  EXPECT_EQ(typed->TranscriptPath, "/t");
  EXPECT_EQ(typed->Cwd, "/w");
  EXPECT_EQ(typed->PermissionMode, "default");
  EXPECT_EQ(typed->HookEventName, "PreToolUse");
  EXPECT_EQ(typed->ToolName, "Bash");
  EXPECT_EQ(Value(typed->ToolInput), (json{{"command", "ls"}}));
  EXPECT_EQ(calls_[0].tool_use_id, "toolu_1");
  EXPECT_TRUE(calls_[0].signal_set);

  // No fields set: an empty object; no input and a tool-use id of another
  // type: the raw empty input and no id.
  calls_.clear();
  // registerHook calls make again, so this callback is hook_0 as well.
  registerHook(recording({}));
  // A numeric tool_use_id is passed on as no id rather than rejected. With no input member, the
  // callback receives an empty Object.
  ASSERT_FALSE(request("r2", {{"subtype", "hook_callback"}, {"callback_id", "hook_0"}, {"tool_use_id", 5}}));
  EXPECT_EQ(successReply("r2"), json::object());
  ASSERT_EQ(calls_.size(), 1u);
  const auto* raw = std::any_cast<Object>(&calls_[0].input);
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(raw->empty());
  EXPECT_FALSE(calls_[0].tool_use_id.has_value());
}

// Each failure becomes an error reply with a fixed text, and a later request is still answered
// with success.
TEST_F(HookTest, FailuresBecomeErrorRepliesAndTheProtocolCarriesOn) {
  int throws = 0;
  // The tool-use id picks the outcome: "throw" throws, "fail" returns an error, and any other id
  // succeeds.
  registerHook([&](const core::Context&, const std::any&, const std::optional<std::string>& id,
                   const HookContext&) -> core::Result<HookJSONOutput> {
    if (id == "throw") {
      ++throws;
      throw std::runtime_error("boom");
    }
    if (id == "fail") return core::Error::New("nope");
    return HookJSONOutput{};
  });
  struct Case {
    json body;
    std::string error;
  };
  // An empty or non-text callback_id counts as missing, and an unknown id is named in the message.
  // A returned error and a thrown exception both get the "callback error: " prefix. The exception
  // also gets "hook callback panicked: " and its what() text.
  std::vector<Case> cases = {
      {{{"subtype", "hook_callback"}}, "missing callback_id"},
      {{{"subtype", "hook_callback"}, {"callback_id", ""}}, "missing callback_id"},
      {{{"subtype", "hook_callback"}, {"callback_id", 0}}, "missing callback_id"},
      {{{"subtype", "hook_callback"}, {"callback_id", "hook_9"}}, "callback not found: hook_9"},
      {{{"subtype", "hook_callback"}, {"callback_id", "hook_0"}, {"tool_use_id", "fail"}}, "callback error: nope"},
      {{{"subtype", "hook_callback"}, {"callback_id", "hook_0"}, {"tool_use_id", "throw"}},
       "callback error: hook callback panicked: boom"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string id = "r" + std::to_string(i);
    ASSERT_FALSE(request(id, cases[i].body));
    EXPECT_EQ(errorReply(id), cases[i].error) << cases[i].body.dump();
  }
  // The throwing case ran exactly once, so the exception was caught and the call was not retried.
  EXPECT_EQ(throws, 1);
  ASSERT_FALSE(request("after", {{"subtype", "hook_callback"}, {"callback_id", "hook_0"}}));
  EXPECT_EQ(successReply("after"), json::object());
}

// ParseHookInput chooses the record by event name. Members of the wrong type read as empty or
// absent instead of failing: a numeric cwd gives an empty Cwd, a text tool_input gives an empty
// map, a non-boolean stop_hook_active gives false, and a numeric custom_instructions gives none.
// An unknown event name returns the raw Object unchanged.
TEST(HookInputTest, EachEventIsReadIntoItsRecord) {
  const Object base = json{{"session_id", "s"}, {"cwd", 3}}.get<Object>();
  // Copies `base` and sets each member of `extra` on top of it.
  auto with = [&](json extra) {
    Object o = base;
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  };
  auto post = std::any_cast<PostToolUseHookInput>(
      ParseHookInput("PostToolUse", with({{"tool_name", "Read"}, {"tool_input", "x"}, {"tool_response", {1, 2}}})));
  EXPECT_EQ(post.SessionID, "s");
  EXPECT_EQ(post.Cwd, "");  // not a text
  EXPECT_EQ(post.ToolName, "Read");
  EXPECT_TRUE(post.ToolInput.empty());
  EXPECT_EQ(post.ToolResponse, (json{1, 2}));
  // Without a tool_response member the field stays empty; a value that is present is kept as JSON.
  EXPECT_FALSE(std::any_cast<PostToolUseHookInput>(ParseHookInput("PostToolUse", base)).ToolResponse.has_value());

  EXPECT_EQ(
      std::any_cast<UserPromptSubmitHookInput>(ParseHookInput("UserPromptSubmit", with({{"prompt", "hi"}}))).Prompt,
      "hi");
  EXPECT_TRUE(std::any_cast<StopHookInput>(ParseHookInput("Stop", with({{"stop_hook_active", true}}))).StopHookActive);
  EXPECT_FALSE(std::any_cast<SubagentStopHookInput>(ParseHookInput("SubagentStop", with({{"stop_hook_active", "yes"}})))
                   .StopHookActive);
  auto compact = std::any_cast<PreCompactHookInput>(ParseHookInput("PreCompact", with({{"trigger", "auto"}})));
  EXPECT_EQ(compact.Trigger, "auto");
  // The event name is filled in from the argument, since the input object has no hook_event_name.
  EXPECT_EQ(compact.HookEventName, "PreCompact");
  EXPECT_FALSE(compact.CustomInstructions.has_value());
  EXPECT_EQ(std::any_cast<PreCompactHookInput>(ParseHookInput("PreCompact", with({{"custom_instructions", 1}})))
                .CustomInstructions,
            std::nullopt);
  EXPECT_EQ(
      std::any_cast<PreCompactHookInput>(ParseHookInput("PreCompact", with({{"custom_instructions", "be brief"}})))
          .CustomInstructions,
      "be brief");
  Object other = with({{"anything", 1}});
  EXPECT_EQ(Value(std::any_cast<Object>(ParseHookInput("Notification", other))), Value(other));
}

// ---- permissions ---------------------------------------------------------------

struct PermissionCall {
  std::string tool;
  Object input;
  // The context as the callback saw it, used to check the parsed suggestions and the signal.
  ToolPermissionContext context;
};

class PermissionTest : public ControlTest {
 protected:
  using Verdict = core::Result<std::shared_ptr<const PermissionResult>>;
  // A protocol whose callback records its call and answers what `answer` gives.
  template <typename Fn>
  void withAnswer(Fn answer) {
    // Each withAnswer call makes a new protocol, while calls_ keeps growing across them.
    make({WithCanUseToolCallback([this, answer](const core::Context&, const std::string& tool, const Object& input,
                                                const ToolPermissionContext& pc) -> Verdict {
      calls_.push_back({tool, input, pc});
      // answer() may also throw; the exception then leaves the callback and reaches the protocol.
      return Verdict(answer());
    })});
  }
  // Asks for Bash with `extra` members in the request.
  core::Error ask(const std::string& id, json extra = json::object()) {
    // The tool is Bash unless `extra` replaces it; members of `extra` are added to the body or
    // overwrite it.
    json body = {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return request(id, body);
  }

  std::vector<PermissionCall> calls_;
};

// The reply's behavior comes from the result's dynamic type, not from its Behavior field. Optional
// members appear only when set, and a rule with no ruleContent is written with its tool name
// alone.
TEST_F(PermissionTest, VerdictsAreSentByTheirKind) {
  struct Case {
    std::function<std::shared_ptr<const PermissionResult>()> make;
    std::string reply;
  };
  std::vector<Case> cases = {
      {[] {
         auto a = std::make_shared<PermissionResultAllow>();
         a->Behavior = "something else";  // the kind decides, not the field
         a->UpdatedInput = Object{};
         return a;
       },
       R"({"behavior":"allow","updatedInput":{}})"},
      {[] { return std::make_shared<PermissionResultAllow>(); }, R"({"behavior":"allow"})"},
      {[] {
         auto a = std::make_shared<PermissionResultAllow>();
         a->UpdatedInput = json{{"command", "ls -l"}}.get<Object>();
         // Positional fields: type, rules, behavior, mode, directories, destination. Empty and
         // absent ones are left out of the reply.
         a->UpdatedPermissions = {
             PermissionUpdate{
                 "addRules", {{"Bash", "ls:*"}, {"Read", std::nullopt}}, "allow", std::nullopt, {}, "session"},
             PermissionUpdate{"setMode", {}, std::nullopt, "plan", {"/a"}, std::nullopt}};
         return a;
       },
       R"({"behavior":"allow","updatedInput":{"command":"ls -l"},"updatedPermissions":[{"behavior":"allow","destination":"session","rules":[{"ruleContent":"ls:*","toolName":"Bash"},{"toolName":"Read"}],"type":"addRules"},{"directories":["/a"],"mode":"plan","type":"setMode"}]})"},
      {[] { return std::make_shared<PermissionResultDeny>(); }, R"({"behavior":"deny"})"},
      {[] {
         auto d = std::make_shared<PermissionResultDeny>(NewPermissionResultDeny("not here"));
         d->Interrupt = true;
         return d;
       },
       R"({"behavior":"deny","interrupt":true,"message":"not here"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The lambda captures i by reference but runs only inside ask, while i still holds this case's
    // index.
    withAnswer([&] { return cases[i].make(); });
    ASSERT_FALSE(ask("r"));
    EXPECT_EQ(successReply("r").dump(), cases[i].reply);
  }
}

// Suggestions are read leniently. A non-object entry is dropped, a non-object rule is dropped, and
// wrong-typed rule fields read as empty. Non-text directories are skipped and a numeric mode reads
// as absent. A suggestions value that is not an array gives none, and a missing input gives an
// empty map.
TEST_F(PermissionTest, TheCallbackSeesTheInputAndTheUsableSuggestions) {
  withAnswer([] { return std::make_shared<PermissionResultDeny>(); });
  json suggestions = json::array({
      "junk",
      {{"type", "addRules"},
       {"rules", {{{"toolName", "Bash"}, {"ruleContent", "git:*"}}, 7, {{"toolName", 1}, {"ruleContent", 2}}}},
       {"behavior", "allow"},
       {"destination", "localSettings"}},
      {{"type", "addDirectories"}, {"directories", {"/x", 3, "/y"}}, {"mode", 9}},
  });
  ASSERT_FALSE(ask("r1", {{"input", {{"command", "git status"}}}, {"permission_suggestions", suggestions}}));
  (void)successReply("r1");
  ASSERT_FALSE(ask("r2", {{"permission_suggestions", "none"}}));
  (void)successReply("r2");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].tool, "Bash");
  EXPECT_EQ(Value(calls_[0].input), (json{{"command", "git status"}}));
  const auto& s = calls_[0].context.Suggestions;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Type, "addRules");
  ASSERT_EQ(s[0].Rules.size(), 2u);
  EXPECT_EQ(s[0].Rules[0].ToolName, "Bash");
  EXPECT_EQ(s[0].Rules[0].RuleContent, "git:*");
  EXPECT_EQ(s[0].Rules[1].ToolName, "");
  EXPECT_FALSE(s[0].Rules[1].RuleContent.has_value());
  EXPECT_EQ(s[0].Behavior, "allow");
  EXPECT_EQ(s[0].Destination, "localSettings");
  EXPECT_EQ(s[1].Directories, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_FALSE(s[1].Mode.has_value());
  // No signal reaches the permission callback's context.
  EXPECT_FALSE(calls_[0].context.Signal.has_value());
  EXPECT_TRUE(calls_[1].input.empty());
  EXPECT_TRUE(calls_[1].context.Suggestions.empty());
}

// With no callback registered, the reply is a success carrying a deny with a fixed message. An
// empty tool_name gives an error reply instead.
TEST_F(PermissionTest, FailuresAndDefaults) {
  make();
  ASSERT_FALSE(ask("none"));
  EXPECT_EQ(successReply("none"), (json{{"behavior", "deny"}, {"message", "no permission callback registered"}}));
  ASSERT_FALSE(request("notool", {{"subtype", "can_use_tool"}, {"tool_name", ""}}));
  EXPECT_EQ(errorReply("notool"), "missing tool_name");

  withAnswer(
      []() -> core::Result<std::shared_ptr<const PermissionResult>> { return core::Error::New("denied by policy"); });
  ASSERT_FALSE(ask("err"));
  EXPECT_EQ(errorReply("err"), "callback error: denied by policy");

  // The exception is caught every time, so a second request gets the same error reply.
  withAnswer([]() -> core::Result<std::shared_ptr<const PermissionResult>> { throw std::logic_error("bad state"); });
  ASSERT_FALSE(ask("throw"));
  EXPECT_EQ(errorReply("throw"), "callback error: permission callback panicked: bad state");
  ASSERT_FALSE(ask("again"));  // the protocol carries on
  EXPECT_EQ(errorReply("again"), "callback error: permission callback panicked: bad state");

  struct Other : PermissionResult {
    void permissionResult() const override {}
  };
  withAnswer([] { return std::make_shared<Other>(); });
  // For an unknown result kind or a null pointer, request itself returns an error. The
  // nothingWritten check below shows that no reply line was written for either.
  EXPECT_EQ(ask("other").Text().rfind("unknown permission result type: ", 0), 0u);
  withAnswer([] { return std::shared_ptr<const PermissionResult>(); });
  EXPECT_EQ(ask("nil").Text(), "unknown permission result type: <nil>");
  EXPECT_TRUE(nothingWritten());
}

// ---- in-process tool servers ----------------------------------------------------

class FakeServer final : public McpServer {
 public:
  // Records every call and then answers by tool name: "fail" returns an error, "throw" throws,
  // "greet" returns three content items with the error flag set, and any other name returns an
  // empty result.
  core::Result<McpToolResult> CallTool(const core::Context&, const std::string& name, const Object& args) override {
    calls.push_back({name, args});
    if (name == "fail") return core::Error::New("tool broke");
    if (name == "throw") throw std::runtime_error("kaput");
    if (name != "greet") return McpToolResult{};
    // In the reply, the text item keeps only its text, the image item keeps its data and mime type
    // even when empty, and the audio item keeps only its type.
    return McpToolResult{{{"text", "hello", "", ""}, {"image", "", "", "image/png"}, {"audio", "t", "d", "m"}}, true};
  }
  core::Result<std::vector<McpToolDefinition>> ListTools(const core::Context&) override {
    if (list_error) return core::Error::New("list broke");
    // bare has no input schema, and its inputSchema is written as null.
    return std::vector<McpToolDefinition>{{"greet", "Says hello", json{{"type", "object"}}.get<Object>()},
                                          {"bare", "", std::nullopt}};
  }
  std::string Name() override { return "calc"; }
  std::string Version() override { return "1.2.0"; }

  std::vector<std::pair<std::string, Object>> calls;
  bool list_error = false;
};

class McpTest : public ControlTest {
 protected:
  // The one server is registered under the name "tools", which send uses by default.
  void SetUp() override { make({WithSdkMcpServers({{"tools", server_}})}); }
  // Sends `message` to the server `name` and returns the JSON-RPC reply.
  json send(const json& message, const std::string& name = "tools") {
    // Every call reuses request id "m". The success payload must hold mcp_response and nothing
    // else.
    EXPECT_FALSE(request("m", {{"subtype", "mcp_message"}, {"server_name", name}, {"message", message}}));
    json reply = successReply("m");
    EXPECT_EQ(reply.size(), 1u);
    return reply["mcp_response"];
  }
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
};

// Replies echo the request id, or null when there is none. The initialized notification is
// answered without an id. tools/call reads params.name and params.arguments. With no params the
// tool is called with an empty name, and arguments that are not an object become an empty map.
TEST_F(McpTest, MethodsAreAnsweredAsJsonRpc) {
  EXPECT_EQ(
      send({{"jsonrpc", "2.0"}, {"method", "initialize"}}).dump(),
      R"({"id":null,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"calc","version":"1.2.0"}}})");
  EXPECT_EQ(send({{"method", "notifications/initialized"}, {"id", 4}}).dump(), R"({"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(
      send({{"method", "tools/list"}, {"id", "a"}}).dump(),
      R"({"id":"a","jsonrpc":"2.0","result":{"tools":[{"description":"Says hello","inputSchema":{"type":"object"},"name":"greet"},{"description":"","inputSchema":null,"name":"bare"}]}})");
  EXPECT_EQ(
      send({{"method", "tools/call"}, {"id", 2}, {"params", {{"name", "greet"}, {"arguments", {{"who", "x"}}}}}})
          .dump(),
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"hello","type":"text"},{"data":"","mimeType":"image/png","type":"image"},{"type":"audio"}],"isError":true}})");
  EXPECT_EQ(send({{"method", "tools/call"}, {"id", 3}}).dump(), R"({"id":3,"jsonrpc":"2.0","result":{"content":[]}})");
  EXPECT_EQ(send({{"method", "tools/call"}, {"id", 3}, {"params", {{"name", "empty"}, {"arguments", "x"}}}})["result"],
            (json{{"content", json::array()}}));
  ASSERT_EQ(server_->calls.size(), 3u);
  EXPECT_EQ(Value(server_->calls[0].second), (json{{"who", "x"}}));
  EXPECT_EQ(server_->calls[1].first, "");
  EXPECT_TRUE(server_->calls[1].second.empty());
  EXPECT_TRUE(server_->calls[2].second.empty());
}

TEST_F(McpTest, FailuresTravelAsJsonRpcErrorsInsideASuccessReply) {
  // The JSON-RPC error object expected for `id`, `code` and `text`.
  auto error = [](json id, int code, std::string text) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", text}}}};
  };
  // An unknown server or method uses the JSON-RPC method-not-found code, -32601. A failing or
  // throwing handler uses the internal-error code, -32603. Each still arrives inside a success
  // control reply.
  EXPECT_EQ(send({{"id", 1}, {"method", "tools/list"}}, "missing"), error(1, -32601, "server 'missing' not found"));
  EXPECT_EQ(send({{"id", 2}}), error(2, -32601, "method '' not found"));
  EXPECT_EQ(send({{"id", 3}, {"method", "resources/list"}}), error(3, -32601, "method 'resources/list' not found"));
  EXPECT_EQ(send({{"id", 4}, {"method", "tools/call"}, {"params", {{"name", "fail"}}}}),
            error(4, -32603, "tool broke"));
  // With no id in the message the error carries a null id. A thrown exception is reported with the
  // "MCP handler panicked: " prefix.
  EXPECT_EQ(send({{"method", "tools/call"}, {"params", {{"name", "throw"}}}}),
            error(nullptr, -32603, "MCP handler panicked: kaput"));
  server_->list_error = true;
  EXPECT_EQ(send({{"id", 5}, {"method", "tools/list"}}), error(5, -32603, "list broke"));

  // A missing server_name or a message that is not an object is reported as a control-level error
  // reply instead.
  ASSERT_FALSE(request("a", {{"subtype", "mcp_message"}, {"message", json::object()}}));
  EXPECT_EQ(errorReply("a"), "missing server_name");
  ASSERT_FALSE(request("b", {{"subtype", "mcp_message"}, {"server_name", "tools"}, {"message", "x"}}));
  EXPECT_EQ(errorReply("b"), "missing message");
  // The protocol carries on after every failure.
  EXPECT_EQ(send({{"id", 6}, {"method", "initialize"}})["id"], 6);
}

}  // namespace
}  // namespace pelmisto::agentclient::control
