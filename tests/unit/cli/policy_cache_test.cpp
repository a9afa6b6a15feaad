#include "cli/commands/policy_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/json_writer.h"
#include "support/scoped_env.h"

namespace pelmisto::cli {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// A small list with every shape the file has to keep apart.
PolicyList fixture() {
  // given marks the list as present. A default PolicyList is encoded as "policies": null, as the
  // next test shows.
  PolicyList list;
  list.given = true;
  apiPolicy a;
  a.ID = "p1";
  a.Name = "No <script> & co";
  a.EnabledStatus = "enabled";
  // Odd spacing, a newline, a \t escape and empty containers. In the file they come out
  // re-indented, with {} and [] written inline and 2.50 kept with its trailing zero.
  a.PMXConfig = "{\"policy\" : {\"a\":\"<b>&\"},\n\"n\":[1, 2.50],\"e\":{ }, \"z\":[ ],\"s\":\"a  b\\t\"}";
  a.PolicyRepositories = std::vector<apiPolicyRepository>{{"r1", "app", "acme"}};
  apiPolicy b;
  // p2 has no configuration and no repositories, and both are written as null.
  b.ID = "p2";
  b.Name = "Off";
  b.EnabledStatus = "disabled";
  apiPolicy c;
  // p3 has no name, so the file holds "name": "". Its "null" configuration and its empty
  // repository vector come out as null and [].
  c.ID = "p3";
  c.EnabledStatus = "enabled";
  c.PMXConfig = "null";
  c.PolicyRepositories = std::vector<apiPolicyRepository>{};
  list.items = {a, b, c};
  return list;
}

// The expected bytes. Note that there is no newline after the closing brace.
constexpr char kFixtureFile[] = R"({
  "fetched_at": "2024-03-07T10:05:00.1234+01:00",
  "policies": [
    {
      "id": "p1",
      "name": "No \u003cscript\u003e \u0026 co",
      "enabled_status": "enabled",
      "pmx_config": {
        "policy": {
          "a": "\u003cb\u003e\u0026"
        },
        "n": [
          1,
          2.50
        ],
        "e": {},
        "z": [],
        "s": "a  b\t"
      },
      "policy_repositories": [
        {
          "id": "r1",
          "name": "app",
          "owner": "acme"
        }
      ]
    },
    {
      "id": "p2",
      "name": "Off",
      "enabled_status": "disabled",
      "pmx_config": null,
      "policy_repositories": null
    },
    {
      "id": "p3",
      "name": "",
      "enabled_status": "enabled",
      "pmx_config": null,
      "policy_repositories": []
    }
  ]
})";

core::Timestamp fixtureTime() {
  // Keeps the .1234 fraction and the +01:00 offset, which the file writes back unchanged.
  auto t = core::ParseRFC3339("2024-03-07T10:05:00.1234+01:00");
  return *t;
}

TEST(PolicyCacheFormat, ExactBytesOfASmallFixture) {
  EXPECT_EQ(encodePoliciesCache({fixtureTime(), fixture()}), kFixtureFile);
}

TEST(PolicyCacheFormat, NoListIsNullAndAnEmptyOneStaysEmpty) {
  core::Timestamp utc;
  // 1709802300 seconds is 19789 days (to 2024-03-07) plus 32700 seconds (09:05), with a zero
  // offset. So it prints with Z, and it is the same instant as the fixture's 10:05+01:00.
  utc.unix_seconds = 1709802300;
  EXPECT_EQ(encodePoliciesCache({utc, PolicyList{}}),
            "{\n  \"fetched_at\": \"2024-03-07T09:05:00Z\",\n  \"policies\": null\n}");
  PolicyList empty;
  empty.given = true;
  EXPECT_EQ(encodePoliciesCache({utc, empty}), "{\n  \"fetched_at\": \"2024-03-07T09:05:00Z\",\n  \"policies\": []\n}");
}

TEST(PolicyCacheFormat, ReadsBackWhatItWrote) {
  auto back = decodePoliciesCache(kFixtureFile);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->FetchedAt, fixtureTime());
  ASSERT_EQ(back->Policies.size(), 3u);
  const PolicyList original = fixture();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->Policies[i].ID, original[i].ID);
    EXPECT_EQ(back->Policies[i].Name, original[i].Name);
    EXPECT_EQ(back->Policies[i].PolicyRepositories.has_value(), original[i].PolicyRepositories.has_value());
  }
  // The configuration comes back as the file holds it: re-indented, the same
  // JSON byte for byte once compacted.
  EXPECT_EQ(core::json::Compact(back->Policies[0].PMXConfig), core::json::Compact(original[0].PMXConfig));
  // p2 had an empty PMXConfig but comes back as "null", because that is what the file holds.
  // Re-encoding "null" writes null again, so the full round trip below still matches.
  EXPECT_EQ(back->Policies[1].PMXConfig, "null");
  // Writing what was read gives the same file again.
  EXPECT_EQ(encodePoliciesCache(*back), kFixtureFile);
}

