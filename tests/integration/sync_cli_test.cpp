// `pelmisto sync` through the built binary against the stand-in service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cli_support.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SyncTest : public CliTest {
 protected:
  void SetUp() override {
    StartService();
    env_.Set("PELMISTO_TOKEN", kToken);  // no token file: the variable is enough
  }
  // Four rules of which two are active: an enabled one with a document and
  // an enabled one with an empty configuration.
  void addRules() {
    service_.AddRule(Rule("active", "Active", RegexConfig("x", "x")));
    service_.AddRule(Rule("empty-config", "Empty config", "{}"));
    FakeRule disabled = Rule("disabled", "Disabled", RegexConfig("x", "x"));
    // Marked disabled, this rule is cached but not counted; the null-config rule below is not
    // counted either, so of four rules two are reported.
    disabled.enabled_status = "disabled";
    service_.AddRule(disabled);
    service_.AddRule(Rule("null-config", "Null config", "null"));
  }
  // The cache file that sync writes; the tests read it back and check its mode.
  fs::path cachePath() const { return home_ / ".pelmisto" / "policies.json"; }
};

TEST_F(SyncTest, TextCountsTheActiveRulesAndCachesThemAll) {
  addRules();
  auto r = Run({"sync"});
  EXPECT_EQ(r.status, 0);
  // Four rules added, two active: the text says 2 while the cache holds all 4.
  EXPECT_EQ(r.out, "\n  Synced 2 rules.\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(service_.Requests().at(0).bearer_ok);
  auto cache = Json::parse(ReadFile(cachePath()));
  EXPECT_EQ(cache["policies"].size(), 4u);
  EXPECT_EQ(ModeOf(cachePath()), 0600u);
}

TEST_F(SyncTest, OneRuleKeepsThePlural) {
  service_.AddRule(Rule("active", "Active", RegexConfig("x", "x")));
  // The count is printed as is, so one rule still reads "1 rules".
  EXPECT_EQ(Run({"sync"}).out, "\n  Synced 1 rules.\n\n");
}

TEST_F(SyncTest, JsonHasItsFourKeysInOrder) {
  addRules();
  auto r = Run({"sync", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The keys come in alphabetical order, and synced_at must be a full date and time ending in Z or
  // a numeric offset.
  const std::regex shape(
      "\\{\n  \"enabled_policies\": 2,\n  \"success\": true,\n"
      "  \"synced_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\",\n"
      "  \"total_policies\": 4\n\\}\n");
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
}

TEST_F(SyncTest, OptionWordsMatchOnlyExactly) {
  addRules();
  // "--json=1" is not the exact flag, so the reply is the text one.
  EXPECT_EQ(Run({"sync", "--json=1"}).out, "\n  Synced 2 rules.\n\n");
}

TEST_F(SyncTest, WithoutATokenNothingIsFetched) {
  env_.Unset("PELMISTO_TOKEN");
  auto text = Run({"sync"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "\n  Error: Not authenticated. Run 'pelmisto login' first.\n\n");
  auto json = Run({"sync", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "{\n  \"error\": \"Not authenticated. Run 'pelmisto login' first.\",\n  \"success\": false\n}\n");
  // Neither run sent any request to the service.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(SyncTest, AFailedFetchIsReportedAndTheCacheKept) {
  WriteCache({Rule("old", "Old", RegexConfig("x", "x"))});
  const std::string before = ReadFile(cachePath());
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {403, "Failed to fetch policies: access denied - you may not have permission"},
      {503, "Failed to fetch policies: Pelmisto API error - try again later"},
      {204, "Failed to fetch policies: unexpected response status 204: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service_.SetReplyForAll(CannedReply{.status = c.status});
    auto text = Run({"sync"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "\n  Error: " + c.text + "\n\n");
    auto json = Run({"sync", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\n  \"error\": \"" + c.text + "\",\n  \"success\": false\n}\n");
  }
  // After six failed runs, three statuses in text and JSON each, the cache is still byte for byte
  // the same.
  EXPECT_EQ(ReadFile(cachePath()), before);
}

TEST_F(SyncTest, ACacheThatCannotBeWrittenIsReported) {
  addRules();
  // A plain file where the folder belongs makes saving the cache fail.
  std::ofstream(home_ / ".pelmisto") << "a file where the folder belongs";
  auto text = Run({"sync"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err.rfind("\n  Error: Failed to save cache: ", 0), 0u) << text.err;
  auto json = Run({"sync", "--json"});
  EXPECT_EQ(json.status, 1);
  auto reply = Json::parse(json.out);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"].get<std::string>().rfind("Failed to save cache: ", 0), 0u);
}

TEST_F(SyncTest, AfterSyncingNoRulesAnOfflineEvalChecksNothing) {
  EXPECT_EQ(Run({"sync"}).out, "\n  Synced 0 rules.\n\n");
  repo_.Write("src/app.js", "console.log(1);\n");
  env_.Unset("PELMISTO_TOKEN");
  auto r = Run({"eval", "--offline"});
  EXPECT_EQ(r.status, 0);
  // With no rules synced, the offline eval checks nothing and ends with 0.
  EXPECT_EQ(r.out, "\n  No violations found. 0 rule(s) checked.\n\n");
}

TEST_F(SyncTest, ASyncedCacheServesOfflineEval) {
  service_.AddRule(Rule("r-console", "No console.log", RegexConfig(R"(console\.log)", "Remove it.")));
  ASSERT_EQ(Run({"sync"}).status, 0);
  repo_.Write("src/app.js", "console.log(1);\n");
  env_.Unset("PELMISTO_TOKEN");
  // With the token unset and the service stopped, the eval has only the synced cache to go on.
  service_.Stop();
  auto r = Run({"eval", "--offline"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n  Found 1 violation(s):\n\n  [error] No console.log\n    src/app.js:1\n    Remove it.\n\n");
}

}  // namespace
}  // namespace pelmisto::testing
