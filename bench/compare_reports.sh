#!/usr/bin/env bash
# Checks that two pelmisto binaries write the same bytes for the benchmark
# repositories: the text and the JSON report of each case of
# bench/eval_bench.sh (typical, flood, astgrep), standard output, standard
# error and exit status alike.
#
#   bench/compare_reports.sh OLD_PELMISTO NEW_PELMISTO [files] [added lines per file]
#
# Each run is held to one processor (taskset), so that eval has one worker and
# the rules' violations stand in the rules' order: with several workers they
# stand in the order the rules finish, which differs from run to run.
# Prints one line per report and exits 1 when any differs.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
[ $# -ge 2 ] || { echo "usage: $0 OLD_PELMISTO NEW_PELMISTO [files] [lines]" >&2; exit 2; }
old="$(realpath "$1")"
new="$(realpath "$2")"
files="${3:-2000}"
lines="${4:-50}"
export PATH="$root/.tools/node_modules/.bin:$PATH"

work="$(mktemp -d "${TMPDIR:-/tmp}/pelmisto-compare.XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$here/refactor_setup.sh"
cd "$repo"

status=0
for case in typical flood astgrep; do
  for form in text json; do
    args=(eval --offline)
    [ "$form" = json ] && args+=(--json)
    for which in old new; do
      bin=$old
      [ "$which" = new ] && bin=$new
      set +e
      HOME="$work/$case" taskset -c 0 "$bin" "${args[@]}" >"$work/$which.out" 2>"$work/$which.err"
      echo "exit $?" >>"$work/$which.err"
      set -e
    done
    if cmp -s "$work/old.out" "$work/new.out" && cmp -s "$work/old.err" "$work/new.err"; then
      echo "same       $case $form ($(wc -c <"$work/new.out") bytes)"
    else
      echo "DIFFERENT  $case $form"
      status=1
    fi
  done
done
exit $status
