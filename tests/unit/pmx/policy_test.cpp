/*
 * Checks how a policy document is parsed into a `PMXPolicy` and how its action chain runs. It
 * covers the exact error text and the order of its prefixes, which keys name a stage, the nesting
 * limit, the preconditions of `Start`, and how stages pass block lists and errors down the chain.
 * Documents are built as raw JSON strings with `rootWith` and `nestedChain`. `run` parses a
 * document, runs it over blocks served by a `FakeReader`, and flattens each violation to
 * "path:start-end comment" so whole results compare with `ElementsAre`.
 */
#include "pmx/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "chain_fakes.h"
#include "core/json.h"

namespace pelmisto::pmx {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::FakeReader;
using ::testing::HasSubstr;
using testing::MakeBlock;
using testing::RecordInto;
using ::testing::StartsWith;

// A last stage that reports every block it receives; its comment "bad" is what shows up in
// expected strings such as "f:1-1 bad".
constexpr const char* kReport = R"({"type":"ReportViolation","comment":"bad"})";

// A document whose single root entry lists blocks and hands them to `then`.
std::string rootWith(const std::string& then) {
  // The caller's text is spliced in unchecked, so `rootWith("null")` gives
  // `{"version":"1","actions":[{"action":"ListAddedOrChangedBlocks","then":null}]}` and malformed
  // `then` values can be tested.
  return R"({"version":"1","actions":[{"action":"ListAddedOrChangedBlocks","then":)" + then + "}]}";
}

struct ErrorCase {
  const char* name;
  std::string document;
  // Compared with EXPECT_EQ, so any change to the wording or to the order of the wrapping prefixes
  // breaks the case.
  std::string want;  // the whole error text
};

// Lets gtest print a failing parameter by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, ExactTextAndWrapping) {
  auto policy = ParsePMXFromFile(GetParam().document);
  ASSERT_FALSE(policy.ok());
  EXPECT_EQ(policy.error().Text(), GetParam().want);
}

// The root entry is named only by "action" and names are case-sensitive. A failure below the root
// gains "failed to parse ListAddedOrChangedBlocks: " once, however deep it lies. An empty, null or
// absent actions list passes decoding and fails validation. A wrong first root fails without the
// unmarshal prefix. Every later root entry is still decoded, and its error carries its own name.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"empty_actions", R"({"actions":[]})", "validation failed: at least one action is required"},
        ErrorCase{"null_actions", R"({"actions":null})", "validation failed: at least one action is required"},
        ErrorCase{"absent_actions", R"({"version":"2"})", "validation failed: at least one action is required"},
        ErrorCase{"empty_input", "", "failed to unmarshal JSON: unexpected end of JSON input"},
        ErrorCase{"root_named_only_by_type",
                  R"({"actions":[{"type":"ListAddedOrChangedBlocks","then":{"type":"ReportViolation"}}]})",
                  "failed to unmarshal JSON: unknown action type: "},
        ErrorCase{"root_name_in_wrong_case",
                  R"({"actions":[{"action":"listAddedOrChangedBlocks","then":{"type":"ReportViolation"}}]})",
                  "failed to unmarshal JSON: unknown action type: listAddedOrChangedBlocks"},
        ErrorCase{"then_names_root_action", rootWith(R"({"type":"ListAddedOrChangedBlocks","then":{}})"),
                  "failed to unmarshal JSON: failed to parse ListAddedOrChangedBlocks: unknown action type: "
                  "ListAddedOrChangedBlocks"},
        ErrorCase{"then_null", rootWith("null"),
                  "failed to unmarshal JSON: failed to parse ListAddedOrChangedBlocks: unknown action type: "},
        ErrorCase{"then_absent", R"({"actions":[{"action":"ListAddedOrChangedBlocks"}]})",
                  "failed to unmarshal JSON: failed to parse ListAddedOrChangedBlocks: unexpected end of JSON input"},
        ErrorCase{"stage_without_then", rootWith(R"({"type":"FilterByFileSuffix","suffix":[".go"]})"),
                  "failed to unmarshal JSON: failed to parse ListAddedOrChangedBlocks: unexpected end of JSON input"},
        ErrorCase{"unknown_name_three_levels_deep",
                  rootWith(R"({"type":"FilterByFileSuffix","suffix":[],"then":{"type":"FilterByTopDirectory",)"
                           R"("then":{"type":"MatchLinesViaRegex","then":{"type":"Bogus"}}}})"),
                  "failed to unmarshal JSON: failed to parse ListAddedOrChangedBlocks: unknown action type: Bogus"},
        ErrorCase{"first_root_is_report", R"({"actions":[{"action":"ReportViolation","comment":"x"}]})",
                  "root action must be ListAddedOrChangedBlocks, got ReportViolation"},
        ErrorCase{"second_root_fails_to_decode",
                  R"({"actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"ReportViolation"}},)"
                  R"({"action":"MatchLinesViaRegex","regex_patterns":["x"]}]})",
                  "failed to unmarshal JSON: failed to parse MatchLinesViaRegex: unexpected end of JSON input"},
        ErrorCase{"second_root_unknown",
                  R"({"actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"ReportViolation"}},)"
                  R"({"action":"Nope"}]})",
                  "failed to unmarshal JSON: unknown action type: Nope"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Errors of the JSON reader keep their own wording; what binds is where
