"""The issues of validate and the warnings of lint, as lines for a terminal, JSON or CI annotations."""
from __future__ import annotations

import json
from typing import Dict, List, Mapping, Sequence

from . import project

_KINDS = {"validate": ("issue", "error"), "lint": ("warning", "warning")}


def _one_line(text: str) -> str:
    # A line break inside a name would otherwise split one finding over two lines.
    return text.replace("\r", "\\r").replace("\n", "\\n")


def _annotation_data(text: str) -> str:
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def _annotation_property(text: str) -> str:
    return _annotation_data(text).replace(":", "%3A").replace(",", "%2C")


class Report:
    """The findings of `command` ("validate" or "lint") on the project at `root`, with each file
    written relative to the current directory."""

    def __init__(self, command: str, root: str, found: Sequence[Mapping[str, object]]) -> None:
        self.command = command
        self.findings: List[Dict[str, str]] = [
            {"file": project.display_path(root, str(item["file"])), "message": str(item["message"])}
            for item in found
        ]

    def render(self, output_format: str) -> str:
        if output_format == "json":
            return json.dumps(self.findings, indent=2, ensure_ascii=False)
        if output_format == "github":
            level = _KINDS[self.command][1]
            return "\n".join(
                f"::{level} file={_annotation_property(f['file'])}::{_annotation_data(f['message'])}"
                for f in self.findings
            )
        return "\n".join(f"{_one_line(f['file'])}: {_one_line(f['message'])}" for f in self.findings)

    def summary(self) -> str:
        noun = _KINDS[self.command][0]
        if not self.findings:
            return f"{self.command}: no {noun}s"
        count = len(self.findings)
        files = len({f["file"] for f in self.findings})
        return (
            f"{self.command}: {count} {noun}{'' if count == 1 else 's'} "
            f"in {files} file{'' if files == 1 else 's'}"
        )
