#include "core/quote.h"

#include <gtest/gtest.h>

namespace pelmisto::core {
namespace {

TEST(QuoteText, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"Eval", "\"Eval\""},
      {"", "\"\""},
      {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\x01\""},
      {"\a\b\f\r\t\v", "\"\\a\\b\\f\\r\\t\\v\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"\xff", "\"\\xff\""},                                 // not UTF-8
      {"\xc3", "\"\\xc3\""},                                 // cut short
      {"\xc0\x80", "\"\\xc0\\x80\""},                        // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},               // a surrogate
      {"\xc2\x85", "\"\\u0085\""},                           // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                           // no-break space
      {"\xc2\xad", "\"\\u00ad\""},                           // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},                       // zero width space
      {"\xe2\x80\xa8", "\"\\u2028\""},                       // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},                       // byte order mark
      {"\xee\x80\x80", "\"\\ue000\""},                       // private use
      {"\xf0\x9d\x85\xb3", "\"\\U0001d173\""},               // musical symbol format character
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},               // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji: printable
      {"caf\xc3\xa9 \xce\xa3", "\"caf\xc3\xa9 \xce\xa3\""},  // letters and the ASCII space
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace pelmisto::core
