#include "core/body_excerpt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/secret_fragments.h"

namespace pelmisto::core {
namespace {

using test_support::kCutSecret;
using test_support::NoPieceOf;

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

TEST(OutputExcerpt, ShortStreamsStayWholeLongOnesKeepTheirBeginningAndEnd) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", 8, ""},
      {"at the limit", "abcdefgh", 8, "abcdefgh"},
      {"one byte over", "abcdefghi", 8, "abcd... [1 bytes left out] ...fghi"},
      {"the final error kept", "start\n" + std::string(100, '.') + "\nfatal: gave up\n", 40,
       "start\n" + std::string(14, '.') + "... [82 bytes left out] .......\nfatal: gave up\n"},
      // "é" is two bytes: the beginning stops before one it would cut, the
      // end starts after one it would cut.
      {"characters kept whole", "abc\xc3\xa9xyz" + std::string(10, '-') + "\xc3\xa9xyz", 8,
       "abc... [17 bytes left out] ...xyz"},
      {"four-byte characters", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80" + std::string(10, '-') + "\xf0\x9f\x98\x80", 8,
       "\xf0\x9f\x98\x80... [14 bytes left out] ...\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExcerptOf(c.text, c.limit), c.want);
  }
}

// However the stream arrives, in pieces of any size or read only at its
// two ends, the excerpt is the same and never holds more than the limit.
TEST(OutputExcerpt, PiecesAndSkippedMiddlesGiveTheExcerptOfTheWhole) {
  std::string text = "first line\n";
  for (int i = 0; text.size() < 5000; ++i) text += "line " + std::to_string(i) + " \xc3\xa9\n";
  text += "last line\n";
  const std::string want = ExcerptOf(text);
  EXPECT_LE(want.size(), kOutputExcerptLimit + 40);
  EXPECT_EQ(want.rfind("first line\n", 0), 0u) << want;
  EXPECT_TRUE(want.ends_with("last line\n")) << want;
  for (std::size_t piece : {1, 3, 511, 512, 513, 4096}) {
    SCOPED_TRACE(piece);
    OutputExcerpt excerpt;
    for (std::size_t at = 0; at < text.size(); at += piece) excerpt.Add(std::string_view(text).substr(at, piece));
    EXPECT_EQ(excerpt.Size(), text.size());
    EXPECT_EQ(excerpt.Text(), want);
  }
  // Only the two ends read, as a caller that can seek does; a stream
  // within the limit has nothing to skip.
  for (const std::string& whole : {text, text.substr(0, 700)}) {
    SCOPED_TRACE(whole.size());
    const std::size_t head = std::min<std::size_t>(whole.size(), 512);
    const std::size_t tail = std::min<std::size_t>(whole.size() - head, 512);
    OutputExcerpt excerpt;
    excerpt.Add(std::string_view(whole).substr(0, head));
    excerpt.Skip(whole.size() - head - tail);
    excerpt.Add(std::string_view(whole).substr(whole.size() - tail));
    EXPECT_EQ(excerpt.Size(), whole.size());
    EXPECT_EQ(excerpt.Text(), ExcerptOf(whole));
  }
}

TEST(OutputExcerpt, TwoHundredMegabytesBecomeAShortLine) {
  OutputExcerpt excerpt;
  const std::string piece(64 * 1024, 'x');
  excerpt.Add("BEGIN ");
  for (int i = 0; i < 3200; ++i) excerpt.Add(piece);
  excerpt.Add(" END");
  const std::size_t total = 6 + 3200 * piece.size() + 4;
  EXPECT_EQ(excerpt.Text(), "BEGIN " + std::string(506, 'x') + "... [" + std::to_string(total - 1024) +
                                " bytes left out] ..." + std::string(508, 'x') + " END");
}

// Secrets that the cuts below must not split: kCutSecret, one that ends with
// its first five bytes and one that begins with its last five, so that
// leaving one out whole can put the cut inside the next.
const std::string kSecret(kCutSecret);
const std::string kBefore = std::string(35, 'Z') + kSecret.substr(0, 5);
const std::string kAfter = kSecret.substr(35) + std::string(35, 'Y');

std::shared_ptr<SecretFilter> cutSecrets() {
  auto secrets = std::make_shared<SecretFilter>();
  for (const auto& secret : {kSecret, kBefore, kAfter}) secrets->Add(secret);
  return secrets;
}

// `size` bytes of filler with `texts` written over it at their offsets.
std::string streamWith(std::size_t size, const std::vector<std::pair<std::size_t, std::string>>& texts) {
  std::string text(size, 'x');
  for (std::size_t i = 0; i < size; i += 64) text[i] = '\n';
  for (const auto& [at, piece] : texts) text.replace(at, piece.size(), piece);
  return text;
}

// Success when `text` holds the secrets above only whole.
::testing::AssertionResult noPieces(std::string text) {
  for (const auto& secret : {kSecret, kBefore, kAfter}) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "\x01");
  }
  for (const auto& secret : {kSecret, kBefore, kAfter}) {
    if (auto r = NoPieceOf(text, secret); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

// A stream of 2000 bytes quoted by its first 512 and last 512 bytes (the
// last begin at byte 1488), with secrets at the given places.
struct excerptCase {
  std::string name;
  std::vector<std::pair<std::size_t, std::string>> texts;
  std::size_t head;  // bytes of the beginning kept
  std::size_t tail;  // bytes of the end kept
};

const std::vector<excerptCase>& excerptCases() {
  static const std::vector<excerptCase> cases = {
      {"no secret", {}, 512, 512},
      {"1 byte of a secret before the head's end", {{511, kSecret}}, 511, 512},
      {"20 bytes of a secret before the head's end", {{492, kSecret}}, 492, 512},
      {"39 bytes of a secret before the head's end", {{473, kSecret}}, 473, 512},
      {"a secret ending where the head ends", {{472, kSecret}}, 512, 512},
      {"a secret starting where the head ends", {{512, kSecret}}, 512, 512},
      {"a secret at the stream's very beginning", {{0, kSecret}}, 512, 512},
      {"1 byte of a secret after the tail's start", {{1449, kSecret}}, 512, 511},
      {"20 bytes of a secret after the tail's start", {{1468, kSecret}}, 512, 492},
      {"39 bytes of a secret after the tail's start", {{1487, kSecret}}, 512, 473},
      {"a secret ending where the tail starts", {{1448, kSecret}}, 512, 512},
      {"a secret starting where the tail starts", {{1488, kSecret}}, 512, 512},
      {"a secret at the stream's very end", {{1960, kSecret}}, 512, 512},
      {"a secret across each cut", {{492, kSecret}, {1468, kSecret}}, 492, 492},
      {"a secret across the head's end inside another", {{450, kBefore}, {485, kSecret}}, 450, 512},
      {"a secret across the tail's start inside another", {{1470, kSecret}, {1505, kAfter}}, 512, 455},
      // Not a secret, only its beginning or its end: cut as any text.
      {"a secret's beginning across the head's end", {{500, kSecret.substr(0, 30)}}, 512, 512},
      {"a secret's end across the tail's start", {{1470, kSecret.substr(10)}}, 512, 512},
  };
  return cases;
}

// The excerpt of `text` that keeps `head` and `tail` bytes of it.
std::string excerptKeeping(const std::string& text, std::size_t head, std::size_t tail) {
  return text.substr(0, head) + "... [" + std::to_string(text.size() - head - tail) + " bytes left out] ..." +
         text.substr(text.size() - tail);
}

TEST(OutputExcerpt, NoCutKeepsAPieceOfASecretAndTextsWithoutOneAreCutAsBefore) {
  const auto secrets = cutSecrets();
  for (const auto& c : excerptCases()) {
    SCOPED_TRACE(c.name);
    const std::string text = streamWith(2000, c.texts);
    const std::string got = ExcerptOf(text, kOutputExcerptLimit, secrets);
    EXPECT_EQ(got, excerptKeeping(text, c.head, c.tail));
    if (noPieces(text)) {
      EXPECT_TRUE(noPieces(got));
    }
    // Without secrets to mind, the cuts are where they always were.
    EXPECT_EQ(ExcerptOf(text, kOutputExcerptLimit, std::make_shared<SecretFilter>()), excerptKeeping(text, 512, 512));
  }
  // A stream just over the limit, whose one secret crosses both cuts: it
  // is left out of both.
  const std::string short_text = streamWith(1030, {{500, kSecret}});
  EXPECT_EQ(ExcerptOf(short_text, kOutputExcerptLimit, secrets), excerptKeeping(short_text, 500, 490));
  // Within the limit the stream is quoted whole, for the output to mask.
  const std::string within = streamWith(1024, {{500, kSecret}});
  EXPECT_EQ(ExcerptOf(within, kOutputExcerptLimit, secrets), within);
}

// However the stream arrives (in pieces of any size, or only its two ends
// read, the margins included), the excerpt is that of the whole stream.
TEST(OutputExcerpt, PiecesAndSkippedMiddlesKeepNoPieceOfASecret) {
  const auto secrets = cutSecrets();
  for (const auto& c : excerptCases()) {
    SCOPED_TRACE(c.name);
    const std::string text = streamWith(2000, c.texts);
    const std::string want = ExcerptOf(text, kOutputExcerptLimit, secrets);
    for (std::size_t piece : {1, 3, 39, 40, 41, 511, 512, 552, 553, 4096}) {
      SCOPED_TRACE(piece);
      OutputExcerpt excerpt(kOutputExcerptLimit, secrets);
      for (std::size_t at = 0; at < text.size(); at += piece) excerpt.Add(std::string_view(text).substr(at, piece));
      EXPECT_EQ(excerpt.Text(), want);
    }
    OutputExcerpt ends(kOutputExcerptLimit, secrets);
    const std::size_t head = ends.HeadBytes();
    const std::size_t tail = ends.TailBytes();
    ends.Add(std::string_view(text).substr(0, head));
    ends.Skip(text.size() - head - tail);
    ends.Add(std::string_view(text).substr(text.size() - tail));
    EXPECT_EQ(ends.Text(), want);
    // A caller that reads no margin: what lies beyond is unknown, so a
    // secret begun or ended at an edge is left out.
    OutputExcerpt bare(kOutputExcerptLimit, secrets);
    bare.Add(std::string_view(text).substr(0, 512));
    bare.Skip(text.size() - 1024);
    bare.Add(std::string_view(text).substr(text.size() - 512));
    if (noPieces(text)) {
      EXPECT_TRUE(noPieces(bare.Text())) << bare.Text();
    }
  }
}

// A secret that becomes known while the stream is read (a token read by
// another thread) is still not split; the head stays the stream's beginning.
TEST(OutputExcerpt, ASecretAddedWhileTheStreamIsReadIsNotSplit) {
  auto secrets = std::make_shared<SecretFilter>();
  const std::string text = streamWith(2000, {{492, kSecret}, {1468, kSecret}});
  OutputExcerpt excerpt(kOutputExcerptLimit, secrets);
  excerpt.Add(std::string_view(text).substr(0, 600));
  secrets->Add(kSecret);
  excerpt.Add(std::string_view(text).substr(600));
  const std::string got = excerpt.Text();
  EXPECT_TRUE(noPieces(got)) << got;
  EXPECT_EQ(got, excerptKeeping(text, 492, 492));
}

TEST(BodyExcerpt, NoCutKeepsAPieceOfASecret) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::size_t, std::string>> texts;
    std::size_t kept;
  };
  const Case cases[] = {
      {"no secret", {}, 512},
      {"1 byte of a secret before the cut", {{511, kSecret}}, 511},
      {"20 bytes of a secret before the cut", {{492, kSecret}}, 492},
      {"39 bytes of a secret before the cut", {{473, kSecret}}, 473},
      {"a secret ending at the cut", {{472, kSecret}}, 512},
      {"a secret starting at the cut", {{512, kSecret}}, 512},
      {"a secret at the body's end", {{560, kSecret}}, 512},
      {"a secret across the cut inside another", {{450, kBefore}, {485, kSecret}}, 450},
      {"a secret's beginning across the cut", {{500, kSecret.substr(0, 30)}}, 512},
      // A whole secret before the cut stays, for the output to mask.
      {"a secret before the cut and one across it", {{100, kSecret}, {492, kSecret}}, 492},
  };
  const auto secrets = cutSecrets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = streamWith(600, c.texts);
    const std::string got = BodyExcerpt(body, kBodyExcerptLimit, *secrets);
    EXPECT_EQ(got, body.substr(0, c.kept) + "... [cut: 600 bytes in all]");
    if (noPieces(body)) {
      EXPECT_TRUE(noPieces(got));
    }
  }
  // A secret across the cut after a two-byte character: the cut moves to
  // the secret's start, a character boundary.
  const std::string body = std::string(490, 'a') + "\xc3\xa9" + kSecret + std::string(100, 'b');
  EXPECT_EQ(BodyExcerpt(body, kBodyExcerptLimit, *secrets), body.substr(0, 492) + "... [cut: 632 bytes in all]");
}

}  // namespace
}  // namespace pelmisto::core
