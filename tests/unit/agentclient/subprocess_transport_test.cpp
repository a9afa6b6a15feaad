// The subprocess transport against the fake `claude` program, as real child
// processes.
#include "agentclient/subprocess_transport.h"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agentclient/errors.h"
#include "fake_agent_fixture.h"

namespace pelmisto::agentclient::subprocess {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns the text of the first content block, or "" when there is none; std::get throws if `m` is
// not an AssistantMessage or that block is not a TextBlock.
std::string assistantText(const Message& m) {
  const auto& content = std::get<AssistantMessage>(m).Content;
  return content.empty() ? "" : std::get<TextBlock>(content[0]).Text;
}

// Only the type is set. In one-shot mode, and before Connect, SendMessage returns no error for it,
// so an empty message is enough.
StreamMessage request() {
  StreamMessage m;
  m.Type = "request";
  return m;
}

// Each run starts a real child from the fake program. oneShot puts the prompt on the command line,
// and `cli` can name another program to test a failed start.
class TransportTest : public FakeAgentTest {
 protected:
  std::unique_ptr<Transport> oneShot(const std::string& prompt, std::shared_ptr<Options> options = nullptr,
                                     std::string cli = testing::kFakeClaudePath) {
    if (!options) options = NewOptions({});
    return Transport::NewWithPrompt(std::move(cli), std::move(options), prompt, "sdk-cpp", std::make_unique<Parser>(),
                                    std::make_unique<StreamValidator>());
  }

  // Connects a one-shot transport for `scenario` and reads everything.
  Delivered runScenario(const std::string& scenario, std::shared_ptr<Options> options = nullptr) {
    // Set before oneShot and Connect so that the started fake sees it.
    setEnv("FAKE_CLAUDE_SCENARIO", scenario);
    auto t = oneShot("prompt", std::move(options));
    // EXPECT rather than ASSERT, since the helper returns a value: a failure is still recorded,
    // and draining goes on.
    EXPECT_FALSE(t->Connect(core::Context::Background()));
    Delivered d = DrainStreams(t->ReceiveMessages(core::Context::Background()));
    EXPECT_FALSE(t->Close());
    return d;
  }
};

TEST_F(TransportTest, OneShotRunDeliversTheStreamAndRecordsTheCommandLine) {
  auto t = oneShot("Is this code fine?");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  EXPECT_TRUE(t->IsConnected());
  // A second Connect is refused; IsConnected just above and the stream that follows show the first
  // connection still stands.
  EXPECT_EQ(t->Connect(core::Context::Background()).Text(), "transport already connected");
  // The prompt stands on the command line already.
  EXPECT_FALSE(t->SendMessage(core::Context::Background(), request()));

  auto streams = t->ReceiveMessages(core::Context::Background());
  // Both calls give the same message queue, so draining one handle drains the connection.
  EXPECT_EQ(streams.messages, t->ReceiveMessages(core::Context::Background()).messages);
  Delivered d = DrainStreams(streams);
  EXPECT_TRUE(d.errors.empty());
  ASSERT_EQ(Kinds(d.messages), (std::vector<std::string>{"system", "assistant", "result"}));
  // Index 2 is the result, by the kinds checked on the line above.
  const auto& result = std::get<ResultMessage>(d.messages[2]);
  ASSERT_TRUE(result.StructuredOutput.has_value());
  EXPECT_EQ((*result.StructuredOutput)["violation"], false);
  // The validator sees the same stream: it recorded a result and the end of the output.
  EXPECT_TRUE(t->GetValidator().GetStats().HasResult);
  EXPECT_TRUE(t->GetValidator().GetStats().StreamEnded);

  auto before = Clock::now();
  EXPECT_FALSE(t->Close());
  EXPECT_LT(Clock::now() - before, 3s);  // the child has ended on its own
  EXPECT_FALSE(t->IsConnected());
  // Close is repeatable; once the child is reaped, a second call reports no error.
  EXPECT_FALSE(t->Close());

  auto runs = promptRuns();
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> argv = runs[0]["argv"];
  // The trailing "--setting-sources" gets an empty value as its own argument.
  EXPECT_EQ(argv, (std::vector<std::string>{testing::kFakeClaudePath, "--output-format", "stream-json", "--verbose",
                                            "--print", "Is this code fine?", "--setting-sources", ""}));
  EXPECT_EQ(runs[0]["env"]["CLAUDE_CODE_ENTRYPOINT"], "sdk-cpp");
  // With Options::Cwd unset, the child runs in the test's own current directory.
  EXPECT_EQ(runs[0]["cwd"], std::filesystem::current_path().string());
}

// The fake writes a line of unknown type between two assistant lines. It becomes one
// MessageParseError on the error queue, and "before" and "after" still both arrive.
TEST_F(TransportTest, ARejectedLineGoesToTheErrorQueueAndReadingGoesOn) {
  Delivered d = runScenario("parse_error");
  ASSERT_EQ(Kinds(d.messages), (std::vector<std::string>{"assistant", "assistant", "result"}));
  EXPECT_EQ(assistantText(d.messages[0]), "before");
  EXPECT_EQ(assistantText(d.messages[1]), "after");
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0].Text(), "unknown message type: fake_unknown");
  EXPECT_NE(core::ErrorAs<MessageParseError>(d.errors[0]), nullptr);
}