TEST(PolicyCacheFormat, DecodingEdges) {
  // A missing fetched_at gives a zero timestamp rather than an error.
  auto no_time = decodePoliciesCache(R"({"policies":[{"id":"x"}]})");
  ASSERT_TRUE(no_time.ok());
  EXPECT_TRUE(no_time->FetchedAt.IsZero());
  EXPECT_EQ(no_time->Policies.size(), 1u);

  auto no_list = decodePoliciesCache(R"({"fetched_at":"2024-03-07T09:05:00Z"})");
  ASSERT_TRUE(no_list.ok());
  EXPECT_TRUE(no_list->Policies.empty());

  auto bad_time = decodePoliciesCache(R"({"fetched_at":"yesterday","policies":[{"id":"x"}]})");
  ASSERT_FALSE(bad_time.ok());
  // rfind with position 0 equal to 0 is a starts-with test, so only the leading part of the
  // message is fixed.
  EXPECT_EQ(bad_time.error().Text().rfind("parsing time \"yesterday\"", 0), 0u) << bad_time.error().Text();

  // A number in place of the time string, a cut-off array and empty input are all rejected.
  EXPECT_FALSE(decodePoliciesCache(R"({"fetched_at":12})").ok());
  EXPECT_FALSE(decodePoliciesCache("{\"policies\":[").ok());
  EXPECT_FALSE(decodePoliciesCache("").ok());
}

class PolicyCacheFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each process gets its own folder, named after its pid. Anything left under that name by an
    // earlier run is removed first.
    home_ = fs::temp_directory_path() / ("pelmisto-cache-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    // HOME is redirected for the whole test so that getCachePath resolves under home_.
    env_.emplace("HOME", home_.string());
    // A fixed umask makes the expected 0700 and 0600 independent of the runner's umask. TearDown
    // restores the old one.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(home_);
  }

  fs::path cacheFile() const { return home_ / ".pelmisto" / "policies.json"; }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits plus setuid, setgid and sticky. The result of stat is not checked,
    // so a missing path reads as mode 0.
    return st.st_mode & 07777;
  }
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_ / ".pelmisto")) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path home_;
  std::optional<ScopedEnv> env_;
  mode_t old_umask_ = 0;
};

TEST_F(PolicyCacheFilesTest, SaveCreatesFolderAndFileWithTheirModesAndLoadReadsItBack) {
  auto path = getCachePath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, cacheFile().string());

  auto before = std::chrono::system_clock::now();
  // savePoliciesCache returns an Error that is falsy on success.
  ASSERT_FALSE(savePoliciesCache(fixture()));
  auto after = std::chrono::system_clock::now();

  EXPECT_EQ(modeOf(home_ / ".pelmisto"), 0700u);
  EXPECT_EQ(modeOf(cacheFile()), 0600u);
  // Only the final file remains, so the save left no temporary file behind.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"policies.json"});

  auto text = core::ReadFile(cacheFile());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->back(), '\n');

  auto loaded = loadPoliciesCache();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_GE(loaded->FetchedAt.ToSystemClock(), before);
  EXPECT_LE(loaded->FetchedAt.ToSystemClock(), after);
  // The saved time carries the local offset of core::Now rather than UTC.
  EXPECT_EQ(loaded->FetchedAt.utc_offset, core::Now().utc_offset);
  // Ties the whole file to the encoder: the loaded timestamp plus the fixture list reproduce it
  // byte for byte.
  EXPECT_EQ(*text, encodePoliciesCache({loaded->FetchedAt, fixture()}));
  EXPECT_EQ(loaded->Policies.size(), 3u);
}

TEST_F(PolicyCacheFilesTest, PathIsJoinedCleanlyWhateverTheHomeLooksLike) {
  // A trailing slash, a double slash and "/./" all have to yield the same path. The inner
  // ScopedEnv overrides the HOME set in SetUp for each case.
  for (const std::string& home : {home_.string() + "/", home_.string() + "//", home_.string() + "/./"}) {
    ScopedEnv env("HOME", home);
    auto path = getCachePath();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, cacheFile().string()) << home;
  }
}

