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
      {"\xC5\xBF", "S", true},                                         // long s / S
      {"\xE1\xBA\x9E", "\xC3\x9F", true},                              // capital sharp s / sharp s
      {"\xC4\xB0", "i", false},                                        // dotted capital I is not i
      {"\xC4\xB1", "i", false},                                        // dotless i is not i
      {"\xC4\xB1", "I", false},
      {"\xC4\xB0", "\xC4\xB1", false},
      {"\xC7\x85", "\xC7\x86", true},                  // Dž / dž
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret long I, outside the BMP
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(EqualFold(a, b), want) << a << " vs " << b;
}

}  // namespace
}  // namespace pelmisto::core
