#include "cli/auth/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base64url.h"
#include "core/files.h"

namespace pelmisto::cli::auth {
namespace {

// Compares tokens without ever printing them.
::testing::AssertionResult sameToken(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "token differs (" << got.size() << " bytes, want " << want.size() << ")";
}

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("pelmisto-token-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("PELMISTO_TOKEN");
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    ::unsetenv("PELMISTO_TOKEN");
    ::setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path tokenFile() const { return home_ / ".pelmisto" / "token"; }
  void writeTokenFile(const std::string& content) {
    std::filesystem::create_directories(home_ / ".pelmisto");
    std::ofstream(tokenFile(), std::ios::binary) << content;
  }
  static unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  std::string token() {
    auto t = GetAccessToken();
    EXPECT_TRUE(t.ok()) << t.error().Text();
    return t.ok() ? *t : "<error>";
  }
  std::filesystem::path home_;
  std::string old_home_;
  mode_t old_umask_ = 0;
};

TEST_F(TokenStoreTest, NoFileAndNoVariableMeansNoTokenAndNoError) {
  EXPECT_TRUE(sameToken(token(), ""));
  EXPECT_FALSE(IsAuthenticated());
}

TEST_F(TokenStoreTest, StoredTokenIsKeptExactlyWithPrivateModes) {
  ASSERT_FALSE(SetAccessToken("sess-abc.def"));
  EXPECT_TRUE(sameToken(*core::ReadFile(tokenFile()), "sess-abc.def"));
  EXPECT_EQ(modeOf(tokenFile()), 0600u);
  EXPECT_EQ(modeOf(home_ / ".pelmisto"), 0700u);
  EXPECT_TRUE(sameToken(token(), "sess-abc.def"));
  EXPECT_TRUE(IsAuthenticated());
}

TEST_F(TokenStoreTest, ReplacingATokenLeavesOnlyTheNewFileWithMode0600) {
  writeTokenFile("old-token");
  ::chmod(tokenFile().c_str(), 0644);
  ASSERT_FALSE(SetAccessToken("new-token"));
  EXPECT_TRUE(sameToken(token(), "new-token"));
  EXPECT_EQ(modeOf(tokenFile()), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / ".pelmisto"), {}), 1);
}

TEST_F(TokenStoreTest, FileContentIsTrimmedOfUnicodeWhiteSpace) {
  writeTokenFile("  tok-1\n");
  EXPECT_TRUE(sameToken(token(), "tok-1"));
  writeTokenFile("\u00a0tok-2\u3000\r\n");
  EXPECT_TRUE(sameToken(token(), "tok-2"));
  writeTokenFile(" \n\t ");
  EXPECT_TRUE(sameToken(token(), ""));
  EXPECT_FALSE(IsAuthenticated());
}

TEST_F(TokenStoreTest, VariableWinsUnchangedAndSurvivesDeleteAndSet) {
  writeTokenFile("from-file");
  ::setenv("PELMISTO_TOKEN", " from-env ", 1);
  EXPECT_TRUE(sameToken(token(), " from-env "));
  ASSERT_FALSE(SetAccessToken("stored"));
  EXPECT_TRUE(sameToken(*core::ReadFile(tokenFile()), "stored"));
  ASSERT_FALSE(DeleteAccessToken());
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
  EXPECT_TRUE(sameToken(token(), " from-env "));
  ::setenv("PELMISTO_TOKEN", "", 1);
  EXPECT_TRUE(sameToken(token(), ""));
}

TEST_F(TokenStoreTest, DeleteWithoutAFileSucceeds) {
  EXPECT_FALSE(DeleteAccessToken());
  writeTokenFile("x");
  EXPECT_FALSE(DeleteAccessToken());
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

TEST_F(TokenStoreTest, UnreadableTokenIsAnErrorAndNotAuthenticated) {
  std::filesystem::create_directories(tokenFile());  // a folder where the file should be
  auto t = GetAccessToken();
  ASSERT_FALSE(t.ok());
  EXPECT_FALSE(core::IsNotExist(t.error()));
  EXPECT_FALSE(IsAuthenticated());
  EXPECT_TRUE(SetAccessToken("secret-value"));
  EXPECT_TRUE(DeleteAccessToken());
}

// A FIFO or a device in the token's place is an error at once: reading it
// would wait for a writer or never end.
TEST_F(TokenStoreTest, ATokenThatIsNotARegularFileIsAnError) {
  std::filesystem::create_directories(home_ / ".pelmisto");
  ASSERT_EQ(::mkfifo(tokenFile().c_str(), 0600), 0);
  auto fifo = GetAccessToken();
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Text(), "read " + tokenFile().string() + ": not a regular file");
  std::filesystem::remove(tokenFile());
  std::filesystem::create_symlink("/dev/zero", tokenFile());
  auto zero = GetAccessToken();
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().Text(), "read " + tokenFile().string() + ": not a regular file");
}

TEST_F(TokenStoreTest, FailuresNeverQuoteTheToken) {
  std::ofstream(home_ / ".pelmisto") << "a file, not a folder";
  auto err = SetAccessToken("secret-value-123");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("secret-value-123"), std::string::npos);
}

// A session token "h.<payload>.s" around the given JSON text.
std::string jwt(const std::string& payload_json) {
  return "eyJhbGciOiJSUzI1NiJ9." + core::Base64URLEncode(payload_json) + ".sig";
}

TEST(MemberIDTest, ReadsMemberIDThenSubFromThePayload) {
  struct Case {
    std::string token;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {jwt(R"({"member_id":"member-live-1","sub":"s-1"})"), "member-live-1"},
      {jwt(R"({"sub":"s-1"})"), "s-1"},
      {jwt(R"({"member_id":42,"sub":"s-2"})"), "s-2"},
      {jwt(R"({"member_id":"","sub":"s-3"})"), "s-3"},
      {jwt(R"({"member_id":"","sub":7})"), std::nullopt},
      {jwt(R"({"other":"x"})"), std::nullopt},
      {jwt(R"({"member_id":"a","member_id":"b"})"), "b"},
      {jwt(R"({"MEMBER_ID":"upper","Sub":"upper-sub","sub":"s-4"})"), "s-4"},  // claim names are exact
      {jwt(R"(["member_id"])"), std::nullopt},
      {jwt(R"("member_id")"), std::nullopt},
      {jwt("not json"), std::nullopt},
      {jwt(R"({"member_id":"m"} x)"), std::nullopt},
      {"h." + core::Base64URLEncode(R"({"member_id":"m-2"})"), "m-2"},
      {jwt(R"({"member_id":"m-4"})") + ".extra.parts", "m-4"},
      {"no-dots-at-all", std::nullopt},
      {"", std::nullopt},
      {"h." + core::Base64URLEncode(R"({"sub":"m"})") + "==.s", std::nullopt},
      {"h.eyJzdWIiOiJhYn5-In0.s", "ab~~"},  // the same two payloads in the URL alphabet ...
      {"h.eyJzdWIiOiJhYj8_PyJ9.s", "ab???"},
      {"h.eyJzdWIiOiJhYn5+In0.s", std::nullopt},  // ... and in the standard one
      {"h.eyJzdWIiOiJhYj8/PyJ9.s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractMemberIDFromSessionJWT(c.token), c.want) << c.token;
  }
}

}  // namespace
}  // namespace pelmisto::cli::auth
