// The eval command's records, its text and JSON reports and its analytics event.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// What one worker hands back for one task.
struct workerResult {
  policyResult result;
  std::vector<catchViolation> violations;
  size_t order = 0;  // the task's position in the task list
};

class bufferedWriter;

// The report of one run, written as the policies finish: a policy's
// violations go out once it and every policy before it in the task list are
// done, so the report is in the task list's order whichever policy ends
// first, and only the violations of policies still waiting for an earlier
// one are held. The JSON report is written through to its last violation;
// the text report begins with the count of all violations, so its
// violations are held (compactly) until Finish.
class catchReportStream {
 public:
  // A report for `tasks` tasks, in JSON or text, written to `out`.
  catchReportStream(bool json, std::ostream& out, size_t tasks);
  ~catchReportStream();
  catchReportStream(const catchReportStream&) = delete;
  catchReportStream& operator=(const catchReportStream&) = delete;

  // Takes the outcome of the task at `r.order` (each order once). Safe from
  // many threads; the thread that completes the next run of finished
  // policies writes them, outside the lock, while the others go on.
  void Deliver(workerResult r);
  // The per-policy results taken so far, in task order.
  const std::vector<policyResult>& Results() const { return results_; }
  // The number of violations taken so far.
  std::int64_t ViolationCount() const { return found_; }
  // Writes the rest of the report (after every Deliver has returned) and
  // returns what printCatchReport returns; `results` names the failed
  // evaluations.
  core::Error Finish(std::int64_t rules_run, const std::vector<policyResult>& results);

 private:
  // Writes one policy's outcome, on the writing thread only.
  void write(workerResult r);

  const bool json_;
  std::ostream& out_;
  std::mutex mu_;
  std::vector<std::optional<workerResult>> waiting_;  // by order; guarded by mu_
  size_t next_ = 0;                                   // the next order to write; guarded by mu_
  bool writing_ = false;                              // a thread is writing; guarded by mu_
  // Touched only by the writing thread, then by Finish:
  std::unique_ptr<bufferedWriter> writer_;
  std::vector<policyResult> results_;
  std::vector<catchViolation> held_;  // the text report's violations
  std::int64_t found_ = 0;
  bool opened_ = false;  // the JSON list of violations has begun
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
