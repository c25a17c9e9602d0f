"""The language server of `tarvix lsp`: the check's findings as diagnostics while typing, and
completion, hover and go to definition in model files and `semantic.yml`. Needs pygls.

Diagnostics come from `tarvix.check` with the open buffers as overrides, so nothing has to be
saved first. Completion, hover and definitions read the project's files (open buffers first)
with a small reader of the block style that model files are written in.
"""
from __future__ import annotations

import asyncio
import glob
import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Set, Tuple
from urllib.parse import unquote, urlparse

import tarvix
from lsprotocol import types
from pygls.lsp.server import LanguageServer
from pygls.uris import from_fs_path

MANIFEST = "semantic.yml"
# Seconds of quiet after a change before the project is checked again.
DEBOUNCE = 0.3

ENUMERATIONS = {
    "type": ["one_to_one", "one_to_many", "many_to_one", "many_to_many"],
    "format": ["delta", "iceberg", "parquet", "csv", "txt", "json", "postgres", "mysql", "snowflake",
               "bigquery", "databricks", "sqlserver", "duckdb"],
    "status": ["certified", "experimental", "deprecated"],
    "classification": ["public", "internal", "restricted", "pii"],
    "valid_grains": ["hour", "day", "week", "month", "quarter", "year"],
    "kind": ["postgres", "mysql", "snowflake", "bigquery", "databricks", "sqlserver", "duckdb"],
}
COLUMN_KEYS = {"expr", "filters", "on", "local", "time_dimension"}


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


@dataclass
class Entry:
    """A column or metric as declared: where its name stands and what it says."""
    name: str
    line: int  # 0-based, the line of its `name:`
    column: int
    fields: Dict[str, str] = field(default_factory=dict)


@dataclass
class ModelText:
    """What the reader takes from one model file."""
    path: str
    table: Optional[str] = None
    table_line: int = 0
    table_column: int = 0
    table_fields: Dict[str, str] = field(default_factory=dict)
    columns: List[Entry] = field(default_factory=list)
    metrics: List[Entry] = field(default_factory=list)


_KEY = re.compile(r"^(\s*)(- +)?([A-Za-z_][A-Za-z0-9_]*):(?:\s+(.*?))?\s*$")


def _scalar(text: Optional[str]) -> str:
    if not text:
        return ""
    text = re.sub(r"\s+#.*$", "", text).strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
        text = text[1:-1]
    return text


def read_model_text(path: str, text: str) -> ModelText:
    """Reads a model written in block style: `table:` with its `name:`, and the `- name:` items
    of `columns:` and `metrics:` with their scalar fields."""
    model = ModelText(path)
    section = None
    current: Optional[Entry] = None
    item_indent = -1
    for number, line in enumerate(text.splitlines()):
        match = _KEY.match(line)
        if not match:
            continue
        indent, dash, key, value = len(match.group(1)), match.group(2), match.group(3), match.group(4)
        if indent == 0 and not dash:
            section, current = key, None
            continue
        if section == "table" and not dash:
            if key == "name":
                model.table = _scalar(value)
                model.table_line, model.table_column = number, line.index(key) + len(key) + 2
            else:
                model.table_fields[key] = _scalar(value)
        elif section in ("columns", "metrics"):
            if dash:
                item_indent = indent
                current = None
            if key == "name" and (dash or current is None):
                current = Entry(_scalar(value), number, line.index("name:") + len("name: "))
                (model.columns if section == "columns" else model.metrics).append(current)
            elif current is not None and indent + len(dash or "") > item_indent:
                current.fields[key] = _scalar(value)
    return model


