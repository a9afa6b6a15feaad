/*
 * Tests `PromptTemplate`, which parses text containing `{{.Name}}` placeholders and fills them
 * from a string map. Rendering inserts values unescaped, tolerates whitespace inside the braces
 * and repeats placeholders. A name missing from the map fails only at `Execute`, with its line and
 * column. Every other action form is rejected by `Parse` with the line where it starts.
 */
#include "pmx/prompt_template.h"

#include <gtest/gtest.h>

namespace pelmisto::pmx {
namespace {

const std::map<std::string, std::string> kData = {{"Policy", "P"}, {"CodeBlock", "B"}, {"Context", "C"}};

struct RenderCase {
  std::string text;
  std::string want;
};

class TemplateRenders : public ::testing::TestWithParam<RenderCase> {};

// Stray or unmatched braces outside a `{{...}}` pair are copied as plain text. Spaces, tabs and
// newlines around the name are ignored.
TEST_P(TemplateRenders, FillsPlaceholdersWithoutEscaping) {
  auto tpl = PromptTemplate::Parse("prompt", GetParam().text);
  ASSERT_TRUE(tpl.ok()) << tpl.error().Text();
  auto out = tpl->Execute(kData);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, TemplateRenders,
                         ::testing::Values(RenderCase{"", ""}, RenderCase{"plain text } { }}", "plain text } { }}"},
                                           RenderCase{"{{.Policy}}", "P"},
                                           RenderCase{"a{{.Policy}}b{{.CodeBlock}}c{{.Context}}d", "aPbBcCd"},
                                           RenderCase{"{{ .Policy }} and {{\t.Policy\n}}", "P and P"},
                                           RenderCase{"{{.Context}}{{.Context}}", "CC"}));

TEST(PromptTemplate, InsertsValuesAsTheyAre) {
  auto tpl = PromptTemplate::Parse("prompt", "<{{.Policy}}>");
  ASSERT_TRUE(tpl.ok());
  // A placeholder inside an inserted value is not expanded again, since each value is written once
  // as it is.
  auto out = tpl->Execute({{"Policy", "a < b && \"{{.Context}}\"\n"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "<a < b && \"{{.Context}}\"\n>");
}

TEST(PromptTemplate, UnknownNameFailsAtExecutionWithItsPlace) {
  auto tpl = PromptTemplate::Parse("prompt", "line one\n  {{.Policy}} {{.Author}}");
  ASSERT_TRUE(tpl.ok()) << tpl.error().Text();
  auto out = tpl->Execute(kData);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(),
            "template: prompt:2:16: executing \"prompt\" at <.Author>: map has no entry for key \"Author\"");
}

TEST(PromptTemplate, NamesAreCaseSensitive) {
  auto tpl = PromptTemplate::Parse("prompt", "{{.policy}}");
  ASSERT_TRUE(tpl.ok());
  EXPECT_FALSE(tpl->Execute(kData).ok());
}

struct ParseErrorCase {
  std::string text;
  std::string want;
};

class TemplateRejects : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(TemplateRejects, AtParseTime) {
  auto tpl = PromptTemplate::Parse("prompt", GetParam().text);
  ASSERT_FALSE(tpl.ok());
  EXPECT_EQ(tpl.error().Text(), GetParam().want);
}

// Only a single dotted name is accepted. Empty, bare-dot and undotted actions, keywords such as
// "if", and chained fields all fail. An unclosed action reports the line where it opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateRejects,
    ::testing::Values(
        ParseErrorCase{"a\n{{.Policy", "template: prompt:2: unclosed action"},
        ParseErrorCase{"{{}}", "template: prompt:1: unsupported action \"{{}}\""},
        ParseErrorCase{"{{.}}", "template: prompt:1: unsupported action \"{{.}}\""},
        ParseErrorCase{"{{Policy}}", "template: prompt:1: unsupported action \"{{Policy}}\""},
        ParseErrorCase{"x\n\n{{if .Policy}}", "template: prompt:3: unsupported action \"{{if .Policy}}\""},
        ParseErrorCase{"{{.Policy.Text}}", "template: prompt:1: unsupported action \"{{.Policy.Text}}\""}));

}  // namespace
}  // namespace pelmisto::pmx
