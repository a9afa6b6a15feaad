/*
 * Checks the lexical path helpers: CleanPath collapses slashes, drops '.' and resolves '..';
 * JoinPath cleans the joined result; DirName returns the cleaned part before the last element.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

namespace pelmisto::core {
namespace {

TEST(PathsTest, CleanResolvesDotsAndRepeatedSlashes) {
  // '..' at the root stays at the root, while a relative path keeps a leading '..' it cannot
  // resolve.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/b/../../..", ".."},
      {"/home/u/./logs//run.log", "/home/u/logs/run.log"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathsTest, JoinAndDirName) {
  EXPECT_EQ(JoinPath("/home/u", "logs/run.log"), "/home/u/logs/run.log");
  EXPECT_EQ(JoinPath("/home/u/", "../v/x"), "/home/v/x");
  EXPECT_EQ(JoinPath("/home/u", ""), "/home/u");
  EXPECT_EQ(DirName("logs/run.log"), "logs");
  EXPECT_EQ(DirName("run.log"), ".");
  EXPECT_EQ(DirName("/run.log"), "/");
  EXPECT_EQ(DirName("/a//b/"), "/a/b");
}

}  // namespace
}  // namespace pelmisto::core