TEST_F(PolicyCacheFilesTest, RewriteKeepsTheModeOfTheFileItReplaces) {
  ASSERT_FALSE(savePoliciesCache(fixture()));
  // After a manual chmod to 0640, the next save must keep 0640 rather than reset the mode to 0600.
  ASSERT_EQ(::chmod(cacheFile().c_str(), 0640), 0);
  PolicyList empty;
  empty.given = true;
  ASSERT_FALSE(savePoliciesCache(empty));
  EXPECT_EQ(modeOf(cacheFile()), 0640u);
  EXPECT_TRUE(loadPoliciesCache()->Policies.empty());
}

TEST_F(PolicyCacheFilesTest, MissingFileIsNotFound) {
  auto loaded = loadPoliciesCache();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(core::IsNotExist(loaded.error()));
}

TEST_F(PolicyCacheFilesTest, ACacheThatIsNotARegularFileIsAnErrorAtOnce) {
  fs::create_directories(home_ / ".pelmisto");
  // A FIFO sits where the cache file belongs. Opening a FIFO for reading with no writer would
  // block, and the expected message shows it is refused as not a regular file.
  ASSERT_EQ(::mkfifo(cacheFile().c_str(), 0600), 0);
  auto loaded = loadPoliciesCache();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Text(), "read " + cacheFile().string() + ": not a regular file");
}

TEST_F(PolicyCacheFilesTest, LeftoverOfACrashedWriteNeverReplacesAGoodCache) {
  ASSERT_FALSE(savePoliciesCache(fixture()));
  auto good = core::ReadFile(cacheFile());
  ASSERT_TRUE(good.ok());
  // A crash after part of a rewrite leaves only the temporary file behind.
  std::ofstream(home_ / ".pelmisto" / ".policies.json.tmp123") << good->substr(0, good->size() / 2);
  auto loaded = loadPoliciesCache();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->Policies.size(), 3u);
  // Loading neither reads the leftover nor touches the real cache.
  EXPECT_EQ(*core::ReadFile(cacheFile()), *good);
}

TEST_F(PolicyCacheFilesTest, WriteThatFailsHalfWayLeavesTheGoodCache) {
  ASSERT_FALSE(savePoliciesCache(fixture()));
  auto good = core::ReadFile(cacheFile());
  ASSERT_TRUE(good.ok());

  // A list far larger than the file size limit: the write stops part way,
  // as on a full disk.
  PolicyList big;
  big.given = true;
  apiPolicy p;
  // Four policies with 65536-character names, about 256 KiB, against a 4096-byte file size limit.
  p.Name = std::string(1 << 16, 'x');
  big.items.assign(4, p);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail instead of killing the test
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored before any assertion, so a failing ASSERT cannot return
  // with them still in place.
  core::Error err = savePoliciesCache(big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(err);
  EXPECT_EQ(*core::ReadFile(cacheFile()), *good);
  EXPECT_EQ(loadPoliciesCache()->Policies.size(), 3u);
  // The failed write's temporary file was removed too.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"policies.json"});
}

TEST_F(PolicyCacheFilesTest, SaveRemovesTheTemporaryFilesOfKilledWritesAndNothingElse) {
  const fs::path dir = home_ / ".pelmisto";
  fs::create_directories(dir);
  const fs::path outside = home_ / "outside";
  std::ofstream(outside) << "kept";
  // Dated an hour back: a write of a live run would be younger or locked.
  auto leave = [&](const std::string& name) {
    // Each leftover holds cut-off JSON and is backdated by one hour.
    std::ofstream(dir / name) << "{\"fetched_at\":";
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  // What killed writes of this cache leave: removed.
  leave(".policies.json.tmp123456");
  leave(".policies.json.tmp9");
  // Not this cache's temporary files: kept.
  leave(".policies.json.tmp");
  leave(".policies.json.tmpx");
  leave(".token.tmp42");
  leave("policies.json.tmp7");
  fs::create_symlink(outside, dir / ".policies.json.tmp77");
  fs::create_directory(dir / ".policies.json.tmp88");

  ASSERT_FALSE(savePoliciesCache(fixture()));
  std::vector<std::string> left = folderEntries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".policies.json.tmp", ".policies.json.tmp77", ".policies.json.tmp88",
                                      ".policies.json.tmpx", ".token.tmp42", "policies.json", "policies.json.tmp7"}));
  // The file the kept symlink points to is untouched.
  EXPECT_EQ(*core::ReadFile(outside), "kept");
  EXPECT_EQ(loadPoliciesCache()->Policies.size(), 3u);
}

}  // namespace
}  // namespace pelmisto::cli
