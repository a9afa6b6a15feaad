// Query and its iterator, through the fake `claude` program on PATH.
#include "agentclient/query.h"

#include "agentclient/errors.h"
#include "fake_agent_fixture.h"

namespace pelmisto::agentclient {
namespace {

using namespace std::chrono_literals;

// What a caller sees: every message up to the first error, and that error.
struct Outcome {
  // The Type string of each delivered message, in delivery order.
  std::vector<std::string> kinds;
  // iterate returns only when Next fails, so this always holds the error that stopped iteration.
  core::Error end;
  int empty_results = 0;  // results holding neither a message nor an error
};

// Drains the iterator by calling Next until it fails. An ok result that holds no message is
// counted and skipped rather than treated as the end. If an iterator never fails, this loop never
// returns.
Outcome iterate(MessageIterator& it) {
  Outcome out;
  for (;;) {
    auto next = it.Next(core::Context::Background());
    if (!next.ok()) {
      out.end = next.error();
      return out;
    }
    if (!next->has_value()) {
      ++out.empty_results;
      continue;
    }
    out.kinds.emplace_back(Type(**next));
  }
}

// Runs each test against the fake program through the FakeAgentTest helpers: setEnv, promptRuns,
// root_ and record_.
class QueryTest : public FakeAgentTest {};

TEST_F(QueryTest, RunsThePromptToTheEndOfTheStream) {
  // The options show up in the expected argv below: max turns 3 becomes "--max-turns" "3".
  auto it = Query(core::Context::Background(), "judge this", {WithMaxTurns(3), WithEnvVar("CLAUDECODE", "")});
  ASSERT_TRUE(it.ok()) << it.error().Text();
  EXPECT_TRUE(promptRuns().empty());  // nothing runs before the first Next
  Outcome out = iterate(**it);
  EXPECT_EQ(out.kinds, (std::vector<std::string>{"system", "assistant", "result"}));
  EXPECT_TRUE(core::ErrorIs(out.end, ErrNoMoreMessages()));
  EXPECT_EQ(out.end.Text(), "no more messages");
  // At most one ok-but-empty result is tolerated during a full run.
  EXPECT_LE(out.empty_results, 1);
  // The end is final.
  EXPECT_TRUE(core::ErrorIs((*it)->Next(core::Context::Background()).error(), ErrNoMoreMessages()));
  // Close returns a falsy error on success, and a second call is accepted the same way.
  EXPECT_FALSE((*it)->Close());
  EXPECT_FALSE((*it)->Close());
  auto runs = promptRuns();
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> argv = runs[0]["argv"];
  // Expected argv: the fake's path, the stream-json output flags, "--print" with the prompt, then
  // "--max-turns 3", then "--setting-sources" with an empty value.
  EXPECT_EQ(argv, (std::vector<std::string>{testing::kFakeClaudePath, "--output-format", "stream-json", "--verbose",
                                            "--print", "judge this", "--max-turns", "3", "--setting-sources", ""}));
  EXPECT_EQ(runs[0]["env"]["CLAUDE_CODE_ENTRYPOINT"], std::string(kQueryEntrypoint));
}

TEST_F(QueryTest, AParseErrorEndsTheQuery) {
  // In this scenario the fake emits an assistant message followed by a message of a type the
  // parser does not know.
  setEnv("FAKE_CLAUDE_SCENARIO", "parse_error");
  auto it = Query(core::Context::Background(), "p");
  ASSERT_TRUE(it.ok());
  Outcome out = iterate(**it);
  // The parse error itself is the end error here, yet the next call after it still reports
  // ErrNoMoreMessages.
  EXPECT_EQ(out.end.Text(), "unknown message type: fake_unknown");
  ASSERT_FALSE(out.kinds.empty());
  EXPECT_EQ(out.kinds[0], "assistant");
  EXPECT_TRUE(core::ErrorIs((*it)->Next(core::Context::Background()).error(), ErrNoMoreMessages()));
  EXPECT_FALSE((*it)->Close());
}

TEST_F(QueryTest, AMissingProgramIsReportedByQueryItself) {
  // PATH and HOME both point at an empty directory, so the program cannot be found on either.
  std::filesystem::create_directories(root_ / "empty");
  setEnv("PATH", (root_ / "empty").string());
  setEnv("HOME", (root_ / "empty").string());
  auto it = Query(core::Context::Background(), "p");
  ASSERT_FALSE(it.ok());
  // rfind with position 0 returning 0 is a prefix test.
  EXPECT_EQ(it.error().Text().rfind("failed to create query transport: Claude Code ", 0), 0u) << it.error().Text();
  auto found = AsCLINotFoundError(it.error());
  ASSERT_TRUE(found.has_value());
  // Nothing was found, so the error carries an empty Path.
  EXPECT_EQ(found->Path, "");
}

TEST_F(QueryTest, AFailedStartIsRetriedByTheNextCall) {
  std::string dir = (root_ / "later").string();
  // The working directory does not exist yet, so the first Next fails to connect.
  auto it = Query(core::Context::Background(), "p", {WithCwd(dir)});
  ASSERT_TRUE(it.ok());
  auto first = (*it)->Next(core::Context::Background());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text().rfind("failed to connect transport: working directory does not exist: " + dir, 0), 0u)
      << first.error().Text();
  // The connect failure wraps a ConnectionError, which ErrorAs can reach.
  EXPECT_NE(core::ErrorAs<ConnectionError>(first.error()), nullptr);
  // The directory appears: the next call connects.
  std::filesystem::create_directories(dir);
  Outcome out = iterate(**it);
  EXPECT_EQ(out.kinds, (std::vector<std::string>{"system", "assistant", "result"}));
  EXPECT_TRUE(core::ErrorIs(out.end, ErrNoMoreMessages()));
  EXPECT_FALSE((*it)->Close());
  // Only one run is recorded, so the failed first attempt never started the program.
  ASSERT_EQ(promptRuns().size(), 1u);
  EXPECT_EQ(promptRuns()[0]["cwd"], dir);
}

TEST_F(QueryTest, CancellingTheQueryContextWhileNextWaits) {
  // The silent scenario produces no output, so Next blocks until something ends its wait.
  setEnv("FAKE_CLAUDE_SCENARIO", "silent");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto it = Query(ctx, "p");
  ASSERT_TRUE(it.ok());
  // Waits until the child has recorded its run, then gives Next 50 ms to start waiting before
  // cancelling the query's context.
  std::thread canceller([&, c = cancel] {
    if (waitForPromptRun() > 0) std::this_thread::sleep_for(50ms);  // let Next settle into its wait
    c();
  });
  // Next gets a background context, so only the context passed to Query can end this wait.
  auto next = (*it)->Next(core::Context::Background());
  canceller.join();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(core::ErrorIs(next.error(), core::Canceled()));
  EXPECT_TRUE(core::ErrorIs((*it)->Next(core::Context::Background()).error(), ErrNoMoreMessages()));
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE((*it)->Close());  // the child was killed with the context
  // Close must come back within 3 s, because the child is already gone.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

TEST_F(QueryTest, CloseBeforeNextStartsNothing) {
  auto it = Query(core::Context::Background(), "p");
  ASSERT_TRUE(it.ok());
  EXPECT_FALSE((*it)->Close());
  EXPECT_TRUE(core::ErrorIs((*it)->Next(core::Context::Background()).error(), ErrNoMoreMessages()));
  // An empty invocation record means the program was never run, not even to probe its version.
  EXPECT_TRUE(testing::ReadFakeClaudeInvocations(record_.string()).empty());
}

TEST_F(QueryTest, AQueryWhoseContextHasEndedStartsNothing) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The context is cancelled before Query is called; Query still succeeds and the failure shows up
  // on the first Next.
  cancel();
  auto it = Query(ctx, "p");
  ASSERT_TRUE(it.ok());
  auto next = (*it)->Next(core::Context::Background());
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().Text(), "failed to connect transport: context canceled");
  EXPECT_TRUE(core::ErrorIs(next.error(), core::Canceled()));
  EXPECT_FALSE((*it)->Close());
  // Not even the version probe ran.
  EXPECT_TRUE(testing::ReadFakeClaudeInvocations(record_.string()).empty());
}