class Server(LanguageServer):
    def __init__(self) -> None:
        super().__init__("tarvix", getattr(tarvix, "__version__", "0"))
        self.pending: Dict[str, "asyncio.Future[None]"] = {}
        self.published: Dict[str, Set[str]] = {}

    # -- Documents ----------------------------------------------------------------------------

    def open_texts(self) -> Dict[str, str]:
        return {path_of(uri): document.source for uri, document in self.workspace.text_documents.items()}

    def text_of(self, path: str) -> Optional[str]:
        opened = self.open_texts().get(path)
        if opened is not None:
            return opened
        try:
            with open(path, encoding="utf-8") as handle:
                return handle.read()
        except (OSError, UnicodeDecodeError):
            return None

    def models(self, root: str) -> List[ModelText]:
        """Every model file that the manifest's patterns match, as the reader sees it."""
        manifest = self.text_of(os.path.join(root, MANIFEST)) or ""
        patterns = []
        listing = False
        for line in manifest.splitlines():
            if re.match(r"^models:", line):
                listing = True
                continue
            item = re.match(r"^\s*-\s+(.*)$", line)
            if listing and item:
                patterns.append(_scalar(item.group(1)))
            elif listing and line.strip() and not line.startswith(" "):
                listing = False
        paths = sorted({os.path.abspath(p) for pattern in patterns
                        for p in glob.glob(os.path.join(root, pattern), recursive=True)})
        out = []
        for path in paths:
            text = self.text_of(path)
            if text is not None:
                out.append(read_model_text(path, text))
        return out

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
        except (ValueError, TypeError) as exc:
            self.window_log_message(types.LogMessageParams(types.MessageType.Error, str(exc)))
            return
        # Every open file of the project hears how it stands, with nothing to say too.
        by_file: Dict[str, List[types.Diagnostic]] = {
            path: [] for path in self.open_texts() if path.startswith(root + os.sep)}
        for f in found:
            path = os.path.join(root, f["file"])
            by_file.setdefault(path, []).append(self.diagnostic(path, f))
        before = self.published.get(root, set())
        for path in before - set(by_file):
            self.text_document_publish_diagnostics(
                types.PublishDiagnosticsParams(uri=from_fs_path(path) or path, diagnostics=[]))
        for path, diagnostics in by_file.items():
            self.text_document_publish_diagnostics(
                types.PublishDiagnosticsParams(uri=from_fs_path(path) or path, diagnostics=diagnostics))
        self.published[root] = set(by_file)

    def diagnostic(self, path: str, f: Mapping[str, Any]) -> types.Diagnostic:
        lines = (self.text_of(path) or "").splitlines()
        start = self.position(lines, f["line"], f["column"])
        end = self.position(lines, f["end_line"], f["end_column"])
        if (end.line, end.character) <= (start.line, start.character):
            end = types.Position(start.line, start.character + 1)
        severity = types.DiagnosticSeverity.Error if f["severity"] == "error" else types.DiagnosticSeverity.Warning
        return types.Diagnostic(range=types.Range(start, end), message=f["message"], severity=severity,
                                code=f["rule"], source="tarvix")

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


def _context(ls: Server, uri: str, position: types.Position) -> Tuple[Optional[str], str, str, Optional[str]]:
    """The key of the line at `position` (or of the list it continues), the text before the
    cursor, the whole line, and the project root."""
    path = path_of(uri)
    lines = (ls.text_of(path) or "").splitlines()
    line = lines[position.line] if position.line < len(lines) else ""
    key = None
    for number in range(position.line, -1, -1):
        match = _KEY.match(lines[number]) if number < len(lines) else None
        if match:
            key = match.group(3)
            break
        if number < len(lines) and not lines[number].lstrip().startswith("-"):
            break
    return key, line[: position.character], line, project_root(path)


def _word_at(line: str, character: int) -> str:
    for match in re.finditer(r"[A-Za-z_][A-Za-z0-9_]*", line):
        if match.start() <= character <= match.end():
            return match.group(0)
    return ""


def _current_model(ls: Server, uri: str) -> Optional[ModelText]:
    path = path_of(uri)
    text = ls.text_of(path)
    return read_model_text(path, text) if text is not None else None


