/*
 * Tests how `DecideVerdict` picks a violation flag and its source from the agent's structured
 * record and its collected text. The cases show this order: a record with a non-empty explanation
 * decides alone. Otherwise the span from the text's first '{' to its last '}' is decoded into the
 * same record, and a successful decode decides. Failing both, a case-insensitive keyword search of
 * the text decides as the fallback. It also tests the helpers `DecodeAgentVerdict` and
 * `ExtractJSONObject` on their own.
 */
#include "pmx/verdict.h"

#include <gtest/gtest.h>

namespace pelmisto::pmx {
namespace {

struct DecideCase {
  std::string name;
  // The record is passed in and may be changed, so its explanation is checked after the decision.
  AgentVerdict structured;  // what the structured output left in the record
  std::string text;         // the collected text
  bool want;
  VerdictSource source;
  std::string wantExplanation;
};

class VerdictRule : public ::testing::TestWithParam<DecideCase> {};

TEST_P(VerdictRule, Decides) {
  const auto& c = GetParam();
  AgentVerdict record = c.structured;
  // Works on a copy, because the text decode may overwrite members of the record.
  VerdictOutcome got = DecideVerdict(record, c.text);
  EXPECT_EQ(got.Violation, c.want);
  EXPECT_EQ(got.Source, c.source);
  EXPECT_EQ(record.Explanation, c.wantExplanation);
}

// With `{true, ""}`, an explanation-free record is decided again from the text. A decoded object
// lacking "violation" keeps the record's true. A type error in one member fails the decode but
// still sets the others, so "text" stays as explanation while the fallback, finding no marker,
// decides false. For "} violates {", the extraction returns the whole text, decoding fails, and
// the word "violates" decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerdictRule,
    ::testing::Values(
        DecideCase{"StructuredTrueWinsOverText",
                   {true, "uses eval"},
                   "violation: no",
                   true,
                   VerdictSource::kStructured,
                   "uses eval"},
        DecideCase{
            "StructuredFalseWinsOverText", {false, "fine"}, "this violates", false, VerdictSource::kStructured, "fine"},
        DecideCase{"JsonInsideText",
                   {},
                   "Here is my verdict: {\"violation\": false, \"explanation\": \"ok\"} -- done",
                   false,
                   VerdictSource::kStructured,
                   "ok"},
        DecideCase{"JsonInsideTextTrue",
                   {},
                   "  ```json\n{\"Violation\": true, \"EXPLANATION\": \"bad {thing}\"}\n```  ",
                   true,
                   VerdictSource::kStructured,
                   "bad {thing}"},
        DecideCase{"StructuredBooleanWithoutExplanationIsDecidedAgain",
                   {true, ""},
                   "no JSON here, all good",
                   false,
                   VerdictSource::kFallback,
                   ""},
        DecideCase{"DecodedTextKeepsStructuredBooleanWhenItLacksOne",
                   {true, ""},
                   "{\"explanation\": \"from text\"}",
                   true,
                   VerdictSource::kStructured,
                   "from text"},
        DecideCase{
            "JsonWithEmptyExplanationStillDecides", {}, "{\"violation\": true}", true, VerdictSource::kStructured, ""},
        DecideCase{"FallbackViolatesAnyCase", {}, "This code VIOLATES the rule.", true, VerdictSource::kFallback, ""},
        DecideCase{"FallbackViolationYesCapitals", {}, "VIOLATION: YES because", true, VerdictSource::kFallback, ""},
        DecideCase{
            "FallbackQuotedTrue", {}, "I'd say \"violation\": true, but {broken", true, VerdictSource::kFallback, ""},
        DecideCase{"FallbackViolationNo", {}, "violation: no", false, VerdictSource::kFallback, ""},
        DecideCase{
            "BraceOnlyBeforeOpenDecodesWholeTextAndFails", {}, "} violates {", true, VerdictSource::kFallback, ""},
        DecideCase{"EmptyTextIsNoViolation", {}, "", false, VerdictSource::kFallback, ""},
        DecideCase{"WrongTypeFailsDecodingButTakesTheOtherMember",
                   {},
                   "{\"violation\": \"yes\", \"explanation\": \"text\"}",
                   false,
                   VerdictSource::kFallback,
                   "text"},
        DecideCase{"DottedCapitalILowersToI", {}, "V\xC4\xB0OLATES", true, VerdictSource::kFallback, ""}),
    [](const auto& param_info) { return param_info.param.name; });

// Key case is ignored and the last duplicate wins, so "VIOLATION": true replaces false; absent
// members keep their earlier values. A false result means decoding succeeded.
TEST(DecodeAgentVerdict, LastDuplicateWinsAndAbsentMembersStay) {
  AgentVerdict v{true, "before"};
  EXPECT_FALSE(DecodeAgentVerdict(R"({"violation": false, "VIOLATION": true, "other": 1})", v));
  EXPECT_TRUE(v.Violation);
  EXPECT_EQ(v.Explanation, "before");
}

// Both a top-level null and null members count as success and leave the record untouched.
TEST(DecodeAgentVerdict, NullChangesNothing) {
  AgentVerdict v{true, "kept"};
  EXPECT_FALSE(DecodeAgentVerdict("null", v));
  EXPECT_FALSE(DecodeAgentVerdict(R"({"violation": null, "explanation": null})", v));
  EXPECT_TRUE(v.Violation);
  EXPECT_EQ(v.Explanation, "kept");
}

TEST(DecodeAgentVerdict, NonObjectsAndBrokenTextFailWithoutChanges) {
  // Arrays, scalars, truncated objects, empty text and trailing text all give a true result and
  // change nothing, unlike a member type error inside a well-formed object.
  for (std::string_view text : {"[true]", "true", "\"x\"", "{\"violation\": true", "", "{\"violation\": true} x"}) {
    AgentVerdict v{false, "kept"};
    EXPECT_TRUE(DecodeAgentVerdict(text, v)) << text;
    EXPECT_FALSE(v.Violation) << text;
    EXPECT_EQ(v.Explanation, "kept") << text;
  }
}

// Surrounding whitespace is trimmed. When no '{' comes before a '}', or there are no braces, the
// whole trimmed text is returned.
TEST(ExtractJSONObject, TakesFirstOpenToLastClose) {
  EXPECT_EQ(ExtractJSONObject("  a {b} c {d} e \n"), "{b} c {d}");
  EXPECT_EQ(ExtractJSONObject(" } a { "), "} a {");
  EXPECT_EQ(ExtractJSONObject("\t no braces \n"), "no braces");
}

}  // namespace
}  // namespace pelmisto::pmx
