#!/usr/bin/env bash
# What a pipe costs a large report: `pelmisto eval --offline --json` on the
# flood case of bench/eval_bench.sh (hundreds of thousands of violations, a
# report of tens of megabytes), written to /dev/null and through `| cat`,
# the two runs side by side in each round.
#
#   bench/report_pipe_bench.sh [path/to/pelmisto] [files] [added lines per file] [rounds]
#
# goal: through a pipe <= 1.08x the time to /dev/null.
# With PELMISTO_BEFORE=path/to/other/pelmisto, that binary is measured in the
# same rounds, so the two builds compare through a pipe and to /dev/null.
# Times are medians of ROUNDS rounds (9). The script reports figures; it never
# fails on one.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="${1:-$root/build/pelmisto}"
files="${2:-2000}"
lines="${3:-50}"
rounds="${4:-9}"
[ -x "$bin" ] || { echo "pelmisto binary not found at $bin; build first" >&2; exit 1; }
bin="$(realpath "$bin")"
before="${PELMISTO_BEFORE:-}"
[ -z "$before" ] || before="$(realpath "$before")"

work="$(mktemp -d "${TMPDIR:-/tmp}/pelmisto-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$here/refactor_setup.sh"
cd "$repo"
export HOME="$work/flood"

now_ns() { date +%s%N; }
# Wall time in microseconds of one run of the command line (a shell text).
time_us() {
  local t0 t1
  t0=$(now_ns)
  sh -c "$1" || true
  t1=$(now_ns)
  echo $(((t1 - t0) / 1000))
}
median_ms() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {printf "%.1f", a[int((NR + 1) / 2)] / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

builds=(after)
[ -z "$before" ] || builds+=(before)
declare -A cmd samples
cmd[after]="$bin"
cmd[before]="$before"
report_bytes=$("$bin" eval --offline --json | wc -c || true)
echo "flood report: $report_bytes bytes"
for which in "${builds[@]}"; do "${cmd[$which]}" eval --offline --json >/dev/null || true; done  # warm the page cache
for _ in $(seq "$rounds"); do
  for which in "${builds[@]}"; do
    b="${cmd[$which]}"
    samples[$which.null]+="$(time_us "'$b' eval --offline --json >/dev/null 2>&1") "
    samples[$which.pipe]+="$(time_us "'$b' eval --offline --json 2>/dev/null | cat >/dev/null") "
  done
done

printf '%-8s %12s %12s %14s\n' build "null ms" "pipe ms" "pipe / null"
for which in "${builds[@]}"; do
  # shellcheck disable=SC2086
  null_ms=$(median_ms ${samples[$which.null]})
  # shellcheck disable=SC2086
  pipe_ms=$(median_ms ${samples[$which.pipe]})
  declare "${which}_pipe=$pipe_ms" "${which}_null=$null_ms"
  printf '%-8s %12s %12s %14s\n' "$which" "$null_ms" "$pipe_ms" "$(ratio "$pipe_ms" "$null_ms")"
done
echo "goal: pipe / null <= 1.08"
if [ -n "$before" ]; then
  echo "after / before: through a pipe $(ratio "$after_pipe" "$before_pipe"), to /dev/null $(ratio "$after_null" "$before_null")"
fi
