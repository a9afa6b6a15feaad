/*
 * Tests Parser, which takes text pieces through ProcessLine, holds an unfinished object in a
 * buffer, decodes each finished line into a Message, and reports the first failure in
 * ParsedLines.error. ParseMessage applies the same rules to an Object built by the caller.
 * Failures come in two kinds: a JSONDecodeError when text cannot become a JSON object, with the
 * text quoted up to 100 bytes, and a MessageParseError when a decoded object breaks the message
 * rules. After any error, or when the buffer passes its limit, the buffer is emptied, so later
 * lines parse. BufferSize and Reset are also called from another thread.
 */
#include "agentclient/parser.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <thread>

#include "agentclient/errors.h"

namespace pelmisto::agentclient {
namespace {

// Parses one line with a fresh parser and expects exactly one message.
Message one(const std::string& line) {
  // A fresh parser keeps text buffered by an earlier case from joining this line.
  Parser p;
  ParsedLines got = p.ProcessLine(line);
  EXPECT_FALSE(got.error) << got.error.Text();
  EXPECT_EQ(got.messages.size(), 1u) << line;
  // Returns a default Message rather than indexing an empty vector when the line produced nothing.
  return got.messages.empty() ? Message() : std::move(got.messages[0]);
}

// The error of one line with a fresh parser.
core::Error failure(const std::string& line) {
  Parser p;
  ParsedLines got = p.ProcessLine(line);
  EXPECT_TRUE(got.messages.empty());
  // Every failure must leave the buffer empty, so no partial text carries into the next line.
  EXPECT_EQ(p.BufferSize(), 0);
  return got.error;
}

struct FailureCase {
  std::string line;
  std::string want;
};

TEST(ParserRules, EveryFailureText) {
  // Type matching is exact ("User" is unknown); a null or wrong-typed field reads as missing, a
  // non-object "message" counts as missing, and block errors are prefixed with the block's index
  // in the content array.
  std::vector<FailureCase> cases = {
      {"null", "missing or invalid type field"},
      {"{}", "missing or invalid type field"},
      {R"({"type":7})", "missing or invalid type field"},
      {R"({"type":"bogus"})", "unknown message type: bogus"},
      {R"({"type":"User"})", "unknown message type: User"},
      {R"({"type":"user"})", "user message missing message field"},
      {R"({"type":"user","message":"hi"})", "user message missing message field"},
      {R"({"type":"user","message":{}})", "user message missing content field"},
      {R"({"type":"user","message":{"content":null}})", "user message missing content field"},
      {R"({"type":"user","message":{"content":5}})", "invalid user message content type"},
      {R"({"type":"user","message":{"content":{"a":1}}})", "invalid user message content type"},
      {R"({"type":"assistant"})", "assistant message missing message field"},
      {R"({"type":"assistant","message":{}})", "assistant message content must be array"},
      {R"({"type":"assistant","message":{"content":null,"model":"m"}})", "assistant message content must be array"},
      {R"({"type":"assistant","message":{"content":"text","model":"m"}})", "assistant message content must be array"},
      {R"({"type":"assistant","message":{"content":[]}})", "assistant message missing model field"},
      {R"({"type":"assistant","message":{"content":[],"model":5}})", "assistant message missing model field"},
      {R"({"type":"system"})", "system message missing subtype field"},
      {R"({"type":"system","subtype":null})", "system message missing subtype field"},
      {R"({"type":"result"})", "result message missing subtype field"},
      {R"({"type":"result","subtype":"s","duration_ms":"12"})", "result message missing or invalid duration_ms field"},
      {R"({"type":"result","subtype":"s","duration_ms":1})", "result message missing or invalid duration_api_ms field"},
      {R"({"type":"result","subtype":"s","duration_ms":1,"duration_api_ms":1,"is_error":0})",
       "result message missing or invalid is_error field"},
      {R"({"type":"result","subtype":"s","duration_ms":1,"duration_api_ms":1,"is_error":false})",
       "result message missing or invalid num_turns field"},
      {R"({"type":"result","subtype":"s","duration_ms":1,"duration_api_ms":1,"is_error":false,"num_turns":1})",
       "result message missing session_id field"},
      {R"({"type":"stream_event"})", "stream_event missing uuid field"},
      {R"({"type":"stream_event","uuid":"u"})", "stream_event missing session_id field"},
      {R"({"type":"stream_event","uuid":"u","session_id":"s"})", "stream_event missing event field"},
      {R"({"type":"stream_event","uuid":"u","session_id":"s","event":[1]})", "stream_event missing event field"},
      {R"({"type":"user","message":{"content":["text"]}})",
       "failed to parse content block 0: content block must be an object"},
      {R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"a"},{"text":"b"}]}})",
       "failed to parse content block 1: content block missing type field"},
      {R"({"type":"user","message":{"content":[{"type":"text"}]}})",
       "failed to parse content block 0: text block missing text field"},
      {R"({"type":"user","message":{"content":[{"type":"thinking","signature":"s"}]}})",
       "failed to parse content block 0: thinking block missing thinking field"},
      {R"({"type":"user","message":{"content":[{"type":"tool_use","name":"Read"}]}})",
       "failed to parse content block 0: tool_use block missing id field"},
      {R"({"type":"user","message":{"content":[{"type":"tool_use","id":"t"}]}})",
       "failed to parse content block 0: tool_use block missing name field"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":7}]}})",
       "failed to parse content block 0: tool_result block missing tool_use_id field"},
      {R"({"type":"user","message":{"content":[{"type":"image"}]}})",
       "failed to parse content block 0: unknown content block type: image"},
  };
  for (const auto& c : cases) {
    core::Error err = failure(c.line);
    EXPECT_EQ(err.Text(), c.want) << c.line;
    // Each case decodes as JSON and then fails the message rules, so every error is a
    // MessageParseError.
    EXPECT_NE(core::ErrorAs<MessageParseError>(err), nullptr) << c.line;
  }
}

