/*
 * Checks the text and JSON line handlers byte for byte. Each test builds loggers over one shared
 * in-memory writer, with the clock pinned and TZ set to UTC, then compares the exact lines
 * written. Text lines start with time, level and message, then attributes whose group names are
 * joined by dots, while JSON nests groups as objects. The cases cover quoting and escaping, local
 * offsets and fraction precision, level names, derived attributes, empty groups and keys, the keep
 * filter, the minimum level, writer failures and masking of process secrets.
 */
#include "core/log/line_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/log/logger.h"
#include "core/secret_filter.h"
#include "memory_writer.h"

namespace pelmisto::core::log {
namespace {

using std::chrono::system_clock;

// 2026-12-13T14:00:00Z plus `nanos`.
system_clock::time_point fixedTime(int64_t nanos = 0) {
  // The sum is taken in nanoseconds and only then cast to the clock's own duration, which
  // truncates on a clock coarser than nanoseconds.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(1797170400) +
                                                                                     std::chrono::nanoseconds(nanos)));
}

class LineHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { setZone("UTC"); }
  // TZ is reset after each test too, because setenv changes the whole process and one test
  // switches zones; tzset makes the C time functions reread it.
  void TearDown() override { setZone("UTC"); }
  static void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  Logger text(HandlerOptions options = {}) { return at(NewTextHandler(writer_, std::move(options))); }
  Logger json(HandlerOptions options = {}) { return at(NewJSONHandler(writer_, std::move(options))); }
  // Every logger here reports the same instant, optionally shifted by nanos, which is what lets
  // the expected lines be exact strings.
  Logger at(HandlerPtr h, int64_t nanos = 0) {
    return Logger(std::move(h)).WithTimeSource([nanos] { return fixedTime(nanos); });
  }
  // Shared by text() and json(), so a test that logs through both sees both lines appended in call
  // order.
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
  Context ctx_ = Context::Background();
};

TEST_F(LineHandlerTest, TextLineHasTimeLevelMessageThenAttributes) {
  // The group's name becomes a prefix of its members' keys, giving group.key.
  text().Info(ctx_, "hello world", {{"key", "value"}, {"n", 42}, {"ok", true}, Group("group", {{"key", "v"}})});
  EXPECT_EQ(writer_->Text(),
            "time=2026-12-13T14:00:00.000Z level=INFO msg=\"hello world\" key=value n=42 ok=true "
            "group.key=v\n");
}

TEST_F(LineHandlerTest, ProcessSecretsAreMaskedInBothFormats) {
  // ProcessSecrets is process-wide, so once added the string is masked in the message and in
  // attribute values of both handlers.
  ProcessSecrets()->Add("tok-line-handler-SECRET");
  text().Error(ctx_, "failed: Bearer tok-line-handler-SECRET", {{"error", "echo tok-line-handler-SECRET"}});
  json().Error(ctx_, "failed: Bearer tok-line-handler-SECRET", {{"error", "echo tok-line-handler-SECRET"}});
  // Text times always carry three fraction digits, while the JSON time shows none at a whole
  // second.
  EXPECT_EQ(writer_->Text(),
            "time=2026-12-13T14:00:00.000Z level=ERROR msg=\"failed: Bearer [Filtered]\" error=\"echo [Filtered]\"\n"
            "{\"time\":\"2026-12-13T14:00:00Z\",\"level\":\"ERROR\",\"msg\":\"failed: Bearer [Filtered]\","
            "\"error\":\"echo [Filtered]\"}\n");
}

TEST_F(LineHandlerTest, JSONLineNestsGroupsAsObjects) {
  json().Warn(ctx_, "hello world",
              {{"key", "value"}, {"n", -3}, {"u", 7u}, {"f", 1.5}, {"ok", false}, Group("group", {{"key", "v"}})});
  // Numbers and booleans are written unquoted: -3, 7, 1.5, false.
  EXPECT_EQ(writer_->Text(),
            "{\"time\":\"2026-12-13T14:00:00Z\",\"level\":\"WARN\",\"msg\":\"hello world\",\"key\":\"value\",\"n\":-3,"
            "\"u\":7,\"f\":1.5,\"ok\":false,\"group\":{\"key\":\"v\"}}\n");
}

