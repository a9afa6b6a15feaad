// The eval command's records, its text and JSON reports and its analytics event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelmisto::cli {

// One reported violation.
struct catchViolation {
  std::string RuleID;
  std::string RuleName;
  std::string Description;
  std::string File;       // left out of JSON when empty
  std::int64_t Line = 0;  // left out of JSON when 0
  std::string Severity = "error";
};

// The outcome of one policy, sent in the "catch.run" event.
struct policyResult {
  std::int64_t PolicyIndex = 0;  // never serialised
  std::string PolicyID;
  std::string PolicyName;
  std::int64_t ViolationCount = 0;
  std::int64_t DurationMs = 0;
  bool Skipped = false;
  std::string Error;  // left out when empty
};

// The JSON report: "violations" (null when `violations` is null), "summary",
// "rules_run" and, when some evaluation failed, "errors". An empty list
// (not null) is written as [].
std::string catchReportJSON(const std::vector<catchViolation>* violations, std::string_view summary,
                            std::int64_t rules_run, const std::vector<policyResult>& results);
// Convenience for the failure and outcome forms: an empty, non-null list.
std::string catchReportJSON(const std::vector<catchViolation>& violations, std::string_view summary,
                            std::int64_t rules_run, const std::vector<policyResult>& results);

// Prints the final report (text or JSON) and, when evaluations failed, names
// them. Returns "found %d violation(s)", "failed to evaluate %d rule(s)" or
// no error.
core::Error printCatchReport(bool json, const std::vector<catchViolation>& violations, std::int64_t rules_run,
                             const std::vector<policyResult>& results);

// The per-policy results as compact JSON, "null" for none.
std::string policyResultsJSON(const std::vector<policyResult>& results);

// The facts of one run that "catch.run" reports.
struct catchRunFacts {
  std::string repo_url;
  std::string branch;
  std::string policy_source;
  bool offline = false;
  std::int64_t changed_blocks = 0;
  std::int64_t diff_size = 0;
  std::int64_t rules_run = 0;
  std::int64_t total_policies = 0;
  std::int64_t scoped_policies = 0;
  std::int64_t violations_found = 0;
  std::int64_t duration_ms = 0;
};

// `url` without credentials: the user-info part of an http(s) address (a
// token is often given as the user name) and any password part, so that no
// secret reaches analytics. Other URLs, "git@host:owner/repo" among them,
// are returned unchanged.
std::string redactURLCredentials(std::string_view url);

// Sends "catch.run" with the run's facts (the remote URL without
// credentials) and the per-policy results.
void emitCatchTelemetry(const catchRunFacts& facts, const std::vector<policyResult>& results);

}  // namespace pelmisto::cli
