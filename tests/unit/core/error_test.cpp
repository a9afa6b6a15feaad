/*
 * Checks four behaviours. Wrapping joins phrases with ": " and keeps the inner error as its cause.
 * Sentinels are found anywhere in a cause chain by identity, never by matching text. A typed
 * detail is reached through any depth of wrapping. Result holds either a value or an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace pelmisto::core {
namespace {

// Detail carried by a typed error. ErrorAs finds it by this type, not by the error's text.
struct PathDetail : ErrorDetail {
  std::string path;
  explicit PathDetail(std::string p) : path(std::move(p)) {}
};

TEST(Error, WrapPrefixesPhraseAndKeepsCause) {
  Error inner = Error::New("file not found");
  Error outer = Error::Wrap("failed to get diff", inner);
  EXPECT_EQ(outer.Text(), "failed to get diff: file not found");
  EXPECT_TRUE(outer.Cause().SameAs(inner));
  // Each wrap adds one more prefix in front, so two wraps give two phrases before the innermost
  // text.
  Error twice = Error::Wrap("outer", outer);
  EXPECT_EQ(twice.Text(), "outer: failed to get diff: file not found");
}

TEST(Error, IsFindsSentinelAnywhereInChainButNotByText) {
  static const Error kSentinel = Error::New("no more messages");
  // The outer text repeats the sentinel's words, but the match must come from Wrap keeping
  // kSentinel as a cause.
  Error chained = Error::WithCause("reading: no more messages, again", Error::Wrap("x", kSentinel));
  EXPECT_TRUE(ErrorIs(chained, kSentinel));
  // A fresh error with identical text is a different error, so no match. An empty Error matches
  // nothing.
  EXPECT_FALSE(ErrorIs(Error::New("no more messages"), kSentinel));
  EXPECT_FALSE(ErrorIs(Error(), kSentinel));
}

TEST(Error, AsFindsTypedDetailThroughWrapping) {
  Error typed = Error::Typed("not found: /x", std::make_shared<PathDetail>("/x"));
  Error wrapped = Error::Wrap("a", Error::Wrap("b", typed));
  const auto* d = ErrorAs<PathDetail>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->path, "/x");
  // An error built without a detail yields null rather than a detail of the wrong type.
  EXPECT_EQ(ErrorAs<PathDetail>(Error::New("plain")), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(good.error());
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
}

}  // namespace
}  // namespace pelmisto::core