TEST(ParserRules, ParseErrorDataIsTheLineOrTheBlock) {
  core::Error line_err = failure(R"({"type":"system","x":1})");
  // A line-level failure has no cause, and its Data is the whole decoded line.
  EXPECT_FALSE(line_err.Cause());
  // The 1 is written as 1.0 because generic numbers decode as floats.
  EXPECT_EQ(core::ErrorAs<MessageParseError>(line_err)->Data, Value::parse(R"({"type":"system","x":1.0})"));

  core::Error block_err = failure(
      R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"kind":"x"}]}})");
  EXPECT_EQ(block_err.Text(), "failed to parse content block 2: content block missing type field");
  // For a block failure, Data is only the offending block, here the third one at index 2.
  EXPECT_EQ(core::ErrorAs<MessageParseError>(block_err)->Data, Value::parse(R"({"kind":"x"})"));
  EXPECT_TRUE(block_err.Cause());  // the block's own error stays reachable

  core::Error element_err = failure(R"({"type":"user","message":{"content":["just text"]}})");
  // A non-object element is kept as it is, here a string.
  EXPECT_EQ(core::ErrorAs<MessageParseError>(element_err)->Data, Value("just text"));

  // The line "null" decodes to a null value, which becomes the error's Data.
  EXPECT_TRUE(core::ErrorAs<MessageParseError>(failure("null"))->Data.is_null());
}

