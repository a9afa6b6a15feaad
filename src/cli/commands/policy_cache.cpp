/*
 * Stores and reads the policy cache. savePoliciesCache encodes the list with the current local
 * time and replaces the file at getCachePath whole. loadPoliciesCache reads that file, and
 * decodePoliciesCache turns its text back into a record. cacheLoadProblem turns a load error into
 * a note for the user and stays silent when the file simply does not exist.
 */
#include "cli/commands/policy_cache.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/paths.h"
#include "core/terminal_text.h"

namespace pelmisto::cli {

namespace json = core::json;

namespace {

constexpr mode_t kCacheDirMode = 0700;
constexpr mode_t kCacheFileMode = 0600;

// The mode a rewrite gives the file: that of the file it replaces, else 0600.
mode_t cacheFileMode(const std::string& path) {
  struct stat st {};
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits. A missing path, or
  // one that is not a regular file, gives 0600, so a 0644 cache stays 0644.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return kCacheFileMode;
}

core::Error decodeFetchedAt(const json::ObjectReader& r, core::Timestamp& out) {
  json::RawValue raw = r.Raw("fetched_at");
  // Absent or null leaves the zero timestamp; a non-string value or text that is not RFC 3339 is
  // returned as an error.
  if (raw.Absent() || raw.IsNull()) return {};
  std::string text;
  if (auto err = json::Decode(raw, text, "field policyCacheFile.fetched_at")) return err;
  auto t = core::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

}  // namespace

core::Result<std::string> getCachePath() {
  auto home = core::HomeDir();
  if (!home.ok()) return home.error();
  return core::JoinPath(core::JoinPath(*home, ".pelmisto"), "policies.json");
}

std::string encodePoliciesCache(const policyCacheFile& cache) {
  json::Writer w(json::HtmlEscape::kOn);
  w.BeginObject();
  w.Key("fetched_at").String(core::FormatRFC3339Nano(cache.FetchedAt));
  w.Key("policies");
  writePolicyList(w, cache.Policies);
  w.EndObject();
  return json::Indent(w.Text(), "", "  ");
}

core::Result<policyCacheFile> decodePoliciesCache(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  auto r = json::ObjectReader::From(*parsed, "policyCacheFile");
  if (!r.ok()) return r.error();
  policyCacheFile cache;
  if (auto err = decodeFetchedAt(*r, cache.FetchedAt)) return err;
  if (auto err = decodePolicyList(r->Raw("policies"), cache.Policies, "field policyCacheFile.policies")) return err;
  return cache;
}

core::Error savePoliciesCache(const PolicyList& policies) {
  auto path = getCachePath();
  if (!path.ok()) return path.error();
  std::string text = encodePoliciesCache({core::Now(core::Zone::kLocal), policies});
  if (auto err = core::MakeDirs(core::DirName(*path), kCacheDirMode)) return err;
  // What a killed write left (as large as the list it held) goes first.
  core::RemoveAtomicWriteLeftovers(*path);
  // cacheFileMode is evaluated before the write begins, so the mode comes from the file being
  // replaced.
  return core::WriteFileAtomic(*path, text, cacheFileMode(*path));
}

core::Result<policyCacheFile> loadPoliciesCache() {
  auto path = getCachePath();
  if (!path.ok()) return path.error();
  auto text = core::ReadFile(*path);
  if (!text.ok()) return text.error();
  return decodePoliciesCache(*text);
}

std::string cacheLoadProblem(const core::Error& load_error) {
  // An empty result means there is nothing to report: no error, a missing file, or no home
  // directory to name.
  if (!load_error || core::IsNotExist(load_error)) return {};
  auto path = getCachePath();
  if (!path.ok()) return {};
  return "(" + core::TerminalSafe(*path) + ": " + core::TerminalSafe(load_error.Text()) + ")";
}

}  // namespace pelmisto::cli
