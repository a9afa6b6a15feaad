#include "cli/commands/eval_report.h"

#include <fmt/format.h>

#include <cctype>
#include <iostream>

#include "cli/commands/output.h"
#include "cli/telemetry/metrics.h"
#include "core/json_writer.h"

namespace pelmisto::cli {

namespace {

std::vector<const policyResult*> failedEvaluations(const std::vector<policyResult>& results) {
  std::vector<const policyResult*> failed;
  for (const auto& r : results) {
    if (!r.Skipped && !r.Error.empty()) failed.push_back(&r);
  }
  return failed;
}

// `s` for a terminal: C0 control characters other than tab, and DEL, shown
// as \xNN, so that names and comments from the service cannot move the
// cursor, change colours or retitle the window.
std::string terminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

void writeViolation(core::json::Writer& w, const catchViolation& v) {
  w.BeginObject().Key("rule_id").String(v.RuleID).Key("rule_name").String(v.RuleName);
  w.Key("description").String(v.Description);
  if (!v.File.empty()) w.Key("file").String(v.File);
  if (v.Line != 0) w.Key("line").Int(v.Line);
  w.Key("severity").String(v.Severity).EndObject();
}

}  // namespace

std::string catchReportJSON(const std::vector<catchViolation>* violations, std::string_view summary,
                            std::int64_t rules_run, const std::vector<policyResult>& results) {
  core::json::Writer w;
  w.BeginObject().Key("violations");
  if (violations) {
    w.BeginArray();
    for (const auto& v : *violations) writeViolation(w, v);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("summary").String(summary).Key("rules_run").Int(rules_run);
  auto failed = failedEvaluations(results);
  if (!failed.empty()) {
    w.Key("errors").BeginArray();
    for (const auto* r : failed) {
      w.BeginObject().Key("rule_id").String(r->PolicyID).Key("rule_name").String(r->PolicyName);
      w.Key("error").String(r->Error).EndObject();
    }
    w.EndArray();
  }
  return w.EndObject().Take();
}

std::string catchReportJSON(const std::vector<catchViolation>& violations, std::string_view summary,
                            std::int64_t rules_run, const std::vector<policyResult>& results) {
  return catchReportJSON(&violations, summary, rules_run, results);
}

core::Error printCatchReport(bool json, const std::vector<catchViolation>& violations, std::int64_t rules_run,
                             const std::vector<policyResult>& results) {
  const auto failed = failedEvaluations(results);
  const auto found = static_cast<std::int64_t>(violations.size());
  if (json) {
    std::string summary = found > 0 ? fmt::format("Found {} violation(s) across {} rule(s).", found, rules_run)
                                    : fmt::format("No violations found. {} rule(s) checked.", rules_run);
    outputJSON(catchReportJSON(found > 0 ? &violations : nullptr, summary, rules_run, results));
  } else {
    std::string text;
    if (found == 0) {
      text = fmt::format("\n  No violations found. {} rule(s) checked.\n\n", rules_run);
    } else {
      text = fmt::format("\n  Found {} violation(s):\n\n", found);
      for (const auto& v : violations) {
        text += fmt::format("  [{}] {}\n", v.Severity, terminalSafe(v.RuleName));
        if (!v.File.empty()) {
          text += v.Line > 0 ? fmt::format("    {}:{}\n", v.File, v.Line) : fmt::format("    {}\n", v.File);
        }
        text += fmt::format("    {}\n\n", terminalSafe(v.Description));
      }
    }
    std::cout << text << std::flush;
    if (!failed.empty()) {
      std::string err = fmt::format("\n  Error: {} rule(s) could not be evaluated:\n\n", failed.size());
      for (const auto* r : failed) err += fmt::format("    {}: {}\n", terminalSafe(r->PolicyName), r->Error);
      std::cerr << err << "\n" << std::flush;
    }
  }
  if (found > 0) return core::Error::New(fmt::format("found {} violation(s)", found));
  if (!failed.empty()) return core::Error::New(fmt::format("failed to evaluate {} rule(s)", failed.size()));
  return {};
}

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