TEST(ParserMessages, UserMessageForms) {
  // A wrong-typed optional such as a numeric uuid is dropped instead of failing the line.
  auto text = std::get<UserMessage>(one(R"({"type":"user","message":{"content":"hello"},"uuid":5})"));
  EXPECT_EQ(std::get<std::string>(text.Content), "hello");
  EXPECT_FALSE(text.UUID);
  EXPECT_FALSE(text.ToolUseResult);

  // A non-object tool_use_result is ignored, and an empty block array is valid content.
  auto empty = std::get<UserMessage>(one(R"({"type":"user","message":{"content":[]},"tool_use_result":[1]})"));
  EXPECT_TRUE(std::get<std::vector<ContentBlock>>(empty.Content).empty());
  EXPECT_FALSE(empty.ToolUseResult);

  auto full = std::get<UserMessage>(one(
      R"({"type":"user","uuid":"u1","parent_tool_use_id":"p1","tool_use_result":{"stdout":"ok"},)"
      R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"x"}],"is_error":"yes"},)"
      R"({"type":"tool_result","tool_use_id":"t2","is_error":true,"content":null}]}})"));
  EXPECT_EQ(full.UUID, "u1");
  EXPECT_EQ(full.ParentToolUseID, "p1");
  EXPECT_EQ(Value(*full.ToolUseResult), Value::parse(R"({"stdout":"ok"})"));
  const auto& blocks = std::get<std::vector<ContentBlock>>(full.Content);
  ASSERT_EQ(blocks.size(), 2u);
  const auto& r1 = std::get<ToolResultBlock>(blocks[0]);
  EXPECT_EQ(r1.ToolUseID, "t1");
  // The non-boolean is_error "yes" leaves IsError absent instead of failing; the array content is
  // kept as a raw Value.
  EXPECT_FALSE(r1.IsError);
  EXPECT_EQ(r1.Content, Value::parse(R"([{"type":"text","text":"x"}])"));
  const auto& r2 = std::get<ToolResultBlock>(blocks[1]);
  EXPECT_EQ(r2.IsError, true);
  // Null tool result content stays null, and a boolean is_error is stored.
  EXPECT_TRUE(r2.Content.is_null());
}

TEST(ParserMessages, AssistantMessageBlocks) {
  auto m = std::get<AssistantMessage>(
      one(R"({"type":"assistant","message":{"model":"claude-sonnet","error":"rate_limit","content":[)"
          R"({"type":"text","text":"Looking."},{"type":"thinking","thinking":"hmm"},)"
          R"({"type":"thinking","thinking":"t","signature":"sig"},)"
          R"({"type":"tool_use","id":"tu1","name":"Read","input":{"path":"a.go","limit":10}},)"
          R"({"type":"tool_use","id":"tu2","name":"Grep","input":"not an object"}]}})"));
  EXPECT_EQ(m.Model, "claude-sonnet");
  EXPECT_TRUE(m.IsRateLimited());
  ASSERT_EQ(m.Content.size(), 5u);
  EXPECT_EQ(std::get<TextBlock>(m.Content[0]).Text, "Looking.");
  // A thinking block without a signature gets "".
  EXPECT_EQ(std::get<ThinkingBlock>(m.Content[1]).Signature, "");
  EXPECT_EQ(std::get<ThinkingBlock>(m.Content[2]).Signature, "sig");
  const auto& use = std::get<ToolUseBlock>(m.Content[3]);
  EXPECT_EQ(use.ToolUseID, "tu1");
  EXPECT_EQ(use.Name, "Read");
  EXPECT_EQ(Value(use.Input), Value::parse(R"({"path":"a.go","limit":10.0})"));
  EXPECT_TRUE(use.Input.at("limit").is_number_float());  // generic numbers decode as floats
  // Tool use input that is not an object becomes an empty Object rather than an error.
  EXPECT_TRUE(std::get<ToolUseBlock>(m.Content[4]).Input.empty());

  auto no_error =
      std::get<AssistantMessage>(one(R"({"type":"assistant","message":{"model":"m","content":[],"error":1}})"));
  // A non-string error is dropped, so the message reports no error.
  EXPECT_FALSE(no_error.HasError());
}