TEST_F(LineHandlerTest, TimesAreLocalWithOffsetAndFormatPrecision) {
  // In a POSIX TZ string a negative offset lies east of UTC, so 14:00Z prints as 19:30+05:30.
  setZone("XYZ-05:30");
  // 123456789 ns prints in text as .123, cut to milliseconds; the JSON line below shows 123456000
  // ns as .123456, microseconds.
  at(NewTextHandler(writer_, {}), 123456789).Info(ctx_, "a");
  at(NewJSONHandler(writer_, {}), 123456000).Info(ctx_, "b");
  EXPECT_EQ(writer_->Text(),
            "time=2026-12-13T19:30:00.123+05:30 level=INFO msg=a\n"
            "{\"time\":\"2026-12-13T19:30:00.123456+05:30\",\"level\":\"INFO\",\"msg\":\"b\"}\n");
}

TEST_F(LineHandlerTest, LevelNamesBetweenTheNamedLevelsCarryTheOffset) {
  // Named levels sit four apart (DEBUG -4, INFO 0, WARN 4, ERROR 8); any other value is written as
  // a nearby named level plus or minus the gap, so 1 is INFO+1, -6 is DEBUG-2 and 12 is ERROR+4.
  const std::pair<int, std::string> cases[] = {{-6, "DEBUG-2"}, {-4, "DEBUG"}, {-2, "DEBUG+2"}, {0, "INFO"},
                                               {1, "INFO+1"},   {4, "WARN"},   {8, "ERROR"},    {12, "ERROR+4"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelName(static_cast<Level>(level)), name) << level;
}

TEST_F(LineHandlerTest, TextQuotesValuesOnlyWhenTheyNeedIt) {
  // Quotes are added for an empty value, a space, '=', a quote, control characters, a non-breaking
  // space and invalid UTF-8; plain ASCII, valid é and a lone backslash stay bare.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "C:\\dir"},  // a backslash alone needs no quotes
      {"two\nlines\t", "\"two\\nlines\\t\""},
      {"bell\a", "\"bell\\a\""},
      {"\x01", "\"\\x01\""},
      {"héllo", "héllo"},
      {"no\u00a0break", "\"no\\u00a0break\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& [value, written] : cases) {
    // A fresh writer per case, so each comparison sees exactly one line.
    auto w = std::make_shared<MemoryWriter>();
    at(NewTextHandler(w, {})).Info(ctx_, "m", {{"k", value}});
    EXPECT_EQ(w->Text(), "time=2026-12-13T14:00:00.000Z level=INFO msg=m k=" + written + "\n") << value;
  }
}

TEST_F(LineHandlerTest, JSONEscapesOnlyWhatJSONRequires) {
  // Only quotes, backslashes, control characters and U+2028 are escaped here; '<', '&', '>' and é
  // stay literal, and the invalid byte becomes U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""}, {"a\nb\r\t", "\"a\\nb\\r\\t\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},         {"<a&b>", "\"<a&b>\""},
      {"héllo\u2028", "\"héllo\\u2028\""},        {"bad\xff", "\"bad\\ufffd\""},
  };
  for (const auto& [value, written] : cases) {
    auto w = std::make_shared<MemoryWriter>();
    at(NewJSONHandler(w, {})).Info(ctx_, "m", {{"k", value}});
    EXPECT_EQ(w->Text(), "{\"time\":\"2026-12-13T14:00:00Z\",\"level\":\"INFO\",\"msg\":\"m\",\"k\":" + written + "}\n")
        << value;
  }
}

TEST_F(LineHandlerTest, DerivedAttributesAndGroupsNestInOrder) {
  // An attribute added by With sits at the group depth in force when it was added; WithGroup opens
  // a level for everything after it, including the record's own attributes, so c lands under g.h.
  auto derive = [](Logger l) { return l.With({{"a", 1}}).WithGroup("g").With({{"b", 2}}).WithGroup("h"); };
  derive(text()).Info(ctx_, "m", {{"c", 3}});
  derive(json()).Info(ctx_, "m", {{"c", 3}});
  EXPECT_EQ(
      writer_->Text(),
      "time=2026-12-13T14:00:00.000Z level=INFO msg=m a=1 g.b=2 g.h.c=3\n"
      "{\"time\":\"2026-12-13T14:00:00Z\",\"level\":\"INFO\",\"msg\":\"m\",\"a\":1,\"g\":{\"b\":2,\"h\":{\"c\":3}}}\n");
}

