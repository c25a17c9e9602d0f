"""Which files the catalog of a project holds, their names, and writing them into a directory.

Every fact comes from the module (the bundle, the dimensions a metric reaches, each table's
Markdown); this layer only names pages and links them. File names are made from table and metric
names by `slug`, so a name holding anything at all still gives one safe, distinct file name.
"""

from __future__ import annotations

import hashlib
import json
import os
import posixpath
from typing import Any, Dict, Iterator, List, Optional, Tuple

import tarvix

from ..errors import CommandError
from ..reports import graph
from . import layout, pages

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
# Static files copied into every site, by their name under static/.
ASSETS = ("catalog.css", "search.js", "dimensions.js")
# Every table's columns, which metric pages draw their lists of dimensions from.
COLUMNS = "assets/columns.js"
# A project of more tables than this gets no picture of every table (one so large is unreadable
# and takes Graphviz minutes): each table's page pictures its neighbourhood instead.
FULL_GRAPH_TABLES = 60
# A project of more tables than this has its start page's tables grouped.
GROUP_TABLES = 30
# Lists the files a site holds, so that writing a site again replaces exactly them.
MARKER = ".tarvix-catalog"

_SAFE = frozenset("abcdefghijklmnopqrstuvwxyz0123456789_-")
_SLUG_MAX = 100


def slug(name: str) -> str:
    """A file-name-safe and URL-safe form of a name, distinct for distinct names: lower-case
    letters, digits, `_` and `-` stand for themselves, every other character is `~` and the hex of
    its UTF-8 bytes (so case-insensitive file systems keep `A` and `a` apart). A long one is cut
    and ends with a hash of the whole name."""
    text = (
        "".join(
            ch if ch in _SAFE else "".join(f"~{b:02x}" for b in ch.encode("utf-8", "surrogatepass"))
            for ch in name
        )
        or "~"
    )
    if len(text) > _SLUG_MAX:
        digest = hashlib.sha256(name.encode("utf-8", "surrogatepass")).hexdigest()[:16]
        text = text[: _SLUG_MAX - 18] + "~~" + digest
    return text


def read_static(name: str) -> bytes:
    with open(os.path.join(STATIC, name), "rb") as file:
        return file.read()


