#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace pelmisto::core {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pelmisto-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, ReadKeepsBytesExactly) {
  std::string data("a\r\nb\0c\n", 7);
  std::ofstream(dir_ / "f", std::ios::binary) << data;
  auto got = ReadFile((dir_ / "f").string());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
}

TEST_F(FilesTest, ReadErrorsAreTyped) {
  auto missing = ReadFile((dir_ / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open " + (dir_ / "nope").string() + ": No such file or directory");
  auto directory = ReadFile(dir_.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_FALSE(IsNotExist(directory.error()));
}

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  auto path = (dir_ / "sub" / "deeper").string();
  ASSERT_FALSE(MakeDirs(path, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto file = path + "/token";
  ASSERT_FALSE(WriteFileAtomic(file, "old", 0600));
  ASSERT_FALSE(WriteFileAtomic(file, "new", 0600));
  EXPECT_EQ(*ReadFile(file), "new");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path), {}), 1);
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFailsAndKeepsNothing) {
  auto err = WriteFileAtomic((dir_ / "missing" / "f").string(), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
}

}  // namespace
}  // namespace pelmisto::core
