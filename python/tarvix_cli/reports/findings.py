"""The findings of `tarvix check`, and of validate and lint, which show a part of them.

They are written as lines FILE:LINE:COLUMN: SEVERITY [RULE] MESSAGE, JSON, GitHub annotations or
SARIF 2.1.0."""

from __future__ import annotations

import json
import urllib.parse
from typing import Any, Dict, FrozenSet, Iterable, List, Mapping, Optional, Sequence

import tarvix

from .. import project
from ..errors import CommandError

# Every rule a check applies, with what it is about (SARIF carries these as rule descriptions).
RULES: Mapping[str, str] = tarvix.CHECK_RULES

# What a file that does not read is: the command shows these whatever else it selects.
LOAD_RULES = frozenset(tarvix.CHECK_LOAD_RULES)


def check_project(path: str, data: Optional[Mapping[str, Any]] = None) -> List[Dict[str, Any]]:
    """The module's findings, each file relative to the project directory; with `data`, the
    declared columns compared with what the tables hold."""
    return [dict(f) for f in tarvix.check(path, data=dict(data) if data is not None else None)]


def run(path: str, data: Optional[Mapping[str, Any]] = None) -> List[Dict[str, Any]]:
    """The findings of the project at `path`, each file written relative to the current directory."""
    found = project.call(lambda p: check_project(p, data), path)
    root = project.root(path)
    return [dict(f, file=project.display_path(root, str(f["file"]))) for f in found]


def known_rules(names: Optional[Iterable[str]]) -> Optional[FrozenSet[str]]:
    if names is None:
        return None
    unknown = sorted(set(names) - set(RULES))
    if unknown:
        raise CommandError("unknown rule " + ", ".join(f"`{name}`" for name in unknown))
    return frozenset(names)


def selected(
    found: Sequence[Mapping[str, Any]],
    select: Optional[FrozenSet[str]],
    ignore: Optional[FrozenSet[str]],
) -> List[Mapping[str, Any]]:
    return [
        f
        for f in found
        if (select is None or f["rule"] in select) and (ignore is None or f["rule"] not in ignore)
    ]


def _one_line(text: str) -> str:
    # A line break inside a name would otherwise split one finding over two lines.
    return text.replace("\r", "\\r").replace("\n", "\\n")


def _annotation_data(text: str) -> str:
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def _annotation_property(text: str) -> str:
    return _annotation_data(text).replace(":", "%3A").replace(",", "%2C")


# Rules whose message ends with an engine's own report, whose lines belong together (a caret
# under the place in the line above): shown as lines, each indented under its finding so that
# none reads as a finding of its own.
_ENGINE_REPORT_RULES = frozenset({"data-unreadable"})


def text_line(f: Mapping[str, Any]) -> str:
    message = str(f["message"])
    if f["rule"] in _ENGINE_REPORT_RULES:
        first, *rest = message.replace("\r\n", "\n").split("\n")
        message = "\n".join([first, *(("    " + line).rstrip() for line in rest)])
    else:
        message = _one_line(message)
    return f"{_one_line(str(f['file']))}:{f['line']}:{f['column']}: {f['severity']} [{f['rule']}] {message}"


def github_line(f: Mapping[str, Any]) -> str:
    properties = ",".join(
        [
            f"file={_annotation_property(str(f['file']))}",
            f"line={f['line']}",
            f"col={f['column']}",
            f"endLine={f['end_line']}",
            f"endColumn={f['end_column']}",
            f"title={_annotation_property(str(f['rule']))}",
        ]
    )
    return f"::{f['severity']} {properties}::{_annotation_data(str(f['message']))}"


def sarif(found: Sequence[Mapping[str, Any]]) -> Dict[str, Any]:
    used = sorted({str(f["rule"]) for f in found})
    return {
        "$schema": "https://json.schemastore.org/sarif-2.1.0.json",
        "version": "2.1.0",
        "runs": [
            {
                "tool": {
                    "driver": {
                        "name": "tarvix",
                        "rules": [
                            {"id": rule, "shortDescription": {"text": RULES.get(rule, rule)}}
                            for rule in used
                        ],
                    }
                },
                "results": [
                    {
                        "ruleId": f["rule"],
                        "ruleIndex": used.index(str(f["rule"])),
                        "level": "error" if f["severity"] == "error" else "warning",
                        "message": {"text": f["message"]},
                        "locations": [
                            {
                                "physicalLocation": {
                                    "artifactLocation": {
                                        "uri": urllib.parse.quote(str(f["file"]).replace("\\", "/"))
                                    },
                                    "region": {
                                        "startLine": f["line"],
                                        "startColumn": f["column"],
                                        "endLine": f["end_line"],
                                        "endColumn": f["end_column"],
                                    },
                                }
                            }
                        ],
                    }
                    for f in found
                ],
            }
        ],
    }


def render(found: Sequence[Mapping[str, Any]], output_format: str) -> str:
    if output_format == "json":
        return json.dumps(list(found), indent=2, ensure_ascii=False)
    if output_format == "sarif":
        return json.dumps(sarif(found), indent=2, ensure_ascii=False)
    if output_format == "github":
        return "\n".join(github_line(f) for f in found)
    return "\n".join(text_line(f) for f in found)


def summary(command: str, found: Sequence[Mapping[str, Any]]) -> str:
    if not found:
        return f"{command}: no findings"
    errors = sum(1 for f in found if f["severity"] == "error")
    warnings = len(found) - errors
    files = len({f["file"] for f in found})
    parts = []
    if errors:
        parts.append(f"{errors} error{'' if errors == 1 else 's'}")
    if warnings:
        parts.append(f"{warnings} warning{'' if warnings == 1 else 's'}")
    return f"{command}: {', '.join(parts)} in {files} file{'' if files == 1 else 's'}"
