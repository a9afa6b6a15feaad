/*
 * Decodes policy records from parsed JSON and writes them back, keeping a list or repository list
 * that was absent or null apart from an empty one. Decoders fill a local value and assign it to
 * the output only when every element decoded, so an error leaves the caller's value unchanged. The
 * writers follow the same shape and emit null where nothing was given.
 */
#include "cli/commands/policies.h"

namespace pelmisto::cli {

namespace json = core::json;

bool isActivePolicy(const apiPolicy& p) {
  // Both conditions must hold: a policy with status "enabled" but configuration text "null", or
  // with an absent (empty) configuration, is not active.
  return p.EnabledStatus == "enabled" && !p.PMXConfig.empty() && p.PMXConfig != "null";
}

namespace {

core::Error decodeRepository(const json::RawValue& value, apiPolicyRepository& out) {
  auto r = json::ObjectReader::From(value, "apiPolicyRepository");
  if (!r.ok()) return r.error();
  if (auto err = r->Get("id", out.ID)) return err;
  if (auto err = r->Get("name", out.Name)) return err;
  return r->Get("owner", out.Owner);
}

}  // namespace

core::Error decodePolicyRepositories(const json::RawValue& value, std::optional<std::vector<apiPolicyRepository>>& out,
                                     std::string_view where) {
  // Absent leaves `out` untouched, so a fresh record keeps nullopt; only an explicit null resets
  // it.
  if (value.Absent()) return {};
  if (value.IsNull()) {
    out.reset();
    return {};
  }
  if (value.GetKind() != json::Kind::kArray) {
    return core::Error::New("json: cannot unmarshal " + std::string(json::KindName(value.GetKind())) + " into " +
                            std::string(where) + " of type []apiPolicyRepository");
  }
  std::vector<apiPolicyRepository> repos;
  // The first element that fails to decode ends the read before `out` is assigned.
  for (const auto& e : json::Elements(value)) {
    apiPolicyRepository repo;
    if (auto err = decodeRepository(e, repo)) return err;
    repos.push_back(std::move(repo));
  }
  out = std::move(repos);
  return {};
}

core::Error decodeAPIPolicy(const json::RawValue& value, apiPolicy& out) {
  auto r = json::ObjectReader::From(value, "apiPolicy");
  if (!r.ok()) return r.error();
  if (auto err = r->Get("id", out.ID)) return err;
  if (auto err = r->Get("name", out.Name)) return err;
  if (auto err = r->Get("enabled_status", out.EnabledStatus)) return err;
  // Any present member, JSON null included, is kept as its raw text; only an absent one leaves the
  // field as it was.
  if (auto raw = r->Raw("pmx_config"); !raw.Absent()) out.PMXConfig = std::string(raw.Text());
  return decodePolicyRepositories(r->Raw("policy_repositories"), out.PolicyRepositories,
                                  "field apiPolicy.policy_repositories");
}

core::Error decodePolicyList(const json::RawValue& value, PolicyList& out, std::string_view where) {
  // Absent and null both give a default list with `given` false, which writePolicyList writes back
  // as null.
  if (value.Absent() || value.IsNull()) {
    out = PolicyList{};
    return {};
  }
  if (value.GetKind() != json::Kind::kArray) {
    return core::Error::New("json: cannot unmarshal " + std::string(json::KindName(value.GetKind())) + " into " +
                            std::string(where) + " of type []apiPolicy");
  }
  PolicyList list;
  // Set before any element is read, so an empty array still counts as given and is written back as
  // [].
  list.given = true;
  for (const auto& e : json::Elements(value)) {
    apiPolicy p;
    if (auto err = decodeAPIPolicy(e, p)) return err;
    list.items.push_back(std::move(p));
  }
  out = std::move(list);
  return {};
}

void writeAPIPolicy(json::Writer& w, const apiPolicy& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("name").String(p.Name);
  w.Key("enabled_status").String(p.EnabledStatus);
  w.Key("pmx_config").Raw(p.PMXConfig);
  w.Key("policy_repositories");
  writePolicyRepositories(w, p.PolicyRepositories);
  w.EndObject();
}

void writePolicyRepositories(json::Writer& w, const std::optional<std::vector<apiPolicyRepository>>& repos) {
  if (!repos) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& repo : *repos) {
    w.BeginObject().Key("id").String(repo.ID).Key("name").String(repo.Name).Key("owner").String(repo.Owner);
    w.EndObject();
  }
  w.EndArray();
}

void writePolicyList(json::Writer& w, const PolicyList& list) {
  if (!list.given) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& p : list) writeAPIPolicy(w, p);
  w.EndArray();
}

}  // namespace pelmisto::cli