// they are wrapped.
TEST(ParseReaderErrorTest, ReaderErrorsAreWrappedAtTheirLevel) {
  const std::string notJson = "{\"actions\": [";
  auto bad = ParsePMX(notJson);
  ASSERT_FALSE(bad.ok());
  // The expected text reuses the reader's own message for the truncated input, so only the added
  // prefix is pinned.
  EXPECT_EQ(bad.error().Text(), "failed to unmarshal JSON: " + core::json::Parse(notJson).error().Text());

  // A wrong type in a root entry's own "action" is returned unchanged by the
  // entry, so only the document's phrase is added.
  auto badName = ParsePMX(R"({"actions":[{"action":5}]})");
  ASSERT_FALSE(badName.ok());
  EXPECT_THAT(badName.error().Text(), StartsWith("failed to unmarshal JSON: json: cannot unmarshal number"));

  // Inside the record, the root entry's phrase comes first.
  auto badField = ParsePMX(
      rootWith(R"({"type":"MatchLinesViaRegex","regex_patterns":"TODO","then":)" + std::string(kReport) + "}"));
  // "regex_patterns" is a string here instead of an array.
  ASSERT_FALSE(badField.ok());
  EXPECT_THAT(badField.error().Text(),
              StartsWith("failed to unmarshal JSON: failed to parse ListAddedOrChangedBlocks: json: cannot unmarshal "
                         "string"));

  auto badThen = ParsePMX(rootWith("[1]"));
  ASSERT_FALSE(badThen.ok());
  EXPECT_THAT(badThen.error().Text(),
              StartsWith("failed to unmarshal JSON: failed to parse ListAddedOrChangedBlocks: json: cannot unmarshal "
                         "array"));

  // The version type error is reported even though actions is also empty, so decoding fails before
  // validation is reached.
  auto badVersion = ParsePMX(R"({"version":3,"actions":[]})");
  ASSERT_FALSE(badVersion.ok());
  EXPECT_THAT(badVersion.error().Text(), StartsWith("failed to unmarshal JSON: json: cannot unmarshal number"));

  auto badActions = ParsePMX(R"({"actions":{}})");
  ASSERT_FALSE(badActions.ok());
  EXPECT_THAT(badActions.error().Text(), StartsWith("failed to unmarshal JSON: json: cannot unmarshal object"));
}

// Runs `document` over `blocks` and returns the violations as
// "path:start-end comment".
std::vector<std::string> run(const std::string& document, std::vector<CodeBlockPtr> blocks) {
  // On failure both helpers return an empty list, so the caller's ElementsAre also fails with a
  // readable message instead of touching a failed result.
  auto policy = ParsePMXFromFile(document);
  EXPECT_TRUE(policy.ok()) << policy.error().Text();
  if (!policy.ok()) return {};
  FakeReader reader(std::move(blocks));
  // The reader lives on this stack frame, so the pointer in the dependencies is valid only for
  // this call.
  auto violations = policy->Start({.PullRequest = &reader});
  EXPECT_TRUE(violations.ok()) << violations.error().Text();
  if (!violations.ok()) return {};
  std::vector<std::string> out;
  // The result is the block's "path:start-end", a space, then the comment, so an empty comment
  // leaves a trailing space, as in "f:4-5 ".
  for (const Violation& v : *violations) out.push_back(Describe({v.Block})[0] + " " + v.Comment);
  return out;
}

// Inside a `then`, the stage is named by "type", with "action" used only when "type" is empty or
// absent.
TEST(ParseDispatchTest, ThenNamesItsActionByTypeThenByAction) {
  const std::vector<CodeBlockPtr> blocks = {MakeBlock("a.go", 1, {"x"}), MakeBlock("b.py", 2, {"y"})};
  EXPECT_THAT(run(rootWith(R"({"action":"ReportViolation","comment":"c"})"), blocks),
              ElementsAre("a.go:1-1 c", "b.py:2-2 c"));
  // "type" wins over "action": this is a suffix filter, not a report.
  EXPECT_THAT(run(rootWith(R"({"type":"FilterByFileSuffix","action":"ReportViolation","suffix":[".py"],"then":)" +
                           std::string(kReport) + "}"),
                  blocks),
              ElementsAre("b.py:2-2 bad"));
  // An empty "type" falls back to "action".
  EXPECT_THAT(run(rootWith(R"({"type":"","action":"ReportViolation","comment":"d"})"), blocks),
              ElementsAre("a.go:1-1 d", "b.py:2-2 d"));
}