TEST(ParserMessages, SystemStreamEventAndControl) {
  // The line repeats "type"; Data holds every key of the line once, including type and subtype.
  auto sys = std::get<SystemMessage>(one(R"({"type":"system","subtype":"init","cwd":"/r","type":"system"})"));
  EXPECT_EQ(sys.Subtype, "init");
  EXPECT_EQ(Value(sys.Data), Value::parse(R"({"type":"system","subtype":"init","cwd":"/r"})"));

  auto ev = std::get<StreamEvent>(
      one(R"({"type":"stream_event","uuid":"u","session_id":"s","event":{"delta":"x"},"parent_tool_use_id":"p"})"));
  EXPECT_EQ(ev.UUID, "u");
  EXPECT_EQ(ev.SessionID, "s");
  EXPECT_EQ(ev.ParentToolUseID, "p");
  EXPECT_EQ(Value(ev.Event), Value::parse(R"({"delta":"x"})"));

  auto req = one(R"({"type":"control_request"})");
  EXPECT_EQ(Type(req), "control_request");
  // Control lines become RawControlMessage with the whole object in Data; here it holds only
  // "type".
  EXPECT_EQ(std::get<RawControlMessage>(req).Data.size(), 1u);
  auto resp = std::get<RawControlMessage>(one(R"({"type":"control_response","response":{"request_id":"r1"}})"));
  EXPECT_EQ(resp.MessageType, "control_response");
  EXPECT_EQ(resp.Data.at("response").at("request_id"), "r1");
}

TEST(ParserMessages, TextsDecodedLastKeyWinsKeysExact) {
  auto sys =
      std::get<SystemMessage>(one("{\"type\":\"system\",\"subtype\":\"first\",\"SubType\":\"other "
                                  "case\",\"subtype\":\"b\\\"\\u00e9\\n\xC3\xA9\xFF\","
                                  "\"nested\":{\"k\":[1,2.5,-0.5e1,true,null,\"x\"]}}"));
  EXPECT_EQ(sys.Subtype, "b\"\xC3\xA9\n\xC3\xA9\xEF\xBF\xBD");
  // Keys match exactly, so "SubType" stays a separate entry in Data.
  EXPECT_EQ(sys.Data.at("SubType"), "other case");
  // -0.5e1 decodes to -5.0, and all numbers become floats.
  EXPECT_EQ(Value(sys.Data.at("nested")), Value::parse(R"({"k":[1.0,2.5,-5.0,true,null,"x"]})"));
}

