"""The relationship graph as SVG, laid out by Graphviz's `dot`.

`dot` measures label text with the fonts it finds through Pango, so the same graph would be laid
out differently on machines with different fonts. It runs here with a plugin directory of its
own holding only the SVG renderer and the dot layout: text is then measured by Graphviz's built-in
font metrics, and the same source gives the same bytes wherever the same Graphviz runs. What
stays variable in its output (the version comment) is taken out.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import tempfile
from typing import Iterable, List, Mapping, NamedTuple, Optional, Sequence

from ..errors import CommandError

INSTALL_HINT = (
    "the relationship graph is laid out by Graphviz's `dot`, which is not installed: install the "
    "`graphviz` package (apt-get install graphviz, brew install graphviz, ...), or leave the graph "
    "out with --no-graph"
)
LEFT_OUT = (
    "The relationship graph was left out: it is laid out by Graphviz's dot (the graphviz package)."
)
# A graph whose layout takes longer than this is drawn as a note instead (a layout of thousands
# of tables can take minutes).
LAYOUT_SECONDS = 60.0
_PLUGINS = ("libgvplugin_core", "libgvplugin_dot_layout")


class Node(NamedTuple):
    """A table: `key` names it in the DOT text and in the SVG's ids (a file-name-safe slug),
    `current` marks the table a picture is about."""

    key: str
    label: str
    url: str
    tooltip: str
    current: bool = False


class Edge(NamedTuple):
    """One relationship as declared, from the declaring table's key to its target's."""

    source: str
    target: str
    label: str
    tooltip: str
    url: str
    tail_many: bool
    head_many: bool


class LayoutFailed(Exception):
    """`dot` ran but gave no picture; the message says why."""


_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def dot_string(text: str) -> str:
    """A DOT quoted string whose label value reads back as `text`. Label values are escape
    strings (`\\N`, `\\l`, ...) and Graphviz passes `&name;` through to SVG as an entity already
    written, so backslashes and ampersands are escaped too; control characters, which XML cannot
    carry, become U+FFFD."""
    text = _CONTROL.sub("\ufffd", text)
    text = text.replace("\\", "\\\\").replace('"', '\\"').replace("&", "&amp;").replace("\n", "\\n")
    return '"' + text + '"'


def source(name: str, nodes: Sequence[Node], edges: Iterable[Edge]) -> str:
    """The DOT text of a graph: left to right, boxes for tables, crow's feet on the "many" end
    of each relationship."""
    lines = [
        f"digraph {dot_string(name)} {{",
        '    graph [rankdir=LR, charset="UTF-8", fontname="Helvetica", bgcolor="transparent", nodesep=0.4];',
        '    node [shape=box, style="rounded,filled", fillcolor="#ffffff", color="#4a5568", fontname="Helvetica", '
        'fontsize=12, target="_top"];',
        '    edge [dir=both, color="#4a5568", fontname="Helvetica", fontsize=10, fontcolor="#2d3748", '
        'target="_top"];',
    ]
    for node in nodes:
        extra = ', fillcolor="#fde68a", penwidth=2' if node.current else ""
        lines.append(
            f"    {dot_string(node.key)} [label={dot_string(node.label)}, URL={dot_string(node.url)}, "
            f"tooltip={dot_string(node.tooltip)}, id={dot_string('node-' + node.key)}{extra}];"
        )
    for edge in edges:
        lines.append(
            f"    {dot_string(edge.source)} -> {dot_string(edge.target)} [label={dot_string(edge.label)}, "
            f"tooltip={dot_string(edge.tooltip)}, labeltooltip={dot_string(edge.tooltip)}, URL={dot_string(edge.url)}, "
            f"arrowtail={'crow' if edge.tail_many else 'tee'}, arrowhead={'crow' if edge.head_many else 'tee'}];"
        )
    lines.append("}")
    return "\n".join(lines) + "\n"


_PROLOG = re.compile(r"<\?xml[^>]*\?>|<!DOCTYPE[^>]*>|<!--.*?-->", re.DOTALL)
_BLANK_LINES = re.compile(r"\n\s*\n")


def clean_svg(svg: str) -> str:
    """dot's SVG without the XML prolog, the doctype and the comments (one of which names the
    Graphviz version), so it can stand inside an HTML page and reads the same on every run."""
    return _BLANK_LINES.sub("\n", _PROLOG.sub("", svg)).strip() + "\n"


class Graphviz:
    """Runs `dot` with a plugin directory of its own (see the module's docstring). Use it as a
    context manager; the directory is removed when it closes. When the isolated directory cannot
    be made (an unusual installation), the system's `dot` runs as it is."""

    def __init__(self, executable: str, seconds: float = LAYOUT_SECONDS) -> None:
        self.executable = executable
        self.seconds = seconds
        self._directory: Optional[tempfile.TemporaryDirectory[str]] = None
        self._env: Optional[Mapping[str, str]] = None

    @classmethod
    def find(cls, seconds: float = LAYOUT_SECONDS) -> "Graphviz":
        """The Graphviz on PATH; CommandError saying what to install when there is none."""
        executable = shutil.which("dot")
        if executable is None:
            raise CommandError(INSTALL_HINT)
        return cls(executable, seconds)

    def __enter__(self) -> "Graphviz":
        self._isolate()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self._directory is not None:
            self._directory.cleanup()
            self._directory = None
        self._env = None

    def _run(
        self, args: List[str], text: str, env: Optional[Mapping[str, str]]
    ) -> "subprocess.CompletedProcess[bytes]":
        return subprocess.run(
            [self.executable, *args],
            input=text.encode("utf-8"),
            capture_output=True,
            env=env,
            timeout=self.seconds,
        )

    def _isolate(self) -> None:
        try:
            probe = self._run(["-v", "-Tsvg"], "digraph {}\n", None)
        except (OSError, subprocess.TimeoutExpired):
            return
        found = re.search(r'libdir = "([^"]+)"', probe.stderr.decode("utf-8", "replace"))
        if not found:
            return
        libraries = [
            path
            for prefix in _PLUGINS
            for path in sorted(glob.glob(os.path.join(found.group(1), prefix + "*")))
        ]
        if not all(
            any(os.path.basename(path).startswith(prefix) for path in libraries)
            for prefix in _PLUGINS
        ):
            return
        directory = tempfile.TemporaryDirectory(prefix="tarvix-graphviz-")
        try:
            for path in libraries:
                os.symlink(path, os.path.join(directory.name, os.path.basename(path)))
            env = dict(os.environ, GVBINDIR=directory.name)
            configured = self._run(["-c"], "", env)
            check = self._run(["-Tsvg"], "digraph { a }\n", env)
        except (OSError, subprocess.TimeoutExpired):
            directory.cleanup()
            return
        if configured.returncode != 0 or check.returncode != 0 or b"<svg" not in check.stdout:
            directory.cleanup()
            return
        self._directory = directory
        self._env = env

    def svg(self, dot_source: str) -> str:
        """The SVG of `dot_source`, cleaned by `clean_svg`; LayoutFailed when dot gives none."""
        try:
            done = self._run(["-Tsvg"], dot_source, self._env)
        except subprocess.TimeoutExpired:
            raise LayoutFailed(
                f"Graphviz did not lay the graph out within {self.seconds:g} s"
            ) from None
        except OSError as exc:
            raise LayoutFailed(f"Graphviz could not run: {exc}") from None
        if done.returncode != 0 or b"<svg" not in done.stdout:
            message = (
                done.stderr.decode("utf-8", "replace").strip() or f"exit status {done.returncode}"
            )
            raise LayoutFailed(f"Graphviz failed: {message}")
        return clean_svg(done.stdout.decode("utf-8", "replace"))
