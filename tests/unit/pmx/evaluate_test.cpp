/*
 * Tests EvaluateLocal, which runs a JSON policy over changed line ranges of files in a working
 * tree on disk, and WorkingTreeSnapshot, which reads those files once so that several policies
 * judge the same content. The fixture writes a small tree to a temporary directory. The tests
 * cover the violations and comments returned, the context each block carries, how errors are
 * passed on, and concurrent calls. They also compare whole-file and changed-lines snapshots, and
 * check FileContentsNeeded, which chooses between the two from the stages a policy uses.
 */
#include "pmx/evaluate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chain_fakes.h"
#include "core/files.h"
#include "core/thread_start.h"
#include "pmx/llm_config.h"
#include "pmx/local_blocks_snapshot.h"
#include "pmx/policy.h"
#include "temp_dir.h"

namespace pelmisto::pmx {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::TempDir;

constexpr const char* kTodoPolicy =
    R"({"version":"1","actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"FilterByFileSuffix",)"
    R"("suffix":[".go"],"then":{"type":"MatchLinesViaRegex","regex_patterns":["TODO"],)"
    R"("then":{"type":"ReportViolation","comment":"no TODOs"}}}}]})";

class EvaluateLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // main.go mixes LF and CRLF endings; only "\n" splits lines, so the "\r" stays in a line's
    // text, as the check on blocks[1] shows.
    dir_.Write("main.go", "package main\n// TODO one\nfunc main() {}\r\n// TODO two\r\n");
    dir_.Write("notes.md", "TODO not code\n");
  }
  std::vector<ChangedBlockInput> changes_ = {{"main.go", 2, 4}, {"notes.md", 1, 1}};
  TempDir dir_;
};

TEST_F(EvaluateLocalTest, RunsThePolicyOnTheWorkingTree) {
  auto violations = EvaluateLocal(core::Context::Background(), dir_.Path(), changes_, kTodoPolicy);
  ASSERT_TRUE(violations.ok()) << violations.error().Text();
  ASSERT_EQ(violations->size(), 2u);
  std::vector<CodeBlockPtr> blocks = {(*violations)[0].Block, (*violations)[1].Block};
  EXPECT_THAT(Describe(blocks), ElementsAre("main.go:2-2", "main.go:4-4"));
  EXPECT_THAT(blocks[1]->Lines(), ElementsAre("// TODO two\r"));
  EXPECT_EQ((*violations)[0].Comment, "no TODOs");
}

// A default-built Context is absent; the blocks come back with a real context carrying an LLM
// config that has UseLocalAgent set and an empty prompt and model.
TEST_F(EvaluateLocalTest, AbsentContextRunsWithLocalAgentConfig) {
  const std::string report = R"({"actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"ReportViolation"}}]})";
  auto violations = EvaluateLocal(core::Context(), dir_.Path(), changes_, report);
  ASSERT_TRUE(violations.ok()) << violations.error().Text();
  ASSERT_FALSE(violations->empty());
  const core::Context& ctx = (*violations)[0].Block->Context();
  EXPECT_FALSE(ctx.IsAbsent());
  const auto config = LLMConfigFromContext(ctx);
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->UseLocalAgent);
  EXPECT_EQ(config->Prompt, "");
  EXPECT_EQ(config->Model, "");
}

TEST_F(EvaluateLocalTest, BlocksCarryAChildOfTheCallersContext) {
  // A local key type; its Value alias fixes the type stored by WithValue and returned by Value.
  struct Tag {
    using Value = std::string;
  };
  // Blocks get a child of this context: the caller's value is visible, cancelling after the run
  // marks the block's context done, and the LLM config is added on top.
  auto [cancellable, cancel] = core::WithCancel(core::WithValue<Tag>(core::Context::Background(), "caller"));
  const std::string report = R"({"actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"ReportViolation"}}]})";
  auto violations = EvaluateLocal(cancellable, dir_.Path(), changes_, report);
  ASSERT_TRUE(violations.ok());
  const core::Context& ctx = (*violations)[0].Block->Context();
  ASSERT_NE(ctx.Value<Tag>(), nullptr);
  EXPECT_EQ(*ctx.Value<Tag>(), "caller");
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(LLMConfigFromContext(ctx).has_value());
}

