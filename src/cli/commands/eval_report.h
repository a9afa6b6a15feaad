// The eval command's records, its text and JSON reports and its analytics event.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace pelmisto::cli {

// The strings that every violation of one rule shares.
struct catchRule {
  std::string ID;
  std::string Name;
};

// One reported violation, kept compactly: the rule's strings, the comment
// and the file path are shared with the other violations that have them.
struct catchViolation {
  std::shared_ptr<const catchRule> Rule;
  std::shared_ptr<const std::string> Description;  // the violation's comment
  std::shared_ptr<const std::string> File;         // left out when null or empty
  std::int64_t Line = 0;                           // left out of JSON when 0
};

// The severity of every violation.
inline constexpr std::string_view kViolationSeverity = "error";

// Makes one rule's violations, sharing one copy of equal comments and paths.
class catchViolationMaker {
 public:
  explicit catchViolationMaker(std::shared_ptr<const catchRule> rule) : rule_(std::move(rule)) {}
  // A violation of the rule with this comment, file path and line.
  catchViolation Make(std::string_view comment, std::string path, std::int64_t line);

 private:
  std::shared_ptr<const catchRule> rule_;
  std::shared_ptr<const std::string> comment_;  // the last comment seen
  std::unordered_map<std::string, std::shared_ptr<const std::string>> paths_;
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

// Writes the JSON report, indented, with its final newline: "violations"
// (null when `violations` is null; an empty list is written as []),
// "summary", "rules_run" and, when some evaluation failed, "errors".
void writeCatchReportJSON(std::ostream& out, const std::vector<catchViolation>* violations, std::string_view summary,
                          std::int64_t rules_run, const std::vector<policyResult>& results);

// Prints the final report (text or JSON) on standard output as it is
// formatted and, when evaluations failed, names them. Returns "found %d violation(s)", "failed to evaluate %d rule(s)"
// or no error.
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
