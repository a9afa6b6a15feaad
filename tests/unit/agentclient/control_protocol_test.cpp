// The control protocol's request/reply layer, over an in-memory channel.
#include <cmath>
#include <future>
#include <regex>
#include <set>

#include "agentclient/control/protocol_adapter.h"
#include "control_fixture.h"

namespace pelmisto::agentclient::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs `fn` on a thread of its own; the future holds its result.
template <typename Fn>
auto async(Fn fn) {
  // std::launch::async forces a real thread, so a blocking protocol call runs while the test
  // thread reads what it wrote; with deferred launch the call would only run inside get(), after
  // nextLine() had already timed out.
  return std::async(std::launch::async, std::move(fn));
}

// Each command blocks until its reply arrives, so it runs on its own thread while the test reads
// the request line, checks it and answers with a success reply. Ids count from 1 in issue order,
// so case i must carry "req_" followed by i + 1.
TEST_F(ControlTest, CommandsWriteTheirRequestsWithNumberedIds) {
  make();
  struct Case {
    std::function<core::Error(Protocol&)> call;
    std::string body;
  };
  const auto bg = core::Context::Background();
  std::vector<Case> cases = {
      {[&](Protocol& p) { return p.SetModel(bg, std::nullopt); }, R"({"subtype":"set_model","model":null})"},
      {[&](Protocol& p) { return p.SetModel(bg, "claude-x"); }, R"({"subtype":"set_model","model":"claude-x"})"},
      {[&](Protocol& p) { return p.SetPermissionMode(bg, "plan"); },
       R"({"subtype":"set_permission_mode","mode":"plan"})"},
      {[&](Protocol& p) { return p.RewindFiles(bg, "msg_7"); },
       R"({"subtype":"rewind_files","user_message_id":"msg_7"})"},
      {[&](Protocol& p) { return p.Interrupt(bg); }, R"({"subtype":"interrupt"})"},
  };
  std::set<std::string> suffixes;
  for (size_t i = 0; i < cases.size(); ++i) {
    // i is copied so the thread sees this iteration's index.
    auto done = async([&, i] { return cases[i].call(*protocol_); });
    std::string line = nextLine();
    std::smatch m;
    // The pattern pins the whole line: members in the order type, request_id, request; an id of
    // "req_<n>_" plus eight lowercase hex digits; a closing newline. Group 3 is the request body
    // and is compared verbatim, so body member order matters. For example, for i = 0 the id must
    // start "req_1_".
    const std::regex shape(R"re(\{"type":"control_request","request_id":"(req_)re" + std::to_string(i + 1) +
                           R"re(_([0-9a-f]{8}))","request":(.*)\}\n)re");
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[3].str(), cases[i].body);
    suffixes.insert(m[2].str());
    // The id is taken from the parsed line, not rebuilt from the groups, and is echoed back in the
    // reply.
    std::string id = json::parse(line)["request_id"];
    // The reply's payload is arbitrary, because these commands return only an error, and success
    // gives an empty one.
    ASSERT_FALSE(deliver(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
                         R"(","response":{"ignored":true}}})"));
    EXPECT_FALSE(done.get()) << cases[i].body;
  }
  // Five random 8-digit suffixes all being equal is vanishingly unlikely, so at least two distinct
  // values show the part is not fixed.
  EXPECT_GT(suffixes.size(), 1u) << "the hexadecimal part is random";
}

// Absent subtype counts as success. Success without "response" gives an ok result holding an empty
// optional. An error reply's text is prefixed "control request error: ", and an error reply
// without "error" leaves only that prefix.
TEST_F(ControlTest, RepliesAreMatchedByIdAndDecoded) {
  struct Case {
    std::string reply;  // the "response" object after "request_id"
    std::string error;  // expected error text, empty for success
    std::optional<json> value;
  };
  std::vector<Case> cases = {
      {R"("subtype":"success","response":{"a":1})", "", json{{"a", 1}}},
      {R"("response":[1,"x"])", "", json{1, "x"}},  // no subtype counts as success
      {R"("subtype":"success")", "", std::nullopt},
      {R"("subtype":"error","error":"model unknown")", "control request error: model unknown", std::nullopt},
      {R"("subtype":"error","response":{"a":1})", "control request error: ", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh protocol per case restarts the id counter and the pending-request state.
    make();
    auto done = async([&] {
      return protocol_->SendControlRequest(core::Context::Background(), Value{{"subtype", "x"}}, 30s);
    });
    std::string id = next()["request_id"];
    // The case's fragment is spliced in after request_id, inside the response object.
    ASSERT_FALSE(deliver(R"({"type":"control_response","response":{"request_id":")" + id + "\"," + c.reply + "}}"));
    auto got = done.get();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.reply;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // An ok result holds an optional, so absence of a payload and presence are both checked.
    EXPECT_EQ(got->has_value(), c.value.has_value()) << c.reply;
    if (c.value) {
      EXPECT_EQ(json(**got), *c.value);
    }
  }
}

