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

// Only regular files are read: a FIFO neither blocks the open nor the read,
// a device that never ends is not read at all.
TEST_F(FilesTest, FilesThatAreNotRegularAreAReadErrorAtOnce) {
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    for (Links links : {Links::kFollow, Links::kLinkText}) {
      auto got = ReadFile(path, links);
      ASSERT_FALSE(got.ok()) << path;
      EXPECT_EQ(got.error().Text(), "read " + path + ": not a regular file");
      EXPECT_FALSE(IsNotExist(got.error()));
    }
  }
  std::filesystem::create_symlink("/dev/zero", dir_ / "to-zero");
  auto followed = ReadFile((dir_ / "to-zero").string());
  ASSERT_FALSE(followed.ok());
  EXPECT_EQ(followed.error().Text(), "read " + (dir_ / "to-zero").string() + ": not a regular file");
}

TEST_F(FilesTest, ALinkIsReadAsItsTextOrFollowedAsAsked) {
  std::ofstream(dir_ / "target") << "inside";
  std::filesystem::create_symlink(dir_ / "target", dir_ / "link");
  std::filesystem::create_symlink("missing/x", dir_ / "dangling");
  const std::string long_target(300, 'x');  // longer than the first guess of room
  std::filesystem::create_symlink(long_target, dir_ / "long");
  EXPECT_EQ(*ReadFile((dir_ / "link").string(), Links::kLinkText), (dir_ / "target").string());
  EXPECT_EQ(*ReadFile((dir_ / "link").string(), Links::kFollow), "inside");
  EXPECT_EQ(*ReadFile((dir_ / "dangling").string(), Links::kLinkText), "missing/x");
  EXPECT_EQ(*ReadFile((dir_ / "long").string(), Links::kLinkText), long_target);
  EXPECT_EQ(*ReadFile((dir_ / "target").string(), Links::kLinkText), "inside");
  EXPECT_TRUE(IsNotExist(ReadFile((dir_ / "nope").string(), Links::kLinkText).error()));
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
