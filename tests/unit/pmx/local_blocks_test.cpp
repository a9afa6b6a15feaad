/*
 * Checks the local working-tree block source. It covers ResolvePath joining paths to a root,
 * SplitLines and the LineStore/BlockLines views cutting text at line feeds, LocalRepo turning
 * changed ranges into blocks, FileLocalHandle reading whole files, and Narrow cutting a block to a
 * smaller range. Block lines are views into one stored text, so the tests compare data() pointers
 * to show that lines are shared rather than copied. Each listing reads its files afresh and cuts
 * every range of a file from one read. Ranges outside a file hold no lines but keep their
 * requested numbers.
 */
#include "pmx/local_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "temp_dir.h"

namespace pelmisto::pmx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

struct ResolveCase {
  const char* root;
  const char* path;
  const char* want;
};

TEST(ResolvePathTest, JoinsAndNormalisesLexically) {
  // Relative paths are joined and normalised without touching the disk. "." parts and doubled
  // slashes go, and ".." drops the previous part, or is dropped at the top of an absolute path
  // ("/repo" plus "../../../x" gives "/x"). A relative result keeps any leading "..", "a/.."
  // becomes ".", and empty plus empty stays empty.
  const ResolveCase cases[] = {
      {"/repo", "src/a.c", "/repo/src/a.c"},
      {"/repo/", "./src//a.c", "/repo/src/a.c"},
      {"/repo", "dir/../file.c", "/repo/file.c"},
      {"/repo", "a/b/../../c", "/repo/c"},
      {"/repo", "../outside", "/outside"},
      {"/repo", "../../../x", "/x"},
      {"/repo", "", "/repo"},
      {"/repo", "/abs/./x/../y", "/abs/./x/../y"},  // absolute: used unchanged
      {"", "a/./b", "a/b"},
      {"", "../a", "../a"},
      {"", "a/..", "."},
      {"rel/root", "x", "rel/root/x"},
      {"rel", "../../x", "../x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePath(c.root, c.path), c.want) << "root=" << c.root << " path=" << c.path;
  }
}

// Only a line feed splits, and a carriage return stays inside its line. Text ending in a line feed
// yields a final empty line, so "" gives one empty line and "a\nb\n" gives three lines.
TEST(SplitLinesTest, SplitsAtLineFeedOnly) {
  EXPECT_THAT(SplitLines(""), ElementsAre(""));
  EXPECT_THAT(SplitLines("a\nb\n"), ElementsAre("a", "b", ""));
  EXPECT_THAT(SplitLines("a\r\nb"), ElementsAre("a\r", "b"));
  EXPECT_THAT(SplitLines("a\rb\n\n"), ElementsAre("a\rb", "", ""));
}

// The whole-file store cuts lines exactly as SplitLines does, and joining
// them gives back the text.
TEST(LineStoreTest, CutsLikeSplitLinesAndJoinsBack) {
  for (const std::string text : {"", "\n", "a", "a\nb\n", "a\r\nb", "\n\nx\n\n"}) {
    const BlockLines lines(LineStore::FromText(text));
    EXPECT_THAT(lines, ::testing::ElementsAreArray(SplitLines(text))) << text;
    EXPECT_EQ(lines.Joined(), text);
  }
  // FromLines with no lines is an empty view, unlike FromText(""), which holds one empty line.
  EXPECT_THAT(BlockLines(LineStore::FromLines({})), IsEmpty());
  EXPECT_THAT(BlockLines(LineStore::FromLines({"x", "", "y"})), ElementsAre("x", "", "y"));
}

class LocalBlocksTest : public ::testing::Test {
 protected:
  // Lists the blocks of `changes` under the temp root.
  std::vector<CodeBlockPtr> List(std::vector<ChangedBlockInput> changes) {
    // Each call builds a new repo over the temp root. A failed listing fails the test and yields
    // no blocks.
    LocalRepo repo(core::Context::Background(), dir_.Path(), std::move(changes));
    auto blocks = repo.GetAddedOrUpdatedBlocks();
    EXPECT_TRUE(blocks.ok()) << blocks.error().Text();
    return blocks.ok() ? *blocks : std::vector<CodeBlockPtr>{};
  }
  TempDir dir_;
};

TEST_F(LocalBlocksTest, ContentOfFileEndingWithLineFeedHasFinalEmptyLine) {
  dir_.Write("two.txt", "first\nsecond\n");
  FileLocalHandle handle(core::Context::Background(), "two.txt", dir_.Path());
  auto block = handle.GetContent();
  ASSERT_TRUE(block.ok());
  EXPECT_EQ((*block)->StartLine(), 1);
  // The closing line feed makes a third, empty line, so EndLine is 3.
  EXPECT_EQ((*block)->EndLine(), 3);
  EXPECT_THAT((*block)->Lines(), ElementsAre("first", "second", ""));
  EXPECT_EQ((*block)->GetFileHandle()->PathInRepo(), "two.txt");
}

TEST_F(LocalBlocksTest, ContentOfEmptyFileIsOneEmptyLine) {
  dir_.Write("empty", "");
  auto block = FileLocalHandle(core::Context::Background(), "empty", dir_.Path()).GetContent();
  ASSERT_TRUE(block.ok());
  EXPECT_EQ((*block)->StartLine(), 1);
  EXPECT_EQ((*block)->EndLine(), 1);
  EXPECT_THAT((*block)->Lines(), ElementsAre(""));
}

TEST_F(LocalBlocksTest, RangesAreCutToTheLinesPresent) {
  dir_.Write("seven.txt", "l1\nl2\nl3\nl4\nl5\nl6\nl7");
  auto blocks = List({{"seven.txt", 5, 9}, {"seven.txt", 10, 12}, {"seven.txt", 1, 1}, {"seven.txt", 7, 7}});
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_THAT(blocks[0]->Lines(), ElementsAre("l5", "l6", "l7"));
  EXPECT_EQ(blocks[0]->StartLine(), 5);
  EXPECT_EQ(blocks[0]->EndLine(), 9);
  EXPECT_THAT(blocks[1]->Lines(), IsEmpty());
  EXPECT_EQ(blocks[1]->StartLine(), 10);
  EXPECT_EQ(blocks[1]->EndLine(), 12);
  EXPECT_THAT(blocks[2]->Lines(), ElementsAre("l1"));
  EXPECT_THAT(blocks[3]->Lines(), ElementsAre("l7"));
}

TEST_F(LocalBlocksTest, TheLineAfterAClosingLineFeedExistsAndIsEmpty) {
  dir_.Write("two.txt", "a\nb\n");
  dir_.Write("empty.txt", "");
  auto blocks = List({{"two.txt", 2, 3}, {"two.txt", 3, 3}, {"two.txt", 4, 4}, {"empty.txt", 1, 2}, {"two.txt", 0, 1}});
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_THAT(blocks[0]->Lines(), ElementsAre("b", ""));
  EXPECT_THAT(blocks[1]->Lines(), ElementsAre(""));
  EXPECT_THAT(blocks[2]->Lines(), IsEmpty());
  EXPECT_THAT(blocks[3]->Lines(), ElementsAre(""));
  EXPECT_THAT(blocks[4]->Lines(), ElementsAre("a"));
}

TEST_F(LocalBlocksTest, CarriageReturnsStayInLines) {
  dir_.Write("dos.txt", "a\r\nb\r\nc\r\n");
  auto blocks = List({{"dos.txt", 2, 3}});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_THAT(blocks[0]->Lines(), ElementsAre("b\r", "c\r"));
}

TEST_F(LocalBlocksTest, PathsResolveButBlocksKeepTheDiffPath) {
  dir_.Write("file.c", "root file\n");
  dir_.Write("dir/file.c", "nested file\n");
  const std::string absolute = dir_.Write("abs/x.c", "absolute file\n");
  // Each path is resolved against the root for reading, but PathInRepo keeps the text as given,
  // including "..", "./", "//" and absolute paths.
  auto blocks = List({{"dir/../file.c", 1, 1}, {absolute, 1, 1}, {"./dir//file.c", 1, 1}});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_THAT(blocks[0]->Lines(), ElementsAre("root file"));
  EXPECT_EQ(blocks[0]->GetFileHandle()->PathInRepo(), "dir/../file.c");
  EXPECT_THAT(blocks[1]->Lines(), ElementsAre("absolute file"));
  EXPECT_EQ(blocks[1]->GetFileHandle()->PathInRepo(), absolute);
  EXPECT_THAT(blocks[2]->Lines(), ElementsAre("nested file"));
  EXPECT_EQ(blocks[2]->GetFileHandle()->PathInRepo(), "./dir//file.c");
}

TEST_F(LocalBlocksTest, ReadErrorsComeBackUnchanged) {
  dir_.Write("present.txt", "x\n");
  LocalRepo repo(core::Context::Background(), dir_.Path(), {{"present.txt", 1, 1}, {"deleted.txt", 1, 1}});
  auto blocks = repo.GetAddedOrUpdatedBlocks();
  ASSERT_FALSE(blocks.ok());
  // A missing file's error has the same text ReadFile gives for the resolved path, and it is
  // recognised as not existing.
  const std::string missing = dir_.Path() + "/deleted.txt";
  EXPECT_TRUE(core::IsNotExist(blocks.error()));
  EXPECT_EQ(blocks.error().Text(), core::ReadFile(missing).error().Text());

  // A directory fails to read with the same text ReadFile gives for it.
  std::filesystem::create_directory(dir_.Path() + "/adir");
  auto content = FileLocalHandle(core::Context::Background(), "adir", dir_.Path()).GetContent();
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().Text(), core::ReadFile(dir_.Path() + "/adir").error().Text());
  // GetFileContens also reports a missing file as not existing.
  auto text = repo.GetFileContens("deleted.txt");
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(core::IsNotExist(text.error()));
}

