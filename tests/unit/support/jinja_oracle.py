"""Renders template cases with Python's jinja2 at its default settings.

Reads a JSON list of {"template", "vars"} on standard input and writes a JSON list of
{"ok": true, "output"} or {"ok": false, "kind": "syntax" | "render"}.
"""
import json
import sys

sys.setrecursionlimit(1000)

import jinja2

env = jinja2.Environment()
results = []
for case in json.load(sys.stdin):
    try:
        template = env.from_string(case["template"])
    except Exception:  # noqa: BLE001 - a syntax error, or too deep nesting to compile
        results.append({"ok": False, "kind": "syntax"})
        continue
    try:
        results.append({"ok": True, "output": template.render(**case["vars"])})
    except Exception:  # noqa: BLE001 - any render failure counts as one
        results.append({"ok": False, "kind": "render"})
json.dump(results, sys.stdout)
