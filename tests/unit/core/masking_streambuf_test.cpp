/*
 * Checks MaskingStreambuf, which sits between an ostream and a target buffer and replaces each
 * secret in the shared SecretFilter with [Filtered]. Text is held until a line ends, the stream is
 * flushed or the buffer is destroyed. A secret split across writes is still masked, a long line is
 * passed on in pieces without cutting a secret, and text without secrets comes out byte for byte.
 */
#include "core/masking_streambuf.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

namespace pelmisto::core {
namespace {

class MaskingStreambufTest : public ::testing::Test {
 protected:
  void SetUp() override { secrets_->Add("tok-SECRET-123"); }
  std::shared_ptr<SecretFilter> secrets_ = std::make_shared<SecretFilter>();
  std::stringstream target_;
};

TEST_F(MaskingStreambufTest, SecretsWrittenInPiecesAreMaskedWholeLinesPassOnAtOnce) {
  MaskingStreambuf buf(target_.rdbuf(), secrets_);
  std::ostream out(&buf);
  out << "Authorization: Bearer tok-SEC";
  EXPECT_EQ(target_.str(), "") << "a line is held until it ends";
  out << "RET-123\nnext ";
  EXPECT_EQ(target_.str(), "Authorization: Bearer [Filtered]\n");
  // A flush passes on the held partial line, masked, even without a line end.
  out << "tok-SECRET-123" << std::flush;
  EXPECT_EQ(target_.str(), "Authorization: Bearer [Filtered]\nnext [Filtered]");
}

TEST_F(MaskingStreambufTest, WhatIsHeldIsWrittenWhenTheBufferGoes) {
  {
    MaskingStreambuf buf(target_.rdbuf(), secrets_);
    std::ostream out(&buf);
    out << "no line end, tok-SECRET-123";
  }
  EXPECT_EQ(target_.str(), "no line end, [Filtered]");
}

TEST_F(MaskingStreambufTest, ALongLineInPiecesNeverSplitsASecret) {
  // One line of many 4 KB pieces (as a compact report is written), a secret
  // at every offset around the point where the buffer passes a piece on.
  MaskingStreambuf buf(target_.rdbuf(), secrets_);
  std::ostream out(&buf);
  std::string line;
  // Padding of 0 to 12 x's before each secret shifts it across every alignment against the
  // 4096-byte writes below.
  for (int i = 0; line.size() < 300000; ++i) line += std::string(static_cast<size_t>(i % 13), 'x') + "tok-SECRET-123";
  for (size_t at = 0; at < line.size(); at += 4096) out << line.substr(at, 4096);
  out << std::flush;
  EXPECT_EQ(target_.str().find("tok-SECRET"), std::string::npos);
  std::string want = line;
  // The search restarts at the replacement itself, which still finds the next secret because
  // [Filtered] cannot contain it.
  for (auto pos = want.find("tok-SECRET-123"); pos != std::string::npos; pos = want.find("tok-SECRET-123", pos)) {
    want.replace(pos, 14, "[Filtered]");
  }
  EXPECT_EQ(target_.str(), want);
}

TEST_F(MaskingStreambufTest, TextWithoutSecretsPassesUnchanged) {
  MaskingStreambuf buf(target_.rdbuf(), secrets_);
  std::ostream out(&buf);
  const std::string text = "line one\n\nline \xc3\xa9 three\n" + std::string(100000, 'x') + "\n";
  out << text << std::flush;
  EXPECT_EQ(target_.str(), text);
}

}  // namespace
}  // namespace pelmisto::core