class Catalog:
    """The pages of one loaded project. `graphviz` lays out the graphs; without it the pages say
    what to install instead of showing them."""

    # The most related tables a table's page pictures around it.
    NEIGHBOURS = 24

    def __init__(self, project: tarvix.Project, graphviz: Optional[layout.Graphviz] = None) -> None:
        self.project = project
        self.graphviz = graphviz
        self.bundle: Dict[str, Any] = project.compile_bundle()
        self.tables: Dict[str, Any] = self.bundle["tables"]
        self.table_slugs = {name: slug(name) for name in self.tables}
        self.edges = [
            edge
            for edge in graph.edges(self.bundle)
            if edge.source in self.tables and edge.target in self.tables
        ]
        self.grains = {
            (entry["table"], entry["name"]): entry["grains"] for entry in project.metrics()
        }
        # The graphs Graphviz could not lay out, each with why (their pages show it instead).
        self.layout_failures: List[str] = []
        self._full_graph: Optional[str] = None
        # Whether the start page pictures every table (and graph.svg is written).
        self.has_full_graph = graphviz is not None and len(self.tables) <= FULL_GRAPH_TABLES
        self._metric_pages: Dict[str, Tuple[str, Dict[str, Any]]] = {}
        self._metric_tables: Dict[str, List[str]] = {}
        place = {name: i for i, name in enumerate(self.tables)}
        self._reach_names: Dict[Tuple[str, ...], str] = {}
        # Each list of reached tables some metric has, once, by the file holding it.
        self._reach_files: Dict[str, List[str]] = {}
        self._metric_reach: Dict[Tuple[str, str], str] = {}
        for table, model in self.tables.items():
            for metric in model["metrics"]:
                self._metric_pages[self.metric_path(table, metric["name"])] = (table, metric)
                self._metric_tables.setdefault(metric["name"], []).append(table)
                # In the project's order (the page puts its own table first), so that every
                # metric reaching the same tables shares one file.
                reached = self._reached(table, metric["name"], place)
                self._metric_reach[(table, metric["name"])] = self._reach_file(reached)
        self._table_pages = {self.table_path(table): table for table in self.tables}
        self._table_markdown = {self.table_markdown_path(table): table for table in self.tables}

    def _reached(self, table: str, metric: str, place: Dict[str, int]) -> Tuple[str, ...]:
        """The tables a metric's dimensions come from, as the module finds them (without the
        roads to them, which is what makes its dimensions() slow on a large project), in the
        project's order; none for a metric the module refuses."""
        try:
            found = self.project.reached_tables([f"{table}.{metric}"])
        except ValueError:
            return ()
        return tuple(sorted(found, key=place.__getitem__))

    def _reach_file(self, reached: Tuple[str, ...]) -> str:
        """The file listing `reached` (the same list always gives the same name)."""
        path = self._reach_names.get(reached)
        if path is None:
            text = "\n".join(reached).encode("utf-8", "surrogatepass")
            path = f"assets/reach/{hashlib.sha256(text).hexdigest()[:20]}.js"
            self._reach_names[reached] = path
            self._reach_files[path] = list(reached)
        return path

    def metric_reach(self, table: str, metric: str) -> Tuple[str, List[str]]:
        """The file listing the tables a metric's dimensions come from, and that list."""
        path = self._metric_reach[(table, metric)]
        return path, self._reach_files[path]

    # Where things are, relative to the site's root.
    def table_path(self, table: str) -> str:
        return f"tables/{self.table_slugs[table]}.html"

    def table_markdown_path(self, table: str) -> str:
        return f"tables/{self.table_slugs[table]}.md"

    def metric_path(self, table: str, metric: str) -> str:
        return f"metrics/{self.table_slugs[table]}.{slug(metric)}.html"

    @staticmethod
    def column_anchor(column: str) -> str:
        return "column-" + slug(column)

    @staticmethod
    def metric_anchor(metric: str) -> str:
        return "metric-" + slug(metric)

    def metric_tables(self, metric: str) -> List[str]:
        """The tables declaring a metric of this name, in the bundle's order."""
        return self._metric_tables.get(metric, [])

    def table_groups(self) -> List[Tuple[str, List[str]]]:
        """The start page's groups of tables, each (title, tables): by the folder holding each
        table's model file, or by first letter when the files share one folder. A project of
        GROUP_TABLES tables or fewer is one group without a title."""
        if len(self.tables) <= GROUP_TABLES:
            return [("", list(self.tables))]
        folders: Dict[str, str] = {}
        try:
            for model in tarvix.outline(self.project.path)["models"]:
                folders.setdefault(model["table"], posixpath.dirname(model["file"]) or ".")
        except tarvix.Error:
            pass  # grouped by letter below
        by_folder = len({folders.get(table) for table in self.tables}) > 1
        groups: Dict[str, List[str]] = {}
        for table in self.tables:
            if by_folder:
                key = folders.get(table, "(elsewhere)")
            else:
                first = table[:1].upper()
                key = first if first.isalpha() else "#"
            groups.setdefault(key, []).append(table)
        return sorted(groups.items())

    def full_graph(self) -> str:
        """The SVG of every table and relationship (on the start page and as graph.svg)."""
        if self._full_graph is None:
            self._full_graph = pages.graph_svg(
                self, list(self.tables), self.edges, "", self.bundle["project"]["name"]
            )
        return self._full_graph

    def paths(self) -> List[str]:
        """Every file of the site, the marker last."""
        out = ["index.html", "graph.svg", "context.md", "bundle.json"]
        out += [f"assets/{name}" for name in ASSETS] + ["assets/search-index.js", COLUMNS]
        out += list(self._reach_files)
        for table in self.tables:
            out += [self.table_path(table), self.table_markdown_path(table)]
        out += list(self._metric_pages)
        if not self.has_full_graph:
            out.remove("graph.svg")
        return out + [MARKER]

    def render(self, path: str) -> Optional[bytes]:
        """The bytes of one file of the site; None when the site has no such file."""
        text = self._render(path)
        if text is None:
            return None
        return text if isinstance(text, bytes) else text.encode("utf-8")

    def _render(self, path: str) -> Any:
        if path == "index.html":
            return pages.index(self)
        if path == "graph.svg" and self.has_full_graph:
            return self.full_graph()
        if path == "context.md":
            return self.project.context_markdown()
        if path == "bundle.json":
            return json.dumps(self.bundle, indent=2, ensure_ascii=False) + "\n"
        if path == "assets/search-index.js":
            return (
                "window.TARVIX_SEARCH_INDEX = [\n"
                + ",\n".join(
                    json.dumps(entry, ensure_ascii=True) for entry in self.search_entries()
                )
                + "\n];\n"
            )
        if path == COLUMNS:
            return "".join(self._columns_script())
        if path in self._reach_files:
            listed = ",\n".join(_script_json(table) for table in self._reach_files[path])
            return f"window.TARVIX_REACH = [\n{listed}\n];\n"
        if path.startswith("assets/") and path[len("assets/") :] in ASSETS:
            return read_static(path[len("assets/") :])
        if path == MARKER:
            return "".join(p + "\n" for p in sorted(self.paths()[:-1]))
        if path in self._table_pages:
            return pages.table(self, self._table_pages[path])
        if path in self._table_markdown:
            return self.project.table_markdown(self._table_markdown[path])
        if path in self._metric_pages:
            table, metric = self._metric_pages[path]
            return pages.metric(self, table, metric)
        return None

    def search_entries(self) -> Iterator[Dict[str, Any]]:
        """What the search box looks through: every table, column and metric with its description
        (and a column's synonyms), and the page (and place on it) where it is described."""
        for table, model in self.tables.items():
            page = self.table_path(table)
            yield {
                "kind": "table",
                "name": table,
                "description": model["table"]["description"] or "",
                "url": page,
            }
            for column in model["columns"]:
                yield {
                    "kind": "column",
                    "name": f"{table}.{column['name']}",
                    "description": column["description"] or "",
                    "synonyms": column["synonyms"],
                    "url": f"{page}#{self.column_anchor(column['name'])}",
                }
            for metric in model["metrics"]:
                yield {
                    "kind": "metric",
                    "name": metric["name"],
                    "table": table,
                    "description": metric["description"] or "",
                    "url": self.metric_path(table, metric["name"]),
                }

    def _columns_script(self) -> Iterator[str]:
        """assets/columns.js: by table, its page and its columns as [name, anchor, type,
        synonyms, description, is a time dimension]."""
        yield "window.TARVIX_COLUMNS = {\n"
        last = len(self.tables) - 1
        for i, (table, model) in enumerate(self.tables.items()):
            columns = [
                [
                    column["name"],
                    self.column_anchor(column["name"]),
                    column["type"],
                    column["synonyms"],
                    column["description"] or "",
                    bool(column["time_dimension"]),
                ]
                for column in model["columns"]
            ]
            entry = {"page": self.table_path(table), "columns": columns}
            yield f"{_script_json(table)}: {_script_json(entry)}{',' if i < last else ''}\n"
        yield "};\n"