// A transport whose queues the test fills by hand, in place of the reader.
class HandFedTransport final : public Transport {
 public:
  // Two queues of capacity 10, held by shared pointers. ReceiveMessages returns this same pair, so
  // the test and the iterator work on the same queues.
  MessageStreams streams{std::make_shared<MessageQueue>(10), std::make_shared<ErrorQueue>(10)};
  // Every operation succeeds and does nothing; only the queues carry behaviour.
  core::Error Close() override { return {}; }
  core::Error Connect(const core::Context&) override { return {}; }
  StreamValidator& GetValidator() override { return validator_; }
  core::Error Interrupt(const core::Context&) override { return {}; }
  MessageStreams ReceiveMessages(const core::Context&) override { return streams; }
  core::Error RewindFiles(const core::Context&, const std::string&) override { return {}; }
  core::Error SendMessage(const core::Context&, const StreamMessage&) override { return {}; }
  core::Error SetModel(const core::Context&, const std::optional<std::string>&) override { return {}; }
  core::Error SetPermissionMode(const core::Context&, const std::string&) override { return {}; }

 private:
  StreamValidator validator_;
};

TEST(QueryIterator, TheLastMessageQueuedBetweenItsTwoLooksIsDelivered) {
  auto owned = std::make_unique<HandFedTransport>();
  HandFedTransport& transport = *owned;
  // The iterator owns the transport; the test keeps a reference so it can fill the queues.
  queryIterator it(std::move(owned), "p", core::Context::Background(), NewOptions({}));
  // The reader ends its stream exactly while Next sits between its look at
  // the message queue and its look at the error queue.
  bool ended = false;
  // Next calls this hook between its two queue checks. The `ended` flag makes it act only the
  // first time.
  it.SetCheckHookForTest([&] {
    if (ended) return;
    ended = true;
    ResultMessage result;
    result.Subtype = "success";
    // Put returns a falsy error once the result is queued.
    ASSERT_FALSE(transport.streams.messages->Put(core::Context::Background(), Message(result)));
    // The error queue is closed before the message queue, which still holds the result. The test
    // checks that this result is delivered and not lost to the close.
    transport.streams.errors->Close();
    transport.streams.messages->Close();
  });
  Outcome out = iterate(it);
  EXPECT_EQ(out.kinds, (std::vector<std::string>{"result"}));
  EXPECT_TRUE(core::ErrorIs(out.end, ErrNoMoreMessages()));
  EXPECT_FALSE(it.Close());
}

TEST(QueryWithTransport, RefusesAMissingTransport) {
  // A null transport is rejected at once, before any iteration.
  auto it = queryWithTransportAndOptions(core::Context::Background(), "p", nullptr, NewOptions({}));
  ASSERT_FALSE(it.ok());
  EXPECT_EQ(it.error().Text(), "transport is required");
}

}  // namespace
}  // namespace pelmisto::agentclient