TEST_F(ControlTest, StrayAndLateRepliesAreDropped) {
  make();
  // Never issued.
  EXPECT_FALSE(
      deliver(R"({"type":"control_response","response":{"subtype":"success","request_id":"req_9_00000000"}})"));
  // Its request has already given up (its limit is long enough for the write
  // even on a loaded machine).
  auto timed_out = protocol_->SendControlRequest(core::Context::Background(), Value{{"subtype", "x"}}, 200ms);
  // No reply is sent, so the 200 ms limit runs out. The error text combines the protocol's prefix
  // with the context's own message.
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().Text(), "control request timeout: context deadline exceeded");
  // The request was written before the wait began, so it is still on the channel. Answering it now
  // is accepted without error and simply dropped.
  std::string late_id = next()["request_id"];
  EXPECT_FALSE(
      deliver(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + late_id + "\"}}"));

  // A second reply while the first is unread: the first one counts.
  auto done = async([&] {
    return protocol_->SendControlRequest(core::Context::Background(), Value{{"subtype", "y"}}, 30s);
  });
  std::string id = next()["request_id"];
  // The stray req_9 reply did not advance the counter, and the timed-out request used 1, so this
  // one is 2. rfind at position 0 tests for a prefix.
  EXPECT_EQ(id.rfind("req_2_", 0), 0u);
  // Whether or not the requester has read the first reply yet, the second
  // never replaces it.
  ASSERT_FALSE(deliver(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
                       R"(","response":"first"}})"));
  // The duplicate reply also returns no error, though it is discarded.
  ASSERT_FALSE(deliver(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
                       R"(","response":"second"}})"));
  auto got = done.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, "first");
}

TEST_F(ControlTest, CancellingTheCallerEndsTheWaitAtOnce) {
  make();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The hour-long limit means only cancellation can end this wait. The init-capture copies the
  // context into the thread.
  auto done = async([&, ctx = ctx] { return protocol_->SendControlRequest(ctx, Value{{"subtype", "x"}}, 1h); });
  (void)next();
  cancel();
  auto got = done.get();
  ASSERT_FALSE(got.ok());
  // Cancellation is reported under the same "timeout" prefix as an expired deadline.
  EXPECT_EQ(got.error().Text(), "control request timeout: context canceled");
}

TEST_F(ControlTest, RequestsThatCannotBeWrittenFailWithoutWaiting) {
  make();
  // NaN has no JSON form, so encoding fails before anything is written. The hour-long limit would
  // hang the test if the call waited instead.
  auto nan = protocol_->SendControlRequest(core::Context::Background(), Value{{"x", std::nan("")}}, 1h);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Text(), "failed to marshal control request: json: unsupported value: NaN");
  EXPECT_TRUE(nothingWritten());

  // The adapter's writer accepts everything, so the only failure here comes from Close; the
  // protocol wraps it with "failed to send control request: ".
  auto adapter = NewProtocolAdapter([](const core::Context&, std::string_view) { return core::Error(); });
  auto protocol = Protocol::NewProtocol(adapter);
  ASSERT_FALSE(adapter->Close());
  EXPECT_EQ(protocol->SetModel(core::Context::Background(), "m").Text(),
            "failed to send control request: io: read/write on closed pipe");
}

TEST_F(ControlTest, InitializeSendsTheHooksOnceAndKeepsItsReply) {
  HookCallback noop = [](const core::Context&, const std::any&, const std::optional<std::string>&,
                         const HookContext&) -> core::Result<HookJSONOutput> { return HookJSONOutput{}; };
  // Callback ids run across matchers in order: Bash's two get hook_0 and hook_1, Read's one gets
  // hook_2. The event with no matchers is left out, a matcher with no callbacks sends null ids,
  // and a missing timeout is omitted.
  HookRegistrations hooks = {
      {"PreToolUse", {HookMatcher{"Bash", {noop, noop}, 30}, HookMatcher{"Read", {noop}, std::nullopt}}},
      {"Stop", {HookMatcher{"", {}, std::nullopt}}},
      {"UserPromptSubmit", {}},
  };
  make({WithHooks(hooks)});
  auto first = async([&] { return protocol_->Initialize(core::Context::Background()); });
  std::string line = nextLine();
  json sent = json::parse(line);
  const std::string marker = R"("request":)";
  // at is the index just after "request":. The substring drops the last two characters, the line's
  // closing brace and newline, leaving only the request object.
  const size_t at = line.find(marker) + marker.size();
  EXPECT_EQ(
      line.substr(at, line.size() - at - 2),
      R"({"subtype":"initialize","hooks":{"PreToolUse":[{"matcher":"Bash","hookCallbackIds":["hook_0","hook_1"],"timeout":30},{"matcher":"Read","hookCallbackIds":["hook_2"]}],"Stop":[{"matcher":"","hookCallbackIds":null}]}})");
  // The record's own member order, not sorted: "type" before "request_id".
  EXPECT_EQ(line.rfind(R"({"type":"control_request","request_id":")", 0), 0u);
  // The non-string 3 in supported_commands is skipped, leaving "a" and "b".
  ASSERT_FALSE(deliver(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
                       sent["request_id"].get<std::string>() + R"(","response":{"supported_commands":["a",3,"b"]}}})"));
  auto got = first.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->SupportedCommands, (std::vector<std::string>{"a", "b"}));

  // Called on the test thread: this works only because the stored result is returned and no
  // request is sent, otherwise it would wait for a reply nobody gives.
  auto again = protocol_->Initialize(core::Context::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->SupportedCommands, got->SupportedCommands);
  EXPECT_TRUE(nothingWritten());
}

