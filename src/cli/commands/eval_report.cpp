/*
 * Writes the eval report as JSON or text and sends the run's telemetry. catchReportStream receives
 * worker results in any order, parks each by its order index, and lets one thread at a time write
 * them in sequence. In JSON mode violations stream out through a bufferedWriter as they arrive; in
 * text mode they are held until Finish prints the whole report. Finish closes the report, lists
 * failed rules, and returns an error for violations or failures.
 */
#include "cli/commands/eval_report.h"

#include <fmt/format.h>

#include <cctype>
#include <iostream>
#include <iterator>

#include "cli/commands/buffered_writer.h"
#include "cli/telemetry/metrics.h"
#include "core/json_writer.h"
#include "core/terminal_text.h"

namespace pelmisto::cli {

namespace {

// A result counts as failed only when it was evaluated and carries an error, so skipped results
// with errors, such as an invalid configuration, are left out.
std::vector<const policyResult*> failedEvaluations(const std::vector<policyResult>& results) {
  std::vector<const policyResult*> failed;
  for (const auto& r : results) {
    if (!r.Skipped && !r.Error.empty()) failed.push_back(&r);
  }
  return failed;
}

// The JSON report's members, indented as outputJSON indents them: two
// spaces per level, a space after each colon.
void appendMember(std::string& out, std::string_view indent, std::string_view key, std::string_view value) {
  out.append(indent).append("\"").append(key).append("\": ");
  core::json::AppendQuoted(out, value);
}

// File and line are written only when present and nonzero; severity always comes last, so every
// earlier member ends with a comma.
void writeViolationJSON(std::string& out, const catchViolation& v) {
  out += "    {\n";
  appendMember(out, "      ", "rule_id", v.Rule->ID);
  out += ",\n";
  appendMember(out, "      ", "rule_name", v.Rule->Name);
  out += ",\n";
  appendMember(out, "      ", "description", *v.Description);
  out += ",\n";
  if (v.File && !v.File->empty()) {
    appendMember(out, "      ", "file", *v.File);
    out += ",\n";
  }
  if (v.Line != 0) fmt::format_to(std::back_inserter(out), "      \"line\": {},\n", v.Line);
  appendMember(out, "      ", "severity", kViolationSeverity);
  out += "\n    }";
}

// The leading comma expects a member before it; committing after each entry lets a long list go
// out in pieces.
void writeErrorsJSON(bufferedWriter& w, const std::vector<const policyResult*>& failed) {
  std::string& out = w.Buffer();
  out += ",\n  \"errors\": [\n";
  for (size_t i = 0; i < failed.size(); ++i) {
    out += i == 0 ? "    {\n" : ",\n    {\n";
    appendMember(out, "      ", "rule_id", failed[i]->PolicyID);
    out += ",\n";
    appendMember(out, "      ", "rule_name", failed[i]->PolicyName);
    out += ",\n";
    appendMember(out, "      ", "error", failed[i]->Error);
    out += "\n    }";
    w.Commit();
  }
  out += "\n  ]";
}

// Every string shown goes through TerminalSafe; the line number is appended to the file only when
// positive.
void writeViolationText(std::string& out, const catchViolation& v) {
  fmt::format_to(std::back_inserter(out), "  [{}] {}\n", kViolationSeverity, core::TerminalSafe(v.Rule->Name));
  if (v.File && !v.File->empty()) {
    // A file name is the change author's, not the user's: it may hold escapes.
    if (v.Line > 0) {
      fmt::format_to(std::back_inserter(out), "    {}:{}\n", core::TerminalSafe(*v.File), v.Line);
    } else {
      fmt::format_to(std::back_inserter(out), "    {}\n", core::TerminalSafe(*v.File));
    }
  }
  fmt::format_to(std::back_inserter(out), "    {}\n\n", core::TerminalSafe(*v.Description));
}

// The writer is local, so its destructor flushes the text on both returns, including the early
// one.
void writeCatchReportText(std::ostream& out, const std::vector<catchViolation>& violations, std::int64_t rules_run) {
  bufferedWriter w(out);
  if (violations.empty()) {
    fmt::format_to(std::back_inserter(w.Buffer()), "\n  No violations found. {} rule(s) checked.\n\n", rules_run);
    return;
  }
  fmt::format_to(std::back_inserter(w.Buffer()), "\n  Found {} violation(s):\n\n", violations.size());
  for (const catchViolation& v : violations) {
    writeViolationText(w.Buffer(), v);
    w.Commit();
  }
}

}  // namespace

// Consecutive violations with the same comment share one string, and each path is stored once per
// maker, so many violations of one rule hold shared pointers rather than copies.
catchViolation catchViolationMaker::Make(std::string_view comment, std::string path, std::int64_t line) {
  if (!comment_ || *comment_ != comment) comment_ = std::make_shared<const std::string>(comment);
  auto& file = paths_[path];
  if (!file) file = std::make_shared<const std::string>(std::move(path));
  return catchViolation{rule_, comment_, file, line};
}

// A null pointer writes null and an empty list writes [], which differs from the stream's null for
// zero violations.
void writeCatchReportJSON(std::ostream& out, const std::vector<catchViolation>* violations, std::string_view summary,
                          std::int64_t rules_run, const std::vector<policyResult>& results) {
  bufferedWriter w(out);
  w.Append("{\n  \"violations\": ");
  if (!violations) {
    w.Append("null");
  } else if (violations->empty()) {
    w.Append("[]");
  } else {
    w.Append("[\n");
    for (size_t i = 0; i < violations->size(); ++i) {
      if (i > 0) w.Append(",\n");
      writeViolationJSON(w.Buffer(), (*violations)[i]);
      w.Commit();
    }
    w.Append("\n  ]");
  }
  w.Append(",\n");
  appendMember(w.Buffer(), "  ", "summary", summary);
  fmt::format_to(std::back_inserter(w.Buffer()), ",\n  \"rules_run\": {}", rules_run);
  const auto failed = failedEvaluations(results);
  if (!failed.empty()) writeErrorsJSON(w, failed);
  w.Append("\n}\n");
}

core::Error printCatchReport(bool json, const std::vector<catchViolation>& violations, std::int64_t rules_run,
                             const std::vector<policyResult>& results) {
  // A stream expecting one task: order 0 is written at once, then Finish closes the report.
  catchReportStream report(json, std::cout, 1);
  report.Deliver(workerResult{{}, violations, 0});
  return report.Finish(rules_run, results);
}

catchReportStream::catchReportStream(bool json, std::ostream& out, size_t tasks)
    : json_(json), out_(out), waiting_(tasks), writer_(std::make_unique<bufferedWriter>(out)) {}

catchReportStream::~catchReportStream() = default;

// Each order must be below the task count given at construction. A caller that finds writing_ set
// leaves its result for the thread already writing, which drains consecutive ready slots and drops
// the lock during each write. Example: orders 1 and 2 wait in their slots until order 0 arrives,
// then 0, 1 and 2 go out in turn.
void catchReportStream::Deliver(workerResult r) {
  std::unique_lock lock(mu_);
  const size_t order = r.order;
  waiting_[order] = std::move(r);
  if (writing_) return;  // the writing thread takes it when its turn comes
  writing_ = true;
  while (next_ < waiting_.size() && waiting_[next_]) {
    workerResult ready = std::move(*waiting_[next_]);
    waiting_[next_].reset();
    ++next_;
    lock.unlock();
    write(std::move(ready));
    lock.lock();
  }
  writing_ = false;
}

// In JSON mode the first violation opens the report object and its array; each violation is
// committed as written.
void catchReportStream::write(workerResult r) {
  found_ += static_cast<std::int64_t>(r.violations.size());
  results_.push_back(std::move(r.result));
  if (!json_) {
    held_.insert(held_.end(), std::make_move_iterator(r.violations.begin()),
                 std::make_move_iterator(r.violations.end()));
    return;
  }
  bufferedWriter& w = *writer_;
  for (const catchViolation& v : r.violations) {
    w.Append(opened_ ? ",\n" : "{\n  \"violations\": [\n");
    opened_ = true;
    writeViolationJSON(w.Buffer(), v);
    w.Commit();
  }
}

// A positive count means write opened the JSON array, so here it is closed; otherwise no opening
// was written and violations is null. In text mode writer_ is flushed before writeCatchReportText
// writes through its own writer. Violations take precedence over failures in the returned error.
core::Error catchReportStream::Finish(std::int64_t rules_run, const std::vector<policyResult>& results) {
  const auto failed = failedEvaluations(results);
  const std::int64_t found = found_;
  if (json_) {
    bufferedWriter& w = *writer_;
    w.Append(found > 0 ? "\n  ]" : "{\n  \"violations\": null");
    w.Append(",\n");
    std::string summary = found > 0 ? fmt::format("Found {} violation(s) across {} rule(s).", found, rules_run)
                                    : fmt::format("No violations found. {} rule(s) checked.", rules_run);
    appendMember(w.Buffer(), "  ", "summary", summary);
    fmt::format_to(std::back_inserter(w.Buffer()), ",\n  \"rules_run\": {}", rules_run);
    if (!failed.empty()) writeErrorsJSON(w, failed);
    w.Append("\n}\n");
    w.Flush();
  } else {
    writer_->Flush();
    writeCatchReportText(out_, held_, rules_run);
    held_.clear();
    if (!failed.empty()) {
      std::string err = fmt::format("\n  Error: {} rule(s) could not be evaluated:\n\n", failed.size());
      for (const auto* r : failed)
        err += fmt::format("    {}: {}\n", core::TerminalSafe(r->PolicyName), core::TerminalSafe(r->Error));
      std::cerr << err << "\n" << std::flush;
    }
  }
  if (found > 0) return core::Error::New(fmt::format("found {} violation(s)", found));
  if (!failed.empty()) return core::Error::New(fmt::format("failed to evaluate {} rule(s)", failed.size()));
  return {};
}

// The error key appears only when the result has one.
std::string policyResultsJSON(const std::vector<policyResult>& results) {
  if (results.empty()) return "null";
  core::json::Writer w;
  w.BeginArray();
  for (const auto& r : results) {
    w.BeginObject().Key("policy_id").String(r.PolicyID).Key("policy_name").String(r.PolicyName);
    w.Key("violation_count").Int(r.ViolationCount).Key("duration_ms").Int(r.DurationMs);
    w.Key("skipped").Bool(r.Skipped);
    if (!r.Error.empty()) w.Key("error").String(r.Error);
    w.EndObject();
  }
  return w.EndArray().Take();
}

std::string redactURLCredentials(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_start);
  std::string_view authority =
      url.substr(authority_start,
                 authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  std::string scheme(url.substr(0, scheme_end));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out(url.substr(0, authority_start));
  if (scheme != "http" && scheme != "https") {
    // Keep a plain user name (ssh://git@host); drop a password.
    out += userinfo.substr(0, userinfo.find(':'));
    out += '@';
  }
  out += url.substr(authority_start + at + 1);
  return out;
}

// The repository URL is redacted before tracking, and policy_results is set from the JSON text
// that policyResultsJSON returns.
void emitCatchTelemetry(const catchRunFacts& f, const std::vector<policyResult>& results) {
  telemetry::Properties props = telemetry::Properties::object();
  props["repo_url"] = redactURLCredentials(f.repo_url);
  props["branch"] = f.branch;
  props["policy_source"] = f.policy_source;
  props["offline"] = f.offline;
  props["changed_blocks"] = f.changed_blocks;
  props["diff_size"] = f.diff_size;
  props["rules_run"] = f.rules_run;
  props["total_policies"] = f.total_policies;
  props["scoped_policies"] = f.scoped_policies;
  props["violations_found"] = f.violations_found;
  props["duration_ms"] = f.duration_ms;
  props["policy_results"] = policyResultsJSON(results);
  telemetry::Track("catch.run", &props);
}

}  // namespace pelmisto::cli
