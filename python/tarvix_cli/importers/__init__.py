"""`tarvix import`: a tarvix project written from another semantic layer's project.

Each format is one module here with a `read(source, options)` that returns an `Imported`: the
model files, the definitions of `metrics.yml`, and every construct of the source that was not
carried over exactly (`LeftOut`), each at its file and line. This package writes the project,
asks the module to check it, and reports.
"""

from __future__ import annotations

import importlib
import os
import shutil
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import tarvix

from ..errors import FINDINGS, CommandError


@dataclass(frozen=True)
class Options:
    """What the command line says about the project to write."""

    name: str
    # The connection kind of tables that live in a warehouse, and the schema written in place of a
    # placeholder such as `$source_schema` (none: no schema).
    warehouse: str = "postgres"
    schema: Optional[str] = None
    # The directory being written, never read as part of the source.
    out: Optional[str] = None


@dataclass(frozen=True)
class LeftOut:
    """A construct of the source that the written project does not hold exactly."""

    file: str
    line: int
    construct: str
    name: str
    reason: str
    written: str = "nothing"

    def as_dict(self) -> Dict[str, Any]:
        return {
            "file": self.file,
            "line": self.line,
            "construct": self.construct,
            "name": self.name,
            "reason": self.reason,
            "written": self.written,
        }


@dataclass
class Imported:
    """A project read from a source: model files by table name, the definitions of metrics.yml,
    local data files to copy (path in the project -> path in the source), and what was left out."""

    models: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    definitions: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    connections: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    data_files: Dict[str, str] = field(default_factory=dict)
    left_out: List[LeftOut] = field(default_factory=list)


class SourceReader:
    """What each format's reader starts from: its source, the options, the project read so far,
    and `left` to report a construct not carried over exactly."""

    def __init__(self, source: str, options: Options) -> None:
        self.source = source
        self.options = options
        self.out = Imported()

    def left(
        self, file: str, line: int, construct: str, name: str, reason: str, written: str = "nothing"
    ) -> None:
        self.out.left_out.append(LeftOut(file, line, construct, name, reason, written))


Reader = Callable[[str, Options], Imported]


def _readers() -> Dict[str, Reader]:
    from . import cube, dbt, osi

    return {"dbt": dbt.read, "cube": cube.read, "osi": osi.read}


# The formats `tarvix import` reads; each is one module of this package.
FORMATS: Tuple[str, ...] = ("dbt", "cube", "osi")


def _yaml() -> Any:
    try:
        # PyYAML ships no type stubs: imported by name, its functions are typed Any here.
        yaml = importlib.import_module("yaml")
    except ImportError:  # pragma: no cover - the extra is installed where tests run
        from ..errors import missing_extra

        raise missing_extra("tarvix import", "PyYAML", "import") from None
    return yaml


# Expressions and descriptions stay on one line each, as they were written.
_UNWRAPPED = 1 << 30


def dump(value: Any) -> bytes:
    """YAML text of `value`: keys in the order given, block style, UTF-8, no line folded; the same
    value gives the same bytes."""
    text: str = _yaml().safe_dump(
        value, sort_keys=False, allow_unicode=True, default_flow_style=False, width=_UNWRAPPED
    )
    return text.encode("utf-8")


def files(imported: Imported, options: Options) -> Dict[str, bytes]:
    """Every file of the project to write, by its path in the project (`/`-separated)."""
    manifest: Dict[str, Any] = {
        "tarvix": 1,
        "project": {"name": options.name},
        "models": ["models/*.yml"],
    }
    if imported.connections:
        manifest["connections"] = {k: imported.connections[k] for k in sorted(imported.connections)}
    out = {"semantic.yml": dump(manifest)}
    for name in sorted(imported.models):
        out[f"models/{name}.yml"] = dump(imported.models[name])
    if imported.definitions:
        definitions = {k: imported.definitions[k] for k in sorted(imported.definitions)}
        out["metrics.yml"] = dump({"metrics": definitions})
    for target in sorted(imported.data_files):
        with open(imported.data_files[target], "rb") as data:
            out[target] = data.read()
    return out


def _prepare(out_dir: str, force: bool) -> None:
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise CommandError(f"--out {out_dir} exists and is not a directory")
    if os.path.isdir(out_dir) and os.listdir(out_dir):
        if not force:
            raise CommandError(
                f"--out {out_dir} is not empty; pass --force to write the project over it"
            )
        # What an earlier import wrote goes, so that no stale model file stays in the project.
        for folder in ("models", "data"):
            path = os.path.join(out_dir, folder)
            if os.path.isdir(path):
                shutil.rmtree(path)
        for name in ("semantic.yml", "metrics.yml"):
            path = os.path.join(out_dir, name)
            if os.path.isfile(path):
                os.remove(path)


def write(out_dir: str, written: Mapping[str, bytes], force: bool) -> None:
    _prepare(out_dir, force)
    for relative in sorted(written):
        target = os.path.join(out_dir, *relative.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as handle:
            handle.write(written[relative])


def run(
    fmt: str, source: str, out_dir: str, options: Options, force: bool
) -> Tuple[Imported, List[Dict[str, Any]]]:
    """Reads `source`, writes the project into `out_dir`, and returns what was read with the
    findings of the module's check of the written project."""
    if not os.path.exists(source):
        raise CommandError(f"no such source: {source}")
    imported = _readers()[fmt](source, options)
    written = files(imported, options)
    write(out_dir, written, force)
    try:
        found = [dict(f) for f in tarvix.check(out_dir)]
    except ValueError as exc:  # the written project does not load: a fault of the importer
        raise CommandError(f"the written project does not load: {exc}", FINDINGS) from None
    return imported, found


def report(imported: Imported, found: List[Dict[str, Any]]) -> Dict[str, Any]:
    left = sorted(imported.left_out, key=lambda e: (e.file, e.line, e.construct, e.name))
    return {
        "models": sorted(imported.models),
        "definitions": sorted(imported.definitions),
        "left_out": [e.as_dict() for e in left],
        "check": found,
    }


def text(result: Mapping[str, Any], out_dir: str) -> str:
    lines = [
        f"{e['file']}:{e['line']}: {e['construct']} `{e['name']}`: {e['reason']}; "
        f"written: {e['written']}"
        for e in result["left_out"]
    ]
    # The check's errors are faults of the written project; its warnings (descriptions, owners and
    # grains a source seldom has) are counted, and `tarvix check DIR` lists them.
    lines += [
        f"{os.path.join(out_dir, f['file'])}:{f['line']}:{f['column']}: {f['severity']} "
        f"[{f['rule']}] {f['message']}"
        for f in result["check"]
        if f["severity"] == "error"
    ]
    return "\n".join(lines)