// Keys match ignoring case and a later duplicate replaces an earlier one. Keys a stage does not
// use, such as "extra", "unknown" and the report's "then":42, are skipped.
TEST(ParseDispatchTest, KeysIgnoreCaseLastWinsAndUnknownKeysAreIgnored) {
  const std::string document =
      R"({"VERSION":"v9","extra":{"deep":[1,2]},"Actions":[{"Action":"ListAddedOrChangedBlocks","ID":"root-1",)"
      R"("unknown":true,"Then":{"TYPE":"FilterByTopDirectory","top_directory":["lib"],"Top_Directory":["src"],)"
      R"("then":{"type":"ReportViolation","comment":"first","Comment":"last","then":42}}}]})";
  auto policy = ParsePMXFromFile(document);
  ASSERT_TRUE(policy.ok()) << policy.error().Text();
  EXPECT_EQ(policy->Version, "v9");
  ASSERT_EQ(policy->Actions.size(), 1u);
  EXPECT_EQ(policy->Actions[0].Type, "ListAddedOrChangedBlocks");
  EXPECT_EQ(policy->Actions[0].ID, "root-1");
  // "lib/a.c" is dropped because "Top_Directory":["src"] came last and replaced ["lib"]; the
  // comment is "last" for the same reason.
  EXPECT_THAT(run(document, {MakeBlock("lib/a.c", 1, {"x"}), MakeBlock("src/b.c", 3, {"y"})}),
              ElementsAre("src/b.c:3-3 last"));
}

TEST(ParseDispatchTest, VersionIsOptionalAndEmptyCommentIsKept) {
  const std::string document =
      R"({"actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"ReportViolation"}}]})";
  auto policy = ParsePMXFromFile(document);
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(policy->Version, "");
  // A report with no comment keeps the empty string, hence the trailing space.
  EXPECT_THAT(run(document, {MakeBlock("f", 4, {"x", "y"})}), ElementsAre("f:4-5 "));
}

// A document of `filters` nested suffix filters ending in a report.
std::string nestedChain(int filters) {
  // For example, `nestedChain(2)` wraps kReport in two suffix filters. An empty suffix lets every
  // path through, so the report still sees all blocks.
  std::string chain = kReport;
  for (int i = 0; i < filters; ++i) chain = R"({"type":"FilterByFileSuffix","suffix":[""],"then":)" + chain + "}";
  return rootWith(chain);
}

// 99 filters plus the report still parse and run, while 100 hit the depth limit, so the limit lies
// exactly between them.
TEST(ParseDepthTest, DeepChainsRunAndOverlyDeepOnesFailCleanly) {
  EXPECT_THAT(run(nestedChain(99), {MakeBlock("f", 1, {"x"})}), ElementsAre("f:1-1 bad"));
  auto tooDeep = ParsePMXFromFile(nestedChain(100));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().Text(),
            "failed to unmarshal JSON: failed to parse ListAddedOrChangedBlocks: action chain is nested too deeply");
  // A far deeper chain is also expected to return an error.
  EXPECT_FALSE(ParsePMXFromFile(nestedChain(4000)).ok());
}

// `Start` runs only the first entry; the second entry's FilterViaLLM stage is decoded but never
// started.
TEST(StartTest, OnlyTheFirstRootEntryRuns) {
  // The second entry would fail if it ran (the agent stage is not built in).
  const std::string document =
      R"({"actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"ReportViolation","comment":"one"}},)"
      R"({"action":"ListAddedOrChangedBlocks","then":{"type":"FilterViaLLM","policy_text":"p",)"
      R"("context_window":"Window","then":{"type":"ReportViolation"}}}]})";
  EXPECT_THAT(run(document, {MakeBlock("f", 1, {"x"})}), ElementsAre("f:1-1 one"));
}

