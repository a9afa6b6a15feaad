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

}  // namespace
}  // namespace pelmisto::core
