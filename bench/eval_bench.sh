#!/usr/bin/env bash
# Whole-process benchmark of `pelmisto eval --offline --json` on the working
# tree of a large refactor, side by side in one run with `git diff HEAD` and
# with one `ast-grep scan` over the same files.
#
#   bench/eval_bench.sh [path/to/pelmisto] [files] [added lines per file] [repetitions]
#
# The tree (bench/refactor_repo.py): FILES changed files (2,000), each with
# LINES lines (50; 100,000 in all) added one by one at scattered places, about
# 35 changed ranges and 5 hunks per file; one file in five is a .js file.
# Three cases, each with its own policy cache:
#   typical  20 regex / suffix / top-directory rules, a few thousand violations
#            goals: <= 1.3x `git diff HEAD`, peak memory < 3x the diff's size
#   flood    the same with one rule in four matching nearly every added line
#            goals: <= 3x `git diff HEAD`, peak memory < the report's size
#   astgrep  one AstGrep rule over the changed .js files
#            goal:  <= 2x one `ast-grep scan` over the same files
# Times are medians of REPS runs (7); peak memory is from /usr/bin/time -v.
# With PELMISTO_BEFORE=path/to/other/pelmisto, that binary (say, a build of
# the commit before a change) is measured in the same run, on the same trees,
# next to the first.
# The script reports figures; it never fails on one.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="${1:-$root/build/pelmisto}"
files="${2:-2000}"
lines="${3:-50}"
reps="${4:-7}"
[ -x "$bin" ] || { echo "pelmisto binary not found at $bin; build first" >&2; exit 1; }
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
before="${PELMISTO_BEFORE:-}"
[ -z "$before" ] || before="$(realpath "$before")"
export PATH="$root/.tools/node_modules/.bin:$PATH"
command -v ast-grep >/dev/null || { echo "ast-grep not found; run scripts/setup" >&2; exit 1; }

# PELMISTO_BENCH_KEEP=1 keeps the generated folder (for profiling) and prints its path.
work="$(mktemp -d "${TMPDIR:-/tmp}/pelmisto-bench.XXXXXX")"
if [ "${PELMISTO_BENCH_KEEP:-}" = 1 ]; then echo "work folder: $work"; else trap 'rm -rf "$work"' EXIT; fi
source "$here/refactor_setup.sh"
cd "$repo"

now_ns() { date +%s%N; }
# Median wall time in milliseconds of REPS runs of the command (output dropped).
median_ms() {
  local samples=() t0 t1
  "$@" >/dev/null 2>&1 || true  # warm the page cache
  for _ in $(seq "$reps"); do
    t0=$(now_ns)
    "$@" >/dev/null 2>&1 || true
    t1=$(now_ns)
    samples+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR] = $1} END {printf "%.1f", a[int((NR + 1) / 2)] / 1000}'
}
# Peak resident memory in KiB of one run of the command.
peak_kib() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
count() { python3 -c 'import json,sys; r=json.load(sys.stdin); print(len(r["violations"] or []), "violations,", r["rules_run"], "rules")'; }

diff_bytes=$(git diff HEAD | wc -c)
added=$(git diff HEAD --numstat | awk '{a += $1} END {print a}')
hunks=$(git diff HEAD | grep -c '^@@')
changed=$(git diff HEAD --name-only | wc -l)
echo "repository: $changed changed files, $added added lines, $hunks hunks, diff $diff_bytes bytes"

git_ms=$(median_ms git diff HEAD)
git_kib=$(peak_kib git diff HEAD)
printf '%-10s %-44s %9s %9s\n' case command "ms" "peak KiB"
printf '%-10s %-44s %9s %9s\n' "" "git diff HEAD" "$git_ms" "$git_kib"

# No policy at all: what eval costs before any policy runs (the diff, read
# and parsed, and the repository's facts).
mkdir -p "$work/none/.pelmisto" && chmod 700 "$work/none/.pelmisto"
echo '{"fetched_at": "2026-01-01T00:00:00Z", "policies": []}' >"$work/none/.pelmisto/policies.json"
none_ms=$(median_ms env HOME="$work/none" "$bin" eval --offline --json)
none_kib=$(peak_kib env HOME="$work/none" "$bin" eval --offline --json)
printf '%-10s %-44s %9s %9s\n' none "pelmisto eval, no policy" "$none_ms" "$none_kib"
echo "           time: $(ratio "$none_ms" "$git_ms")x git diff HEAD; peak memory: $(ratio "$((none_kib * 1024))" "$diff_bytes")x the diff"

# Times one build's eval (WHICH: "after" is the binary under test, "before"
# the PELMISTO_BEFORE one) on CASE's policies, prints its row and leaves
# $ms and $kib set; fails when WHICH is "before" and there is none.
measure_eval() {
  local case="$1" which="$2" b="$bin" label="pelmisto eval --offline --json"
  if [ "$which" = before ]; then
    [ -n "$before" ] || return 1
    b="$before"
    label="before: $label"
  fi
  ms=$(median_ms env HOME="$work/$case" "$b" eval --offline --json)
  kib=$(peak_kib env HOME="$work/$case" "$b" eval --offline --json)
  printf '%-10s %-44s %9s %9s\n' "$case" "$label" "$ms" "$kib"
}

for case in typical flood; do
  report_bytes=$(env HOME="$work/$case" "$bin" eval --offline --json | tee "$work/$case.json" | wc -c || true)
  for which in before after; do
    measure_eval "$case" "$which" || continue
    echo "           time: $(ratio "$ms" "$git_ms")x git diff HEAD; peak memory: $(ratio "$((kib * 1024))" "$diff_bytes")x the diff, $(ratio "$((kib * 1024))" "$report_bytes")x the report"
  done
  echo "           found: $(count <"$work/$case.json"), report $report_bytes bytes"
done
echo "           goals: typical <= 1.3x, memory < 3x the diff; flood <= 3x, memory < 1x the report"

mapfile -t js <"$work/astgrep/js-files.txt"
rule="$(cat "$work/astgrep/rule.yml")"
scan_ms=$(median_ms ast-grep scan --json --inline-rules "$rule" "${js[@]}")
scan_kib=$(peak_kib ast-grep scan --json --inline-rules "$rule" "${js[@]}")
printf '%-10s %-44s %9s %9s\n' astgrep "ast-grep scan (${#js[@]} files, one run)" "$scan_ms" "$scan_kib"
env HOME="$work/astgrep" "$bin" eval --offline --json >"$work/astgrep.json" || true
for which in before after; do
  measure_eval astgrep "$which" || continue
  stage_ms=$(awk -v a="$ms" -v b="$none_ms" 'BEGIN { printf "%.1f", a - b }')
  echo "           time: $(ratio "$ms" "$scan_ms")x one ast-grep scan (goal <= 2x); beyond the run with no policy: $stage_ms ms, $(ratio "$stage_ms" "$scan_ms")x one scan"
done
echo "           found: $(count <"$work/astgrep.json")"