// The limit counts the line end. With limit L, a line of L-1 bytes plus '\n' is L bytes and fits;
// a line of L bytes plus '\n' is L+1 and fails. After that failure only the earlier "system" line
// is delivered, so the stream stops rather than skipping the line.
TEST_F(TransportTest, OutputLineFitsTheBufferWithItsLineEndOrEndsTheStream) {
  setEnv("FAKE_CLAUDE_LINE_BYTES", std::to_string(kStdoutLineLimit - 1));
  Delivered fits = runScenario("long_line");
  EXPECT_TRUE(fits.errors.empty());
  EXPECT_EQ(Kinds(fits.messages), (std::vector<std::string>{"system", "assistant", "result"}));
  // The long line's content survives parsing whole.
  EXPECT_GT(assistantText(fits.messages[1]).size(), 1000000u);

  setEnv("FAKE_CLAUDE_LINE_BYTES", std::to_string(kStdoutLineLimit));
  Delivered too_long = runScenario("long_line");
  EXPECT_EQ(Kinds(too_long.messages), (std::vector<std::string>{"system"}));
  ASSERT_EQ(too_long.errors.size(), 1u);
  EXPECT_EQ(too_long.errors[0].Text(), "stdout scanner error: line too long");
}

TEST_F(TransportTest, ShapesOfTheStream) {
  // The last line without a line end still counts.
  EXPECT_EQ(Kinds(runScenario("no_newline").messages), (std::vector<std::string>{"system", "assistant", "result"}));
  // A control request reaches neither the caller nor the validator in one-shot mode.
  EXPECT_EQ(Kinds(runScenario("control_request").messages),
            (std::vector<std::string>{"system", "assistant", "result"}));
  // Tool use and its result pair up in the validator.
  setEnv("FAKE_CLAUDE_SCENARIO", "tool_use");
  auto t = oneShot("p");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  Delivered d = DrainStreams(t->ReceiveMessages(core::Context::Background()));
  EXPECT_EQ(Kinds(d.messages), (std::vector<std::string>{"system", "assistant", "user", "assistant", "result"}));
  // The tool-use block and the user message carrying its result leave no open issue in the
  // validator.
  EXPECT_FALSE(t->GetValidator().HasIssues());
  EXPECT_EQ(t->GetValidator().GetStats().ToolsReceived, 1);
  EXPECT_FALSE(t->Close());
}

// The exit code surfaces only through Close. The queues are drained first so the child can finish
// writing and exit.
TEST_F(TransportTest, CloseReportsANonZeroExitStatus) {
  setEnv("FAKE_CLAUDE_SCENARIO", "fail");
  setEnv("FAKE_CLAUDE_EXIT_CODE", "3");
  auto t = oneShot("p");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  DrainStreams(t->ReceiveMessages(core::Context::Background()));
  EXPECT_EQ(t->Close().Text(), "exit status 3");
}