TEST_F(LineHandlerTest, EmptyGroupsAreLeftOutAndEmptyKeysHandled) {
  // An empty group is omitted, an unnamed group spills its members into the parent, and an
  // attribute with an empty key is dropped.
  auto attrs = std::vector<Attr>{Group("empty", {}), Group("", {{"inlined", 1}}), {"", "dropped"}};
  // A group opened by WithGroup but never filled writes nothing at all.
  text().WithGroup("open").Info(ctx_, "m");
  json().WithGroup("open").Info(ctx_, "m");
  text().Info(ctx_, "m", attrs);
  json().Info(ctx_, "m", attrs);
  EXPECT_EQ(writer_->Text(),
            "time=2026-12-13T14:00:00.000Z level=INFO msg=m\n"
            "{\"time\":\"2026-12-13T14:00:00Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n"
            "time=2026-12-13T14:00:00.000Z level=INFO msg=m inlined=1\n"
            "{\"time\":\"2026-12-13T14:00:00Z\",\"level\":\"INFO\",\"msg\":\"m\",\"inlined\":1}\n");
}

TEST_F(LineHandlerTest, FilterSeesTheGroupPathAndCanEmptyAGroup) {
  std::vector<std::string> seen;
  HandlerOptions options;
  // keep is asked about each attribute together with the names of its enclosing groups, the
  // built-in time, level and msg included; returning false drops that attribute.
  options.keep = [&seen](const std::vector<std::string>& groups, const Attr& a) {
    std::string path;
    for (const auto& g : groups) path += g + ".";
    seen.push_back(path + a.key);
    return a.key != "secret";
  };
  json(options).WithGroup("g").Info(ctx_, "m", {{"secret", "x"}, Group("h", {{"secret", "y"}})});
  // The group h itself is not offered to keep, only its member; once both secrets go, h and then g
  // are empty and vanish from the line.
  EXPECT_EQ(seen, (std::vector<std::string>{"time", "level", "msg", "g.secret", "g.h.secret"}));
  EXPECT_EQ(writer_->Text(), "{\"time\":\"2026-12-13T14:00:00Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

TEST_F(LineHandlerTest, RecordsBelowTheMinimumLevelAreNotWritten) {
  HandlerOptions options;
  options.level = Level::kWarn;
  auto logger = text(options);
  // Enabled reports the handler's minimum level, so callers can skip building a record.
  EXPECT_FALSE(logger.Enabled(ctx_, Level::kInfo));
  logger.Info(ctx_, "quiet");
  // kFatal is four above ERROR and is named with that offset.
  logger.Log(ctx_, Level::kFatal, "loud");
  EXPECT_EQ(writer_->Text(), "time=2026-12-13T14:00:00.000Z level=ERROR+4 msg=loud\n");
}

TEST_F(LineHandlerTest, AFailingWriterIsReportedByTheHandler) {
  writer_->Fail();
  auto handler = NewTextHandler(writer_, {});
  // Calling Handle directly returns the writer's error itself; the Logger call after it only
  // exercises the same failure through the front end.
  Record record{fixedTime(), Level::kInfo, "m", core::SourceLocation::current(), ctx_, {}};
  EXPECT_EQ(handler->Handle(ctx_, record).Text(), "disk full");
  text().Info(ctx_, "dropped silently");
}

TEST_F(LineHandlerTest, ErrorsAreWrittenAsTheirText) {
  // An Error is written as its Text, the wrapping context and cause joined by ': ', and quoted
  // because of the spaces.
  text().Error(ctx_, "failed", {{"error", core::Error::Wrap("reading config", core::Error::New("no such file"))}});
  EXPECT_EQ(writer_->Text(),
            "time=2026-12-13T14:00:00.000Z level=ERROR msg=failed error=\"reading config: no such file\"\n");
}

}  // namespace
}  // namespace pelmisto::core::log
