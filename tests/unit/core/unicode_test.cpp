#include "core/unicode.h"

#include <gtest/gtest.h>

namespace pelmisto::core {
namespace {

TEST(EqualFold, ComparesUnderSimpleCaseFolding) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"Octo-Cat", "octo-cat", true},
      {"octo-cat", "octo-dog", false},
      {"", "", true},
      {"a", "", false},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},                // ÉTÉ / été
      {"\xCE\xA3", "\xCF\x82", true},                                  // Σ / ς
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80", true},  // МИР / мир
      {"k", "\xE2\x84\xAA", true},                                     // k / KELVIN SIGN
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(EqualFold(a, b), want) << a << " vs " << b;
}

}  // namespace
}  // namespace pelmisto::core
