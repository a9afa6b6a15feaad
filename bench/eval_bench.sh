#!/usr/bin/env bash
# Whole-process benchmark of `pelmisto eval --offline --json` beside
# `git diff HEAD` on the same working tree, in the same run.
#
#   bench/eval_bench.sh [path/to/pelmisto] [files] [added lines per file] [repetitions]
#
# Builds a throwaway repository with FILES changed files (2,000 by default),
# each gaining LINES added lines (50: 100,000 in all), and a policy cache of
# 20 regular-expression, file-suffix and top-directory rules; then times each
# command REPS times (7) and prints the medians, their ratio and the peak
# memory of one run of each (from /usr/bin/time -v when present).
# Goals: eval within 2x the time of `git diff HEAD`; peak memory under 3x the
# diff's size. The script reports; it never fails on a figure.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="${1:-$root/build/pelmisto}"
files="${2:-2000}"
lines="${3:-50}"
reps="${4:-7}"
[ -x "$bin" ] || { echo "pelmisto binary not found at $bin; build first" >&2; exit 1; }
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

# PELMISTO_BENCH_KEEP=1 keeps the generated folder (for profiling) and prints its path.
work="$(mktemp -d "${TMPDIR:-/tmp}/pelmisto-bench.XXXXXX")"
if [ "${PELMISTO_BENCH_KEEP:-}" = 1 ]; then echo "work folder: $work"; else trap 'rm -rf "$work"' EXIT; fi
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C
unset POSTHOG_WRITE_KEY PELMISTO_TOKEN PELMISTO_API_URL
mkdir -p "$HOME/.pelmisto" && chmod 700 "$HOME/.pelmisto"

# --- the policy cache: 20 rules -------------------------------------------
python3 - "$HOME/.pelmisto/policies.json" <<'PY'
import json, sys
patterns = [r"console\.log\(", r"\bTODO\b", r"\bFIXME\b", r"debugger;", r"eval\(",
            r"(?i)password\s*=", r"print\(", r"fmt\.Println", r"\bXXX\b", r"setTimeout\(",
            r"api[_-]?key", r"0\.0\.0\.0", r"http://", r"\bany\b", r"except:",
            r"panic\(", r"== null", r"var ", r"localStorage", r"[0-9]{6,}"]
suffixes = [".js", ".py", ".go", ".ts"]
dirs = ["src", "lib", "tests", "tools"]
policies = []
for i, pat in enumerate(patterns):
    match = {"type": "MatchLinesViaRegex", "regex_patterns": [pat],
             "then": {"type": "ReportViolation", "comment": f"rule {i} matched"}}
    if i % 3 == 1:
        first = {"type": "FilterByFileSuffix", "suffix": [suffixes[i % 4]], "then": match}
    elif i % 3 == 2:
        first = {"type": "FilterByTopDirectory", "top_directory": [dirs[i % 4]], "then": match}
    else:
        first = match
    doc = {"version": "1", "actions": [{"action": "ListAddedOrChangedBlocks", "then": first}]}
    policies.append({"id": f"bench-{i}", "name": f"Bench rule {i}", "enabled_status": "enabled",
                     "pmx_config": {"policy": doc}, "policy_repositories": None})
json.dump({"fetched_at": "2026-01-01T00:00:00Z", "policies": policies}, open(sys.argv[1], "w"), indent=2)
PY

# --- the repository ----------------------------------------------------------
repo="$work/repo"
mkdir -p "$repo" && cd "$repo"
git init -q -b main
git config user.name Bench && git config user.email bench@example.com
python3 - "$files" "$lines" <<'PY'
import os, sys
files, lines = int(sys.argv[1]), int(sys.argv[2])
dirs = ["src", "lib", "tests", "tools", "docs"]
sufs = [".js", ".py", ".go", ".ts"]
for i in range(files):
    d = os.path.join(dirs[i % 5], f"pkg{i % 40}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i}{sufs[i % 4]}"), "w") as f:
        for j in range(20):
            f.write(f"line {j} of file {i}: let value{j} = compute({j});\n")
