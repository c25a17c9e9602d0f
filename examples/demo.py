"""Runs tarvix on a project directory: validation, lint, the context bundle and the Markdown."""
import json
import sys

import tarvix

path = sys.argv[1] if len(sys.argv) > 1 else "examples/shop"

issues = tarvix.validate(path)
print(f"validate: {len(issues)} issue(s)")
for issue in issues:
    print(f"  {issue['file']}: {issue['message']}")

warnings = tarvix.lint(path)
print(f"lint: {len(warnings)} warning(s)")
for warning in warnings:
    print(f"  {warning['file']}: {warning['message']}")

if not issues:
    bundle = tarvix.compile_bundle(path)
    print("join graph:", json.dumps(bundle["join_graph"]))
    print()
    print(tarvix.context_markdown(path))
