"""The language server of `tarvix lsp` (it needs pygls).

The check's findings as diagnostics while typing, and completion, hover and go to definition in
model files, `semantic.yml` and `metrics.yml` (the project's metric definitions, whose
expressions name metrics and other definitions).

Everything about the project comes from the module, with the open buffers standing in for the
files on disk, so nothing has to be saved first: diagnostics from `tarvix.check`, the declared
names and where they stand from `tarvix.outline`, the key under the cursor from
`tarvix.key_path_at`, and the values a key takes from the model's JSON Schema.
"""

from __future__ import annotations

import asyncio
import os
import re
from typing import Any, Dict, List, Mapping, Optional, Sequence, Set, Tuple
from urllib.parse import unquote, urlparse

from lsprotocol import types
from pygls.lsp.server import LanguageServer
from pygls.uris import from_fs_path

import tarvix

MANIFEST = "semantic.yml"
DEFINITIONS = "metrics.yml"
# Keys of a definition whose values name metrics.
METRIC_KEYS = {"expr", "metric"}
# Seconds of quiet after a change before the project is checked again.
DEBOUNCE = 0.3
# Keys whose values name a column of the model (`remote`: of the relationship's target).
COLUMN_KEYS = {"expr", "filters", "on", "local", "remote", "time_dimension"}


def _enumerations() -> Dict[str, List[str]]:
    """Each key of a model file whose value is one of a fixed set, with that set, from the
    model's JSON Schema (`$ref`s followed)."""
    schema = tarvix.model_json_schema()
    definitions = schema.get("definitions", {})

    def values(node: Any, seen: int = 0) -> Optional[List[str]]:
        if not isinstance(node, dict) or seen > 8:
            return None
        if "enum" in node:
            return [v for v in node["enum"] if isinstance(v, str)]
        if "$ref" in node:
            return values(definitions.get(node["$ref"].rsplit("/", 1)[-1]), seen + 1)
        for key in ("items", "allOf", "anyOf", "oneOf"):
            inner = node.get(key)
            for part in inner if isinstance(inner, list) else [inner]:
                found = values(part, seen + 1)
                if found:
                    return found
        return None

    out: Dict[str, List[str]] = {}
    for definition in [schema, *definitions.values()]:
        for key, node in definition.get("properties", {}).items():
            found = values(node)
            if found and key not in out:
                out[key] = found
    out["kind"] = list(tarvix.CONNECTION_KINDS)  # of the manifest, which the schema does not cover
    return out


ENUMERATIONS = _enumerations()


def path_of(uri: str) -> str:
    return os.path.abspath(unquote(urlparse(uri).path))


def project_root(path: str) -> Optional[str]:
    """The nearest directory at or above `path` that holds a manifest."""
    directory = path if os.path.isdir(path) else os.path.dirname(path)
    while True:
        if os.path.isfile(os.path.join(directory, MANIFEST)):
            return directory
        parent = os.path.dirname(directory)
        if parent == directory:
            return None
        directory = parent


# `key:` at the start of a line, after an optional item dash: the key of a line in a buffer that
# does not parse as YAML (half typed), where the module cannot say where the cursor is.
_LINE_KEY = re.compile(r"^\s*(?:-\s+)?([A-Za-z_][A-Za-z0-9_]*):")


