#include "core/text_trim.h"

#include <gtest/gtest.h>

namespace pelmisto::core {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  tok en \n", "tok en"},
      {"\u00a0tok\u3000", "tok"},      // no-break and ideographic space
      {"\u2028tok\u0085", "tok"},      // line separator, next line
      {"tok\u200b", "tok\u200b"},      // zero-width space is not white space
      {"\xc2tok\xa0", "\xc2tok\xa0"},  // broken UTF-8 is left alone
      {"é ", "é"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace pelmisto::core
