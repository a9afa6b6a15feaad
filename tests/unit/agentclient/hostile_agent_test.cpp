// A streaming connection against agents and callbacks that misbehave: Close
// returns within its bounds, the agent is gone from the process table and
// nothing (descriptor, temporary file) is left, whatever they do.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>

#include "agentclient/control/permission_types.h"
#include "agentclient/mcp_server.h"
#include "agentclient/subprocess_transport.h"
#include "core/thread_start.h"
#include "core/unique_fd.h"
#include "fake_agent_fixture.h"
#include "support/process_table.h"

namespace pelmisto::agentclient::subprocess {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace control = agentclient::control;

// The number of descriptors this process holds open.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// A permission request of the agent for tool `tool`.
std::string permissionRequest(const std::string& id, const std::string& tool = "Read") {
  return "@request " + id + R"( {"subtype":"can_use_tool","tool_name":")" + tool + R"(","input":{}})";
}

// A gate a callback waits at (ignoring its context) until the test opens it.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
  std::atomic<bool> signalled{false};
  // Called by the callback.
  void Pass() {
    if (!signalled.exchange(true)) entered.set_value();
    opened.wait();
  }
};

class HostileAgentTest : public FakeAgentTest {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    setEnv("AGENT_CLIENT_SKIP_VERSION_CHECK", "1");
    fdsBefore_ = openDescriptors();
  }

  // A streaming transport whose fake plays `script`.
  std::unique_ptr<Transport> streaming(const std::string& script, std::shared_ptr<Options> options = nullptr) {
    std::string path = (root_ / "stream-script").string();
    std::ofstream(path) << script;
    setEnv("FAKE_CLAUDE_STREAM_SCRIPT", path);
    if (!options) options = NewOptions({});
    return Transport::New(testing::kFakeClaudePath, std::move(options), CloseStdinMode::kOff, "sdk-cpp",
                          std::make_unique<Parser>(), std::make_unique<StreamValidator>());
  }

  // The process id of the streaming run (waits for its record).
  long agentPid() {
    for (int i = 0; i < 3000; ++i) {
      for (auto& r : testing::ReadFakeClaudeInvocations(record_.string())) {
        if (r.contains("pid") && r["argv"].size() > 1 && r["argv"][1] != "-v") return r["pid"].get<long>();
      }
      std::this_thread::sleep_for(10ms);  // polls another process's file
    }
    return -1;
  }

  // Closes `t`, checking that it returns within a generous bound (its own
  // are 5 s for a silent agent and 2 s for the threads; a Close that hangs for
  // ever is ended by ctest's time limit), and that the agent is gone.
  void closeWithinBound(Transport& t, long pid) {
    const auto start = Clock::now();
    (void)t.Close();
    EXPECT_LT(Clock::now() - start, 20s);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "agent " << pid << " still running";
  }

  // Waits (bounded) until the agent's input pipe is full, so that a write to
  // it is stuck part-way. The fill is read through a second read end of the
  // pipe, held only for the look, so the agent's input is left as it was.
  static bool inputFullWithin(long pid, Clock::duration limit) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      core::UniqueFd input(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (input.Get() < 0) continue;
      int held = 0;
      const int capacity = ::fcntl(input.Get(), F_GETPIPE_SZ);
      if (capacity > 0 && ::ioctl(input.Get(), FIONREAD, &held) == 0 && held >= capacity) return true;
    }
    return false;
  }

  // A user message that the fake's "@await user" waits for.
  static StreamMessage userMessage() {
    UserMessage user;
    user.Content = std::string("hello");
    StreamMessage m;
    m.Type = "user";
    m.Message = agentclient::Message(user);
    return m;
  }

  // A user message whose text is `bytes` copies of 'x'.
  static StreamMessage bigMessage(size_t bytes) {
    UserMessage user;
    user.Content = std::string(bytes, 'x');
    StreamMessage m;
    m.Type = "user";
    m.Message = agentclient::Message(user);
    return m;
  }

  // True when no file is left in the test's temporary folder.
  bool tmpEmpty() const { return test_support::LeftIn(tmp_).empty(); }

  // Once the transport is destroyed no descriptor of it is left.
  void expectNoDescriptorLeft() { EXPECT_EQ(openDescriptors(), fdsBefore_); }

  // Waits (bounded) for a callback to reach its gate.
  static void awaitEntered(Gate& gate) {
    ASSERT_EQ(gate.entered.get_future().wait_for(60s), std::future_status::ready) << "the callback never ran";
  }

  // A connected transport whose agent asks one permission, and whose
  // callback waits at `gate` (ignoring its context) once entered.
  std::unique_ptr<Transport> connectedWithStuckCallback(Gate& gate) {
    CanUseToolFunc stuck = [&gate](const core::Context&, const std::string&, const Object&,
                                   const std::any&) -> core::Result<std::any> {
      gate.Pass();
      return std::any(control::PermissionResultAllow{});
    };
    auto t =
        streaming("@await initialize\n" + permissionRequest("p1") + "\n@hang\n", NewOptions({WithCanUseTool(stuck)}));
    EXPECT_FALSE(t->Connect(core::Context::Background()));
    awaitEntered(gate);
    return t;
  }

  int fdsBefore_ = 0;
};

