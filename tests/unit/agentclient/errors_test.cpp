/*
 * Checks the agent client's error constructors. Each one builds a core::Error whose text joins its
 * own message with an optional cause or path. Each also carries a typed detail, with a Type
 * string, that core::ErrorAs or AsCLINotFoundError recovers, also through layers added by
 * core::Error::Wrap. JSON decode errors quote at most 100 bytes of the bad line, followed by
 * "...", and leave out a registered secret that the cut would split.
 */
#include "agentclient/errors.h"

#include <gtest/gtest.h>

#include "core/secret_filter.h"
#include "support/secret_fragments.h"

namespace pelmisto::agentclient {
namespace {

TEST(AgentErrors, ConnectionErrorTextAddsCauseAfterColon) {
  core::Error cause = core::Error::New("stat /x: No such file or directory");
  // The cause's text follows after ": ", while the detail's message keeps only the constructor's
  // own words.
  core::Error with = NewConnectionError("working directory does not exist: /x", cause);
  EXPECT_EQ(with.Text(), "working directory does not exist: /x: stat /x: No such file or directory");
  EXPECT_TRUE(with.Cause().SameAs(cause));
  const auto* detail = core::ErrorAs<BaseError>(with);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Type(), "connection_error");
  EXPECT_EQ(detail->message, "working directory does not exist: /x");

  core::Error without = NewConnectionError("failed to start");
  EXPECT_EQ(without.Text(), "failed to start");
  EXPECT_FALSE(without.Cause());
}

TEST(AgentErrors, CLINotFoundErrorAppendsPathOnlyWhenGiven) {
  // With an empty path nothing is appended to the message.
  core::Error bare = NewCLINotFoundError("", "Claude Code not found");
  EXPECT_EQ(bare.Text(), "Claude Code not found");
  auto found = AsCLINotFoundError(bare);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, "");
  EXPECT_EQ(found->Type(), "cli_not_found_error");
  EXPECT_FALSE(bare.Cause());

  core::Error with_path = NewCLINotFoundError("/opt/claude", "Claude Code not found");
  EXPECT_EQ(with_path.Text(), "Claude Code not found: /opt/claude");
  EXPECT_EQ(AsCLINotFoundError(with_path)->Path, "/opt/claude");
}

TEST(AgentErrors, JSONDecodeErrorQuotesAtMost100BytesAndUnwrapsToOriginal) {
  core::Error original = core::Error::New("invalid character 'x' looking for beginning of value");
  // Even a short line gets "...", and the position is kept in the detail but not shown in the
  // text.
  core::Error shortErr = NewJSONDecodeError("abcde", 3, original);
  EXPECT_EQ(shortErr.Text(), "Failed to decode JSON: abcde...");
  EXPECT_TRUE(shortErr.Cause().SameAs(original));
  const auto* detail = core::ErrorAs<JSONDecodeError>(shortErr);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Type(), "json_decode_error");
  EXPECT_EQ(detail->Line, "abcde");
  EXPECT_EQ(detail->Position, 3);
  EXPECT_TRUE(detail->OriginalError.SameAs(original));

  // 99 ASCII bytes then a two-byte character: the cut falls inside it.
  std::string line = std::string(99, 'a') + "\xC3\xA9" + std::string(49, 'b');
  ASSERT_EQ(line.size(), 150u);
  core::Error longErr = NewJSONDecodeError(line, 0, original);
  EXPECT_EQ(longErr.Text(), "Failed to decode JSON: " + std::string(99, 'a') + "\xC3" + "...");
  EXPECT_EQ(core::ErrorAs<JSONDecodeError>(longErr)->Line, line);
}

// A secret that the quoted part of the line would cut is left out whole; a
// line without one is cut as ever.
TEST(AgentErrors, JSONDecodeErrorQuotesNoPieceOfASecret) {
  // The secret is registered with the process-wide filter that NewJSONDecodeError consults.
  core::ProcessSecrets()->Add(test_support::kCutSecret);
  const std::string secret(test_support::kCutSecret);
  core::Error original = core::Error::New("invalid character");
  // At each offset the 100-byte cut falls inside the secret, so the quote stops just before it and
  // keeps only the `at` a's.
  for (size_t at : {61u, 80u, 99u}) {
    SCOPED_TRACE(at);
    const std::string line = std::string(at, 'a') + secret + std::string(60, 'b');
    const std::string text = NewJSONDecodeError(line, 0, original).Text();
    EXPECT_EQ(text, "Failed to decode JSON: " + std::string(at, 'a') + "...");
    EXPECT_TRUE(test_support::NoPieceOf(text, secret));
  }
  // A secret lying wholly within the first 100 bytes leaves the cut where it was.
  const std::string within = std::string(10, 'a') + secret + std::string(100, 'b');
  EXPECT_EQ(NewJSONDecodeError(within, 0, original).Text(), "Failed to decode JSON: " + within.substr(0, 100) + "...");
}

TEST(AgentErrors, MessageParseErrorKeepsDataAndHasNoCause) {
  // Data keeps the offending value for the caller, and no cause is attached.
  core::Error err = NewMessageParseError("content block must be an object", Value("text"));
  EXPECT_EQ(err.Text(), "content block must be an object");
  EXPECT_FALSE(err.Cause());
  const auto* detail = core::ErrorAs<MessageParseError>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Type(), "message_parse_error");
  EXPECT_EQ(detail->Data, Value("text"));
}

TEST(AgentErrors, AsCLINotFoundErrorWalksTheChain) {
  core::Error missing = NewCLINotFoundError("", "Claude Code not found");
  // Wrap puts its message in front of the inner text, separated by ": ".
  core::Error wrapped = core::Error::Wrap("failed to create query transport", missing);
  EXPECT_EQ(wrapped.Text(), "failed to create query transport: Claude Code not found");
  EXPECT_TRUE(AsCLINotFoundError(wrapped));
  EXPECT_TRUE(AsCLINotFoundError(core::Error::Wrap("outer", wrapped)));

  // `missing` has no cause, so this ConnectionError's chain holds no CLINotFoundError.
  EXPECT_FALSE(AsCLINotFoundError(NewConnectionError("failed", missing.Cause())));
  EXPECT_FALSE(AsCLINotFoundError(core::Error::Wrap("x", NewConnectionError("failed to start"))));
  // A default-constructed Error yields no typed detail.
  EXPECT_FALSE(AsCLINotFoundError(core::Error()));
}

}  // namespace
}  // namespace pelmisto::agentclient
