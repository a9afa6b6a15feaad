// The stand-in policy service answers the five operations as the service does.
#include "policy_service.h"

#include <gtest/gtest.h>

#include "core/http.h"

namespace pelmisto::testing {
namespace {

class FakePolicyServiceTest : public ::testing::Test {
 protected:
  // One repository and rule r1 are seeded before Start. The token the service accepts is "tok".
  void SetUp() override {
    svc_.AddRepository({"repo-1", "app", "acme"});
    svc_.AddRule({.id = "r1", .name = "First", .pmx_config = R"({"policy":{}})"});
    ASSERT_FALSE(svc_.Start());
  }

  // Sends the request with a bearer token and a JSON content type. On transport failure it records
  // a test failure and returns an empty response, so status checks fail as well.
  core::HttpResponse call(std::string method, const std::string& path, std::string body = "",
                          std::string token = "tok") {
    core::HttpRequest req;
    req.method = std::move(method);
    req.url = svc_.BaseUrl() + path;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    auto res = client_->Do(core::Context::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    return res.ok() ? *res : core::HttpResponse{};
  }

  FakePolicyService svc_{"tok"};
  std::shared_ptr<core::HttpClient> client_ = core::NewHttpClient();
};

TEST_F(FakePolicyServiceTest, ServesTheFiveOperations) {
  // A created rule gets the id "rule-1" and fixed timestamps. Its repository ids expand into full
  // repository objects, and its empty description fields and zero violations are written out.
  auto created = call("POST", "/api/policies/",
                      R"({"name":"Second","substrate":"pmx","enabled_status":"enabled","repository_ids":["repo-1"]})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body,
            R"({"id":"rule-1","name":"Second","substrate":"pmx","description_from_user":"","notes_for_humans":"",)"
            R"("enabled_status":"enabled","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z",)"
            R"("policy_repositories":[{"id":"repo-1","name":"app","owner":"acme"}],"violations_count":0})");

  auto list = call("GET", "/api/policies/");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("pmx_config":{"policy":{}})"), std::string::npos);
  // The total counts the seeded r1 plus the new rule.
  EXPECT_NE(list.body.find(R"("total":2)"), std::string::npos);

  // A partial PUT changes only enabled_status, and the name stays "First".
  auto updated = call("PUT", "/api/policies/r1", R"({"enabled_status":"disabled"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_NE(updated.body.find(R"("name":"First")"), std::string::npos);
  EXPECT_NE(updated.body.find(R"("enabled_status":"disabled")"), std::string::npos);

  // Fetching a single rule gives the same body as the PUT reply.
  EXPECT_EQ(call("GET", "/api/policies/r1").body, updated.body);
  EXPECT_EQ(call("DELETE", "/api/policies/r1").status, 200);
  EXPECT_EQ(call("GET", "/api/policies/r1").status, 404);
  // Deleting a rule that is already gone gives 404. Only rule-1 is left.
  EXPECT_EQ(call("DELETE", "/api/policies/r1").status, 404);
  EXPECT_EQ(svc_.Rules().size(), 1u);
}

TEST_F(FakePolicyServiceTest, RefusesWrongTokensAndInvalidCreates) {
  auto refused = call("GET", "/api/policies/", "", "wrong");
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(svc_.Requests().back().bearer_ok);
  // A create without a name gives 422. An unknown repository id also gives 422, with a detail
  // naming the id.
  EXPECT_EQ(call("POST", "/api/policies/", R"({"substrate":"pmx"})").status, 422);
  auto unknown = call("POST", "/api/policies/", R"({"name":"x","repository_ids":["nope"]})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body, R"({"detail":"Unknown repository: nope"})");
}

TEST_F(FakePolicyServiceTest, CannedRepliesComeFirstInOrder) {
  // Queued replies answer the next requests in order, whatever their method or path, and can be
  // delayed.
  svc_.PushReply({.status = 503, .body = "down"});
  svc_.PushReply({.status = 200, .body = "[]", .delay = std::chrono::milliseconds(20)});
  EXPECT_EQ(call("GET", "/api/policies/").status, 503);
  EXPECT_EQ(call("DELETE", "/api/policies/r1").body, "[]");
  // With the queue empty, normal handling resumes, and r1 still exists because the DELETE got a
  // canned reply.
  EXPECT_EQ(call("GET", "/api/policies/r1").status, 200);
  auto seen = svc_.Requests();
  // Requests answered with canned replies are still recorded.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].path, "/api/policies/r1");
}

TEST(FakePolicyServiceSeed, ReadsRulesAndRepositories) {
  // ParseRules keeps pmx_config as raw text with its spacing and null. Fields that are missing
  // stay unset.
  auto rules = ParseRules(R"({"policies":[{"id":"a","name":"A","pmx_config":{ "policy" : null },
                              "policy_repositories":[{"id":"x","name":"n","owner":"o"}]},{"id":"b"}]})");
  ASSERT_TRUE(rules.ok()) << rules.error().Text();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].pmx_config, R"({ "policy" : null })");
  EXPECT_EQ((*rules)[0].policy_repositories->at(0).owner, "o");
  EXPECT_FALSE((*rules)[1].pmx_config.has_value());
  EXPECT_FALSE((*rules)[1].policy_repositories.has_value());
}

}  // namespace
}  // namespace pelmisto::testing
