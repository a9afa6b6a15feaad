/*
 * Checks, word for word, the argument vector that BuildCommand and BuildCommandWithPrompt build
 * from an options record that NewOptions makes from a list of option functions. Each test renders
 * a whole command and compares every word, so this file fixes flag order, value formatting (joined
 * lists, sorted JSON keys, two-decimal budgets) and which options add no words at all. A
 * parameterised suite appends the words for single-option edge cases to a fixed head. The last
 * tests cover defaults, later options overriding earlier ones, Validate reporting its first broken
 * rule, and the JSON of an in-process server entry.
 */
#include "agentclient/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace pelmisto::agentclient {
namespace {

using Words = std::vector<std::string>;
using testing::ElementsAreArray;

// The words every prompt command starts with: the program path, stream-json output, verbose, print
// mode, and then the prompt as one word. Every FlagRules tail is appended to these.
const Words kPromptHead = {"/bin/claude", "--output-format", "stream-json", "--verbose", "--print", "the prompt"};

// Appends `tail` to a copy of `head`; plus({"a"}, {"b", "c"}) gives {"a", "b", "c"}.
Words plus(Words head, const Words& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Uses the same program path and prompt as kPromptHead, so its result can be compared directly
// with plus(kPromptHead, ...).
Words withPrompt(const std::vector<Option>& opts) {
  auto options = NewOptions(opts);
  return BuildCommandWithPrompt("/bin/claude", options.get(), "the prompt");
}

// The JSON Schema of the policy engine's verdict.
Object answerSchema() {
  // The keys are written here in one order, but the expected --json-schema word in
  // SystemQueryWordForWord has them sorted. The written schema therefore does not keep the order
  // of its input.
  return Value::parse(R"({"type":"object",
      "properties":{"violation":{"type":"boolean"},"explanation":{"type":"string"}},
      "required":["violation","explanation"]})")
      .get<Object>();
}

// Rebuilds a full query command. The prompt holds a newline, quotes and angle brackets and still
// comes out as one unchanged word. The empty CLAUDECODE variable goes into ExtraEnv and not onto
// the command line. An empty --setting-sources pair is still emitted.
TEST(CommandLine, SystemQueryWordForWord) {
  auto options = NewOptions({WithJSONSchema(answerSchema()), WithMaxTurns(3), WithEnvVar("CLAUDECODE", "")});
  Words got = BuildCommandWithPrompt("/usr/local/bin/claude", options.get(), "Your task is\nto \"judge\" <code>");
  Words want = {"/usr/local/bin/claude",
                "--output-format",
                "stream-json",
                "--verbose",
                "--print",
                "Your task is\nto \"judge\" <code>",
                "--max-turns",
                "3",
                "--setting-sources",
                "",
                "--json-schema",
                R"({"properties":{"explanation":{"type":"string"},"violation":{"type":"boolean"}},)"
                R"("required":["violation","explanation"],"type":"object"})"};
  EXPECT_THAT(got, ElementsAreArray(want));
  EXPECT_EQ(options->ExtraEnv.at("CLAUDECODE"), "");
}

// A server config with fixed JSON. In EveryFieldSetInFlagOrder no expected word carries that JSON.
class FakeServer : public McpServerConfig {
 public:
  McpServerType GetType() const override { return "stdio"; }
  core::Result<std::string> MarshalJSON() const override { return std::string(R"({"command":"x"})"); }
};

// Sets almost every option, and the expected vector fixes the order the flags come out in, which
// is not the order the options were given. Many options add no words: MaxThinkingTokens, User,
// MaxBufferSize, checkpointing, Cwd, env vars, CLIPath and the stderr callback. Only the plugin
// whose type is exactly "local" gives --plugin-dir. The sandbox replaces the settings' own
// "sandbox" member inside --settings. The outer settings keys come out sorted, while the sandbox
// fields keep a fixed order.
TEST(CommandLine, EveryFieldSetInFlagOrder) {
  SandboxSettings sandbox;
  sandbox.Enabled = true;
  sandbox.ExcludedCommands = {"git"};
  // Positional fields. The false and nullopt members are missing from the expected settings JSON,
  // while the socket list, the true flag and the port appear in it.
  sandbox.Network = SandboxNetworkConfig{{"/tmp/s.sock"}, false, true, 8080, std::nullopt};
  // The empty second list does not appear in the expected ignoreViolations object.
  sandbox.IgnoreViolations = SandboxIgnoreViolations{{"/etc"}, {}};
  Words got = withPrompt({
      WithAllowedTools({"Read", "Grep"}),
      WithDisallowedTools({"Bash"}),
      WithToolsPreset({"preset", "claude_code"}),
      WithBetas({"b1", "b2"}),
      WithSystemPrompt("sp"),
      WithAppendSystemPrompt("asp"),
      WithModel("m"),
      WithFallbackModel("fm"),
      WithMaxThinkingTokens(1000),
      WithMaxBudgetUSD(2.5),
      WithUser("someone"),
      WithMaxBufferSize(10),
      WithPermissionMode("acceptEdits"),
      WithPermissionPromptToolName("mcp__perm"),
      WithContinueConversation(true),
      WithResume("sess"),
      WithMaxTurns(5),
      WithSettings(R"({"theme":"dark","sandbox":{"old":true},"n":3})"),
      WithForkSession(true),
      WithSettingSources({"user", "project"}),
      WithIncludePartialMessages(true),
      WithEnableFileCheckpointing(true),
      WithAgents({{"reviewer", {"Reviews", "Review it", {"Read"}, "sonnet"}}, {"a-helper", {"Helps", "Help", {}, ""}}}),
      WithCwd("/repo"),
      WithAddDirs({"/a", "/b"}),
      WithMcpServers({{"srv", std::make_shared<FakeServer>()}}),
      WithSandbox(sandbox),
      WithPlugins({{"local", "/p1"}, {"Local", "/p2"}, {"remote", "/p3"}}),
      WithExtraArgs({{"mcp-config", "/tmp/m.json"}, {"debug-to-stderr", std::nullopt}}),
      WithEnvVar("A", "1"),
      WithJSONSchema(Object{{"type", "object"}}),
      WithCLIPath("/ignored"),
      WithStderrCallback([](const std::string&) {}),
  });
  // A budget of 2.5 prints as "2.50". In --agents the agents are keyed by name and sorted, so
  // a-helper comes before reviewer even though it was given second. The empty tools and model of
  // a-helper are left out.
  Words want = plus(kPromptHead, {
                                     "--allowed-tools",
                                     "Read,Grep",
                                     "--disallowed-tools",
                                     "Bash",
                                     "--tools",
                                     R"({"type":"preset","preset":"claude_code"})",
                                     "--system-prompt",
                                     "sp",
                                     "--append-system-prompt",
                                     "asp",
                                     "--model",
                                     "m",
                                     "--fallback-model",
                                     "fm",
                                     "--max-budget-usd",
                                     "2.50",
                                     "--permission-mode",
                                     "acceptEdits",
                                     "--permission-prompt-tool",
                                     "mcp__perm",
                                     "--continue",
                                     "--resume",
                                     "sess",
                                     "--max-turns",
                                     "5",
                                     "--fork-session",
                                     "--setting-sources",
                                     "user,project",
                                     "--include-partial-messages",
                                     "--agents",
                                     R"({"a-helper":{"description":"Helps","prompt":"Help"},)"
                                     R"("reviewer":{"description":"Reviews","model":"sonnet","prompt":"Review it",)"
                                     R"("tools":["Read"]}})",
                                     "--add-dir",
                                     "/a",
                                     "--add-dir",
                                     "/b",
                                     "--plugin-dir",
                                     "/p1",
                                     "--betas",
                                     "b1,b2",
                                     "--settings",
                                     R"({"n":3,"sandbox":{"enabled":true,"excludedCommands":["git"],)"
                                     R"("network":{"allowUnixSockets":["/tmp/s.sock"],"allowLocalBinding":true,)"
                                     R"("httpProxyPort":8080},"ignoreViolations":{"file":["/etc"]}},"theme":"dark"})",
                                     "--json-schema",
                                     R"({"type":"object"})",
                                     "--debug-to-stderr",
                                     "--mcp-config",
                                     "/tmp/m.json",
                                 });
  EXPECT_THAT(got, ElementsAreArray(want));
}

// `name` becomes the test name through the lambda at the end of INSTANTIATE_TEST_SUITE_P. It must
// be unique and contain only letters, digits and underscores.
struct FlagCase {
  std::string name;
  std::vector<Option> options;
  Words tail;  // the words after the fixed ones
};

class FlagRules : public testing::TestWithParam<FlagCase> {};

// The tail is compared after kPromptHead, so each case lists only the words its options add, in
// the order they are emitted.
TEST_P(FlagRules, TailAfterFixedWords) {
  EXPECT_THAT(withPrompt(GetParam().options), ElementsAreArray(plus(kPromptHead, GetParam().tail)));
}

// A non-null options record emits --setting-sources with an empty value even when no sources are
// set. The Defaults case shows this for an untouched record.
const Words kSources = {"--setting-sources", ""};

// A sandbox with only Enabled set. SandboxWithNullSettings uses it to show that JSON null settings
// are replaced by an object that holds just the sandbox.
SandboxSettings enabledSandbox() {
  SandboxSettings s;
  s.Enabled = true;
  return s;
}

// Turn counts of zero or below emit no --max-turns. An empty tool list still gives --tools with an
// empty word. Settings that are not a JSON object are dropped when a sandbox is merged in. Budgets
// round to two decimals (0.005 gives 0.01, -0.001 gives -0.00), and NaN and infinity print as NaN
// and +Inf. Extra args are ordered by the bytes of their keys, so "B" comes before "a" and "b". A
// later absent schema clears an earlier one. A schema that cannot be written as JSON drops only
// its own flag.
INSTANTIATE_TEST_SUITE_P(
    Options, FlagRules,
    testing::Values(
        FlagCase{"Defaults", {}, kSources}, FlagCase{"ZeroTurns", {WithMaxTurns(0)}, kSources},
        FlagCase{"NegativeTurns", {WithMaxTurns(-2)}, kSources},
        FlagCase{"EmptyToolList", {WithTools({})}, plus({"--tools", ""}, kSources)},
        FlagCase{"ToolList", {WithTools({"Read", "Edit"})}, plus({"--tools", "Read,Edit"}, kSources)},
        FlagCase{
            "SettingsWithoutSandbox", {WithSettings("not json")}, {"--settings", "not json", "--setting-sources", ""}},
        FlagCase{"SandboxDropsSettingsThatAreNoObject",
                 {WithSettings("not json"), WithSandbox({})},
                 plus(kSources, {"--settings", R"({"sandbox":{}})"})},
        FlagCase{"SandboxDropsSettingsList",
                 {WithSettings("[1,2]"), WithSandbox({})},
                 plus(kSources, {"--settings", R"({"sandbox":{}})"})},
        FlagCase{"SandboxWithNullSettings",
                 {WithSettings("null"), WithSandbox(enabledSandbox())},
                 plus(kSources, {"--settings", R"({"sandbox":{"enabled":true}})"})},
        FlagCase{"PluginTypeIsExact", {WithPlugins({{"Local", "/p"}})}, kSources},
        FlagCase{
            "ExtraArgWithoutValue", {WithExtraArgs({{"verbose-x", std::nullopt}})}, plus(kSources, {"--verbose-x"})},
        FlagCase{"ExtraArgsInByteOrderOfKeys",
                 {WithExtraArgs({{"b", "2"}, {"B", std::nullopt}, {"a", "1"}})},
                 plus(kSources, {"--B", "--a", "1", "--b", "2"})},
        FlagCase{"AgentWithoutToolsOrModel",
                 {WithAgents({{"x", {"d", "p", {}, ""}}})},
                 plus(kSources, {"--agents", R"({"x":{"description":"d","prompt":"p"}})"})},
        FlagCase{"BudgetTwoDecimals", {WithMaxBudgetUSD(0.005)}, plus({"--max-budget-usd", "0.01"}, kSources)},
        FlagCase{"BudgetNegativeZero", {WithMaxBudgetUSD(-0.001)}, plus({"--max-budget-usd", "-0.00"}, kSources)},
        FlagCase{"BudgetNotANumber",
                 {WithMaxBudgetUSD(std::numeric_limits<double>::quiet_NaN())},
                 plus({"--max-budget-usd", "NaN"}, kSources)},
        FlagCase{"BudgetInfinite",
                 {WithMaxBudgetUSD(std::numeric_limits<double>::infinity())},
                 plus({"--max-budget-usd", "+Inf"}, kSources)},
        FlagCase{"SchemaRemovedByLaterAbsentSchema",
                 {WithJSONSchema(Object{{"type", "object"}}), WithJSONSchema(std::nullopt)},
                 kSources},
        FlagCase{"SchemaIsWrittenWhateverTheFormatType",
                 {WithOutputFormat({"other", Object{{"b", 1}, {"a", Value::array({1.5, "<&>"})}}})},
                 plus(kSources, {"--json-schema", R"({"a":[1.5,"<&>"],"b":1})"})},
        FlagCase{"FormatWithoutSchemaGivesNoFlag", {WithOutputFormat({"json_schema", std::nullopt})}, kSources},
        FlagCase{"SchemaThatIsNoJSONDropsOnlyItsFlag",
                 {WithJSONSchema(Object{{"x", std::numeric_limits<double>::infinity()}}), WithExtraArgs({{"k", "v"}})},
                 plus(kSources, {"--k", "v"})},
        FlagCase{"TextsPassedUnquoted",
                 {WithSystemPrompt("say \"hi\"; rm -rf /"), WithAddDirs({"dir with space"})},
                 {"--system-prompt", "say \"hi\"; rm -rf /", "--setting-sources", "", "--add-dir", "dir with space"}}),
    [](const testing::TestParamInfo<FlagCase>& param_info) { return param_info.param.name; });

// The fixed head depends on CloseStdinMode: kOff adds stream-json input and no --print, and kOn
// adds --print. A null options pointer emits no option words at all, not even --setting-sources,
// while any options record emits them.
TEST(CommandLine, BuildCommandFixedWordsByStdinMode) {
  EXPECT_THAT(BuildCommand("/bin/claude", nullptr, CloseStdinMode::kOff),
              ElementsAreArray(Words{"/bin/claude", "--output-format", "stream-json", "--verbose", "--input-format",
                                     "stream-json"}));
  EXPECT_THAT(BuildCommand("/bin/claude", nullptr, CloseStdinMode::kOn),
              ElementsAreArray(Words{"/bin/claude", "--output-format", "stream-json", "--verbose", "--print"}));
  auto options = NewOptions({WithModel("m")});
  EXPECT_THAT(BuildCommand("/bin/claude", options.get(), CloseStdinMode::kOn),
              ElementsAreArray(Words{"/bin/claude", "--output-format", "stream-json", "--verbose", "--print", "--model",
                                     "m", "--setting-sources", ""}));
  EXPECT_THAT(BuildCommandWithPrompt("/bin/claude", nullptr, "p"),
              ElementsAreArray(Words{"/bin/claude", "--output-format", "stream-json", "--verbose", "--print", "p"}));
}

// NewOptions applies the functions in turn to a record with defaults: MaxThinkingTokens 8000, no
// turn limit, and Tools holding no choice. A later function overwrites an earlier one's field or
// env entry. WithJSONSchema fills OutputFormat with the type json_schema.
TEST(Options, DefaultsAndOrderOfOptionFunctions) {
  auto defaults = NewOptions({});
  EXPECT_EQ(defaults->MaxThinkingTokens, 8000);
  EXPECT_EQ(defaults->MaxTurns, 0);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(defaults->Tools));
  EXPECT_FALSE(defaults->OutputFormat);
  EXPECT_TRUE(defaults->ExtraEnv.empty());

