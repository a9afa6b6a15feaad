// The descriptor budget that children started side by side share: attempts
// made under its room, and made again when they ran short of descriptors.
#include "core/descriptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>

#include "core/files.h"
#include "core/thread_start.h"

namespace pelmisto::core {
namespace {

// Room for so many descriptors is never free: only a first lease is had.
constexpr size_t kNeverRoom = size_t{1} << 40;

TEST(DescriptorBudget, AnAttemptShortOfDescriptorsIsMadeAgainOnceAnotherHolderGivesRoomBack) {
  DescriptorBudget budget(0);
  auto other = budget.Take(Context::Background(), 1);
  ASSERT_TRUE(other.ok());
  std::atomic<int> attempts{0};
  std::promise<void> firstFailed;
  Error err = Error::New("not run");
  auto thread = StartThread(Context::Background(), [&] {
    err = budget.WithRoom(Context::Background(), 1, [&] {
      if (attempts++ > 0) return Error();
      firstFailed.set_value();
      return MakeSystemError("pipe", "", EMFILE);
    });
  });
  ASSERT_TRUE(thread.ok());
  firstFailed.get_future().wait();
  *other = DescriptorBudget::Lease();
  thread->join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(attempts, 2);
}

struct AttemptCase {
  std::string name;
  int code;         // the attempt's system error; 0 for success
  bool triedAgain;  // made more than once
};

class DescriptorBudgetAttempts : public ::testing::TestWithParam<AttemptCase> {};

// With no other holder of room, a shortage is tried a few times and then
// stands; any other outcome stands at once.
TEST_P(DescriptorBudgetAttempts, OnlyAShortageOfDescriptorsIsTriedAgain) {
  DescriptorBudget budget(0);
  int attempts = 0;
  const int code = GetParam().code;
  Error err = budget.WithRoom(Context::Background(), 1, [&] {
    ++attempts;
    return code == 0 ? Error() : MakeSystemError("open", "/dev/null", code);
  });
  EXPECT_EQ(attempts > 1, GetParam().triedAgain) << attempts;
  EXPECT_EQ(static_cast<bool>(err), code != 0);
  EXPECT_EQ(OutOfDescriptors(err), code == EMFILE || code == ENFILE);
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorBudgetAttempts,
                         ::testing::Values(AttemptCase{"Success", 0, false},
                                           AttemptCase{"ProcessOutOfFiles", EMFILE, true},
                                           AttemptCase{"SystemOutOfFiles", ENFILE, true},
                                           AttemptCase{"OtherFailure", ENOENT, false}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(DescriptorBudget, AContextThatEndsWhileWaitingForRoomMakesNoAttempt) {
  DescriptorBudget budget(kNeverRoom);
  auto other = budget.Take(Context::Background(), 1);
  ASSERT_TRUE(other.ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  int attempts = 0;
  Error err = budget.WithRoom(ctx, 1, [&] {
    ++attempts;
    return Error();
  });
  cancel();
  EXPECT_EQ(attempts, 0);
  EXPECT_TRUE(ErrorIs(err, DeadlineExceeded())) << err.Text();
}

TEST(DescriptorBudget, AContextThatEndsBeforeTheNextAttemptLeavesTheLastFailure) {
  DescriptorBudget budget(0);
  auto other = budget.Take(Context::Background(), 1);
  ASSERT_TRUE(other.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  int attempts = 0;
  Error err = budget.WithRoom(ctx, 1, [&] {
    ++attempts;
    cancel();
    return MakeSystemError("pipe", "", EMFILE);
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(OutOfDescriptors(err)) << err.Text();
}

}  // namespace
}  // namespace pelmisto::core