// Both errors are returned unwrapped: the validation text as produced, and the missing file's read
// error with the same text ReadFile gives for that path and still recognised by IsNotExist.
TEST_F(EvaluateLocalTest, ErrorsComeBackUnchanged) {
  auto parse = EvaluateLocal(core::Context(), dir_.Path(), changes_, R"({"actions":[]})");
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().Text(), "validation failed: at least one action is required");

  std::vector<ChangedBlockInput> deleted = changes_;
  deleted.push_back({"gone.go", 1, 2});
  auto read = EvaluateLocal(core::Context(), dir_.Path(), deleted, kTodoPolicy);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(core::IsNotExist(read.error()));
  EXPECT_EQ(read.error().Text(), core::ReadFile(dir_.Path() + "/gone.go").error().Text());
}

// Eight threads evaluate the same tree at once; each writes only its own slot of counts, so no
// lock is needed, and each must find the same two violations.
TEST_F(EvaluateLocalTest, ConcurrentCallsShareOnlyTheChangedRanges) {
  std::vector<std::thread> threads;
  std::vector<size_t> counts(8, 0);
  for (size_t i = 0; i < counts.size(); ++i) {
    threads.emplace_back([&, i] {
      auto v = EvaluateLocal(core::Context::Background(), dir_.Path(), changes_, kTodoPolicy);
      counts[i] = v.ok() ? v->size() : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t n : counts) EXPECT_EQ(n, 2u);
}

// Neither a background nor an absent context holds a config; an inner ContextWithLLMConfig shadows
// the outer one.
TEST(LLMConfigTest, StoredUnderItsOwnKey) {
  EXPECT_FALSE(LLMConfigFromContext(core::Context::Background()).has_value());
  EXPECT_FALSE(LLMConfigFromContext(core::Context()).has_value());
  const auto ctx =
      ContextWithLLMConfig(core::Context(), {.Model = "m", .Prompt = "p {{.Policy}}", .UseLocalAgent = false});
  const auto config = LLMConfigFromContext(ctx);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Model, "m");
  EXPECT_EQ(config->Prompt, "p {{.Policy}}");
  EXPECT_FALSE(config->UseLocalAgent);
  const auto inner = ContextWithLLMConfig(ctx, {.Model = "", .Prompt = "", .UseLocalAgent = true});
  EXPECT_TRUE(LLMConfigFromContext(inner)->UseLocalAgent);
}

// A policy that reports every changed block.
constexpr const char* kReportEveryBlock =
    R"({"actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"ReportViolation","comment":"seen"}}]})";

// Adds `count` one-line files (numbered from `first`) to the tree and a change of each to
// `changes`: enough files make the snapshot read on several threads.
void addFillers(const TempDir& dir, std::vector<ChangedBlockInput>& changes, int count, int first = 0) {
  for (int i = first; i < first + count; ++i) {
    const std::string name = "fill/" + std::to_string(i) + ".txt";
    dir.Write(name, "filler " + std::to_string(i) + "\n");
    changes.push_back({name, 1, 1});
  }
}

// A context whose threads are counted in `started`.
core::Context countingThreads(std::atomic<int>& started) {
  // Every thread started through this context goes through the lambda, which counts it before
  // starting a plain std::thread.
  return core::WithThreadStarter(core::Context::Background(), [&started](std::function<void()> fn) {
    ++started;
    return std::thread(std::move(fn));
  });
}

