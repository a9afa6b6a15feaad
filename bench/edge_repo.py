#!/usr/bin/env python3
"""Builds a small working tree of the AstGrep stage's edge cases.

    edge_repo.py REPO HOME STEP

STEP: "old" writes the files to commit, "new" changes them, "cache" writes the
policy cache in HOME/.pelmisto/policies.json.

The files: CRLF line ends, no final line feed, .jsx / .mjs / .ts / no
extension, a name with spaces and non-ASCII characters, and a Python file.
The policies, each an AstGrep rule over every changed file: a JavaScript
rule; a rule text that begins with "-"; two documents of one language; two
documents of two languages; a rule ast-grep rejects.
"""
import json
import os
import sys

FILES = {
    "app.js": ("let a = 1;\n", "console.log(a);\nconsole.log(a,\n  1);\n"),
    "crlf.js": ("let b = 2;\r\n", "console.log(b);\r\nif (b) {\r\n  console.log(b);\r\n}\r\n"),
    "no-newline.js": ("let c = 3;", "\nconsole.log(c)"),
    "view.jsx": ("const v = <div/>;\n", "console.log(v);\n"),
    "mod.mjs": ("export const m = 1;\n", "console.log(m);\n"),
    "typed.ts": ("let t: number = 1;\n", "console.log(t);\n"),
    "script": ("#!/usr/bin/env node\nlet s = 1;\n", "console.log(s);\n"),
    "dir with space/caf\u00e9 \u4e2d.js": ("let u = 1;\n", "console.log(u);\n"),
    "tool.py": ("x = 1\n", "print(x)\nconsole.log(x)\n"),
    "debug.js": ("let d = 1;\n", "if (d) {\n  d++;\n}\n"),
}
JS = "id: no-console\nlanguage: JavaScript\nrule:\n  pattern: console.log($$$)\n"
# Matches only where JS does not: ast-grep lists the matches of several
# rules in one file in an order of its own that varies from run to run.
JS2 = "id: no-if\nlanguage: JavaScript\nrule:\n  pattern: d++\n"
PY = "id: no-print\nlanguage: Python\nrule:\n  pattern: print($$$)\n"
RULES = {
    "javascript": JS,
    "dash": "---\n" + JS,
    "one-language-two-documents": JS + "---\n" + JS2,
    "two-languages": JS + "---\n" + PY,
    "rejected": "id: broken\nrule:\n  pattern: console.log($$$)\n",
}


def policy(pid, rule):
    doc = {"version": "1", "actions": [{"action": "ListAddedOrChangedBlocks", "then": {
        "type": "AstGrep", "rule": rule, "then": {"type": "ReportViolation", "comment": f"{pid} matched"}}}]}
    return {"id": pid, "name": f"AstGrep {pid}", "enabled_status": "enabled", "pmx_config": {"policy": doc},
            "policy_repositories": None}


def main():
    repo, home, step = sys.argv[1:4]
    if step == "cache":
        d = os.path.join(home, ".pelmisto")
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o700)
        with open(os.path.join(d, "policies.json"), "w") as f:
            json.dump({"fetched_at": "2026-01-01T00:00:00Z",
                       "policies": [policy(k, v) for k, v in RULES.items()]}, f, indent=2)
        return
    for name, (old, added) in FILES.items():
        path = os.path.join(repo, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", newline="") as f:
            f.write(old + (added if step == "new" else ""))


if __name__ == "__main__":
    main()