// Covers each way `Start` fails: no actions, a root of the wrong type, no PullRequest, and a
// failing reader.
TEST(StartTest, StartErrors) {
  FakeReader reader(std::vector<CodeBlockPtr>{});
  PMXPolicy empty;
  auto none = empty.Start({.PullRequest = &reader});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no actions to start");

  // `ParsePMX` accepts a ReportViolation root and leaves the check to `Start`, whereas
  // `ParsePMXFromFile` rejects it while parsing (see first_root_is_report).
  auto reportRoot = ParsePMX(R"({"actions":[{"action":"ReportViolation","comment":"x"}]})");
  ASSERT_TRUE(reportRoot.ok());
  auto notRoot = reportRoot->Start({.PullRequest = &reader});
  ASSERT_FALSE(notRoot.ok());
  EXPECT_EQ(notRoot.error().Text(), "action type ReportViolation cannot be used as root action");

  auto policy = ParsePMXFromFile(rootWith(kReport));
  ASSERT_TRUE(policy.ok());
  auto noReader = policy->Start({});
  ASSERT_FALSE(noReader.ok());
  EXPECT_EQ(noReader.error().Text(), "PullRequest is required in RuntimeDependencies");

  const core::Error readFailed = core::Error::New("open x: No such file or directory");
  FakeReader failing(readFailed);
  auto failed = policy->Start({.PullRequest = &failing});
  ASSERT_FALSE(failed.ok());
  // `SameAs` checks that the reader's error object comes back itself, not just matching text.
  EXPECT_TRUE(failed.error().SameAs(readFailed));
}

TEST(ChainTest, EveryStageRunsOnAnEmptyList) {
  const std::string document = rootWith(
      R"({"type":"FilterByFileSuffix","suffix":[""],"then":{"type":"MatchLinesViaRegex","regex_patterns":[""],)"
      R"("then":{"type":"FilterByTopDirectory","top_directory":["a"],"then":{"type":"ReportViolation"}}}})");
  auto policy = ParsePMXFromFile(document);
  ASSERT_TRUE(policy.ok());
  FakeReader reader(std::vector<CodeBlockPtr>{});
  auto violations = policy->Start({.PullRequest = &reader});
  ASSERT_TRUE(violations.ok());
  EXPECT_TRUE(violations->empty());
}

// Builds the chain by hand: root, then a ".rs" suffix filter, then a recording stage whose pointer
// the test keeps while the root owns the chain.
TEST(ChainTest, StagesHandOnEmptyListsAndPassErrorsUpUnchanged) {
  ListAddedOrChangedBlocks root;
  auto filter = std::make_unique<FilterByFileSuffix>();
  filter->Suffix = {".rs"};
  testing::RecordingStage* last = RecordInto(filter->Then);
  root.Then = std::move(filter);

  // "a.go" does not end in ".rs", so the filter passes nothing but must still call its next stage
  // with an empty list.
  FakeReader reader({MakeBlock("a.go", 1, {"x"})});
  auto result = root.Start({.PullRequest = &reader});
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(last->Calls().size(), 1u);
  EXPECT_TRUE(last->Calls()[0].empty());

  const core::Error boom = core::Error::New("boom");
  // Once the last stage fails, the same error object must come back up through the filter and the
  // root.
  last->FailWith(boom);
  auto failed = root.Start({.PullRequest = &reader});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().SameAs(boom));
}

// A filter whose `Then` was never set must return an error instead of a result.
TEST(ChainTest, StageWithoutNextStageFailsCleanly) {
  FilterByFileSuffix orphan;
  auto result = orphan.processBlocks({MakeBlock("a", 1, {"x"})});
  EXPECT_FALSE(result.ok());
}

// Each input block yields one violation, in input order and with the same block pointer; an empty
// input gives an empty result that is not an error.
TEST(ReportViolationTest, OneViolationPerBlockInOrder) {
  ReportViolation report;
  report.Comment = "avoid this";
  // A block with no lines and an explicit end line of 3.
  const std::vector<CodeBlockPtr> blocks = {MakeBlock("b", 5, {"x"}), MakeBlock("a", 1, {}, 3)};
  auto violations = report.processBlocks(blocks);
  ASSERT_TRUE(violations.ok());
  ASSERT_EQ(violations->size(), 2u);
  EXPECT_EQ((*violations)[0].Block, blocks[0]);
  EXPECT_EQ((*violations)[1].Block, blocks[1]);
  EXPECT_EQ((*violations)[1].Comment, "avoid this");
  auto none = report.processBlocks({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ViolationTest, MarshalJSONIsCompactWithMembersInOrder) {
  const Violation v{MakeBlock("src/<main>.go", 10, {"a", "b"}, 12), "don't \"log\" secrets"};
  EXPECT_EQ(v.MarshalJSON(),
            R"({"comment":"don't \"log\" secrets","end_line":12,"file_path_in_repo":"src/\u003cmain\u003e.go",)"
            R"("start_line":10})");
}

}  // namespace
}  // namespace pelmisto::pmx