TEST_F(TransportTest, OperationsBeforeConnect) {
  auto t = oneShot("p");
  auto streams = t->ReceiveMessages(core::Context::Background());
  // Before Connect, DrainStreams returns at once with nothing. No child was launched, which
  // promptRuns confirms below.
  Delivered d = DrainStreams(streams);  // both report their end at once
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(t->Interrupt(core::Context::Background()).Text(), "process not running");
  EXPECT_FALSE(t->SendMessage(core::Context::Background(), request()));
  // Unlike SendMessage and Close, SetModel reports an error when nothing is connected.
  EXPECT_EQ(t->SetModel(core::Context::Background(), std::nullopt).Text(), "transport not connected");
  EXPECT_FALSE(t->Close());
  EXPECT_FALSE(t->Close());
  EXPECT_TRUE(promptRuns().empty());
}

// A minimal MCP entry of a kind the client does not serve itself.
class StdioServer : public McpServerConfig {
 public:
  McpServerType GetType() const override { return "stdio"; }
  // Returned as compact JSON; the file checked below shows it re-indented and merged under
  // "mcpServers".
  core::Result<std::string> MarshalJSON() const override { return std::string(R"({"type":"stdio","command":"x"})"); }
};

TEST_F(TransportTest, ConnectFailuresLeaveNothingBehind) {
  // Fresh options with an sdk server each time, so both failing connects would have had an MCP
  // config file to write and then remove.
  auto with_mcp = [] {
    auto o = NewOptions({});
    auto sdk = std::make_shared<McpSdkServerConfig>();
    sdk->Type = "sdk";
    sdk->Name = "tools";
    o->McpServers["tools"] = sdk;
    return o;
  };
  {
    auto o = with_mcp();
    o->Cwd = (root_ / "missing").string();
    auto t = oneShot("p", o);
    core::Error err = t->Connect(core::Context::Background());
    EXPECT_NE(core::ErrorAs<ConnectionError>(err), nullptr);
    // rfind(..., 0) == 0 is a starts-with test. The text after the path is the system's reason.
    EXPECT_EQ(err.Text().rfind("working directory does not exist: " + (root_ / "missing").string() + ": ", 0), 0u)
        << err.Text();
    EXPECT_FALSE(t->IsConnected());
  }
  {
    std::string not_executable = (root_ / "claude").string();
    // std::ofstream creates the file without execute permission, so starting it fails.
    std::ofstream(not_executable) << "#!/bin/sh\n";
    auto t = oneShot("p", with_mcp(), not_executable);
    setEnv("AGENT_CLIENT_SKIP_VERSION_CHECK", "1");
    core::Error err = t->Connect(core::Context::Background());
    ASSERT_NE(core::ErrorAs<ConnectionError>(err), nullptr);
    std::string start = err.Cause().Text();
    EXPECT_FALSE(start.empty());
    // The cause once, not again after it.
    EXPECT_EQ(err.Text(), "failed to start Claude CLI: " + start);
    // The first and last positions of the cause match, so the cause appears once in the message.
    EXPECT_EQ(err.Text().find(start), err.Text().rfind(start));
    EXPECT_FALSE(t->IsConnected());
  }
  // Neither failed connect launched the fake, since it recorded no run.
  EXPECT_TRUE(promptRuns().empty());
  // TearDown checks that the MCP and standard-error files are gone.
}