  auto later_wins = NewOptions({WithMaxTurns(1), WithEnvVar("K", "a"), WithMaxTurns(4), WithEnvVar("K", "b")});
  EXPECT_EQ(later_wins->MaxTurns, 4);
  EXPECT_EQ(later_wins->ExtraEnv.at("K"), "b");

  auto schema = NewOptions({WithJSONSchema(Object{{"type", "object"}})});
  ASSERT_TRUE(schema->OutputFormat);
  EXPECT_EQ(schema->OutputFormat->Type, "json_schema");
  EXPECT_EQ(Value(*schema->OutputFormat->Schema), Value({{"type", "object"}}));
}

// Validate gives empty text when nothing is broken and otherwise reports one rule. With both
// counts negative, the thinking-token message wins. The overlap message names Edit, the first
// disallowed entry that is also allowed, even though Bash comes earlier in the allowed list. Tool
// names compare case by case, so "read" and "Read" do not clash.
TEST(Options, ValidateFirstBrokenRuleDecides) {
  struct Case {
    std::vector<Option> options;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{WithMaxThinkingTokens(-1), WithMaxTurns(-1)}, "MaxThinkingTokens must be non-negative, got -1"},
      {{WithMaxTurns(-3)}, "MaxTurns must be non-negative, got -3"},
      {{WithAllowedTools({"Read", "Bash", "Edit"}), WithDisallowedTools({"Write", "Edit", "Bash"})},
       "tool 'Edit' cannot be in both AllowedTools and DisallowedTools"},
      {{WithAllowedTools({"read"}), WithDisallowedTools({"Read"})}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NewOptions(c.options)->Validate().Text(), c.want);
}

}  // namespace
}  // namespace pelmisto::agentclient

namespace pelmisto::agentclient {
namespace {

// The entry is written with its name and type only. The angle brackets and ampersand in the name
// stay unescaped.
TEST(Options, InProcessServerEntryWritesNameThenType) {
  McpSdkServerConfig entry;
  entry.Type = "sdk";
  entry.Name = "tools <&>";
  EXPECT_EQ(entry.GetType(), "sdk");
  auto json = entry.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"name":"tools <&>","type":"sdk"})");
}

}  // namespace
}  // namespace pelmisto::agentclient