// git records a symbolic link as its text; the blocks say the same and never
// open what the link leads to.
TEST_F(LocalBlocksTest, ALinkIsItsTextInEveryRead) {
  const std::string secret = dir_.Write("secret.txt", "hidden\n");
  // Each link's one line is its target path, both in listings and in whole-file reads. The link to
  // /dev/zero yields its path, not bytes from the device.
  std::filesystem::create_symlink(secret, dir_.Path() + "/link");
  std::filesystem::create_symlink("/dev/zero", dir_.Path() + "/zero");
  auto blocks = List({{"link", 1, 1}, {"zero", 1, 1}});
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_THAT(blocks[0]->Lines(), ElementsAre(secret));
  EXPECT_THAT(blocks[1]->Lines(), ElementsAre("/dev/zero"));
  auto content = blocks[0]->GetFileHandle()->GetContent();
  ASSERT_TRUE(content.ok());
  EXPECT_THAT((*content)->Lines(), ElementsAre(secret));
  LocalRepo repo(core::Context::Background(), dir_.Path(), std::vector<ChangedBlockInput>{});
  EXPECT_EQ(*repo.GetFileContens("zero"), "/dev/zero");
}

TEST_F(LocalBlocksTest, FileContentsIsTheWholeText) {
  dir_.Write("sub/f.txt", "a\r\nb\n");
  LocalRepo repo(core::Context::Background(), dir_.Path(), std::vector<ChangedBlockInput>{});
  auto text = repo.GetFileContens("sub/./f.txt");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "a\r\nb\n");
}

