// Checks that a text quotes no piece of a secret: whole secrets may stand in
// it (the output masks them), cut ones may not.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmisto::test_support {

// A secret of 40 characters, none of whose pieces of 4 or more appear by
// chance in the texts the tests cut (ids, numbers, words).
inline constexpr std::string_view kCutSecret = "tkQvjASde5KgyNdHocfCBeqfLCd5MhpRRNdMNAdx";

// Success when `text`, with every whole `secret` taken out, holds no piece
// of `secret` of `shortest` bytes or more; else names the first one found.
inline ::testing::AssertionResult NoPieceOf(std::string text, std::string_view secret, std::size_t shortest = 4) {
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "\x01");
  }
  for (std::size_t from = 0; from + shortest <= secret.size(); ++from) {
    const std::string_view piece = secret.substr(from, shortest);
    if (const auto at = text.find(piece); at != std::string::npos) {
      return ::testing::AssertionFailure()
             << "a piece of the secret, \"" << piece << "\", at byte " << at << " of " << text.size();
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace pelmisto::test_support