TEST_F(HostileAgentTest, ACallbackThatNeverReturnsDoesNotHoldUpClose) {
  Gate gate;
  auto t = connectedWithStuckCallback(gate);
  closeWithinBound(*t, agentPid());
  EXPECT_FALSE(t->IsConnected());
  gate.open.set_value();
  t.reset();  // joins the callback's thread, now free
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, ACallbackMayUseTheTransportWhileItCloses) {
  // The callback waits until Close has begun, then calls every operation.
  Transport* self = nullptr;
  std::vector<std::string> seen;
  bool receive_closed = false;
  Gate gate;
  gate.open.set_value();
  CanUseToolFunc busy = [&](const core::Context&, const std::string&, const Object&,
                            const std::any&) -> core::Result<std::any> {
    gate.Pass();
    const auto until = Clock::now() + 60s;
    while (self->IsConnected() && Clock::now() < until) std::this_thread::yield();
    const auto bg = core::Context::Background();
    seen.push_back(self->SetModel(bg, "m").Text());
    seen.push_back(self->SendMessage(bg, StreamMessage{}).Text());
    seen.push_back(self->Interrupt(bg).Text());
    auto streams = self->ReceiveMessages(bg);
    Message m;
    receive_closed = streams.messages->TryGet(m) == core::TakeStatus::kClosed;
    return std::any(control::PermissionResultAllow{});
  };
  auto t = streaming("@await user\n" + permissionRequest("p1") + "\n@hang\n", NewOptions({WithCanUseTool(busy)}));
  self = t.get();
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  ASSERT_FALSE(t->SendMessage(core::Context::Background(), userMessage()));
  long pid = agentPid();
  awaitEntered(gate);
  // The callback runs: Close must not wait for it for ever.
  closeWithinBound(*t, pid);
  t.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"transport not connected", "transport not connected or stdin closed",
                                            "process not running"}));
  EXPECT_TRUE(receive_closed);
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, CloseFromInsideACallbackReturns) {
  Transport* self = nullptr;
  std::promise<core::Error> closed;
  CanUseToolFunc closer = [&](const core::Context&, const std::string&, const Object&,
                              const std::any&) -> core::Result<std::any> {
    closed.set_value(self->Close());
    return std::any(control::PermissionResultAllow{});
  };
  auto t = streaming("@await user\n" + permissionRequest("p1") + "\n@hang\n", NewOptions({WithCanUseTool(closer)}));
  self = t.get();
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  ASSERT_FALSE(t->SendMessage(core::Context::Background(), userMessage()));
  long pid = agentPid();
  auto done = closed.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "Close inside the callback never returned";
  (void)done.get();
  EXPECT_FALSE(t->IsConnected());
  EXPECT_TRUE(test_support::ProcessGoneWithin(pid));
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, AnAgentThatStopsReadingCannotWedgeClose) {
  // Requests keep coming while the agent reads nothing: the replies fill its
  // input pipe.
  std::string script = "@await initialize\n";
  for (int i = 0; i < 3000; ++i) script += permissionRequest("p" + std::to_string(i), std::string(100, 'T')) + "\n";
  script += "@hang\n";
  std::atomic<int> asked{0};
  CanUseToolFunc allow = [&](const core::Context&, const std::string&, const Object& input,
                             const std::any&) -> core::Result<std::any> {
    ++asked;
    // A large reply: a few dozen fill the pipe.
    control::PermissionResultAllow verdict;
    Object changed = input;
    changed["pad"] = std::string(4096, 'p');
    verdict.UpdatedInput = changed;
    return std::any(verdict);
  };
  auto t = streaming(script, NewOptions({WithCanUseTool(allow)}));
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  // The pipe holds about a dozen replies: the writer is blocked soon after.
  for (auto until = Clock::now() + 60s; asked < 8 && Clock::now() < until;) std::this_thread::yield();
  closeWithinBound(*t, pid);
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, AWriteToAnAgentThatDoesNotReadHonoursItsDeadline) {
  auto t = streaming("@hang\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  UserMessage user;
  user.Content = std::string(1 << 20, 'a');
  StreamMessage big;
  big.Type = "user";
  big.Message = agentclient::Message(user);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 2s);
  const auto start = Clock::now();
  core::Error err = t->SendMessage(ctx, big);
  cancel();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(core::ErrorIs(err, core::DeadlineExceeded())) << err.Text();
  EXPECT_EQ(err.Text(), "failed to write message: context deadline exceeded");
  closeWithinBound(*t, pid);
  // Cancellation ends it too (on a new connection: the first one's input
  // now holds part of a line and takes nothing more).
  std::filesystem::remove_all(record_);
  std::filesystem::create_directories(record_);
  t = streaming("@hang\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  pid = agentPid();
  auto [cctx, stop] = core::WithCancel(core::Context::Background());
  auto sender = std::async(std::launch::async, [&] { return t->SendMessage(cctx, big); });
  std::this_thread::sleep_for(200ms);  // the write is under way
  stop();
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(core::ErrorIs(sender.get(), core::Canceled()));
  closeWithinBound(*t, pid);
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, ControlCallsCannotStarveClose) {
  auto t = streaming("@answer set_model never\n@hang\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  std::atomic<bool> closing{false};
  std::atomic<int> calls{0};
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      // Call until the transport says it is not connected (bounded).
      for (auto until = Clock::now() + 60s; Clock::now() < until;) {
        ++calls;
        core::Error err = t->SetModel(core::Context::Background(), "m");
        if (closing && err.Text() == "transport not connected") return err.Text();
      }
      return std::string("still calling");
    }));
  }
  for (auto until = Clock::now() + 60s; calls < 16 && Clock::now() < until;) std::this_thread::yield();
  closing = true;
  closeWithinBound(*t, pid);
  for (auto& c : callers) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(c.get(), "transport not connected");
  }
  t.reset();
  expectNoDescriptorLeft();
}