TEST_F(ControlTest, AFailedInitializeLeavesTheProtocolUninitialised) {
  HookCallback noop = [](const core::Context&, const std::any&, const std::optional<std::string>&,
                         const HookContext&) -> core::Result<HookJSONOutput> { return HookJSONOutput{}; };
  make({WithHooks({{"Stop", {HookMatcher{"", {noop}, std::nullopt}}}})});
  auto first = async([&] { return protocol_->Initialize(core::Context::Background()); });
  json sent = next();
  EXPECT_EQ(sent["request"]["hooks"]["Stop"][0]["hookCallbackIds"], json{"hook_0"});
  ASSERT_FALSE(deliver(R"({"type":"control_response","response":{"subtype":"error","request_id":")" +
                       sent["request_id"].get<std::string>() + R"(","error":"not now"}})"));
  // The request error is wrapped again with "initialize failed: ".
  EXPECT_EQ(first.get().error().Text(), "initialize failed: control request error: not now");

  auto second = async([&] { return protocol_->Initialize(core::Context::Background()); });
  sent = next();
  // The retry registers the callback again and the counter continues, so the same callback now has
  // id hook_1.
  EXPECT_EQ(sent["request"]["hooks"]["Stop"][0]["hookCallbackIds"], json{"hook_1"});
  // A reply with neither subtype nor payload counts as success.
  ASSERT_FALSE(deliver(R"({"type":"control_response","response":{"request_id":")" +
                       sent["request_id"].get<std::string>() + R"("}})"));
  ASSERT_TRUE(second.get().ok());
  // The first registration's id still reaches its callback.
  ASSERT_FALSE(request("r1", {{"subtype", "hook_callback"}, {"callback_id", "hook_0"}}));
  EXPECT_EQ(successReply("r1"), json::object());
}

TEST_F(ControlTest, InitializeWithoutHooksOrWithNoEntriesLeavesHooksOut) {
  // Both no hooks at all and an event with an empty matcher list produce a request with only its
  // subtype.
  for (auto options : {std::vector<ProtocolOption>{}, std::vector<ProtocolOption>{WithHooks({{"Stop", {}}})}}) {
    make(options);
    auto done = async([&] { return protocol_->Initialize(core::Context::Background()); });
    json sent = next();
    EXPECT_EQ(sent["request"].dump(), R"({"subtype":"initialize"})");
    ASSERT_FALSE(deliver(R"({"type":"control_response","response":{"request_id":")" +
                         sent["request_id"].get<std::string>() + R"(","response":null}})"));
    auto got = done.get();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->SupportedCommands.empty());
  }
}

TEST_F(ControlTest, MalformedControlLinesAreRefusedWithoutReply) {
  make();
  struct Case {
    std::string line;
    std::string error;
  };
  // A string "request" counts as missing, and so does a non-string request_id. The last two lines
  // return no error.
  std::vector<Case> cases = {
      {R"({"type":"control_request","request_id":"r"})", "invalid control request: missing request field"},
      {R"({"type":"control_request","request":"x"})", "invalid control request: missing request field"},
      {R"({"type":"control_response"})", "invalid control response: missing response field"},
      {R"({"type":"control_response","response":{"request_id":7}})", "invalid control response: missing request_id"},
      {R"({"type":"control_request","request_id":"r","request":{"subtype":"interrupt"}})", ""},
      {R"({"type":"control_request","request":{}})", ""},
  };
  // Empty text means deliver returned no error.
  for (const auto& c : cases) EXPECT_EQ(deliver(c.line).Text(), c.error) << c.line;
  EXPECT_TRUE(nothingWritten());
  EXPECT_EQ(protocol_->ReceiveMessages()->Size(), 0u);
}