TEST_F(LocalBlocksTest, FilesAreReadAfreshOnEveryRequest) {
  dir_.Write("f.txt", "old\n");
  auto blocks = List({{"f.txt", 1, 1}});
  ASSERT_EQ(blocks.size(), 1u);
  dir_.Write("f.txt", "new\n");
  // The handle reads the file again, so content after a rewrite shows the new text, not what the
  // listing saw.
  auto content = blocks[0]->GetFileHandle()->GetContent();
  ASSERT_TRUE(content.ok());
  EXPECT_THAT((*content)->Lines(), ElementsAre("new", ""));
}

// One listing reads each file once: all the ranges of a file come from the
// same text, in the order they were asked for, overlapping ranges included.
TEST_F(LocalBlocksTest, RangesOfOneFileAreCutFromOneRead) {
  dir_.Write("a.txt", "a1\na2\na3\na4\na5\n");
  dir_.Write("b.txt", "b1\nb2\n");
  // Ranges of two files are interleaved, and some overlap. A range past the end holds nothing but
  // keeps StartLine 9.
  auto blocks = List({{"a.txt", 4, 5}, {"b.txt", 2, 2}, {"a.txt", 1, 2}, {"a.txt", 2, 4}, {"a.txt", 9, 9}});
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_THAT(blocks[0]->Lines(), ElementsAre("a4", "a5"));
  EXPECT_THAT(blocks[1]->Lines(), ElementsAre("b2"));
  EXPECT_THAT(blocks[2]->Lines(), ElementsAre("a1", "a2"));
  EXPECT_THAT(blocks[3]->Lines(), ElementsAre("a2", "a3", "a4"));
  EXPECT_THAT(blocks[4]->Lines(), IsEmpty());
  EXPECT_EQ(blocks[4]->StartLine(), 9);
  // Line 2 of a.txt, as the third and the fourth block hold it: one copy.
  EXPECT_EQ(blocks[2]->Lines()[1].data(), blocks[3]->Lines()[0].data());
  EXPECT_EQ(blocks[0]->Lines()[0].data(), blocks[3]->Lines()[2].data());
}