TEST(ParserMessages, ResultMessageTruncatesNumbersTowardZero) {
  const std::string base = R"({"type":"result","subtype":"success","is_error":false,"session_id":"s",)";
  // The conversion truncates toward zero: 12.9 gives 12, -0.5 gives 0 and 3.99 gives 3.
  auto r = std::get<ResultMessage>(one(base + R"("duration_ms":12.9,"duration_api_ms":-0.5,"num_turns":3.99})"));
  EXPECT_EQ(r.DurationMs, 12);
  EXPECT_EQ(r.DurationAPIMs, 0);
  EXPECT_EQ(r.NumTurns, 3);
  EXPECT_FALSE(r.TotalCostUSD);
  EXPECT_FALSE(r.Usage);
  EXPECT_FALSE(r.Result);
  EXPECT_FALSE(r.StructuredOutput);

  // -7.8 truncates to -7, and values beyond the int64 range saturate, so 1e30 gives the max and
  // -1e30 the min.
  auto neg = std::get<ResultMessage>(one(base + R"("duration_ms":-7.8,"duration_api_ms":1e30,"num_turns":-1e30})"));
  EXPECT_EQ(neg.DurationMs, -7);
  EXPECT_EQ(neg.DurationAPIMs, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(neg.NumTurns, std::numeric_limits<std::int64_t>::min());

  auto full = std::get<ResultMessage>(
      one(base +
          R"("duration_ms":1,"duration_api_ms":1,"num_turns":1,"total_cost_usd":0.25,)"
          R"("usage":{"input_tokens":3},"result":"done","structured_output":{"violation":true,"explanation":"x"}})"));
  EXPECT_EQ(full.TotalCostUSD, 0.25);
  EXPECT_EQ(full.Result, "done");
  EXPECT_EQ(*full.StructuredOutput, Value::parse(R"({"violation":true,"explanation":"x"})"));
  EXPECT_EQ(full.Usage->at("input_tokens"), 3.0);

  auto odd = std::get<ResultMessage>(
      one(base + R"("duration_ms":1,"duration_api_ms":1,"num_turns":1,"result":5,"usage":"u","total_cost_usd":"1",)"
                 R"("structured_output":false})"));
  EXPECT_FALSE(odd.Result);
  EXPECT_FALSE(odd.Usage);
  EXPECT_FALSE(odd.TotalCostUSD);
  EXPECT_EQ(odd.StructuredOutput, Value(false));

  auto null_output = std::get<ResultMessage>(
      one(base + R"("duration_ms":1,"duration_api_ms":1,"num_turns":1,"structured_output":null})"));
  EXPECT_FALSE(null_output.StructuredOutput);
}

// Numbers too small for a 64-bit float read as zero, as float decoding
// rounds them; only numbers too large fail the line.
TEST(ParserMessages, NumbersBeyondTheFloatRange) {
  struct Case {
    std::string number;
    std::optional<double> want;  // nothing: the line fails to decode
  };
  // 4.9e-324, the smallest subnormal double, survives; "0.001e311" is 1e308 and fits even though
  // its exponent alone would not; "1000e306" is 1e309 and fails.
  std::vector<Case> cases = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2e-324", 0.0},
      {"123e-330", 0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"0.0e-99999999999999999999", 0.0},
      {"4.9e-324", 4.9e-324},
      {"0.001e311", 1e308},
      {"1e999", std::nullopt},
      {"1000e306", std::nullopt},
      {"-1" + std::string(400, '0'), std::nullopt},
      {"1e99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    Parser p;
    ParsedLines got = p.ProcessLine(R"({"type":"system","subtype":"s","n":)" + c.number + "}");
    if (!c.want) {
      // Overflowing numbers fail at decoding, so the error is a JSONDecodeError, not a
      // MessageParseError.
      EXPECT_NE(core::ErrorAs<JSONDecodeError>(got.error), nullptr) << c.number;
      continue;
    }
    ASSERT_FALSE(got.error) << c.number << ": " << got.error.Text();
    EXPECT_EQ(std::get<SystemMessage>(got.messages.at(0)).Data.at("n").get<double>(), *c.want) << c.number;
  }
}

TEST(ParserMessages, IntegersOfCallerBuiltObjectsSaturate) {
  Object o = Value::parse(R"({"type":"result","subtype":"s","duration_api_ms":1,"is_error":false,"num_turns":-3,)"
                          R"("session_id":"x"})")
                 .get<Object>();
  // A uint64 maximum in a caller-built Object saturates to the int64 maximum, while the integer -3
  // is kept exactly.
  o["duration_ms"] = std::numeric_limits<std::uint64_t>::max();
  auto m = ParseMessage(o);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(std::get<ResultMessage>(*m).DurationMs, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(std::get<ResultMessage>(*m).NumTurns, -3);
}

TEST(ParserStream, ChunksLinesAndWhiteSpace) {
  Parser p;
  // A piece of only blanks and line breaks yields no messages and no error.
  ParsedLines blank = p.ProcessLine(" \t\n\r\n ");
  EXPECT_TRUE(blank.messages.empty());
  EXPECT_FALSE(blank.error);

  ParsedLines two =
      p.ProcessLine("{\"type\":\"system\",\"subtype\":\"a\"}\n\n  {\"type\":\"system\",\"subtype\":\"b\"}  \n");
  ASSERT_EQ(two.messages.size(), 2u);
  EXPECT_EQ(std::get<SystemMessage>(two.messages[0]).Subtype, "a");
  EXPECT_EQ(std::get<SystemMessage>(two.messages[1]).Subtype, "b");

  // The first line parses, the second fails, the third is dropped unread.
  ParsedLines mixed =
      p.ProcessLine("{\"type\":\"system\",\"subtype\":\"a\"}\n{\"type\":\"bogus\"}\n{\"type\":\"system\",\"subtype\":");
  ASSERT_EQ(mixed.messages.size(), 1u);
  EXPECT_EQ(mixed.error.Text(), "unknown message type: bogus");
  // Parsing stops at the first failing line: the earlier message is kept, and the unfinished third
  // line is discarded along with the buffer.
  EXPECT_EQ(p.BufferSize(), 0);
}

TEST(ParserStream, ObjectSplitOverPiecesJoinsWithoutWhiteSpace) {
  Parser p;
  ParsedLines first = p.ProcessLine(R"({"type":"system",)");
  EXPECT_TRUE(first.messages.empty());
  EXPECT_FALSE(first.error);
  // 17 is the length of the first piece, which waits in the buffer until the object closes.
  EXPECT_EQ(p.BufferSize(), 17);
  ParsedLines second = p.ProcessLine(R"("subtype":"in )");
  EXPECT_FALSE(second.error);
  ParsedLines third = p.ProcessLine(R"( it"})");
  ASSERT_EQ(third.messages.size(), 1u) << third.error.Text();
  // Each piece is trimmed before joining, so "in " and " it" become "init".
  EXPECT_EQ(std::get<SystemMessage>(third.messages[0]).Subtype, "init");  // blanks at the joints are lost
  EXPECT_EQ(p.BufferSize(), 0);

  p.ProcessLine("{\"type\":");
  // Reset drops the half object, so the next line parses alone.
  p.Reset();
  EXPECT_EQ(p.BufferSize(), 0);
  EXPECT_EQ(p.ProcessLine(R"({"type":"system","subtype":"x"})").messages.size(), 1u);
}

struct UndecodableCase {
  std::string line;
  std::string original;  // the decoder's error
};

// A piece that can never become an object empties the buffer with a decode
// error instead of blocking every later line until the buffer overflows.
TEST(ParserStream, UndecodableTextFailsAtOnceAndLaterLinesParse) {
  // Each case can never become an object, so it fails immediately; two objects on one line and a
  // number beyond the float range fail the same way.
  std::vector<UndecodableCase> cases = {
      {"Warning: something odd", "invalid character 'W' looking for beginning of value"},
      {R"({"type":"system","subtype":"a"} {"type":"system","subtype":"b"})",
       "invalid character '{' after top-level value"},
      {R"({"type":"system" "subtype":"a"})", "invalid character '\"' after object key:value pair"},
      {"[1,2]", "json: cannot unmarshal array into value of type map[string]any"},
      {R"("text")", "json: cannot unmarshal string into value of type map[string]any"},
      {"42", "json: cannot unmarshal number into value of type map[string]any"},
      {"true", "json: cannot unmarshal bool into value of type map[string]any"},
      {R"({"type":"system","subtype":"a","n":1e999})",
       "json: cannot unmarshal number 1e999 into value of type float64"},
  };
  for (const auto& c : cases) {
    Parser p;
    ParsedLines got = p.ProcessLine(c.line);
    EXPECT_TRUE(got.messages.empty());
    // The message quotes the offending text and ends with "...", and the decoder's error is both
    // OriginalError and Cause.
    EXPECT_EQ(got.error.Text(), "Failed to decode JSON: " + c.line + "...");
    const auto* detail = core::ErrorAs<JSONDecodeError>(got.error);
    ASSERT_NE(detail, nullptr) << c.line;
    EXPECT_EQ(detail->Line, c.line);
    EXPECT_EQ(detail->OriginalError.Text(), c.original);
    EXPECT_EQ(got.error.Cause().Text(), c.original);
    EXPECT_EQ(p.BufferSize(), 0);
    // Each later line parses, which shows the buffer was emptied.
    EXPECT_EQ(p.ProcessLine(R"({"type":"system","subtype":"next"})").messages.size(), 1u);
  }
}

TEST(ParserStream, StrayTextBeforeASplitObjectEndsAtTheFirstWrongByte) {
  Parser p;
  EXPECT_FALSE(p.ProcessLine(R"({"type":"result",)").error);
  // A new object starting in the middle of the unfinished one is a syntax error.
  ParsedLines bad = p.ProcessLine(R"({"type":"system","subtype":"x"})");
  ASSERT_TRUE(bad.error);
  // Line holds the buffered half joined with the new piece, the text that failed to decode.
  EXPECT_EQ(core::ErrorAs<JSONDecodeError>(bad.error)->Line, R"({"type":"result",{"type":"system","subtype":"x"})");
  EXPECT_EQ(p.ProcessLine(R"({"type":"system","subtype":"y"})").messages.size(), 1u);
}

TEST(ParserStream, LongOffendingTextIsQuotedTo100Bytes) {
  std::string line = "x" + std::string(200, 'y');
  core::Error err = failure(line);
  // Only the first 100 bytes are quoted before "...".
  EXPECT_EQ(err.Text(), "Failed to decode JSON: " + line.substr(0, 100) + "...");
}

// A system line of exactly `size` bytes.
std::string systemLineOfSize(size_t size) {
  std::string head = R"({"type":"system","subtype":"big","pad":")";
  std::string tail = R"("})";
  // The padding fills the remainder, so size must be at least the combined length of head and
  // tail.
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(ParserStream, BufferOfExactlyTheLimitDecodesOneMoreByteOverflows) {
  Parser p(kMaxParserBufferSize);
  ASSERT_EQ(kMaxParserBufferSize, 1048576);
  // The limit is inclusive: a buffer of exactly 1048576 bytes still decodes.
  ParsedLines at_limit = p.ProcessLine(systemLineOfSize(1048576));
  ASSERT_FALSE(at_limit.error) << at_limit.error.Text();
  ASSERT_EQ(at_limit.messages.size(), 1u);

  ParsedLines over = p.ProcessLine(systemLineOfSize(1048577));
  EXPECT_TRUE(over.messages.empty());
  EXPECT_EQ(over.error.Text(), "Failed to decode JSON: buffer overflow...");
  const auto* detail = core::ErrorAs<JSONDecodeError>(over.error);
  ASSERT_NE(detail, nullptr);
  // For overflow, Line is the fixed text "buffer overflow" and Position is 0, while the cause
  // gives the size and the limit.
  EXPECT_EQ(detail->Line, "buffer overflow");
  EXPECT_EQ(detail->Position, 0);
  EXPECT_EQ(detail->OriginalError.Text(), "buffer size 1048577 exceeds limit 1048576");
  EXPECT_EQ(p.BufferSize(), 0);
  // A line after the overflow parses, showing the buffer was emptied.
  EXPECT_EQ(p.ProcessLine(R"({"type":"system","subtype":"after"})").messages.size(), 1u);
}

