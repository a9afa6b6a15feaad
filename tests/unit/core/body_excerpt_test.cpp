#include "core/body_excerpt.h"

#include <gtest/gtest.h>

namespace pelmisto::core {
namespace {

TEST(BodyExcerpt, ShortBodiesStayWholeLongOnesAreCutAndMarked) {
  struct Case {
    std::string body;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... [cut: 5 bytes in all]"},
      // "é" is two bytes: a cut after its first byte moves before it.
      {"abc\xc3\xa9xyz", 4, "abc... [cut: 8 bytes in all]"},
      {"abc\xc3\xa9xyz", 5, "abc\xc3\xa9... [cut: 8 bytes in all]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(BodyExcerpt(c.body, c.limit), c.want);
  }
}

TEST(BodyExcerpt, FiftyMegabytesBecomeAShortLine) {
  const std::string huge(50u << 20, 'x');
  const std::string text = BodyExcerpt(huge);
  EXPECT_EQ(text, std::string(kBodyExcerptLimit, 'x') + "... [cut: 52428800 bytes in all]");
}

TEST(OutputExcerpt, ShortStreamsStayWholeLongOnesKeepTheirBeginningAndEnd) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", 8, ""},
      {"at the limit", "abcdefgh", 8, "abcdefgh"},
      {"one byte over", "abcdefghi", 8, "abcd... [1 bytes left out] ...fghi"},
      {"the final error kept", "start\n" + std::string(100, '.') + "\nfatal: gave up\n", 40,
       "start\n" + std::string(14, '.') + "... [82 bytes left out] .......\nfatal: gave up\n"},
      // "é" is two bytes: the beginning stops before one it would cut, the
      // end starts after one it would cut.
      {"characters kept whole", "abc\xc3\xa9xyz" + std::string(10, '-') + "\xc3\xa9xyz", 8,
       "abc... [17 bytes left out] ...xyz"},
      {"four-byte characters", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80" + std::string(10, '-') + "\xf0\x9f\x98\x80", 8,
       "\xf0\x9f\x98\x80... [14 bytes left out] ...\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExcerptOf(c.text, c.limit), c.want);
  }
}

// However the stream arrives, in pieces of any size or read only at its
// two ends, the excerpt is the same and never holds more than the limit.
TEST(OutputExcerpt, PiecesAndSkippedMiddlesGiveTheExcerptOfTheWhole) {
  std::string text = "first line\n";
  for (int i = 0; text.size() < 5000; ++i) text += "line " + std::to_string(i) + " \xc3\xa9\n";
  text += "last line\n";
  const std::string want = ExcerptOf(text);
  EXPECT_LE(want.size(), kOutputExcerptLimit + 40);
  EXPECT_EQ(want.rfind("first line\n", 0), 0u) << want;
  EXPECT_TRUE(want.ends_with("last line\n")) << want;
  for (std::size_t piece : {1, 3, 511, 512, 513, 4096}) {
    SCOPED_TRACE(piece);
    OutputExcerpt excerpt;
    for (std::size_t at = 0; at < text.size(); at += piece) excerpt.Add(std::string_view(text).substr(at, piece));
    EXPECT_EQ(excerpt.Size(), text.size());
    EXPECT_EQ(excerpt.Text(), want);
  }
  // Only the two ends read, as a caller that can seek does; a stream
  // within the limit has nothing to skip.
  for (const std::string& whole : {text, text.substr(0, 700)}) {
    SCOPED_TRACE(whole.size());
    const std::size_t head = std::min<std::size_t>(whole.size(), 512);
    const std::size_t tail = std::min<std::size_t>(whole.size() - head, 512);
    OutputExcerpt excerpt;
    excerpt.Add(std::string_view(whole).substr(0, head));
    excerpt.Skip(whole.size() - head - tail);
    excerpt.Add(std::string_view(whole).substr(whole.size() - tail));
    EXPECT_EQ(excerpt.Size(), whole.size());
    EXPECT_EQ(excerpt.Text(), ExcerptOf(whole));
  }
}

TEST(OutputExcerpt, TwoHundredMegabytesBecomeAShortLine) {
  OutputExcerpt excerpt;
  const std::string piece(64 * 1024, 'x');
  excerpt.Add("BEGIN ");
  for (int i = 0; i < 3200; ++i) excerpt.Add(piece);
  excerpt.Add(" END");
  const std::size_t total = 6 + 3200 * piece.size() + 4;
  EXPECT_EQ(excerpt.Text(), "BEGIN " + std::string(506, 'x') + "... [" + std::to_string(total - 1024) +
                                " bytes left out] ..." + std::string(508, 'x') + " END");
}

}  // namespace
}  // namespace pelmisto::core