def _script_json(value: Any) -> str:
    """JSON that can stand in a script: no `<` to end the element early."""
    return json.dumps(value, ensure_ascii=True).replace("<", "\\u003c")


def _safe_relative(line: str) -> bool:
    parts = line.split("/")
    return bool(line) and not os.path.isabs(line) and all(p not in ("", ".", "..") for p in parts)


def _clear_previous(out: str) -> None:
    """Removes the files a previous site listed in its marker (and the folders they leave empty);
    a directory holding anything else, without a marker, is refused."""
    marker = os.path.join(out, MARKER)
    if not os.path.isfile(marker):
        raise CommandError(
            f"{out} is not empty and holds no catalog written by `tarvix docs`; choose a new or empty directory"
        )
    with open(marker, encoding="utf-8", errors="replace") as file:
        listed = [line.rstrip("\n") for line in file]
    folders = set()
    for relative in listed + [MARKER]:
        if not _safe_relative(relative):
            continue
        target = os.path.join(out, *relative.split("/"))
        if os.path.isfile(target) and not os.path.islink(target):
            os.remove(target)
        parent = os.path.dirname(relative)
        while parent:
            folders.add(parent)
            parent = os.path.dirname(parent)
    for folder in sorted(folders, key=lambda f: -f.count("/")):
        try:
            os.rmdir(os.path.join(out, *folder.split("/")))
        except OSError:
            pass  # holds something the site did not write: kept


def write(catalog: Catalog, out: str) -> List[str]:
    """Writes the site into `out` (made if needed; a site written there before is replaced) and
    returns the paths written."""
    files = catalog.paths()
    try:
        if os.path.exists(out):
            if not os.path.isdir(out):
                raise CommandError(f"{out} exists and is not a directory")
            if os.listdir(out):
                _clear_previous(out)
        # Each file is made and written before the next, so no more than one is held at a time.
        for path in files:
            data = catalog.render(path)
            assert data is not None, path
            target = os.path.join(out, *path.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as file:
                file.write(data)
    except OSError as exc:
        raise CommandError(f"cannot write the catalog into {out}: {exc}") from None
    return files
