// The user's policies as the service lists them and the policy cache keeps
// them: the records, their JSON form and the rule that makes a policy active.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace pelmisto::cli {

// A repository a policy is limited to.
struct apiPolicyRepository {
  std::string ID;     // "id"
  std::string Name;   // "name": the repository's name
  std::string Owner;  // "owner": the account or organisation that owns it
};

// One policy as the service lists it.
struct apiPolicy {
  std::string ID;             // "id"
  std::string Name;           // "name": shown to users as the rule name
  std::string EnabledStatus;  // "enabled_status": "enabled" for an active policy
  // "pmx_config": the configuration's JSON text exactly as received ("null"
  // included); empty when the member was absent.
  std::string PMXConfig;
  // "policy_repositories": nullopt when none was given (written back as
  // null); empty or nullopt means every repository.
  std::optional<std::vector<apiPolicyRepository>> PolicyRepositories;
};

// A policy list that remembers whether one was given at all: none (absent or
// JSON null) is written back as null, an empty one as [].
struct PolicyList {
  std::vector<apiPolicy> items;
  bool given = false;

  // Container access to the policies.
  size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  const apiPolicy& operator[](size_t i) const { return items[i]; }
};

// True when `p` is evaluated, synced and listed: "enabled_status" exactly
// "enabled" and a configuration that is present and not the text null.
bool isActivePolicy(const apiPolicy& p);

// Reads one policy: keys matched without regard to case, last one wins,
// unknown keys ignored, a wrong JSON type is an error; null gives an empty record.
core::Error decodeAPIPolicy(const core::json::RawValue& value, apiPolicy& out);

// Reads a repository list: absent leaves `out` as it is, null resets it.
core::Error decodePolicyRepositories(const core::json::RawValue& value,
                                     std::optional<std::vector<apiPolicyRepository>>& out, std::string_view where);

// Writes a repository list, or null when none was given.
void writePolicyRepositories(core::json::Writer& w, const std::optional<std::vector<apiPolicyRepository>>& repos);

// Reads a list of policies; absent or null gives a list that was not given.
core::Error decodePolicyList(const core::json::RawValue& value, PolicyList& out, std::string_view where);

// Writes `p` with its members in declared order; the configuration re-encoded
// compactly (null when absent), a missing repository list as null.
void writeAPIPolicy(core::json::Writer& w, const apiPolicy& p);

// Writes the list, or null when none was given.
void writePolicyList(core::json::Writer& w, const PolicyList& list);

}  // namespace pelmisto::cli