TEST_F(TransportTest, McpConfigurationFileForTheRunOnly) {
  auto o = NewOptions({});
  auto sdk = std::make_shared<McpSdkServerConfig>();
  sdk->Type = "sdk";
  sdk->Name = "tools";
  o->McpServers["tools"] = sdk;
  o->McpServers["other"] = std::make_shared<StdioServer>();
  o->ExtraArgs["mcp-config"] = "caller's";
  auto t = oneShot("p", o);
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  DrainStreams(t->ReceiveMessages(core::Context::Background()));
  std::vector<std::string> argv = promptRuns()[0]["argv"];
  // Only the first "--mcp-config" is inspected. Its value must be the transport's own file in
  // tmp_, not the caller's "caller's" entry.
  auto flag = std::find(argv.begin(), argv.end(), "--mcp-config");
  ASSERT_NE(flag, argv.end());
  std::string path = *(flag + 1);
  EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp_);
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("claude_mcp_config_", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Two-space indent with keys sorted: "other" before "tools", and "name" before "type" inside
  // tools.
  EXPECT_EQ(text.str(),
            "{\n  \"mcpServers\": {\n    \"other\": {\n      \"type\": \"stdio\",\n      \"command\": \"x\"\n    },\n"
            "    \"tools\": {\n      \"name\": \"tools\",\n      \"type\": \"sdk\"\n    }\n  }\n}");
  EXPECT_EQ(o->ExtraArgs.at("mcp-config"), "caller's");  // the caller's record is untouched
  EXPECT_FALSE(t->Close());
  // Close removes the file, so it lasts for this run only.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(TransportTest, ChildEnvironmentInOrder) {
  auto o = NewOptions({WithEnvVar("CLAUDE_CODE_ENTRYPOINT", "mine"), WithEnvVar("CLAUDECODE", "")});
  o->EnableFileCheckpointing = true;
  setEnv("CLAUDECODE", "1");
  runScenario("answer", o);
  auto runs = promptRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["env"]["CLAUDE_CODE_ENTRYPOINT"], "mine");
  // An empty value from the options overrides the parent's CLAUDECODE=1 instead of being skipped.
  EXPECT_EQ(runs[0]["env"]["CLAUDECODE"], "");
  EXPECT_EQ(runs[0]["env"]["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"], "true");
  std::vector<std::string> env = runs[0]["environ"];
  // The raw environment holds a single CLAUDECODE entry, so the parent's and the option's entries
  // were merged, not both passed.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("CLAUDECODE=", 0) == 0; }),
            1);
}

TEST(DedupEnv, LaterEntriesWinAtTheirPlace) {
  // "A=1" drops out and "A=3" stays after "B=2", at its own place; "C=4" is kept and the bare "C"
  // does not appear.
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3", "C", "C=4"}), (std::vector<std::string>{"B=2", "A=3", "C=4"}));
}

TEST_F(TransportTest, StandardErrorReachesTheCallbackLineByLine) {
  setEnv("FAKE_CLAUDE_VERSION", "2.0.75");
  setEnv("FAKE_CLAUDE_SCENARIO", "stderr");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  auto o = NewOptions({WithStderrCallback([&](const std::string& line) {
    {
      std::lock_guard lock(mu);
      lines.push_back(line);
    }
    cv.notify_all();
    // The throw on "first line" does not stop delivery, because "second line" still arrives below.
    if (line == "first line") throw std::runtime_error("callback failure");
  })});
  auto t = oneShot("p", o);
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  DrainStreams(t->ReceiveMessages(core::Context::Background()));
  {
    // Close ends the reading, so the lines are awaited first.
    std::unique_lock lock(mu);
    // Waits up to ten seconds for the warning line and the two lines of the fake.
    cv.wait_for(lock, 10s, [&] { return lines.size() >= 3; });
  }
  EXPECT_FALSE(t->Close());
  ASSERT_EQ(lines.size(), 3u);
  // The first line comes before the fake's own two lines.
  EXPECT_EQ(lines[0].rfind("Warning: Claude Code version 2.0.75 is unsupported", 0), 0u);
  EXPECT_EQ(lines[1], "first line");
  EXPECT_EQ(lines[2], "second line");

  // Without a callback the bytes go to the debug writer unchanged.
  const std::string want = "first line  \r\n   \t\nsecond line\n";
  std::string written;
  auto d = NewOptions({WithDebugWriter([&](std::string_view bytes) {
    {
      std::lock_guard lock(mu);
      written += bytes;
    }
    cv.notify_all();
  })});
  setEnv("FAKE_CLAUDE_SCENARIO", "stderr");
  auto raw = oneShot("p", d);
  ASSERT_FALSE(raw->Connect(core::Context::Background()));
  DrainStreams(raw->ReceiveMessages(core::Context::Background()));
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return written.size() >= want.size(); });
  }
  EXPECT_FALSE(raw->Close());
  std::lock_guard lock(mu);
  EXPECT_EQ(written, want);
}