// A file that changes between two listings: each listing holds one version
// of it in all its blocks, and the first listing's blocks keep theirs.
TEST_F(LocalBlocksTest, EachListingHoldsTheFileAsItWasRead) {
  dir_.Write("f.txt", "old1\nold2\nold3\n");
  // The second listing reads the file again after the rewrite, while blocks from the first listing
  // keep the old lines.
  LocalRepo repo(core::Context::Background(), dir_.Path(), {{"f.txt", 1, 1}, {"f.txt", 3, 3}});
  auto first = repo.GetAddedOrUpdatedBlocks();
  ASSERT_TRUE(first.ok());
  dir_.Write("f.txt", "new1\nnew2\nnew3\n");
  auto second = repo.GetAddedOrUpdatedBlocks();
  ASSERT_TRUE(second.ok());
  EXPECT_THAT((*first)[0]->Lines(), ElementsAre("old1"));
  EXPECT_THAT((*first)[1]->Lines(), ElementsAre("old3"));
  EXPECT_THAT((*second)[0]->Lines(), ElementsAre("new1"));
  EXPECT_THAT((*second)[1]->Lines(), ElementsAre("new3"));
}

struct NarrowCase {
  int start;
  int end;
  std::vector<std::string> want;
};

TEST(NarrowTest, TakesTheLinesOfTheRequestedNumbers) {
  const CodeBlockLocal block(core::Context::Background(), {"ten", "eleven", "twelve"}, 10, 12, "p.c", "/root");
  // Narrow keeps the requested numbers but takes only the lines the block holds. So 12..20 of a
  // 10..12 block gives "twelve", 5..10 gives "ten", and ranges outside the block or reversed give
  // none.
  const NarrowCase cases[] = {
      {11, 11, {"eleven"}}, {10, 12, {"ten", "eleven", "twelve"}},
      {12, 20, {"twelve"}}, {5, 10, {"ten"}},
      {1, 9, {}},           {13, 15, {}},
      {11, 10, {}},
  };
  for (const auto& c : cases) {
    const CodeBlockPtr narrowed = block.Narrow(c.start, c.end);
    EXPECT_THAT(narrowed->Lines(), ::testing::ElementsAreArray(c.want)) << c.start << ".." << c.end;
    EXPECT_EQ(narrowed->StartLine(), c.start);
    EXPECT_EQ(narrowed->EndLine(), c.end);
    EXPECT_EQ(narrowed->GetFileHandle()->PathInRepo(), "p.c");
  }
}

// A narrowed block views the lines of the block it came from, and keeps them
// alive after that block is gone.
TEST_F(LocalBlocksTest, NarrowSharesTheLinesOfItsBlock) {
  dir_.Write("f.txt", "one\ntwo\nthree\nfour\n");
  auto blocks = List({{"f.txt", 2, 4}});
  ASSERT_EQ(blocks.size(), 1u);
  const std::string_view three = blocks[0]->Lines()[1];
  CodeBlockPtr narrowed = blocks[0]->Narrow(3, 4);
  CodeBlockPtr twice = narrowed->Narrow(3, 3);
  blocks.clear();
  EXPECT_THAT(narrowed->Lines(), ElementsAre("three", "four"));
  EXPECT_EQ(narrowed->Lines()[0].data(), three.data());
  EXPECT_THAT(twice->Lines(), ElementsAre("three"));
  // Joined puts line feeds only between lines, so a one-line view joins to the line itself.
  EXPECT_EQ(twice->Lines().Joined(), "three");
  EXPECT_EQ(narrowed->Lines().Joined(), "three\nfour");
  EXPECT_EQ(twice->GetFileHandle()->PathInRepo(), "f.txt");
}

TEST(NarrowTest, KeepsContextAndRootOfTheBlock) {
  TempDir dir;
  dir.Write("p.c", "x\ny\n");
  struct Tag {
    using Value = int;
  };
  // A tagged value in the context shows that both Narrow and the handle's content carry the
  // block's context. The file is read from the block's root, giving x, y and the final empty line.
  const auto ctx = core::WithValue<Tag>(core::Context::Background(), 42);
  const CodeBlockLocal block(ctx, {"a", "b"}, 1, 2, "p.c", dir.Path());
  const CodeBlockPtr narrowed = block.Narrow(2, 2);
  ASSERT_NE(narrowed->Context().Value<Tag>(), nullptr);
  EXPECT_EQ(*narrowed->Context().Value<Tag>(), 42);
  auto content = narrowed->GetFileHandle()->GetContent();
  ASSERT_TRUE(content.ok());
  EXPECT_THAT((*content)->Lines(), ElementsAre("x", "y", ""));
  ASSERT_NE((*content)->Context().Value<Tag>(), nullptr);
}

}  // namespace
}  // namespace pelmisto::pmx