// 302 changes: the two fixture ranges plus 300 fillers, so changes[2+i] is filler i and index 299
// is filler 297.
TEST_F(EvaluateLocalTest, EveryPolicyOfARunJudgesTheVersionItsSnapshotRead) {
  std::vector<ChangedBlockInput> changes = changes_;
  addFillers(dir_, changes, 300);
  std::atomic<int> readers{0};
  const auto snapshot =
      WorkingTreeSnapshot::Take(countingThreads(readers), dir_.Path(), changes, FileContents::kWholeFiles, 4);
  // Asking for four readers starts three threads through the context, one fewer than the reader
  // count, as the later test also expects.
  EXPECT_EQ(readers.load(), 3) << "the files were not read on four threads";
  auto first = EvaluateLocal(snapshot, kReportEveryBlock);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // The file changes between the two policies' evaluations.
  dir_.Write("main.go", "package other\nchanged\n");
  auto second = EvaluateLocal(snapshot, kReportEveryBlock);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  for (const auto* run : {&*first, &*second}) {
    ASSERT_EQ(run->size(), changes.size());
    EXPECT_THAT((*run)[0].Block->Lines(), ElementsAre("// TODO one", "func main() {}\r", "// TODO two\r"));
    auto whole = (*run)[0].Block->GetFileHandle()->GetContent();
    ASSERT_TRUE(whole.ok());
    // The text ends with "\r\n", so splitting on "\n" gives four lines plus an empty fifth, hence
    // EndLine 5.
    EXPECT_EQ((*whole)->Lines().Joined(), "package main\n// TODO one\nfunc main() {}\r\n// TODO two\r\n");
    EXPECT_EQ((*whole)->EndLine(), 5);
    EXPECT_TRUE(LLMConfigFromContext((*run)[0].Block->Context()).has_value());
    EXPECT_THAT((*run)[299].Block->Lines(), ElementsAre("filler 297"));
  }
  // The blocks of one run are the same objects for every policy.
  EXPECT_EQ((*first)[1].Block, (*second)[1].Block);
  // Outside a run, a reader sees the file as it is now.
  auto now = EvaluateLocal(core::Context(), dir_.Path(), changes_, kReportEveryBlock);
  ASSERT_TRUE(now.ok());
  EXPECT_THAT((*now)[0].Block->Lines(), ElementsAre("changed", ""));
}

// b.txt has seven lines and no final newline; ranges 6-9 and 9-12 reach past its end, and 2-3
// appears twice.
TEST_F(EvaluateLocalTest, ASnapshotOfChangedLinesGivesTheBlocksOfAWholeFileSnapshotAndKeepsNoFile) {
  // Ranges that overlap, touch, repeat and run past the end of the file.
  dir_.Write("b.txt", "1\n2\r\n3\n4\n5\n6\n7");
  const std::vector<ChangedBlockInput> changes = {{"main.go", 2, 4}, {"b.txt", 2, 3}, {"b.txt", 3, 5},
                                                  {"b.txt", 6, 9},   {"b.txt", 2, 3}, {"b.txt", 9, 12},
                                                  {"main.go", 1, 1}};
  const auto whole = WorkingTreeSnapshot::Take(core::Context(), dir_.Path(), changes, FileContents::kWholeFiles, 1);
  const auto lean = WorkingTreeSnapshot::Take(core::Context(), dir_.Path(), changes, FileContents::kChangedLines, 1);
  ASSERT_TRUE(whole->Blocks().ok());
  ASSERT_TRUE(lean->Blocks().ok());
  ASSERT_EQ(lean->Blocks()->size(), changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    const CodeBlock& w = *(*whole->Blocks())[i];
    const CodeBlock& l = *(*lean->Blocks())[i];
    // Copies both line ranges into vectors of string_view so gtest can compare and print them.
    EXPECT_EQ(std::vector<std::string_view>(l.Lines().begin(), l.Lines().end()),
              std::vector<std::string_view>(w.Lines().begin(), w.Lines().end()))
        << i;
    EXPECT_EQ(l.StartLine(), w.StartLine());
    EXPECT_EQ(l.EndLine(), w.EndLine());
    EXPECT_EQ(l.GetFileHandle()->PathInRepo(), w.GetFileHandle()->PathInRepo());
  }
  // Only the whole-file snapshot keeps file text; the changed-lines snapshot keeps just the
  // blocks' lines.
  EXPECT_TRUE(whole->FileText("b.txt").has_value());
  EXPECT_FALSE(lean->FileText("b.txt").has_value());
  // A whole file asked of a lean snapshot is read from the disk.
  auto content = (*lean->Blocks())[1]->GetFileHandle()->GetContent();
  ASSERT_TRUE(content.ok());
  EXPECT_EQ((*content)->Lines().Joined(), "1\n2\r\n3\n4\n5\n6\n7");
}

