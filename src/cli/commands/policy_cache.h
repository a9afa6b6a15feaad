// The policy cache: a copy of the last fetched policy list in
// ~/.pelmisto/policies.json, used offline and when the service fails.
#pragma once

#include <string>

#include "cli/commands/policies.h"
#include "core/result.h"
#include "core/time_format.h"

namespace pelmisto::cli {

// Content of the policy cache file.
struct policyCacheFile {
  core::Timestamp FetchedAt;  // "fetched_at": when the cache was written (zero when absent)
  PolicyList Policies;        // "policies"
};

// The cache file's path; fails only when the home directory is unknown.
core::Result<std::string> getCachePath();

// The file's exact text: two-space indentation, no final newline,
// "fetched_at" with trimmed fractional seconds and the clock's offset.
std::string encodePoliciesCache(const policyCacheFile& cache);

// Reads the file's text; a malformed "fetched_at" fails the whole read.
core::Result<policyCacheFile> decodePoliciesCache(std::string_view text);

// Writes the list with the current local time. The folder is created 0700;
// the file is replaced whole (a temporary file renamed over it), created 0600
// or keeping the mode of the file it replaces. Temporary cache files that a
// killed run left are removed first.
core::Error savePoliciesCache(const PolicyList& policies);

// Reads the cache; a missing file gives the file system's not-found error
// (see core::IsNotExist). Prints nothing.
core::Result<policyCacheFile> loadPoliciesCache();

// Why a cache that exists could not be used, for the user: "(<path>: <cause>)"
// with control characters escaped; empty when the load failed because there is
// no cache file (or no home directory to look in).
std::string cacheLoadProblem(const core::Error& load_error);

}  // namespace pelmisto::cli
