#include "core/url_redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelmisto::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RedactURL, MasksCredentialsAndNothingElse) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.example.com/api/policies/", "https://api.example.com/api/policies/"},
      {"https://user:p4ss@api.example.com/x", "https://user:xxxxx@api.example.com/x"},
      {"http://tok3n@127.0.0.1:8080", "http://xxxxx@127.0.0.1:8080"},
      {"https://user:@host/", "https://user:xxxxx@host/"},
      // Only the authority holds credentials: an "@" in the path or query is data.
      {"https://host/path@x?q=a:b@c", "https://host/path@x?q=a:b@c"},
      // The last "@" of the authority ends the user part.
      {"https://u:p@ss@host/", "https://u:xxxxx@host/"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactURL(c.url), c.want);
  }
}

TEST(URLCredentials, ThePasswordOrALoneUserAsWrittenAndDecoded) {
  EXPECT_THAT(URLCredentials("https://user:s3cret@host/"), ElementsAre("s3cret"));
  EXPECT_THAT(URLCredentials("https://user:p%40ss%2Fword@host/"), ElementsAre("p%40ss%2Fword", "p@ss/word"));
  EXPECT_THAT(URLCredentials("https://ghp_token123@host/"), ElementsAre("ghp_token123"));
  EXPECT_THAT(URLCredentials("https://user:@host/"), IsEmpty());
  EXPECT_THAT(URLCredentials("https://host/a@b"), IsEmpty());
}

}  // namespace
}  // namespace pelmisto::core