TEST_F(TransportTest, InputOverStandardInputOneMessageThenTheEnd) {
  // With CloseStdinMode::kOn, standard input closes after the first message. The second
  // SendMessage therefore fails, and the fake records exactly one input line.
  auto t = Transport::New(testing::kFakeClaudePath, NewOptions({}), CloseStdinMode::kOn, "sdk-cpp",
                          std::make_unique<Parser>(), std::make_unique<StreamValidator>());
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  StreamMessage msg;
  msg.Type = "user";
  UserMessage user;
  user.Content = std::string("over stdin");
  msg.Message = Message(user);
  ASSERT_FALSE(t->SendMessage(core::Context::Background(), msg));
  EXPECT_EQ(t->SendMessage(core::Context::Background(), msg).Text(), "transport not connected or stdin closed");
  Delivered d = DrainStreams(t->ReceiveMessages(core::Context::Background()));
  EXPECT_EQ(Kinds(d.messages), (std::vector<std::string>{"system", "assistant", "result"}));
  EXPECT_FALSE(t->Close());
  auto runs = promptRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["prompt"], "over stdin");
  ASSERT_EQ(runs[0]["stdin"].size(), 1u);
  // The message goes out as one JSON line whose "message" holds the user type and content.
  EXPECT_EQ(runs[0]["stdin"][0], R"({"type":"user","message":{"type":"user","content":"over stdin"}})");
  // After Close, SetModel reports "not connected" rather than the one-shot error seen in the next
  // test.
  EXPECT_EQ(t->SetModel(core::Context::Background(), "m").Text(), "transport not connected");
}

TEST_F(TransportTest, TheEndOfTheConnectContextKillsTheChild) {
  setEnv("FAKE_CLAUDE_SCENARIO", "silent");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto t = oneShot("p");
  ASSERT_FALSE(t->Connect(ctx));
  // While connected in one-shot mode, SetModel names the mode as the reason.
  EXPECT_EQ(t->SetModel(ctx, "m").Text(), "SetModel not available in one-shot mode");
  // The pid recorded by the fake, once it has started; a value above 0 means it was found.
  long pid = waitForPromptRun();
  ASSERT_GT(pid, 0);
  cancel();
  // The child dies of SIGKILL, so its output ends and both queues close.
  Delivered d = DrainStreams(t->ReceiveMessages(ctx));
  EXPECT_TRUE(d.messages.empty());
  auto before = Clock::now();
  // Close takes under three seconds here, since the child is already dead.
  EXPECT_FALSE(t->Close());  // death by signal is a normal end
  EXPECT_LT(Clock::now() - before, 3s);
  EXPECT_FALSE(processExists(pid));
}

TEST_F(TransportTest, CloseStopsASilentChildAfterWaitingForItsOutput) {
  setEnv("FAKE_CLAUDE_SCENARIO", "silent");
  setEnv("FAKE_CLAUDE_IGNORE_SIGTERM", "1");  // only SIGKILL ends it
  auto t = oneShot("p");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = waitForPromptRun();
  ASSERT_GT(pid, 0);
  auto streams = t->ReceiveMessages(core::Context::Background());
  auto before = Clock::now();
  EXPECT_FALSE(t->Close());
  auto took = Clock::now() - before;
  // The lower bound shows Close gives the silent child time before killing it. The upper bound
  // shows a child that ignores SIGTERM still ends by SIGKILL without Close hanging.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 15s);
  EXPECT_FALSE(processExists(pid));
  // The queues of the connection end once the reader has stopped.
  EXPECT_TRUE(DrainStreams(streams).messages.empty());
}

}  // namespace
}  // namespace pelmisto::agentclient::subprocess
