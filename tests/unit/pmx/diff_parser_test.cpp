/*
 * Tests a diff parser that turns git or plain unified diff text into inclusive ranges of added
 * lines in the new file, one range per run of added lines. A table of cases is run through both
 * the one-shot ParseDiffToChangedBlocks and DiffStreamParser fed in pieces. The tests after the
 * table show how lines starting with "+++" or "---" are read inside and outside a hunk. The
 * streaming test takes the one-shot result as its reference, so only Ranges checks the table's
 * expected ranges.
 */
#include "pmx/diff_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmisto::pmx {
namespace {

using Blocks = std::vector<ChangedBlockInput>;

// One table row; `name` also becomes the test-name suffix through the lambda at the end of the
// instantiation, so it may hold only letters, digits and underscores.
struct DiffCase {
  const char* name;
  std::string diff;
  Blocks want;
};

// Lets gtest print a failing case by its name instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const DiffCase& c) { return os << c.name; }

class DiffParserTest : public ::testing::TestWithParam<DiffCase> {};

// A diff that arrives cut anywhere parses as the whole text does: cut once
// at every position, and fed a byte at a time.
TEST_P(DiffParserTest, StreamedInPiecesAsWhole) {
  // A view into the parameter, which stays alive for the whole test.
  const std::string_view diff = GetParam().diff;
  const Blocks want = ParseDiffToChangedBlocks(diff);
  // The cut runs up to and including diff.size(), so both an empty first piece and an empty second
  // piece are tried; an N-byte diff gets N+1 parsers.
  for (size_t cut = 0; cut <= diff.size(); ++cut) {
    DiffStreamParser parser;
    parser.Feed(diff.substr(0, cut));
    parser.Feed(diff.substr(cut));
    EXPECT_EQ(parser.Finish(), want) << "cut at " << cut;
  }
  // A byte at a time splits every token, such as a "@@" header or a CR LF pair, across calls, so
  // the parser must carry partial lines between Feed calls.
  DiffStreamParser bytes;
  for (char c : diff) bytes.Feed(std::string_view(&c, 1));
  EXPECT_EQ(bytes.Finish(), want);
}

// Compares field by field so that a failure names the block index and the field that differs.
TEST_P(DiffParserTest, Ranges) {
  const DiffCase& c = GetParam();
  const Blocks got = ParseDiffToChangedBlocks(c.diff);
  // ASSERT stops the test before the loop could index past the shorter vector.
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].File, c.want[i].File) << "block " << i;
    EXPECT_EQ(got[i].StartLine, c.want[i].StartLine) << "block " << i;
    EXPECT_EQ(got[i].EndLine, c.want[i].EndLine) << "block " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Diffs, DiffParserTest,
    ::testing::Values(
        DiffCase{"empty_text", "", {}},
        DiffCase{"new_file",
                 "diff --git a/new.txt b/new.txt\n"
                 "new file mode 100644\n"
                 "index 0000000..e69de29\n"
                 "--- /dev/null\n"
                 "+++ b/new.txt\n"
                 "@@ -0,0 +1,3 @@\n"
                 "+one\n"
                 "+two\n"
                 "+three\n",
                 {{"new.txt", 1, 3}}},
        DiffCase{"context_deleted_added_context",
                 "diff --git a/f.go b/f.go\n"
                 "--- a/f.go\n"
                 "+++ b/f.go\n"
                 "@@ -10,3 +10,4 @@ func main() {\n"
                 " keep\n"
                 "-gone\n"
                 "+new1\n"
                 "+new2\n"
                 " keep\n",
                 {{"f.go", 11, 12}}},
        DiffCase{"added_deleted_added_touch",
                 "--- a/f\n+++ b/f\n@@ -4,3 +4,4 @@\n ctx\n+a\n-x\n+b\n ctx\n",
                 {{"f", 5, 5}, {"f", 6, 6}}},
        DiffCase{"deleted_then_added_is_one_run", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-x\n-y\n+a\n+b\n", {{"f", 1, 2}}},
        DiffCase{"no_newline_note_inside_run",
                 "--- a/f\n+++ b/f\n@@ -1 +1,2 @@\n-old\n\\ No newline at end of file\n+a\n"
                 "\\ No newline at end of file\n+b\n",
                 {{"f", 1, 2}}},
        DiffCase{"deleted_file_and_pure_rename",
                 "diff --git a/gone.txt b/gone.txt\n"
                 "deleted file mode 100644\n"
                 "index e69de29..0000000\n"
                 "--- a/gone.txt\n"
                 "+++ /dev/null\n"
                 "@@ -1,2 +0,0 @@\n"
                 "-a\n"
                 "-b\n"
                 "diff --git a/old.txt b/new.txt\n"
                 "similarity index 100%\n"
                 "rename from old.txt\n"
                 "rename to new.txt\n",
                 {}},
        DiffCase{"dot_slash_and_b_prefix_same_file",
                 "+++ ./src/a.c\n@@ -0,0 +1 @@\n+x\n+++ b/src/a.c\n@@ -5 +5 @@\n+y\n",
                 {{"src/a.c", 1, 1}, {"src/a.c", 5, 5}}},
        DiffCase{"leading_slashes_stripped", "+++ //abs/path.c\n@@ -1 +1 @@\n+x\n", {{"abs/path.c", 1, 1}}},
        DiffCase{"carriage_return_kept_in_path",
                 "--- a/win.txt\r\n+++ b/win.txt\r\n@@ -1 +1 @@\r\n+x\r\n",
                 {{"win.txt\r", 1, 1}}},
        DiffCase{"hunk_header_without_counts", "--- a/f\n+++ b/f\n@@ -7 +9 @@ trailing words\n+x\n", {{"f", 9, 9}}},
        DiffCase{"second_file_flushes_first",
                 "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1,0 +1,2 @@\n+1\n+2\n"
                 "diff --git a/b b/b\n--- a/b\n+++ b/b\n@@ -3,0 +3 @@\n+3\n",
                 {{"a", 1, 2}, {"b", 3, 3}}},
        DiffCase{"plus_line_without_name_takes_header_file",
                 "diff --git a/x/y.c b/x/z.c\n+++\n@@ -1 +1 @@\n+x\n",
                 {{"x/z.c", 1, 1}}},
        DiffCase{"added_lines_before_plus_header_yield_nothing", "diff --git a/f b/f\n@@ -1 +1 @@\n+x\n", {}},
        DiffCase{"several_hunks_one_file",
                 "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n+b\n c\n@@ -20,2 +21,3 @@\n x\n+y\n+z\n",
                 {{"f", 2, 2}, {"f", 22, 23}}},
        DiffCase{"malformed_hunk_header_keeps_line_number",
                 "--- a/f\n+++ b/f\n@@ -1 +4 @@\n ctx\n@@ bogus @@\n+x\n",
                 {{"f", 5, 5}}},
        DiffCase{"non_utf8_path", "+++ b/caf\xe9.txt\n@@ -1 +1 @@\n+x\n", {{"caf\xe9.txt", 1, 1}}},
        DiffCase{"line_numbers_at_the_top_of_the_range",
                 "+++ b/f\n@@ -1 +2147483646,3 @@\n+a\n+b\n+c\n@@ -1 +99999999999 @@\n+d\n",
                 {{"f", 2147483646, 2147483647}, {"f", 2147483647, 2147483647}}},
        // git writes a blank context line as an empty line under
        // diff.suppressBlankEmpty; it still moves the line number.
        DiffCase{
            "empty_line_inside_hunk_is_context", "--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n a\n\n b\n+c\n", {{"f", 4, 4}}},
        DiffCase{"empty_line_after_hunk_is_skipped", "--- a/f\n+++ b/f\n@@ -1 +1,2 @@\n a\n+b\n\n+c\n", {{"f", 2, 3}}},
        DiffCase{"tab_after_name_with_space_dropped",
                 "diff --git a/my file b/my file\n--- a/my file\t\n+++ b/my file\t\n@@ -1 +1,2 @@\n a\n+b\n",
                 {{"my file", 2, 2}}},
        DiffCase{
            "quoted_names_unquoted",
            "diff --git \"a/q\\\"t\" \"b/q\\\"t\"\n--- \"a/q\\\"t\"\n+++ \"b/q\\\"t\"\n@@ -0,0 +1 @@\n+x\n"
            "diff --git \"a/t\\tn\" \"b/t\\tn\"\n+++ \"b/t\\tn\"\n@@ -0,0 +1 @@\n+x\n"
            "diff --git \"a/\\303\\274 \\\\\" \"b/\\303\\274 \\\\\"\n+++ \"b/\\303\\274 \\\\\"\t\n@@ -0,0 +1 @@\n+x\n"
            "diff --git \"a/n\\nl\" \"b/n\\nl\"\n+++ \"b/n\\nl\"\n@@ -0,0 +1 @@\n+x\n",
            {{"q\"t", 1, 1}, {"t\tn", 1, 1}, {"\xc3\xbc \\", 1, 1}, {"n\nl", 1, 1}}},
        DiffCase{"quoted_header_name_when_plus_line_names_none",
                 "diff --git a/plain \"b/t\\tn\"\n+++\n@@ -0,0 +1 @@\n+x\n"
                 "diff --git \"a/t\\tn\" b/plain two\n+++\n@@ -0,0 +1 @@\n+y\n",
                 {{"t\tn", 1, 1}, {"plain two", 1, 1}}},
        DiffCase{"malformed_quotes_taken_as_written", "+++ \"b/x\\q\"\n@@ -0,0 +1 @@\n+x\n", {{"\"b/x\\q\"", 1, 1}}},
        DiffCase{"changed_and_new_submodules_yield_nothing",
                 "diff --git a/sub b/sub\nindex 1111111..2222222 160000\n--- a/sub\n+++ b/sub\n"
                 "@@ -1 +1 @@\n-Subproject commit 1111111\n+Subproject commit 2222222\n"
                 "diff --git a/new b/new\nnew file mode 160000\nindex 0000000..3333333\n--- /dev/null\n+++ b/new\n"
                 "@@ -0,0 +1 @@\n+Subproject commit 3333333\n"
                 "diff --git a/f b/f\nindex 1111111..2222222 100644\n--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+x\n",
                 {{"f", 1, 1}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Added and deleted lines whose own text begins with "++" or "--" are content
// while the hunk header still announces lines to come: they neither change
// the file nor shift the later line numbers.
TEST(DiffParserHunkContent, DoubledSignsInsideHunkAreContent) {
  const std::string diff =
      "diff --git a/counter.c b/counter.c\n"
      "--- a/counter.c\n"
      "+++ b/counter.c\n"
      "@@ -3,3 +3,6 @@ int tick(void) {\n"
      " int counter = 0;\n"
      "+++counter;\n"
      "+++ b/evil.c\n"
      " return counter;\n"
      "+}\n"
      " /* end */\n"
      "diff --git a/schema.sql b/schema.sql\n"
      "--- a/schema.sql\n"
      "+++ b/schema.sql\n"
      "@@ -1,3 +1,4 @@\n"
      " CREATE TABLE t (id int);\n"
      "--- note\n"
      "+SELECT 1;\n"
      " SELECT 2;\n"
      "+SELECT 3;\n"
      "--- a/other\n";
  const Blocks got = ParseDiffToChangedBlocks(diff);
  // counter.c: context 3, added 4 and 5, context 6, added 7, context 8. schema.sql: context 1, the
  // deletion moves nothing, added 2, context 3, added 4.
  const Blocks want = {{"counter.c", 4, 5}, {"counter.c", 7, 7}, {"schema.sql", 2, 2}, {"schema.sql", 4, 4}};
  EXPECT_EQ(got, want);
}

// Once the announced lines are used up, the header rules apply again, so a
// plain unified diff of two files without "diff --git" lines still parses.
TEST(DiffParserHunkContent, HeadersAfterHunkEndsAreHeaders) {
  const std::string diff =
      "--- a/one.txt\n"
      "+++ b/one.txt\n"
      "@@ -1,2 +1,3 @@\n"
      " a\n"
      "+b\n"
      " c\n"
      "--- a/two.txt\n"
      "+++ b/two.txt\n"
      "@@ -1,0 +2 @@\n"
      "+c\n";
  const Blocks want = {{"one.txt", 2, 2}, {"two.txt", 2, 2}};
  EXPECT_EQ(ParseDiffToChangedBlocks(diff), want);
}

// Without a hunk that announces lines (a header that does not parse), a
// "+++" line is a file header as before.
TEST(DiffParserHunkContent, OutsideHunkPlusPlusPlusNamesFile) {
  // "@@ weird @@" announces no lines, so "+++ b/g" is read as a file header.
  const std::string diff =
      "+++ b/f\n"
      "@@ -1 +1 @@\n"
      "+a\n"
      "@@ weird @@\n"
      "+++ b/g\n"
      "+b\n";
  const Blocks want = {{"f", 1, 1}, {"g", 2, 2}};
  EXPECT_EQ(ParseDiffToChangedBlocks(diff), want);
}

}  // namespace
}  // namespace pelmisto::pmx
