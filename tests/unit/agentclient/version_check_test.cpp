#include "agentclient/version_check.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace pelmisto::agentclient {
namespace {

using testing_env::ScopedEnv;
using testing_env::TempDir;

std::string warningFor(const std::string& version) {
  return "Warning: Claude Code version " + version +
         " is unsupported by this agent client. Minimum required version is 2.0.76. Some features may not work "
         "correctly.";
}

// A throwaway agent program that answers "-v" with a script body.
class VersionProbe : public testing::Test {
 protected:
  void SetUp() override { env_.Unset(kSkipVersionCheckEnv); }
  std::string program(const std::string& body) {
    return dir_.Write("claude", "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = -v ] || exit 9\n" + body, 0755);
  }
  std::string check(const std::string& body) { return CheckCLIVersion(core::Context::Background(), program(body)); }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(VersionProbe, WarnsOnlyBelowTheMinimum) {
  struct Case {
    std::string output;
    std::string want;
  };
  std::vector<Case> cases = {
      {"2.0.75", warningFor("2.0.75")},
      {"1.9.99 (Claude Code)", warningFor("1.9.99")},
      {"2.0.76", ""},
      {"2.1.0", ""},
      {"10.0.0", ""},
      {"  \n2.0.9 (Claude Code)\n", warningFor("2.0.9")},
      {"claude 2.0.5-beta", warningFor("2.0.5")},
      {"2.1", ""},
      {"2.0.76.1", ""},
      {"no version here", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check("printf '%s' '" + c.output + "'\n"), c.want) << c.output;
  }
}

TEST_F(VersionProbe, StandardErrorIsNotRead) {
  EXPECT_EQ(check("echo 1.0.0 >&2\necho 2.5.0\n"), "");
  EXPECT_EQ(check("echo 2.5.0 >&2\necho 1.0.0\n"), warningFor("1.0.0"));
}

TEST_F(VersionProbe, FailedRunsGiveNoWarning) {
  EXPECT_EQ(check("echo 1.0.0\nexit 3\n"), "");
  EXPECT_EQ(CheckCLIVersion(core::Context::Background(), dir_.Path() + "/missing"), "");
  std::string not_executable = dir_.Write("plain", "echo 1.0.0\n", 0644);
  EXPECT_EQ(CheckCLIVersion(core::Context::Background(), not_executable), "");
}

TEST_F(VersionProbe, ProgramPastTheTimeLimitIsKilled) {
  auto start = core::Clock::now();
  EXPECT_EQ(check("echo 1.0.0\nexec sleep 30\n"), "");
  EXPECT_LT(core::Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(VersionProbe, OutputPastItsLimitIsAFailedProbe) {
  // An old version first, then far more than a version line: the probe
  // stops reading at its limit and warns about nothing.
  EXPECT_EQ(check("echo 1.0.0\nhead -c 20000000 /dev/zero\n"), "");
  EXPECT_EQ(check("echo 1.0.0\n"), warningFor("1.0.0"));
}

TEST_F(VersionProbe, CancelledContextGivesNoWarning) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_EQ(CheckCLIVersion(ctx, program("echo 1.0.0\n")), "");
}

TEST_F(VersionProbe, AnyNonEmptySkipValueSkipsTheRun) {
  std::string marker = dir_.Path() + "/ran";
  std::string prog = program("touch '" + marker + "'\necho 1.0.0\n");
  for (const char* value : {"0", "false", "1"}) {
    env_.Set(kSkipVersionCheckEnv, value);
    EXPECT_EQ(CheckCLIVersion(core::Context::Background(), prog), "") << value;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  env_.Set(kSkipVersionCheckEnv, "");
  EXPECT_EQ(CheckCLIVersion(core::Context::Background(), prog), warningFor("1.0.0"));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(CompareVersionParts, NumbersComparedPartByPart) {
  struct Case {
    std::string a, b;
    int want;
  };
  std::vector<Case> cases = {
      {"2.0.75", "2.0.76", -1}, {"2.0.76", "2.0.76", 0}, {"2.1.0", "2.0.76", 1}, {"10.0.0", "9.9.9", 1},
      {"2.0", "2.0.0", 0},      {"2.0.0.9", "2.0.0", 0}, {"2.x.1", "2.0.1", 0},  {"+2.0.1", "2.0.1", 0},
      {"-1.0.0", "0.0.0", -1},  {"", "0.0.0", 0},        {"1..2", "1.0.2", 0},   {"1.0.0", "1.0.1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersionParts(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace pelmisto::agentclient