TEST_F(ControlTest, OtherLinesGoToTheMessageStreamWhichHoldsAHundred) {
  make();
  auto stream = protocol_->ReceiveMessages();
  // A line is routed to the stream when its type is not a control type, absent or not even a
  // string.
  EXPECT_FALSE(deliver(R"({"type":"assistant","n":0})"));
  EXPECT_FALSE(deliver(R"({"n":1})"));
  EXPECT_FALSE(deliver(R"({"type":3,"n":2})"));
  // These 97 lines bring the stream to its capacity of 100.
  for (int i = 3; i < 100; ++i) ASSERT_FALSE(deliver(R"({"n":)" + std::to_string(i) + "}"));
  EXPECT_EQ(stream->Size(), 100u);
  // A full stream holds the delivering thread until its context ends.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The 101st line finds the stream full, so this call waits.
  auto blocked = async([&, ctx = ctx] { return protocol_->HandleIncomingMessage(ctx, Object{{"n", 100}}); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  cancel();
  // The error is the context's own text, not wrapped.
  EXPECT_EQ(blocked.get().Text(), "context canceled");
  Object first;
  ASSERT_EQ(stream->TryGet(first), core::TakeStatus::kItem);
  // The dump lists "n" before "type", unlike the delivered line.
  EXPECT_EQ(Value(first).dump(), R"({"n":0,"type":"assistant"})");

  ASSERT_FALSE(protocol_->Close());
  EXPECT_TRUE(protocol_->IsClosed());
  // After Close, delivery returns no error and the line never reaches the closed stream.
  EXPECT_FALSE(deliver(R"({"n":101})"));  // dropped after Close
  EXPECT_TRUE(stream->Closed());
}

TEST_F(ControlTest, TheReadLoopHandlesTheTransportsLinesUntilClose) {
  make();
  // The first Start launches the loop over the transport's incoming lines, and the second returns
  // no error without starting another.
  ASSERT_FALSE(protocol_->Start(core::Context::Background()));
  ASSERT_FALSE(protocol_->Start(core::Context::Background()));  // once only
  auto put = [&](std::string line) { ASSERT_FALSE(channel_->incoming->Put(core::Context::Background(), line)); };
  // Lines that are not JSON, or not objects, are skipped without ending the loop, since the lines
  // after them are still handled.
  put("not json");
  put("[1,2]");
  put(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash"}})");
  put(R"({"type":"system","n":1})");
  // With no permission callback registered, a can_use_tool request is answered with a deny and a
  // message, not an error.
  EXPECT_EQ(successReply("r1"), (json{{"behavior", "deny"}, {"message", "no permission callback registered"}}));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  auto message = protocol_->ReceiveMessages()->Get(ctx);
  cancel();
  ASSERT_TRUE(message.ok() && message->has_value());
  EXPECT_EQ(Value(**message)["n"], 1);
  ASSERT_FALSE(protocol_->Close());
  // A repeated Close also returns no error.
  ASSERT_FALSE(protocol_->Close());
  EXPECT_TRUE(protocol_->ReceiveMessages()->Closed());
}

TEST_F(ControlTest, CloseBeforeStartDoesNotWaitAndStartAfterCloseDoesNothing) {
  make();
  ASSERT_FALSE(protocol_->Close());
  // Start after Close launches no loop, so the queued request below is never read and nothing is
  // written.
  ASSERT_FALSE(protocol_->Start(core::Context::Background()));
  ASSERT_FALSE(channel_->incoming->Put(
      core::Context::Background(),
      R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"T"}})"));
  EXPECT_TRUE(nothingWritten());
}

TEST(ProtocolAdapterTest, WritesWholeLinesUntilClosed) {
  std::vector<std::string> got;
  auto adapter = NewProtocolAdapter([&](const core::Context&, std::string_view bytes) {
    got.emplace_back(bytes);
    return core::Error();
  });
  auto lines = adapter->Read(core::Context::Background());
  std::string line;
  // The adapter hands out a queue that is already closed, so there is never anything to read.
  EXPECT_EQ(lines->TryGet(line), core::TakeStatus::kClosed);

  auto [ended, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // An ended context fails the write before the writer is called, which is why only "a\n" is
  // recorded.
  EXPECT_EQ(adapter->Write(ended, "x\n").Text(), "context canceled");
  EXPECT_FALSE(adapter->Write(core::Context::Background(), "a\n"));
  ASSERT_FALSE(adapter->Close());
  // After Close, writes return the shared closed-pipe error and never reach the writer.
  EXPECT_TRUE(adapter->Write(core::Context::Background(), "b\n").SameAs(ErrClosedPipe()));
  EXPECT_EQ(got, std::vector<std::string>{"a\n"});

  // With no writer, every write fails with the closed-pipe text.
  auto absent = NewProtocolAdapter(nullptr);
  EXPECT_EQ(absent->Write(core::Context::Background(), "c\n").Text(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace pelmisto::agentclient::control
