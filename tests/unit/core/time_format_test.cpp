#include "core/time_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace pelmisto::core {
namespace {

Timestamp at(std::int64_t secs, std::int32_t nanos, std::int32_t offset) {
  Timestamp t;
  t.unix_seconds = secs;
  t.nanos = nanos;
  t.utc_offset = offset;
  return t;
}

TEST(TimeFormat, WritesSecondsFractionAndOffset) {
  struct Case {
    Timestamp t;
    std::string seconds, nano;
  };
  // 1709802300 is 2024-03-07T09:05:00Z.
  const std::vector<Case> cases = {
      {at(1709802300, 0, 0), "2024-03-07T09:05:00Z", "2024-03-07T09:05:00Z"},
      {at(1709802300, 500000000, 0), "2024-03-07T09:05:00Z", "2024-03-07T09:05:00.5Z"},
      {at(1709802300, 120, 3600), "2024-03-07T10:05:00+01:00", "2024-03-07T10:05:00.00000012+01:00"},
      {at(1709802300, 999999999, -7 * 3600), "2024-03-07T02:05:00-07:00", "2024-03-07T02:05:00.999999999-07:00"},
      {at(1709802300, 0, 19800), "2024-03-07T14:35:00+05:30", "2024-03-07T14:35:00+05:30"},
      {at(1709766000, 0, -3600), "2024-03-06T22:00:00-01:00", "2024-03-06T22:00:00-01:00"},
      {Timestamp{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {at(951782400, 1000, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.seconds);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(TimeFormat, ParsesWhatItWritesAndKeepsTheOffset) {
  for (const char* text : {"2024-03-07T09:05:00Z", "2024-03-07T10:05:00.00000012+01:00",
                           "2024-03-07T02:05:00.999999999-07:00", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().Text();
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  auto t = ParseRFC3339("2024-03-07T10:05:00.5+01:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->unix_seconds, 1709802300);
  EXPECT_EQ(t->nanos, 500000000);
  EXPECT_EQ(t->utc_offset, 3600);
  CivilTime c = Civil(*t);
  EXPECT_EQ(c.hour, 10);
  EXPECT_EQ(c.minute, 5);
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(ParseRFC3339("2024-03-07T09:05:00.1234567891Z")->nanos, 123456789);
}

TEST(TimeFormat, RejectsTextOutsideTheForm) {
  for (const char* text :
       {"", "2024-03-07", "2024-03-07 09:05:00Z", "2024-03-07t09:05:00Z", "2024-03-07T09:05:00z", "2024-03-07T09:05:00",
        "2024-3-07T09:05:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-07T24:00:00Z",
        "2024-03-07T09:60:00Z", "2024-03-07T09:05:60Z", "2024-03-07T09:05:00+0100", "2024-03-07T09:05:00+01:00x",
        "2024-03-07T09:05:00.Z", "yesterday"}) {
    auto t = ParseRFC3339(text);
    EXPECT_FALSE(t.ok()) << text;
    if (!t.ok()) {
      EXPECT_EQ(t.error().Text().rfind("parsing time \"" + std::string(text) + "\"", 0), 0u) << t.error().Text();
    }
  }
}

TEST(TimeFormat, LocalClockCarriesTheLocalOffset) {
  const char* old = ::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "XXX-5:30", 1);
  ::tzset();
  Timestamp t = FromSystemClock(std::chrono::system_clock::time_point(std::chrono::seconds(1709802300)));
  EXPECT_EQ(FormatRFC3339(t), "2024-03-07T14:35:00+05:30");
  EXPECT_EQ(FormatRFC3339(FromSystemClock(t.ToSystemClock(), Zone::kUtc)), "2024-03-07T09:05:00Z");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace pelmisto::core