struct OutputEndCase {
  std::string name;
  std::string ending;  // what the agent does after the request arrived
  std::string why;     // why the waiting requests fail
};

class OutputEnds : public HostileAgentTest, public ::testing::WithParamInterface<OutputEndCase> {};

TEST_P(OutputEnds, WaitingRequestsFailAtOnceSayingWhatEnded) {
  auto t = streaming("@answer set_model never\n@await set_model\n" + GetParam().ending + "\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  // Without the end noticed this would wait its full 5 s and then say
  // "control request timeout".
  const auto start = Clock::now();
  EXPECT_EQ(t->SetModel(core::Context::Background(), "m").Text(), "control request failed: " + GetParam().why);
  EXPECT_EQ(t->SetPermissionMode(core::Context::Background(), "plan").Text(),
            "control request failed: " + GetParam().why);
  EXPECT_LT(Clock::now() - start, 4s);
  closeWithinBound(*t, pid);
  t.reset();
  expectNoDescriptorLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputEnds,
    ::testing::Values(OutputEndCase{"AgentExits", "@exit 0", "the agent has ended"},
                      // The agent still runs: only its output ended.
                      OutputEndCase{"OutputClosed", "@close-stdout\n@hang", "the agent's output ended"},
                      OutputEndCase{"LineOverTheLimit", "@line 1048576\n@hang",
                                    "the agent's output stopped at a line over the limit of 1048576 bytes"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(HostileAgentTest, AWriteQueuedBehindAStuckWriteHonoursItsOwnLimit) {
  // The agent reads nothing: one large message fills its input and waits.
  auto t = streaming("@hang\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  auto stuck =
      std::async(std::launch::async, [&] { return t->SendMessage(core::Context::Background(), bigMessage(1 << 20)); });
  // Its writing has begun, and is stuck, once the pipe is full.
  ASSERT_TRUE(inputFullWithin(pid, 20s));
  ASSERT_EQ(stuck.wait_for(0s), std::future_status::timeout) << stuck.get().Text();
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 1s);
    const auto start = Clock::now();
    core::Error err = t->SendMessage(ctx, userMessage());
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(core::ErrorIs(err, core::DeadlineExceeded())) << err.Text();
  }
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 1s);
    const auto start = Clock::now();
    core::Error err = t->SetModel(ctx, "m");
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(core::ErrorIs(err, core::DeadlineExceeded())) << err.Text();
  }
  {
    // No deadline of its own: the request's limit of 5 s bounds the wait.
    const auto start = Clock::now();
    core::Error err = t->SetModel(core::Context::Background(), "m");
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_TRUE(core::ErrorIs(err, core::DeadlineExceeded())) << err.Text();
  }
  closeWithinBound(*t, pid);
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(core::ErrorIs(stuck.get(), core::Canceled()));
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, AWriteStoppedPartWayThroughALineLeavesTheInputUnusable) {
  // A strict agent: it reads nothing for a while, then reads and records
  // every line until its input ends.
  auto t = streaming("@sleep 4000\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  // The write is ended once it has begun and is stuck, well before the agent
  // reads.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto writer = std::async(std::launch::async, [&, ctx = ctx] { return t->SendMessage(ctx, bigMessage(1 << 20)); });
  ASSERT_TRUE(inputFullWithin(pid, 20s));
  cancel();
  EXPECT_EQ(writer.get().Text(), "failed to write message: context canceled");
  const std::string unusable = "the agent's input is unusable: a write stopped part-way through a line";
  // Every later write fails at once, saying why.
  const auto start = Clock::now();
  EXPECT_EQ(t->SetModel(core::Context::Background(), "m").Text(), "failed to send control request: " + unusable);
  EXPECT_EQ(t->SendMessage(core::Context::Background(), userMessage()).Text(), "failed to write message: " + unusable);
  EXPECT_LT(Clock::now() - start, 1s);
  // The connection reports it on its error queue.
  core::Error reported;
  EXPECT_EQ(t->ReceiveMessages(core::Context::Background()).errors->TryGet(reported), core::TakeStatus::kItem);
  EXPECT_EQ(reported.Text(), unusable);
  closeWithinBound(*t, pid);
  // The agent saw the one partial line and nothing after it.
  std::vector<std::string> lines;
  for (auto& r : testing::ReadFakeClaudeInvocations(record_.string())) {
    for (const auto& line : r.value("stdin", nlohmann::json::array())) lines.push_back(line.get<std::string>());
  }
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("control_request"), std::string::npos) << line.substr(0, 200);
  }
  EXPECT_LE(lines.size(), 1u);
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, ASecondCloseReturnsOnlyOnceTheAgentIsGone) {
  // A silent agent: the first Close needs its whole wait to stop it.
  auto t = streaming("@hang\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  ASSERT_GT(pid, 0);
  auto first = std::async(std::launch::async, [&] { return t->Close(); });
  std::this_thread::sleep_for(100ms);  // the first Close is under way
  const auto start = Clock::now();
  (void)t->Close();
  EXPECT_LT(Clock::now() - start, 20s);
  // A program that exits now leaves nothing behind.
  EXPECT_FALSE(processExists(pid)) << "agent " << pid << " still running";
  EXPECT_TRUE(tmpEmpty());
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, ACloseDuringConnectFailsTheConnect) {
  // The agent never answers the initialisation, so Connect waits for it.
  CanUseToolFunc allow = [](const core::Context&, const std::string&, const Object&,
                            const std::any&) -> core::Result<std::any> {
    return std::any(control::PermissionResultAllow{});
  };
  auto t = streaming("@answer initialize never\n@hang\n", NewOptions({WithCanUseTool(allow)}));
  auto connect = std::async(std::launch::async, [&] { return t->Connect(core::Context::Background()); });
  long pid = agentPid();
  ASSERT_GT(pid, 0);
  const auto start = Clock::now();
  (void)t->Close();
  EXPECT_LT(Clock::now() - start, 20s);
  // Close returned once Connect had given up and ended the agent.
  ASSERT_EQ(connect.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(connect.get().Text(), "transport closed");
  EXPECT_FALSE(t->IsConnected());
  EXPECT_FALSE(processExists(pid)) << "agent " << pid << " still running";
  EXPECT_TRUE(tmpEmpty());
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, ConnectIsRefusedWhileAThreadOfTheEarlierConnectionRuns) {
  Gate gate;
  auto t = connectedWithStuckCallback(gate);
  closeWithinBound(*t, agentPid());
  // The callback's thread still runs: a new connection would change what it reads.
  EXPECT_EQ(t->Connect(core::Context::Background()).Text(),
            "transport cannot connect: threads of its earlier connection are still running");
  EXPECT_FALSE(t->IsConnected());
  gate.open.set_value();
  // Once that thread has ended, the transport connects again.
  core::Error err;
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    err = t->Connect(core::Context::Background());
    if (!err) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(t->IsConnected());
  (void)t->Close();
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, CloseDoesNotWaitForAMessageBeingEncoded) {
  // An agent that ends with its input: Close is quick once the input closes.
  auto t = streaming("");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  const StreamMessage huge = bigMessage(size_t{64} << 20);
  const auto encode_start = Clock::now();
  ASSERT_TRUE(MarshalJSON(huge).ok());
  const auto encoding = Clock::now() - encode_start;
  auto sender = std::async(std::launch::async, [&] { return t->SendMessage(core::Context::Background(), huge); });
  std::this_thread::sleep_for(encoding / 10);  // encoding is under way
  const auto start = Clock::now();
  (void)t->Close();
  const auto closing = Clock::now() - start;
  EXPECT_LT(closing, encoding / 2) << "encoding takes "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(encoding).count() << " ms";
  EXPECT_FALSE(processExists(pid));
  // The sender finishes its own encoding before it finds the input closed: on
  // a busy machine, under a sanitizer, that alone can pass a minute.
  ASSERT_EQ(sender.wait_for(60s + 2 * encoding), std::future_status::ready);
  EXPECT_EQ(sender.get().Text(), "transport not connected or stdin closed");
  t.reset();
  expectNoDescriptorLeft();
}

// A tool server that lists nothing.
class NoTools final : public McpServer {
 public:
  core::Result<McpToolResult> CallTool(const core::Context&, const std::string&, const Object&) override {
    return core::Error::New("none");
  }
  core::Result<std::vector<McpToolDefinition>> ListTools(const core::Context&) override {
    return std::vector<McpToolDefinition>{};
  }
  std::string Name() override { return "none"; }
  std::string Version() override { return "0"; }
};

TEST_F(HostileAgentTest, AFailedConnectRemovesWhatItMade) {
  // The version warning reaches a stderr callback that throws: Connect ends
  // there, after the MCP configuration file was written.
  setEnv("AGENT_CLIENT_SKIP_VERSION_CHECK", "");
  setEnv("FAKE_CLAUDE_VERSION", "0.0.1 (Claude Code)");
  auto sdk = std::make_shared<McpSdkServerConfig>();
  sdk->Type = "sdk";
  sdk->Name = "none";
  sdk->Instance = std::make_shared<NoTools>();
  auto options = NewOptions({WithMcpServers({{"none", sdk}}),
                             WithStderrCallback([](const std::string&) { throw std::runtime_error("no"); })});
  auto t = streaming("@hang\n", options);
  EXPECT_THROW((void)t->Connect(core::Context::Background()), std::runtime_error);
  EXPECT_FALSE(t->IsConnected());
  EXPECT_FALSE(t->Close());
  t.reset();
  expectNoDescriptorLeft();
  // The fixture checks that the temporary folder is empty.
}

TEST_F(HostileAgentTest, AFloodOfStandardErrorIsCapped) {
  auto t = streaming("@stderr-flood 20000000\n@exit 0\n");
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  // The agent ends only once its standard error has been read (a pipe), and
  // its output ends with it.
  auto [ctx, release] = core::WithTimeout(core::Context::Background(), 60s);
  Delivered d = DrainStreams(t->ReceiveMessages(ctx), ctx);
  release();
  ASSERT_TRUE(d.ended);
  std::uintmax_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
    if (e.path().filename().string().rfind("claude_stderr_", 0) == 0) kept = e.file_size();
  }
  EXPECT_EQ(kept, kStderrFileLimit);
  closeWithinBound(*t, pid);
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, CallsRacingRepeatedConnectAndCloseStayOnTheirOwnConnection) {
  // An agent that answers every request and ends with its input. Callers on
  // eight threads use the transport while this thread connects and closes it
  // again and again: a call that began on one connection must read nothing
  // that the next Connect replaces (the sanitized build checks that).
  auto t = streaming("");
  setEnv("FAKE_CLAUDE_RECORD_DIR", "");  // large lines: the fake keeps no record
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      const auto bg = core::Context::Background();
      // One sender writes whole messages; the other's deadline passes while
      // its larger message is encoded (on a slow build at least), so that it
      // reaches the input long after its checks, having written nothing.
      const bool late = i >= 4;
      const StreamMessage message = bigMessage(late ? 1 << 20 : 64 << 10);
      while (!stop) {
        switch (i % 4) {
          case 0: {
            auto [ctx, cancel] = core::WithTimeout(bg, late ? 10ms : 60s);
            (void)t->SendMessage(ctx, message);
            break;
          }
          case 1:
            (void)t->SetModel(bg, "m");
            break;
          case 2:
            (void)t->Interrupt(bg);
            std::this_thread::sleep_for(5ms);  // the agent gets time to read
            break;
          default: {
            // Drained, so the agent never blocks on a full output.
            auto streams = t->ReceiveMessages(bg);
            Message m;
            core::Error e;
            while (streams.messages->TryGet(m) == core::TakeStatus::kItem ||
                   streams.errors->TryGet(e) == core::TakeStatus::kItem) {
            }
            std::this_thread::yield();
          }
        }
      }
    }));
  }
  constexpr int kCycles = 15;
  int connected = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    core::Error err = t->Connect(core::Context::Background());
    EXPECT_FALSE(err) << err.Text();
    if (!err) ++connected;
    std::this_thread::sleep_for(2ms);  // the callers find it connected
    (void)t->Close();
  }
  stop = true;
  for (auto& c : callers) ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(connected, kCycles);
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, CloseFromTheStandardErrorCallbackIsPrompt) {
  Transport* self = nullptr;
  std::atomic<bool> called{false};
  std::promise<Clock::duration> took;
  auto options = NewOptions({WithStderrCallback([&](const std::string&) {
    if (called.exchange(true)) return;
    const auto start = Clock::now();
    (void)self->Close();
    took.set_value(Clock::now() - start);
  })});
  // The agent writes to its standard error once connected, then ends with
  // its input: a Close from any other thread is quick.
  auto t = streaming("@await user\n@stderr hello\n", options);
  self = t.get();
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  ASSERT_FALSE(t->SendMessage(core::Context::Background(), userMessage()));
  auto done = took.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "Close inside the callback never returned";
  // The wait for the readers is 5 s, and the calling thread is one of them:
  // Close must not wait for itself.
  EXPECT_LT(done.get(), 4s);
  EXPECT_FALSE(t->IsConnected());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "agent " << pid << " still running";
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, AWriteFailsOnceTheAgentHasEndedThoughItsInputIsStillHeld) {
  // The agent leaves a process outside its group that holds its input open
  // and reads nothing, then exits a little later.
  auto t = streaming("@orphan escaped\n@sleep 500\n@exit 0\n");
  struct KillOrphans {
    std::string dir;
    ~KillOrphans() {
      for (long pid : testing::ReadFakeClaudeOrphans(dir)) {
        if (test_support::ProcessLives(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  } kill_orphans{record_.string()};
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  long pid = agentPid();
  // No deadline: only the end of the agent can end this write.
  auto sender =
      std::async(std::launch::async, [&] { return t->SendMessage(core::Context::Background(), bigMessage(1 << 20)); });
  const bool ended = sender.wait_for(30s) == std::future_status::ready;
  if (!ended) (void)t->Close();  // frees the write
  EXPECT_TRUE(ended) << "the write still waits after the agent has ended";
  EXPECT_EQ(sender.get().Text(), "failed to write message: the agent has ended");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(processExists(pid));
  closeWithinBound(*t, pid);
  t.reset();
  expectNoDescriptorLeft();
}

TEST_F(HostileAgentTest, ThreadsThatCannotStartFailConnectCleanly) {
  // The n-th thread start of the connection fails: the reaper, the watcher,
  // the output reader, the standard-error copier, the dispatcher of the
  // agent's requests and the protocol's reader.
  for (int fail_at = 0; fail_at < 6; ++fail_at) {
    SCOPED_TRACE(fail_at);
    std::filesystem::remove_all(record_);
    std::filesystem::create_directories(record_);
    auto started = std::make_shared<std::atomic<int>>(0);
    core::Context ctx =
        core::WithThreadStarter(core::Context::Background(), [started, fail_at](std::function<void()> fn) {
          if ((*started)++ == fail_at)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
          return std::thread(std::move(fn));
        });
    auto t = streaming("@hang\n");
    core::Error err = t->Connect(ctx);
    EXPECT_NE(err.Text().find("cannot start a thread: Resource temporarily unavailable"), std::string::npos)
        << err.Text();
    EXPECT_FALSE(t->IsConnected());
    // The agent was ended and reaped: this process has no child left, not
    // even a zombie.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    t.reset();
    expectNoDescriptorLeft();
  }
}

}  // namespace
}  // namespace pelmisto::agentclient::subprocess