TEST(ParserStream, UnfinishedObjectOverflowsAcrossPieces) {
  Parser p(1000);
  std::string start = R"({"type":"system","subtype":")" + std::string(600, 'a');
  // The 628-byte start is under the limit, so it waits in the buffer.
  EXPECT_FALSE(p.ProcessLine(start).error);
  ParsedLines over = p.ProcessLine(std::string(500, 'b'));
  // The limit applies to the joined buffer: 628 plus 500 is 1128, above 1000.
  EXPECT_EQ(over.error.Cause().Text(), "buffer size " + std::to_string(start.size() + 500) + " exceeds limit 1000");
  EXPECT_EQ(p.BufferSize(), 0);
}

// The results are not checked, since a Reset may fall between the two halves, leaving the second
// half to fail alone; the test checks only that concurrent calls complete and that BufferSize
// stays non-negative.
TEST(ParserStream, ResetAndSizeFromAnotherThread) {
  Parser p;
  std::thread reader([&p] {
    for (int i = 0; i < 200; ++i) {
      p.ProcessLine(R"({"type":"system",)");
      p.ProcessLine(R"("subtype":"x"})");
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_GE(p.BufferSize(), 0);
    if (i % 50 == 0) p.Reset();
  }
  reader.join();
}

}  // namespace
}  // namespace pelmisto::agentclient
