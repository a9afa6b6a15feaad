#!/usr/bin/env bash
# Byte-identity check of eval's reports across a change of how they are
# built: run once with the binary from before the change to save the
# reports, then with the binary after it to compare.
#
#   bench/report_identity.sh save  path/to/old/pelmisto  SAVED_DIR
#   bench/report_identity.sh check path/to/new/pelmisto  SAVED_DIR
#
# The repositories: the benchmark's shape (many scattered changed ranges per
# file, 20 regex/suffix/directory rules), a flood of violations (a rule that
# matches every added line), one of varied names and outcomes (non-ASCII
# and control characters, HTML characters, a failing rule, skipped rules,
# a renamed and a deleted file), a clean run and an empty change. For each,
# `eval --offline` and `eval --offline --json` are run and their standard
# output, standard error and exit status kept.
set -euo pipefail

mode="${1:-}"
bin="${2:-}"
saved="${3:-}"
case "$mode" in save | check) ;; *)
  echo "usage: $0 save|check path/to/pelmisto SAVED_DIR" >&2
  exit 2
  ;;
esac
[ -x "$bin" ] || { echo "pelmisto binary not found at $bin" >&2; exit 2; }
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

# A fixed folder, so that paths in error texts are the same in both runs.
work="${TMPDIR:-/tmp}/pelmisto-report-identity"
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C
unset POSTHOG_WRITE_KEY PELMISTO_TOKEN PELMISTO_API_URL
# ast-grep is left off the PATH: a rule that needs it fails, which is one of
# the outcomes the reports must show.
export PATH=/usr/local/bin:/usr/bin:/bin

# new_case NAME: a fresh HOME and repository; leaves the shell in the repository.
new_case() {
  export HOME="$work/$1/home"
  mkdir -p "$HOME/.pelmisto" "$work/$1/repo" && chmod 700 "$HOME/.pelmisto"
  cd "$work/$1/repo"
  git init -q -b main
  git config user.name Identity && git config user.email identity@example.com
}

# write_policies KIND: the policy cache for one case.
write_policies() {
  python3 - "$HOME/.pelmisto/policies.json" "$1" <<'PY'
import json, sys
path, kind = sys.argv[1], sys.argv[2]
def chain(first):
    return {"version": "1", "actions": [{"action": "ListAddedOrChangedBlocks", "then": first}]}
def regex(pats, comment):
    return {"type": "MatchLinesViaRegex", "regex_patterns": pats,
            "then": {"type": "ReportViolation", "comment": comment}}
def policy(pid, name, doc, **extra):
    p = {"id": pid, "name": name, "enabled_status": "enabled",
         "pmx_config": {"policy": doc} if doc is not None else {"other": 1}, "policy_repositories": None}
    p.update(extra)
    return p
policies = []
if kind in ("bench", "flood"):
    patterns = [r"console\.log\(", r"\bTODO\b", r"\bFIXME\b", r"debugger;", r"eval\(",
                r"(?i)password\s*=", r"print\(", r"fmt\.Println", r"\bXXX\b", r"setTimeout\(",
                r"api[_-]?key", r"0\.0\.0\.0", r"http://", r"\bany\b", r"except:",
                r"panic\(", r"== null", r"var ", r"localStorage", r"[0-9]{6,}"]
    if kind == "flood":
        patterns[::4] = ["transform"] * len(patterns[::4])
    suffixes, dirs = [".js", ".py", ".go", ".ts"], ["src", "lib", "tests", "tools"]
    for i, pat in enumerate(patterns):
        first = regex([pat], f"rule {i} matched")
        if i % 3 == 1:
            first = {"type": "FilterByFileSuffix", "suffix": [suffixes[i % 4]], "then": first}
        elif i % 3 == 2:
            first = {"type": "FilterByTopDirectory", "top_directory": [dirs[i % 4]], "then": first}
        policies.append(policy(f"bench-{i}", f"Bench rule {i}", chain(first)))
elif kind == "varied":
    policies = [
        policy("r<1>&", "Caf\u00e9 \u2014 <no> & \"quotes\"", chain(regex(["TODO"], "Says \"why\" \\ here <b>&amp;"))),
        policy("r2", "Bell\u0007 and \u001b[31mred\u001b[0m\ttab", chain(regex(["print"], "line one\nline two\r\u007f"))),
        policy("r3", "Empty comment", chain(regex(["^$", "x{3}"], ""))),
        policy("r4", "Needs ast-grep", chain({"type": "AstGrep", "rule": "id: a\nlanguage: Python\nrule:\n  pattern: print($A)\n",
                                               "then": {"type": "ReportViolation", "comment": "ast"}})),
        policy("r5", "No policy field", None),
        policy("r6", "Disabled", chain(regex(["."], "never")), enabled_status="disabled"),
        policy("r7", "Unicode \u2028 separator \U0001F600", chain(regex(["\u00e9", "\u4e2d"], "non-ASCII \u00e9 \u4e2d\u6587"))),
        policy("r8", "Whole file suffix", chain({"type": "FilterByFileSuffix", "suffix": [".md"],
                                                  "then": {"type": "ReportViolation", "comment": "markdown changed"}})),
    ]
elif kind == "clean":
    policies = [policy("c1", "Never matches", chain(regex(["^NEVER$"], "no")))]
json.dump({"fetched_at": "2026-01-01T00:00:00Z", "policies": policies}, open(path, "w"), indent=2)
PY
}

