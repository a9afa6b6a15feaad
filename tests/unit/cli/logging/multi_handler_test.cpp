/*
 * Checks the composite log handler that newMultiHandler builds over RecordingHandler children. The
 * composite counts as enabled when any child is, and it passes each record only to the children
 * enabled for that record's level, in list order. It stops at the first child whose Handle fails
 * and returns that error. Deriving with attributes or a group gives a new composite over derived
 * children, and the original stays as it was.
 */
#include "cli/logging/multi_handler.h"

#include <gtest/gtest.h>

#include "recording_handler.h"

namespace pelmisto::cli {
namespace {

using core::log::Level;

class MultiHandlerTest : public ::testing::Test {
 protected:
  // Builds a record at the given level with message "m", the current time, the call site and the
  // fixture's context; the last field is left empty.
  core::log::Record record(Level level) {
    return core::log::Record{std::chrono::system_clock::now(), level, "m", core::SourceLocation::current(), ctx_, {}};
  }
  core::Context ctx_ = core::Context::Background();
  // local_ takes Info and above and reporter_ takes Error and above, so the two minimums split the
  // levels into three bands for the tests below.
  std::shared_ptr<RecordingHandler> local_ = std::make_shared<RecordingHandler>(Level::kInfo, "local");
  std::shared_ptr<RecordingHandler> reporter_ = std::make_shared<RecordingHandler>(Level::kError, "reporter");
};

TEST_F(MultiHandlerTest, EnabledWhenAnyHandlerIs) {
  auto multi = newMultiHandler({reporter_, local_});
  // Debug is below both minimums. Info passes only local_, and Error passes both. A composite with
  // no children has nothing that can be enabled, so it reports false even at Error.
  EXPECT_FALSE(multi->Enabled(ctx_, Level::kDebug));
  EXPECT_TRUE(multi->Enabled(ctx_, Level::kInfo));
  EXPECT_TRUE(multi->Enabled(ctx_, Level::kError));
  EXPECT_FALSE(newMultiHandler({})->Enabled(ctx_, Level::kError));
}

TEST_F(MultiHandlerTest, HandlePassesEachRecordOnlyToEnabledHandlersInOrder) {
  auto multi = newMultiHandler({local_, reporter_});
  // Warn clears only local_'s minimum while Fatal clears both, giving 2 records against 1. A falsy
  // error means success.
  EXPECT_FALSE(multi->Handle(ctx_, record(Level::kWarn)));
  EXPECT_FALSE(multi->Handle(ctx_, record(Level::kFatal)));
  EXPECT_EQ(local_->records()->size(), 2u);
  ASSERT_EQ(reporter_->records()->size(), 1u);
  EXPECT_EQ(reporter_->records()->front().level, Level::kFatal);
}

TEST_F(MultiHandlerTest, AFailingFirstHandlerStopsTheSecond) {
  // A failing RecordingHandler still keeps the record before it returns its error, so local_ shows
  // 1 record while reporter_ is never called.
  local_->Fail();
  auto err = newMultiHandler({local_, reporter_})->Handle(ctx_, record(Level::kError));
  EXPECT_EQ(err.Text(), "local failed");
  EXPECT_EQ(local_->records()->size(), 1u);
  EXPECT_TRUE(reporter_->records()->empty());
}

TEST_F(MultiHandlerTest, AFailingSecondHandlerIsReportedAfterTheFirstRan) {
  reporter_->Fail();
  // Here local_ runs first and succeeds, so its record stays even though the composite's call
  // returns reporter_'s error.
  auto err = newMultiHandler({local_, reporter_})->Handle(ctx_, record(Level::kError));
  EXPECT_EQ(err.Text(), "reporter failed");
  EXPECT_EQ(local_->records()->size(), 1u);
}

TEST_F(MultiHandlerTest, DerivingMakesANewCompositeOverDerivedHandlersInOrder) {
  auto multi = newMultiHandler({local_, reporter_});
  // Each derivation step is applied to every child in turn, so both children end with "+a" from
  // the attribute and "/g" from the group.
  auto derived = std::dynamic_pointer_cast<const multiHandler>(multi->WithAttrs({{"a", 1}})->WithGroup("g"));
  ASSERT_NE(derived, nullptr);
  ASSERT_NE(derived.get(), multi.get());
  ASSERT_EQ(derived->handlers().size(), 2u);
  auto first = std::dynamic_pointer_cast<const RecordingHandler>(derived->handlers()[0]);
  auto second = std::dynamic_pointer_cast<const RecordingHandler>(derived->handlers()[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name(), "local");
  EXPECT_EQ(first->derivation(), "+a/g");
  EXPECT_EQ(second->name(), "reporter");
  EXPECT_EQ(second->derivation(), "+a/g");
  // WithAttrs and WithGroup return new objects, so the first composite still points at the very
  // same local_ instance.
  EXPECT_EQ(multi->handlers()[0], local_);  // the original is unchanged
}

}  // namespace
}  // namespace pelmisto::cli