PY
git add -A && git commit -q -m base
python3 - "$files" "$lines" <<'PY'
import os, sys
files, lines = int(sys.argv[1]), int(sys.argv[2])
dirs = ["src", "lib", "tests", "tools", "docs"]
sufs = [".js", ".py", ".go", ".ts"]
extras = ["console.log(x);", "// TODO later", "debugger;", "print(v)", "var k = 1234567;", "if (a == null) {}"]
for i in range(files):
    path = os.path.join(dirs[i % 5], f"pkg{i % 40}", f"file{i}{sufs[i % 4]}")
    old = open(path).read().splitlines(keepends=True)
    new = old[:10]
    for j in range(lines):
        tail = extras[(i + j) % len(extras)] if j % 10 == 0 else ""
        new.append(f"added {j} in file {i}: result = transform(input{j}, {i * j}); {tail}\n")
    new += old[10:]
    open(path, "w").write("".join(new))
PY

diff_bytes=$(git diff HEAD | wc -c)
added=$(git diff HEAD --numstat | awk '{a += $1} END {print a}')
changed=$(git diff HEAD --name-only | wc -l)

# --- measuring -----------------------------------------------------------------
now_ns() { date +%s%N; }
# Median wall time in milliseconds of REPS runs of the command (output dropped).
median_ms() {
  local samples=() t0 t1
  "$@" >/dev/null 2>&1 || true  # warm the page cache
  for _ in $(seq "$reps"); do
    t0=$(now_ns)
    "$@" >/dev/null 2>&1 || true
    t1=$(now_ns)
    samples+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR] = $1} END {printf "%.1f", a[int((NR + 1) / 2)] / 1000}'
}
# Peak resident memory in KiB of one run of the command.
peak_kib() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
    awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
  else
    echo "n/a"
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

violations=$("$bin" eval --offline --json 2>/dev/null | python3 -c 'import json,sys; r=json.load(sys.stdin); print(len(r["violations"] or []), r["rules_run"])' || true)

git_ms=$(median_ms git diff HEAD)
eval_ms=$(median_ms "$bin" eval --offline --json)
gitv_ms=$(median_ms git --version)
ver_ms=$(median_ms "$bin" version)
help_ms=$(median_ms "$bin" help)
git_kib=$(peak_kib git diff HEAD)
eval_kib=$(peak_kib "$bin" eval --offline --json)

echo "repository: $changed changed files, $added added lines, diff $diff_bytes bytes"
echo "eval found (violations, rules run): $violations"
echo "medians of $reps runs (ms):"
printf '  %-34s %8s\n' "git diff HEAD" "$git_ms"
printf '  %-34s %8s   ratio %s (goal <= 2.00)\n' "pelmisto eval --offline --json" "$eval_ms" "$(ratio "$eval_ms" "$git_ms")"
printf '  %-34s %8s\n' "git --version" "$gitv_ms"
printf '  %-34s %8s   ratio %s\n' "pelmisto version" "$ver_ms" "$(ratio "$ver_ms" "$gitv_ms")"
printf '  %-34s %8s   ratio %s\n' "pelmisto help" "$help_ms" "$(ratio "$help_ms" "$gitv_ms")"
echo "peak memory (KiB):"
printf '  %-34s %8s\n' "git diff HEAD" "$git_kib"
if [ "$eval_kib" != "n/a" ]; then
  printf '  %-34s %8s   %s x the diff size (goal < 3.00)\n' "pelmisto eval --offline --json" "$eval_kib" \
    "$(ratio "$((eval_kib * 1024))" "$diff_bytes")"
else
  printf '  %-34s %8s\n' "pelmisto eval --offline --json" "n/a (no /usr/bin/time)"
fi
