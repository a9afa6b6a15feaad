#include "pmx/evaluate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "chain_fakes.h"
#include "core/files.h"
#include "pmx/llm_config.h"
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
  struct Tag {
    using Value = std::string;
  };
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

}  // namespace
}  // namespace pelmisto::pmx
