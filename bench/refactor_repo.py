#!/usr/bin/env python3
"""Builds the working tree of a large refactor for the eval benchmarks.

    refactor_repo.py REPO HOME_TYPICAL HOME_FLOOD HOME_ASTGREP FILES LINES STEP

STEP: "old" writes the files to commit, "new" changes them, "caches" writes
the policy caches (and, for the ast-grep case, rule.yml and js-files.txt).

REPO: a git repository with FILES files (2,000) committed, then LINES (50)
lines added to each one by one at scattered places: in five clusters per file,
runs of one or two added lines between lines of the old text, so that each
file has about 35 changed ranges and git joins them into about 5 hunks.
One file in five is a .js file (400 of 2,000).
Each HOME_* gets a policy cache in HOME/.pelmisto/policies.json:
  typical: 20 regex / suffix / top-directory rules, a few thousand violations;
  flood:   the same, but one rule in four matches nearly every added line;
  astgrep: one AstGrep rule over the .js files.
The output is the same for the same arguments (no randomness).
"""
import json
import os
import sys

DIRS = ["src", "lib", "tests", "tools", "docs"]
SUFS = [".js", ".py", ".go", ".ts", ".rb"]
PATTERNS = [r"console\.log\(", r"\bTODO\b", r"\bFIXME\b", r"debugger;", r"eval\(",
            r"(?i)password\s*=", r"print\(", r"fmt\.Println", r"\bXXX\b", r"setTimeout\(",
            r"api[_-]?key", r"0\.0\.0\.0", r"http://", r"\bany\b", r"except:",
            r"panic\(", r"== null", r"var ", r"localStorage", r"[0-9]{6,}"]
EXTRAS = ["console.log(x);", "// TODO later", "debugger;", "print(v)", "var k = 1234567;", "if (a == null) {}"]
AST_RULE = "id: no-console\nlanguage: JavaScript\nseverity: error\nrule:\n  pattern: console.log($$$)\n"


def path_of(i):
    return os.path.join(DIRS[i % 5], f"pkg{i % 40}", f"file{i}{SUFS[i % 5]}")


def old_line(i, j):
    if i % 5 == 0:
        return f"const value{j} = compute({j}, {i}); // line {j}\n"
    return f"line {j} of file {i}: let value{j} = compute({j});\n"


def new_line(i, j):
    tail = EXTRAS[(i + j) % len(EXTRAS)] if j % 12 == 0 else ""
    if i % 5 == 0:
        call = f"console.log(result{j});" if j % 4 == 0 else f"let r{j} = transform(input{j});"
        return f"{call} // added {j} {tail}\n"
    return f"added {j} in file {i}: result = transform(input{j}, {i * j}); {tail}\n"


def write_old(repo, files):
    for i in range(files):
        p = os.path.join(repo, path_of(i))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.writelines(old_line(i, j) for j in range(120))


def write_new(repo, files, lines):
    # Runs of added lines per cluster: 7 runs (3 of two lines, 4 of one) with
    # one or two old lines between them; clusters start 24 old lines apart.
    runs = [2, 1, 1, 2, 1, 2, 1]
    for i in range(files):
        old = [old_line(i, j) for j in range(120)]
        out, added, at = [], 0, 0
        for cluster in range(5):
            start = 4 + cluster * 24
            out.extend(old[at:start])
            at = start
            for r, size in enumerate(runs):
                for _ in range(size):
                    if added < lines:
                        out.append(new_line(i, added))
                        added += 1
                gap = 1 + (r + i) % 2
                out.extend(old[at:at + gap])
                at += gap
        while added < lines:  # more lines than the clusters hold: at the end
            out.append(new_line(i, added))
            added += 1
        out.extend(old[at:])
        with open(os.path.join(repo, path_of(i)), "w") as f:
            f.writelines(out)


def policy(pid, name, first):
    doc = {"version": "1", "actions": [{"action": "ListAddedOrChangedBlocks", "then": first}]}
    return {"id": pid, "name": name, "enabled_status": "enabled", "pmx_config": {"policy": doc},
            "policy_repositories": None}


def regex_policies(flood):
    out = []
    for i, pat in enumerate(PATTERNS):
        if flood and i % 4 == 0:
            pat = r"transform\(|compute\("
        match = {"type": "MatchLinesViaRegex", "regex_patterns": [pat],
                 "then": {"type": "ReportViolation", "comment": f"rule {i} matched"}}
        if i % 3 == 1:
            first = {"type": "FilterByFileSuffix", "suffix": [SUFS[i % 4]], "then": match}
        elif i % 3 == 2:
            first = {"type": "FilterByTopDirectory", "top_directory": [DIRS[i % 4]], "then": match}
        else:
            first = match
        out.append(policy(f"bench-{i}", f"Bench rule {i}", first))
    return out


def write_cache(home, policies):
    d = os.path.join(home, ".pelmisto")
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o700)
    with open(os.path.join(d, "policies.json"), "w") as f:
        json.dump({"fetched_at": "2026-01-01T00:00:00Z", "policies": policies}, f, indent=2)


def main():
    repo, typical, flood, astgrep = sys.argv[1:5]
    files, lines, step = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
    if step == "old":
        write_old(repo, files)
    elif step == "new":
        write_new(repo, files, lines)
    elif step == "caches":
        write_cache(typical, regex_policies(False))
        write_cache(flood, regex_policies(True))
        ast = {"type": "FilterByFileSuffix", "suffix": [".js"],
               "then": {"type": "AstGrep", "rule": AST_RULE,
                        "then": {"type": "ReportViolation", "comment": "no console.log"}}}
        write_cache(astgrep, [policy("bench-ast", "No console.log (ast-grep)", ast)])
        with open(os.path.join(astgrep, "rule.yml"), "w") as f:
            f.write(AST_RULE)
        with open(os.path.join(astgrep, "js-files.txt"), "w") as f:
            f.writelines(path_of(i) + "\n" for i in range(files) if i % 5 == 0)


if __name__ == "__main__":
    main()
