// Span data shortened when it is recorded, before it is masked: the cut
// keeps no piece of a secret, and other texts are cut as they always were.
#include <gtest/gtest.h>

#include <string>

#include "core/tracing.h"
#include "support/secret_fragments.h"

namespace pelmisto::core::tracing {
namespace {

using nlohmann::ordered_json;
using test_support::kCutSecret;
using test_support::NoPieceOf;

// `size` bytes of filler with the secret at `at` (none when npos).
std::string textWith(std::size_t size, std::size_t at) {
  std::string text(size, 'd');
  if (at != std::string::npos) text.replace(at, kCutSecret.size(), kCutSecret);
  return text;
}

TEST(SummarizeText, TheCutKeepsNoPieceOfASecret) {
  struct Case {
    std::string name;
    std::size_t at;    // where the secret starts
    std::size_t kept;  // bytes kept before "..."
  };
  const Case cases[] = {
      {"no secret", std::string::npos, 1024},
      {"1 byte of the secret before the cut", 1023, 1023},
      {"20 bytes of the secret before the cut", 1004, 1004},
      {"39 bytes of the secret before the cut", 985, 985},
      {"the secret ending at the cut", 984, 1024},
      {"the secret starting at the cut", 1024, 1024},
      {"the secret at the very beginning", 0, 1024},
  };
  SecretFilter secrets;
  secrets.Add(kCutSecret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = textWith(2000, c.at);
    const ordered_json got = SummarizeText(text, secrets);
    EXPECT_EQ(got, text.substr(0, c.kept) + "...");
    EXPECT_TRUE(NoPieceOf(got.get<std::string>(), kCutSecret));
    // A text within the limit is not cut, whatever it holds.
    EXPECT_EQ(SummarizeText(text.substr(0, 1024), secrets), text.substr(0, 1024));
  }
}

TEST(SummarizeData, AnObjectsOrArraysTextIsCutWhereNoSecretCrossesTheCut) {
  SecretFilter secrets;
  secrets.Add(kCutSecret);
  // The secret stands at byte 992 of the string: at 1004 of the object's
  // compact text {"content":"...", at 994 of the array's ["...".
  const ordered_json values[] = {{{"content", textWith(2000, 992)}}, ordered_json::array({textWith(2000, 992)})};
  for (const auto& value : values) {
    const std::string text = value.dump();
    SCOPED_TRACE(text.substr(0, 12));
    const std::size_t at = text.find(kCutSecret);
    ASSERT_LT(at, 1024u);
    const ordered_json got = SummarizeData(value, secrets);
    EXPECT_EQ(got, text.substr(0, at) + "...");
    EXPECT_TRUE(NoPieceOf(got.get<std::string>(), kCutSecret));
  }
  // Without a secret the cut is where it always was.
  const ordered_json plain = {{"content", textWith(2000, std::string::npos)}};
  EXPECT_EQ(SummarizeData(plain, secrets), plain.dump().substr(0, 1024) + "...");
  EXPECT_EQ(SummarizeData(42, secrets), 42);
}

}  // namespace
}  // namespace pelmisto::core::tracing