// Only AstGrep and FilterViaLLM, at any depth of the chain, make a policy ask for whole files;
// text that does not parse falls back to kChangedLines. Each wrapper string leaves its "then"
// open, so the cases add one closing brace per wrapper.
TEST(FileContentsNeededTest, OnlyStagesThatReadWholeFilesAskForThem) {
  const auto doc = [](std::string_view then) {
    return R"({"actions":[{"action":"ListAddedOrChangedBlocks","then":)" + std::string(then) + "}]}";
  };
  const std::string report = R"({"type":"ReportViolation","comment":"c"})";
  const std::string astGrep = R"({"type":"AstGrep","rule":"id: x","then":)" + report + "}";
  const std::string llm =
      R"({"type":"FilterViaLLM","policy_text":"p","context_window":"Window","then":)" + report + "}";
  const std::string regex = R"({"type":"MatchLinesViaRegex","regex_patterns":["a"],"then":)";
  const std::string suffix = R"({"type":"FilterByFileSuffix","suffix":[".go"],"then":)";
  const std::string top = R"({"type":"FilterByTopDirectory","top_directory":["src"],"then":)";
  const struct {
    std::string document;
    FileContents want;
  } cases[] = {
      {doc(report), FileContents::kChangedLines},
      {doc(regex + suffix + top + report + "}}}"), FileContents::kChangedLines},
      {doc(astGrep), FileContents::kWholeFiles},
      {doc(llm), FileContents::kWholeFiles},
      {doc(suffix + regex + astGrep + "}}"), FileContents::kWholeFiles},
      {doc(top + llm + "}"), FileContents::kWholeFiles},
      {"not a document", FileContents::kChangedLines},
  };
  for (const auto& c : cases) {
    // Confirms that every document except the last parses, so each expected value comes from a
    // valid policy.
    EXPECT_EQ(ParsePMXFromFile(c.document).ok(), c.document != "not a document") << c.document;
    EXPECT_EQ(FileContentsNeeded(c.document), c.want) << c.document;
  }
}

TEST_F(EvaluateLocalTest, ASnapshotThatCouldNotReadAFileFailsEveryPolicyWithTheFirstReadError) {
  // The missing files lie among enough others for eight readers.
  std::vector<ChangedBlockInput> changes = {{"main.go", 1, 1}};
  addFillers(dir_, changes, 300);
  changes.push_back({"gone-1.go", 1, 1});
  addFillers(dir_, changes, 300, 300);
  changes.push_back({"gone-2.go", 1, 1});
  for (auto [contents, readers] :
       {std::pair{FileContents::kWholeFiles, 1}, std::pair{FileContents::kWholeFiles, 8},
        std::pair{FileContents::kChangedLines, 1}, std::pair{FileContents::kChangedLines, 8}}) {
    std::atomic<int> started{0};
    const auto snapshot = WorkingTreeSnapshot::Take(countingThreads(started), dir_.Path(), changes, contents, readers);
    // Take starts one fewer thread than the readers asked for, so a single reader starts none.
    EXPECT_EQ(started.load(), readers - 1);
    for (int policy = 0; policy < 2; ++policy) {
      auto got = EvaluateLocal(snapshot, kReportEveryBlock);
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find("gone-1.go"), std::string::npos) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace pelmisto::pmx