# tree SHAPE STEP: writes the files of the benchmark or flood shape, before
# ("base") or after ("change") the change.
tree() {
  python3 - "$1" "$2" <<'PY'
import os, sys
shape, step = sys.argv[1], sys.argv[2]
files = 300
dirs, sufs = ["src", "lib", "tests", "tools", "docs"], [".js", ".py", ".go", ".ts"]
extras = ["console.log(x);", "// TODO later", "debugger;", "print(v)", "var k = 1234567;", "if (a == null) {}"]
for i in range(files):
    d = os.path.join(dirs[i % 5], f"pkg{i % 40}")
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, f"file{i}{sufs[i % 4]}")
    old = [f"line {j} of file {i}: let value{j} = compute({j});\n" for j in range(200)]
    if step == "base":
        open(path, "w").write("".join(old))
        continue
    new = []
    for j, line in enumerate(old):
        new.append(line)
        if j % 6 == 3 and j // 6 < 35:
            k = j // 6
            tail = extras[(i + k) % len(extras)] if k % 3 == 0 else ""
            new.append(f"added {k} in file {i}: result = transform(input{k}, {i * k}); {tail}\n")
    open(path, "w").write("".join(new))
PY
}

# Violations are listed in the order in which the rules' evaluations end,
# which varies between runs with several workers; on one processor there is
# one worker, the rules end in their order and the bytes are comparable.
pin=""
if command -v taskset >/dev/null; then pin="taskset -c $(taskset -cp $$ | sed 's/.*: //; s/[,-].*//')"; fi

run_case() {
  local name="$1" out="$work/out/$1"
  mkdir -p "$out"
  for form in text json; do
    local args=(eval --offline)
    [ "$form" = json ] && args+=(--json)
    local status=0
    $pin "$bin" "${args[@]}" >"$out/$form.out" 2>"$out/$form.err" || status=$?
    echo "$status" >"$out/$form.status"
  done
}

new_case bench && write_policies bench && tree bench base && git add -A && git commit -q -m base
tree bench change && run_case bench

new_case flood && write_policies flood && tree flood base && git add -A && git commit -q -m base
tree flood change && run_case flood

new_case varied && write_policies varied
printf 'keep\n' >old.txt && printf 'gone\n' >deleted.txt && printf 'a\nb\n' >moved.py
git add -A && git commit -q -m base
git mv moved.py renamed.py
printf 'print(1)\n' >>renamed.py
git rm -q deleted.txt
printf 'TODO <x> & y\nprint("caf\303\251 \344\270\255")\n\nxxx\n' >test_file.py
printf '# Title\n\nTODO\n' >README.md
printf 'keep\nprint TODO\n' >old.txt
mkdir -p "dir" && printf 'print TODO\n' >"dir/a&b<c>.js"
git add -A
run_case varied

new_case clean && write_policies clean && printf 'a\n' >f.txt && git add -A && git commit -q -m base
printf 'a\nb\n' >f.txt && run_case clean

new_case empty && write_policies clean && printf 'a\n' >f.txt && git add -A && git commit -q -m base
run_case empty

if [ "$mode" = save ]; then
  rm -rf "$saved" && mkdir -p "$(dirname "$saved")" && cp -r "$work/out" "$saved"
  echo "saved the reports of $(ls "$saved" | wc -l) repositories in $saved"
  exit 0
fi
if diff -r "$saved" "$work/out" >"$work/diff.txt"; then
  echo "identical: $(ls "$saved" | wc -l) repositories, text and JSON, standard output, standard error and status"
else
  head -c 4000 "$work/diff.txt"
  echo "reports differ" >&2
  exit 1
fi