class Server(LanguageServer):
    def __init__(self) -> None:
        super().__init__("tarvix", tarvix.__version__)
        self.shut_down = False
        self.pending: Dict[str, "asyncio.Future[None]"] = {}
        self.published: Dict[str, Set[str]] = {}

    # -- Documents ----------------------------------------------------------------------------

    def open_texts(self) -> Dict[str, str]:
        return {
            path_of(uri): document.source for uri, document in self.workspace.text_documents.items()
        }

    def text_of(self, path: str) -> Optional[str]:
        opened = self.open_texts().get(path)
        if opened is not None:
            return opened
        try:
            with open(path, encoding="utf-8") as handle:
                return handle.read()
        except (OSError, UnicodeDecodeError):
            return None

    def models(self, root: str, saved: Optional[str] = None) -> List[Dict[str, Any]]:
        """Every model file of the project that reads as a model, as `tarvix.outline` gives it,
        with its absolute `path`; the file at `saved` as it is on disk, not as its buffer holds it."""
        overrides = self.overrides(root)
        if saved is not None:
            overrides.pop(os.path.relpath(saved, root), None)
        try:
            found = tarvix.outline(root, overrides)["models"]
        except tarvix.LoadError:  # a manifest that does not load names no models
            return []
        return [dict(model, path=os.path.join(root, model["file"])) for model in found]

    def overrides(self, root: str) -> Dict[str, str]:
        out = {}
        for path, text in self.open_texts().items():
            if path.startswith(root + os.sep):
                out[os.path.relpath(path, root)] = text
        return out

    # -- Diagnostics --------------------------------------------------------------------------

    def schedule(self, uri: str, delay: float = DEBOUNCE) -> None:
        root = project_root(path_of(uri))
        if root is None:
            return
        previous = self.pending.pop(root, None)
        if previous is not None:
            previous.cancel()

        async def later() -> None:
            await asyncio.sleep(delay)
            self.pending.pop(root, None)
            self.publish(root)

        self.pending[root] = asyncio.ensure_future(later())

    def publish(self, root: str) -> None:
        try:
            found = tarvix.check(root, self.overrides(root))
        except tarvix.LoadError as exc:
            self.window_log_message(types.LogMessageParams(types.MessageType.Error, str(exc)))
            return
        # Every open file of the project hears how it stands, with nothing to say too.
        by_file: Dict[str, List[types.Diagnostic]] = {
            path: [] for path in self.open_texts() if path.startswith(root + os.sep)
        }
        for f in found:
            path = os.path.join(root, f["file"])
            by_file.setdefault(path, []).append(self.diagnostic(path, f))
        before = self.published.get(root, set())
        for path in before - set(by_file):
            self.text_document_publish_diagnostics(
                types.PublishDiagnosticsParams(uri=from_fs_path(path) or path, diagnostics=[])
            )
        for path, diagnostics in by_file.items():
            self.text_document_publish_diagnostics(
                types.PublishDiagnosticsParams(
                    uri=from_fs_path(path) or path, diagnostics=diagnostics
                )
            )
        self.published[root] = set(by_file)

    def diagnostic(self, path: str, f: Mapping[str, Any]) -> types.Diagnostic:
        lines = (self.text_of(path) or "").splitlines()
        start = self.position(lines, f["line"], f["column"])
        end = self.position(lines, f["end_line"], f["end_column"])
        if (end.line, end.character) <= (start.line, start.character):
            end = types.Position(start.line, start.character + 1)
        severity = (
            types.DiagnosticSeverity.Error
            if f["severity"] == "error"
            else types.DiagnosticSeverity.Warning
        )
        return types.Diagnostic(
            range=types.Range(start, end),
            message=f["message"],
            severity=severity,
            code=f["rule"],
            source="tarvix",
        )

    @staticmethod
    def position(lines: Sequence[str], line: int, column: int) -> types.Position:
        """A 1-based line and code-point column as LSP's 0-based line and UTF-16 offset."""
        index = max(line - 1, 0)
        text = lines[index] if index < len(lines) else ""
        prefix = text[: max(column - 1, 0)]
        return types.Position(index, len(prefix.encode("utf-16-le")) // 2)


server = Server()


@server.feature(types.TEXT_DOCUMENT_DID_OPEN)
def did_open(ls: Server, params: types.DidOpenTextDocumentParams) -> None:
    ls.schedule(params.text_document.uri, 0)


@server.feature(types.TEXT_DOCUMENT_DID_CHANGE)
def did_change(ls: Server, params: types.DidChangeTextDocumentParams) -> None:
    ls.schedule(params.text_document.uri)


@server.feature(types.TEXT_DOCUMENT_DID_SAVE)
def did_save(ls: Server, params: types.DidSaveTextDocumentParams) -> None:
    ls.schedule(params.text_document.uri, 0)


@server.feature(types.TEXT_DOCUMENT_DID_CLOSE)
def did_close(ls: Server, params: types.DidCloseTextDocumentParams) -> None:
    ls.schedule(params.text_document.uri, 0)


class Place:
    """Where the cursor is: the key path of the entry under it (as far as it is known), the
    line's text, and the project root."""

    def __init__(self, ls: Server, uri: str, position: types.Position) -> None:
        path = path_of(uri)
        self.path = path
        self.text = ls.text_of(path) or ""
        lines = self.text.splitlines()
        self.line = lines[position.line] if position.line < len(lines) else ""
        self.root = project_root(path)
        self.keys: List[Any] = []
        # The place itself, else the character before it (the end of a value being typed).
        for column in (position.character + 1, position.character):
            found = (
                tarvix.key_path_at(self.text, position.line + 1, column) if column >= 1 else None
            )
            if found:
                self.keys = found
                break
        if not self.keys:
            match = _LINE_KEY.match(self.line)
            if match:
                self.keys = [match.group(1)]

    @property
    def key(self) -> Optional[str]:
        """The innermost key: `filters` for the second filter of a metric."""
        return next((k for k in reversed(self.keys) if isinstance(k, str)), None)

    @property
    def relationship(self) -> Optional[int]:
        """The place of the relationship the cursor is in, if it is in one."""
        if (
            len(self.keys) >= 2
            and self.keys[0] == "relationships"
            and isinstance(self.keys[1], int)
        ):
            return self.keys[1]
        return None


def _word_at(line: str, character: int) -> str:
    for match in re.finditer(r"[A-Za-z_][A-Za-z0-9_]*", line):
        if match.start() <= character <= match.end():
            return match.group(0)
    return ""


def _model_of(models: Sequence[Dict[str, Any]], path: str) -> Optional[Dict[str, Any]]:
    return next((m for m in models if os.path.abspath(m["path"]) == path), None)


def _models_with_current(
    ls: Server, place: Place
) -> Tuple[List[Dict[str, Any]], Optional[Dict[str, Any]]]:
    """The project's models and the one being edited; while its buffer does not read (half
    typed), the file as last saved stands in for it."""
    assert place.root is not None
    models = ls.models(place.root)
    here = _model_of(models, place.path)
    if here is None:
        models = ls.models(place.root, saved=place.path)
        here = _model_of(models, place.path)
    return models, here


def _target(
    models: Sequence[Dict[str, Any]], here: Optional[Dict[str, Any]], place: Place
) -> Optional[Dict[str, Any]]:
    """The model that the relationship around the cursor joins to."""
    index = place.relationship
    if here is None or index is None or index >= len(here["relationships"]):
        return None
    name = here["relationships"][index]["to"]
    return next((m for m in models if m["table"] == name), None)


def _in_definitions(place: Place) -> bool:
    """Whether the cursor is in a value naming metrics in the project's metrics.yml."""
    return (
        place.root is not None
        and place.path == os.path.join(place.root, DEFINITIONS)
        and place.key in METRIC_KEYS
    )


def _definitions(root: str) -> List[Dict[str, Any]]:
    """The project's definitions as last saved; none while the file does not read."""
    try:
        return [dict(d) for d in tarvix.definitions(root)]
    except tarvix.LoadError:
        return []


def _metric_items(ls: Server, root: str) -> List[types.CompletionItem]:
    """Every model metric (as `table.metric`'s metric) and every definition, for an expression
    over metrics."""
    items = [
        types.CompletionItem(
            label=metric["name"],
            kind=types.CompletionItemKind.Value,
            detail=f"{model['table']}: {metric['expr']}",
            documentation=metric["description"],
        )
        for model in ls.models(root)
        for metric in model["metrics"]
    ]
    items += [
        types.CompletionItem(
            label=d["name"],
            kind=types.CompletionItemKind.Function,
            detail=f"definition: {d['definition'].get('expr', '')}",
            documentation=d["description"],
        )
        for d in _definitions(root)
    ]
    return items


@server.feature(
    types.TEXT_DOCUMENT_COMPLETION, types.CompletionOptions(trigger_characters=[":", " ", "(", ","])
)
def completion(ls: Server, params: types.CompletionParams) -> types.CompletionList:
    place = Place(ls, params.text_document.uri, params.position)
    key = place.key
    items: List[types.CompletionItem] = []
    if _in_definitions(place):
        assert place.root is not None
        items = _metric_items(ls, place.root)
    elif key in ENUMERATIONS and (key != "type" or place.relationship is not None):
        items = [
            types.CompletionItem(label=v, kind=types.CompletionItemKind.EnumMember)
            for v in ENUMERATIONS[key]
        ]
    elif key == "to" and place.root:
        items = [
            types.CompletionItem(
                label=m["table"], kind=types.CompletionItemKind.Class, detail=m["file"]
            )
            for m in ls.models(place.root)
        ]
    elif key in COLUMN_KEYS and place.root:
        models, owner = _models_with_current(ls, place)
        if key == "remote":
            owner = _target(models, owner, place)
        if owner is not None:
            items = [
                types.CompletionItem(
                    label=c["name"],
                    kind=types.CompletionItemKind.Field,
                    detail=c["type"],
                    documentation=c["description"],
                )
                for c in owner["columns"]
            ]
    return types.CompletionList(is_incomplete=False, items=items)


Declaration = Tuple[str, str, Dict[str, Any], Mapping[str, int]]


def _declaration(ls: Server, uri: str, position: types.Position) -> Optional[Declaration]:
    """What the word at `position` names: ("table" | "column" | "metric", a description, the model
    declaring it, the span of its name)."""
    place = Place(ls, uri, position)
    word = _word_at(place.line, position.character)
    if not word or place.root is None:
        return None
    if _in_definitions(place):
        return _metric_declaration(ls, place.root, word)
    models, here = _models_with_current(ls, place)
    tables = [m for m in models if m["table"] == word]
    if tables and (place.key == "to" or place.keys[:2] == ["table", "name"]):
        return "table", _describe_table(tables[0]), tables[0], tables[0]["at"]
    owner = _target(models, here, place) if place.key == "remote" else here
    if owner is not None:
        for kind, entries in (("column", owner["columns"]), ("metric", owner["metrics"])):
            for entry in entries:
                if entry["name"] == word:
                    return kind, _describe_entry(kind, entry, owner), owner, entry["at"]
    if tables:
        return "table", _describe_table(tables[0]), tables[0], tables[0]["at"]
    return None


def _metric_declaration(ls: Server, root: str, word: str) -> Optional[Declaration]:
    """A definition of metrics.yml named `word`, else the first model metric of that name."""
    for d in _definitions(root):
        if d["name"] == word:
            parts = [f"**definition** `{word}`: `{d['definition'].get('expr', '')}`"]
            if d["description"]:
                parts.append(d["description"])
            parts.append(f"declared in `{DEFINITIONS}` line {d['line']}")
            at = {
                "line": d["line"],
                "column": d["column"],
                "end_line": d["line"],
                "end_column": d["column"] + len(word),
            }
            return "definition", "\n\n".join(parts), {"path": os.path.join(root, DEFINITIONS)}, at
    for model in ls.models(root):
        for metric in model["metrics"]:
            if metric["name"] == word:
                return "metric", _describe_entry("metric", metric, model), model, metric["at"]
    return None


def _describe_table(m: Mapping[str, Any]) -> str:
    parts = [f"**table** `{m['table']}`"]
    if m["description"]:
        parts.append(m["description"])
    parts.append(f"declared in `{m['file']}` line {m['at']['line']}")
    return "\n\n".join(parts)


def _describe_entry(kind: str, entry: Mapping[str, Any], owner: Mapping[str, Any]) -> str:
    detail = entry["type"] if kind == "column" else entry["expr"]
    parts = [f"**{kind}** `{owner['table']}.{entry['name']}`" + (f": `{detail}`" if detail else "")]
    if entry["description"]:
        parts.append(entry["description"])
    parts.append(f"declared in `{owner['file']}` line {entry['at']['line']}")
    return "\n\n".join(parts)


@server.feature(types.TEXT_DOCUMENT_HOVER)
def hover(ls: Server, params: types.HoverParams) -> Optional[types.Hover]:
    found = _declaration(ls, params.text_document.uri, params.position)
    if found is None:
        return None
    return types.Hover(contents=types.MarkupContent(kind=types.MarkupKind.Markdown, value=found[1]))


@server.feature(types.TEXT_DOCUMENT_DEFINITION)
def definition(ls: Server, params: types.DefinitionParams) -> Optional[types.Location]:
    found = _declaration(ls, params.text_document.uri, params.position)
    if found is None:
        return None
    _, _, model, at = found
    lines = (ls.text_of(model["path"]) or "").splitlines()
    start = Server.position(lines, at["line"], at["column"])
    end = Server.position(lines, at["end_line"], at["end_column"])
    return types.Location(
        uri=from_fs_path(model["path"]) or model["path"], range=types.Range(start, end)
    )


@server.feature(types.SHUTDOWN)
def shutdown(ls: Server, params: Any) -> None:
    ls.shut_down = True


def serve() -> int:
    """Serves over stdio until the client says exit; the status is 0 when it asked for a
    shutdown first, as the protocol has it."""
    server.start_io()
    return 0 if server.shut_down else 1
