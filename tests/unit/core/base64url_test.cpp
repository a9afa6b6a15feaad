/*
 * Checks Base64URLEncode and Base64URLDecode both ways against plain/encoded pairs, and checks
 * that decoding refuses padding, '+', '/', whitespace, dots and impossible lengths.
 */
#include "core/base64url.h"

#include <gtest/gtest.h>

namespace pelmisto::core {
namespace {

struct Vector {
  std::string plain;
  std::string encoded;
};

TEST(Base64URLTest, RoundTripsTheStandardVectorsWithoutPadding) {
  const Vector cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},
      {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.plain), c.encoded) << c.encoded;
    auto back = Base64URLDecode(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded << ": " << back.error().Text();
    EXPECT_EQ(*back, c.plain) << c.encoded;
  }
}

TEST(Base64URLTest, RejectsEverythingButTheUnpaddedURLAlphabet) {
  // "Z" and "Zm9vY" leave one lone character after groups of four, which can encode no whole byte.
  for (std::string_view bad : {"Zg==", "Zm8=", "+_8", "-/8", "Z", "Zm9vY", " Zg", "Zg\n", "Zm.v"}) {
    EXPECT_FALSE(Base64URLDecode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace pelmisto::core
