#!/usr/bin/env bash
# Checks that two pelmisto binaries write the same bytes for the benchmark
# repositories: the text and the JSON report of each case of
# bench/eval_bench.sh (typical, flood, astgrep), and of the ast-grep stage's
# edge cases (bench/edge_repo.py: CRLF, no final line feed, .jsx / .mjs / .ts /
# extensionless files under a JavaScript rule, a name with spaces and
# non-ASCII characters, a rule text beginning with "-", multi-document rule
# texts, a rule ast-grep rejects; "edge-sg" is the same tree with an
# ast-grep project configuration of its own), standard output, standard
# error and exit status alike.
#
#   bench/compare_reports.sh OLD_PELMISTO NEW_PELMISTO [files] [added lines per file]
#
# The old binary's runs are held to one processor (taskset), so that it has
# one worker and the rules' violations stand in the rules' order (with
# several workers it lists them in the order the rules finish). The new
# binary writes them in the rules' order whatever the order they finish in,
# so it runs unpinned, with all its workers and ast-grep children; set
# PIN_NEW=1 to pin it too. Prints one line per report and exits 1 when any
# differs.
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

# The edge cases: one tree, once more with a project configuration.
for edge in edge edge-sg; do
  mkdir -p "$work/$edge/repo"
  (
    cd "$work/$edge/repo"
    git init -q -b main && git config user.name Bench && git config user.email bench@example.com
    python3 "$here/edge_repo.py" . "$work/$edge" old && python3 "$here/edge_repo.py" . "$work/$edge" cache
    if [ "$edge" = edge-sg ]; then printf 'ruleDirs: []\n' >sgconfig.yml; fi
    git add -A && git commit -q -m base && python3 "$here/edge_repo.py" . "$work/$edge" new
  )
done

status=0
for case in typical flood astgrep edge edge-sg; do
  case_repo="$repo"
  case "$case" in edge*) case_repo="$work/$case/repo" ;; esac
  for form in text json; do
    args=(eval --offline)
    [ "$form" = json ] && args+=(--json)
    for which in old new; do
      bin=$old
      [ "$which" = new ] && bin=$new
      pin=(taskset -c 0)
      [ "$which" = new ] && [ "${PIN_NEW:-}" != 1 ] && pin=()
      set +e
      (cd "$case_repo" && HOME="$work/$case" "${pin[@]}" "$bin" "${args[@]}") >"$work/$which.out" 2>"$work/$which.err"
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
