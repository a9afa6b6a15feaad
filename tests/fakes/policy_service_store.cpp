// The stand-in service's answers from its in-memory store, and the readers
// of its seed files.
#include "core/json.h"
#include "core/json_writer.h"
#include "policy_service.h"

namespace pelmisto::testing {

namespace json = core::json;

namespace {

// The trailing slash is part of the prefix, so "/api/policies" without it gets 404.
constexpr std::string_view kCollection = "/api/policies/";

void reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string detail(std::string_view text) {
  return json::Writer().BeginObject().Key("detail").String(text).EndObject().Take();
}

// The members of a create or update body that are present.
struct RuleChanges {
  // A member left out of the body stays nullopt, which is how an update keeps the stored value.
  std::optional<std::string> name, substrate, description, enabled_status;
  std::optional<std::vector<std::string>> repository_ids;
};

// Parses the body and rejects anything that is not an object. Each member is read into its
// optional, and a type error is returned to the caller as a 422. repository_ids that is absent or
// null stays nullopt, while [] gives an empty list.
core::Result<RuleChanges> readChanges(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  if (parsed->GetKind() != json::Kind::kObject) return core::Error::New("body is not an object");
  auto r = json::ObjectReader::From(*parsed, "body");
  if (!r.ok()) return r.error();
  RuleChanges c;
  if (auto err = r->Get("name", c.name)) return err;
  if (auto err = r->Get("substrate", c.substrate)) return err;
  if (auto err = r->Get("description_from_user", c.description)) return err;
  if (auto err = r->Get("enabled_status", c.enabled_status)) return err;
  if (auto ids = r->Raw("repository_ids"); !ids.Absent() && !ids.IsNull()) {
    std::vector<std::string> list;
    if (auto err = json::Decode(ids, list, "repository_ids")) return err;
    c.repository_ids = std::move(list);
  }
  return c;
}

}  // namespace

void FakePolicyService::answerFromStore(const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.path;
  if (path.substr(0, kCollection.size()) != kCollection) return reply(res, 404, detail("Not Found"));
  // For example, "/api/policies/rule-1" gives "rule-1", and the collection path itself gives "".
  std::string id(path.substr(kCollection.size()));
  // The lock is held for the rest of the request, so the store changes one request at a time.
  std::lock_guard lock(mu_);
  if (id.empty() && req.method == "GET") {
    // The list is assembled by hand so that each rule keeps RuleJson's spliced configuration. A
    // comma is added unless the last character is still the opening '['.
    std::string body = "{\"policies\":[";
    for (const auto& [rid, rule] : rules_) {
      if (body.back() != '[') body += ',';
      body += RuleJson(rule);
    }
    body += "],\"total\":" + std::to_string(rules_.size()) + "}";
    return reply(res, 200, body);
  }
  // On the collection itself, only GET (handled above) and POST are allowed.
  if (id.empty() && req.method != "POST") return reply(res, 405, detail("Method Not Allowed"));
  // Unknown ids get 404 for every method except POST; a POST to an id falls through to the 405
  // below.
  if (!id.empty() && req.method != "POST" && !rules_.count(id)) return reply(res, 404, detail("Not found"));
  // The id was checked above, so operator[] here never inserts an empty rule.
  if (req.method == "GET") return reply(res, 200, RuleJson(rules_[id]));
  if (req.method == "DELETE") {
    rules_.erase(id);
    return reply(res, 200, "{}");
  }
  // Only POST to the collection and PUT to an id go on to read a body; for example, PATCH on an
  // existing id gets 405.
  if (!(req.method == "POST" && id.empty()) && req.method != "PUT")
    return reply(res, 405, detail("Method Not Allowed"));
  auto changes = readChanges(req.body);
  if (!changes.ok()) return reply(res, 422, detail(changes.error().Text()));
  // Only a create requires a non-empty name, and its 422 carries a list-shaped detail; a PUT may
  // leave out the name.
  if (req.method == "POST" && (!changes->name || changes->name->empty())) {
    return reply(res, 422, R"({"detail":[{"msg":"field required","type":"missing"}]})");
  }
  std::optional<std::vector<FakeRepository>> repos;
  // Every id is resolved before anything is stored, so a single unknown id rejects the whole
  // request with no change.
  if (changes->repository_ids) {
    repos.emplace();
    for (const auto& rid : *changes->repository_ids) {
      auto it = repos_.find(rid);
      if (it == repos_.end()) return reply(res, 422, detail("Unknown repository: " + rid));
      repos->push_back(it->second);
    }
  }
  FakeRule rule;
  if (req.method == "POST") {
    // Created ids run "rule-1", "rule-2" and so on, counting creates only.
    rule.id = "rule-" + std::to_string(next_id_++);
    // A created rule always carries policy_repositories, as an empty array when no ids were given.
    rule.policy_repositories = std::vector<FakeRepository>{};
  } else {
    // An update starts from the stored rule, so members left out of the body keep their values.
    rule = rules_[id];
  }
  if (changes->name) rule.name = *changes->name;
  if (changes->substrate) rule.substrate = *changes->substrate;
  if (changes->description) rule.description_from_user = *changes->description;
  if (changes->enabled_status) rule.enabled_status = *changes->enabled_status;
  // On PUT, an empty repository_ids list leaves the stored repositories as they were. On POST, the
  // list is stored even when it is empty.
  if (repos && (req.method == "POST" || !repos->empty())) rule.policy_repositories = std::move(repos);
  rules_[rule.id] = rule;
  // The reply is 201 for a create and 200 for an update, and shows the rule as stored.
  return reply(res, req.method == "POST" ? 201 : 200, RuleJson(rule));
}

core::Result<std::vector<FakeRepository>> ParseRepositories(std::string_view json_text) {
  auto parsed = json::Parse(json_text);
  if (!parsed.ok()) return parsed.error();
  auto root = json::ObjectReader::From(*parsed, "seed");
  if (!root.ok()) return root.error();
  std::vector<FakeRepository> out;
  // Each element of "repositories" must be an object; the first bad element or member fails the
  // whole read.
  for (const auto& e : json::Elements(root->Raw("repositories"))) {
    auto r = json::ObjectReader::From(e, "repository");
    if (!r.ok()) return r.error();
    FakeRepository repo;
    if (auto err = r->Get("id", repo.id)) return err;
    if (auto err = r->Get("name", repo.name)) return err;
    if (auto err = r->Get("owner", repo.owner)) return err;
    out.push_back(std::move(repo));
  }
  return out;
}

core::Result<std::vector<FakeRule>> ParseRules(std::string_view json_text) {
  auto parsed = json::Parse(json_text);
  if (!parsed.ok()) return parsed.error();
  auto root = json::ObjectReader::From(*parsed, "seed");
  if (!root.ok()) return root.error();
  std::vector<FakeRule> out;
  for (const auto& e : json::Elements(root->Raw("policies"))) {
    auto r = json::ObjectReader::From(e, "rule");
    if (!r.ok()) return r.error();
    FakeRule rule;
    // The string members are read through a table of key and field pointers, in the order listed.
    for (auto [key, field] : {std::pair{"id", &rule.id},
                              {"name", &rule.name},
                              {"substrate", &rule.substrate},
                              {"description_from_user", &rule.description_from_user},
                              {"notes_for_humans", &rule.notes_for_humans},
                              {"enabled_status", &rule.enabled_status},
                              {"created_at", &rule.created_at},
                              {"updated_at", &rule.updated_at}}) {
      if (auto err = r->Get(key, *field)) return err;
    }
    // Any pmx_config that is present keeps its raw JSON text, which RuleJson later sends
    // unchanged.
    if (auto raw = r->Raw("pmx_config"); !raw.Absent()) rule.pmx_config = std::string(raw.Text());
    if (auto err = r->Get("violations_count", rule.violations_count)) return err;
    if (auto raw = r->Raw("policy_repositories"); !raw.Absent() && !raw.IsNull()) {
      // The array is wrapped as {"repositories":[...]} so that ParseRepositories can read it and
      // its errors are passed on.
      std::string wrapped = "{\"repositories\":" + std::string(raw.Text()) + "}";
      auto repos = ParseRepositories(wrapped);
      if (!repos.ok()) return repos.error();
      rule.policy_repositories = std::move(*repos);
    }
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace pelmisto::testing