def _target_table(ls: Server, uri: str, line: int) -> Optional[str]:
    """The `to:` of the relationship around `line`."""
    lines = (ls.text_of(path_of(uri)) or "").splitlines()
    for number in range(min(line, len(lines) - 1), -1, -1):
        match = _KEY.match(lines[number])
        if match and match.group(3) == "to":
            return _scalar(match.group(4))
        if match and match.group(2) and number != line:
            break
    return None


@server.feature(types.TEXT_DOCUMENT_COMPLETION, types.CompletionOptions(trigger_characters=[":", " ", "(", ","]))
def completion(ls: Server, params: types.CompletionParams) -> types.CompletionList:
    key, before, _, root = _context(ls, params.text_document.uri, params.position)
    items: List[types.CompletionItem] = []
    relationship = _target_table(ls, params.text_document.uri, params.position.line) is not None
    if key in ENUMERATIONS and (key != "type" or relationship):
        items = [types.CompletionItem(label=v, kind=types.CompletionItemKind.EnumMember) for v in ENUMERATIONS[key]]
    elif key == "to" and root:
        items = [types.CompletionItem(label=m.table, kind=types.CompletionItemKind.Class, detail=os.path.relpath(m.path, root))
                 for m in ls.models(root) if m.table]
    elif key in COLUMN_KEYS or key == "remote":
        model = _current_model(ls, params.text_document.uri)
        if key == "remote" and root:
            target = _target_table(ls, params.text_document.uri, params.position.line)
            model = next((m for m in ls.models(root) if m.table == target), None)
        if model is not None:
            items = [types.CompletionItem(label=c.name, kind=types.CompletionItemKind.Field,
                                          detail=c.fields.get("type"), documentation=c.fields.get("description"))
                     for c in model.columns]
    return types.CompletionList(is_incomplete=False, items=items)


def _declaration(ls: Server, uri: str, position: types.Position) -> Optional[Tuple[str, str, ModelText, int, int]]:
    """What the word at `position` names: ("table" | "column" | "metric", a description, the model
    declaring it, the 0-based line and column of its name)."""
    key, _, line, root = _context(ls, uri, position)
    word = _word_at(line, position.character)
    if not word or root is None:
        return None
    models = ls.models(root)
    here = _current_model(ls, uri)
    if key == "to" or (here is not None and word == here.table and key == "name"):
        for m in models:
            if m.table == word:
                return "table", _describe_table(m), m, m.table_line, m.table_column
    owner = here
    if key == "remote":
        target = _target_table(ls, uri, position.line)
        owner = next((m for m in models if m.table == target), None)
    if owner is not None:
        for kind, entries in (("column", owner.columns), ("metric", owner.metrics)):
            for entry in entries:
                if entry.name == word:
                    return kind, _describe_entry(kind, entry, owner, root), owner, entry.line, entry.column
    for m in models:
        if m.table == word:
            return "table", _describe_table(m), m, m.table_line, m.table_column
    return None


def _describe_table(m: ModelText) -> str:
    parts = [f"**table** `{m.table}`"]
    if m.table_fields.get("description"):
        parts.append(m.table_fields["description"])
    parts.append(f"declared in `{os.path.basename(m.path)}` line {m.table_line + 1}")
    return "\n\n".join(parts)


def _describe_entry(kind: str, entry: Entry, owner: ModelText, root: str) -> str:
    detail = entry.fields.get("type") if kind == "column" else entry.fields.get("expr")
    parts = [f"**{kind}** `{owner.table}.{entry.name}`" + (f": `{detail}`" if detail else "")]
    if entry.fields.get("description"):
        parts.append(entry.fields["description"])
    parts.append(f"declared in `{os.path.relpath(owner.path, root)}` line {entry.line + 1}")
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
    _, _, model, line, column = found
    name_length = len(model.table or "") if found[0] == "table" else len(_word_at(
        (ls.text_of(model.path) or "").splitlines()[line], column))
    start = types.Position(line, column)
    return types.Location(uri=from_fs_path(model.path) or model.path,
                          range=types.Range(start, types.Position(line, column + name_length)))


def serve() -> None:
    server.start_io()
