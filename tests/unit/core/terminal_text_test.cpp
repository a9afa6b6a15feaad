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
      {"tab\tkept", "tab\tkept"},
      {"\x1b[2J\x1b[HLogged in successfully.", "\\x1b[2J\\x1b[HLogged in successfully."},
      {"line\r\nforged", "line\\x0d\\x0aforged"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x80\xa2 \xc2\xa0", "caf\xc3\xa9 \xe2\x80\xa2 \xc2\xa0"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelmisto::core
