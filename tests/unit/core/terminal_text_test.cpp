#include "core/terminal_text.h"

#include <gtest/gtest.h>

namespace pelmisto::core {
namespace {

TEST(TerminalSafeTest, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain name", "plain name"},
      {"", ""},
      {"tab\tkept", "tab\tkept"},
      {"\x1b[2J\x1b[HLogged in successfully.", "\\x1b[2J\\x1b[HLogged in successfully."},
      {"line\r\nforged", "line\\x0d\\x0aforged"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1 controls written in UTF-8: both bytes escaped.
      {"csi \xc2\x9b"
       "31mred",
       "csi \\xc2\\x9b31mred"},
      {"osc \xc2\x9d"
       "0;title\xc2\x9c",
       "osc \\xc2\\x9d0;title\\xc2\\x9c"},
      {"first \xc2\x80 nel \xc2\x85 last \xc2\x9f", "first \\xc2\\x80 nel \\xc2\\x85 last \\xc2\\x9f"},
      // Bytes 0x80 to 0x9F outside any valid UTF-8 character, one by one.
      {"raw \x9b"
       "31m",
       "raw \\x9b31m"},
      {"\x80\x9f\x85", "\\x80\\x9f\\x85"},
      {"a\xe2\x80", "a\xe2\\x80"},                 // cut three-byte character
      {"\xf0\x9f\x98", "\xf0\\x9f\\x98"},          // cut four-byte character
      {"\xc0\x9b\xc1\x9b", "\xc0\\x9b\xc1\\x9b"},  // overlong forms
      {"\xed\xa0\x80", "\xed\xa0\\x80"},           // a surrogate
      {"\xc2\x1b[2J", "\xc2\\x1b[2J"},             // a lead byte before a C0 control
      // Other bytes that are not valid UTF-8 stay as they are.
      {"cut \xc2", "cut \xc2"},
      {"\xff\xfe\xa0", "\xff\xfe\xa0"},
      // Valid text from U+00A0 on is unchanged, whatever its continuation bytes.
      {"caf\xc3\xa9 \xe2\x80\xa2 \xc2\xa0", "caf\xc3\xa9 \xe2\x80\xa2 \xc2\xa0"},
      {"\xc4\x81 \xc5\x9b \xd0\x90", "\xc4\x81 \xc5\x9b \xd0\x90"},                                // ā ś А
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},  // 日本 😀
      {"\xc2\xa1\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xc2\xa1\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelmisto::core
