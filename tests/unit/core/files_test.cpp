#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/unique_fd.h"

namespace pelmisto::core {
namespace {

namespace fs = std::filesystem;

// Dates `path` (a link itself, not what it leads to) `seconds` from now:
// back for a killed run's leftover, ahead for a clock that went back.
void dateFrom(const fs::path& path, long seconds) {
  const timespec when{std::time(nullptr) + seconds, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a killed run left an hour ago.
void makeOld(const fs::path& path) { dateFrom(path, -3600); }

// The names in `dir`, sorted.
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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

TEST_F(FilesTest, LeftoverCleanerRemovesOnlyOldUnlockedTemporaryFilesOfThatFile) {
  const fs::path outside = dir_ / "outside";
  const fs::path folder = dir_ / "home";
  fs::create_directories(folder);
  std::ofstream(outside) << "kept";
  makeOld(outside);
  struct Case {
    std::string name;
    long age;  // seconds since it was last written; negative: dated in the future
    bool removed;
  };
  const Case cases[] = {
      {".f.tmp123456", 3600, true},  // a killed run's
      {".f.tmp9", 60, true},         // a killed run's, a minute ago
      {".f.tmp77", 0, false},        // just created: its writer may not have locked it yet
      {".f.tmp78", -3600, false},    // dated in the future: counts as young
      {".f.tmp", 3600, false},       // not a name the writer gives
      {".f.tmpx", 3600, false},      // not a name the writer gives
      {".g.tmp5", 3600, false},      // another file's
      {"f.tmp6", 3600, false},       // not hidden: not the writer's
  };

  for (const auto& c : cases) {
    std::ofstream(folder / c.name) << "{\"fetched_at\":";
    dateFrom(folder / c.name, -c.age);
  }
  fs::create_symlink(outside, folder / ".f.tmp88");
  makeOld(folder / ".f.tmp88");
  fs::create_directory(folder / ".f.tmp89");
  makeOld(folder / ".f.tmp89");

  RemoveAtomicWriteLeftovers((folder / "f").string());

  for (const auto& c : cases) EXPECT_EQ(!fs::exists(folder / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(folder / ".f.tmp88"));
  EXPECT_TRUE(fs::is_directory(folder / ".f.tmp89"));
  EXPECT_EQ(*ReadFile(outside.string()), "kept");
}

// A live write holds a lock on its temporary file, on an open file of its
// own: however old the file, the cleaner leaves it until the lock ends.
TEST_F(FilesTest, LeftoverCleanerSparesAFileThatAWriteHoldsLocked) {
  const fs::path held = dir_ / ".f.tmp4242";
  std::ofstream(held) << "half a cache";
  makeOld(held);
  UniqueFd writer(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::flock(writer.Get(), LOCK_EX | LOCK_NB), 0);
  RemoveAtomicWriteLeftovers((dir_ / "f").string());
  EXPECT_TRUE(fs::exists(held));
  writer.Reset();  // the writer was killed: its lock ended with it
  RemoveAtomicWriteLeftovers((dir_ / "f").string());
  EXPECT_FALSE(fs::exists(held));
}

// Where a test's held write cleans, as another run would at that moment.
void cleanWhileHeld(const std::string& tmp) {
  makeOld(tmp);  // however long the write has taken
  const auto slash = tmp.find_last_of('/');
  const auto mark = tmp.rfind(".tmp");
  RemoveAtomicWriteLeftovers(tmp.substr(0, slash + 1) + tmp.substr(slash + 2, mark - slash - 2));
}

TEST_F(FilesTest, AWriteUnderWayKeepsItsTemporaryFileFromTheCleaner) {
  const std::string file = (dir_ / "token").string();
  ASSERT_FALSE(WriteFileAtomic(file, "old", 0600));
  HoldAtomicWritesForTest(cleanWhileHeld);
  const Error err = WriteFileAtomic(file, "new", 0600);
  HoldAtomicWritesForTest(nullptr);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(*ReadFile(file), "new");
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"token"});
}

}  // namespace
}  // namespace pelmisto::core
