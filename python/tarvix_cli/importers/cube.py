"""Cube data models (YAML `cubes:` and `views:`) as a tarvix project.

A cube becomes a table: its dimensions that read one column become columns, its primary key
dimensions the key, its joins on one column pair relationships, its measures of one aggregate
model metrics, and its `number` measures over other measures definitions in metrics.yml.
`{CUBE}`, `{TABLE}`, `${CUBE}` and the cube's own name before a column are dropped; a reference to
a member (`{total}`, `{CUBE.total}`, `{users.count}`) is written as the member it names. Whatever
is not carried exactly is left out, at its file and line.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from ..errors import CommandError
from . import Imported, Options, SourceReader
from .dbt import _IDENTIFIER, Mapping_, _documents, _words

# Cube's logical dimension types; tarvix columns carry a physical one. `number` has no precision
# in Cube: float64 holds integer keys and decimal amounts alike.
_TYPES = {"string": "string", "number": "float64", "boolean": "bool", "time": "timestamp"}

_AGGREGATES = {
    "sum": "SUM({})",
    "avg": "AVG({})",
    "min": "MIN({})",
    "max": "MAX({})",
    "count_distinct": "COUNT(DISTINCT {})",
}

_RELATIONSHIPS = {
    "many_to_one": "many_to_one",
    "belongs_to": "many_to_one",
    "belongsto": "many_to_one",
    "one_to_many": "one_to_many",
    "has_many": "one_to_many",
    "hasmany": "one_to_many",
    "one_to_one": "one_to_one",
    "has_one": "one_to_one",
    "hasone": "one_to_one",
}

# Properties of a cube, a dimension and a measure with no counterpart in a tarvix project, and the
# reason given for each.
_DISPLAY = "tarvix keeps no display metadata"
_REASONS = {
    "meta": "tarvix keeps no free-form metadata",
    "title": _DISPLAY,
    "format": _DISPLAY,
    "public": "tarvix has no hidden members: every column and metric can be queried",
    "shown": "tarvix has no hidden members: every column and metric can be queried",
    "drill_members": _DISPLAY,
    "currency": _DISPLAY,
    "refresh_key": "tarvix keeps no caches to refresh",
    "data_source": "tarvix reads each table through the connection of its source",
    "extends": "tarvix tables do not inherit from others",
}

_TEMPLATE = re.compile(r"\$?\{\s*([A-Za-z_][A-Za-z0-9_]*)(?:\.([A-Za-z_][A-Za-z0-9_]*))?\s*\}")
_SELECT_STAR = re.compile(r"(?is)\s*select\s+\*\s+from\s+([A-Za-z_][\w.]*)\s*;?\s*")


def relation(text: str) -> Tuple[Optional[str], str, bool]:
    """(schema, relation, whether a catalog part was dropped) of a dotted table name."""
    parts = text.strip().split(".")
    if len(parts) == 1:
        return None, parts[0], False
    return parts[-2], parts[-1], len(parts) > 2


def source_files(source: str, out: Optional[str]) -> Tuple[str, List[str]]:
    """The root the report names files from, and the YAML files of `source` in path order: not
    hidden folders, not the project being written."""
    if not os.path.isdir(source):
        return os.path.dirname(source) or ".", [source]
    found: List[str] = []
    for folder, dirs, names in os.walk(source):
        dirs[:] = sorted(
            d
            for d in dirs
            if not d.startswith(".")
            and (out is None or os.path.abspath(os.path.join(folder, d)) != os.path.abspath(out))
        )
        found += [os.path.join(folder, n) for n in names if n.endswith((".yml", ".yaml"))]
    return source, sorted(found, key=lambda p: os.path.relpath(p, source).split(os.sep))


@dataclass
class _Cube:
    name: str
    file: str
    node: Mapping_
    source: Dict[str, Any] = field(default_factory=dict)
    # column name -> the column entry of the model file
    columns: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    # dimension name -> the column it reads
    members: Dict[str, str] = field(default_factory=dict)
    measures: Dict[str, Mapping_] = field(default_factory=dict)
    metrics: List[Dict[str, Any]] = field(default_factory=list)
    relationships: List[Dict[str, Any]] = field(default_factory=list)


class _Reader(SourceReader):
    def __init__(self, source: str, options: Options) -> None:
        super().__init__(source, options)
        self.cubes: Dict[str, _Cube] = {}
        # measure name -> cubes declaring it, so that definitions name a model metric exactly
        self.declared: Dict[str, List[str]] = {}

    def read(self) -> Imported:
        root, paths = source_files(self.source, self.options.out)
        cubes: List[Tuple[str, Mapping_]] = []
        for path in paths:
            shown = os.path.relpath(path, root).replace(os.sep, "/")
            template = _jinja_line(path)
            if template is not None:
                self.left(
                    shown,
                    template,
                    "Jinja template",
                    shown,
                    "the file is a Jinja template, which tarvix does not render; its cubes "
                    "depend on values known when Cube compiles it",
                )
                continue
            for document in _documents(path, shown):
                if not isinstance(document, Mapping_):
                    raise CommandError(f"{shown}: expected a mapping with `cubes` or `views`")
                for key in document:
                    line = document.line_of(str(key))
                    items = document[key]
                    if key in ("cubes", "views") and not isinstance(items, list):
                        raise CommandError(f"{shown}:{line}: `{key}` must be a list")
                    for item in items if key in ("cubes", "views") else []:
                        if not isinstance(item, Mapping_) or not item.get("name"):
                            raise CommandError(f"{shown}:{line}: each of `{key}` needs a `name`")
                    if key == "cubes":
                        cubes += [(shown, c) for c in items]
                    elif key == "views":
                        for view in items:
                            self.left(
                                shown,
                                view.line,
                                "view",
                                str(view["name"]),
                                "tarvix has no curated member sets over a join path: a query names "
                                "the tables' own columns and metrics",
                                "nothing (the tables and relationships its join paths follow)",
                            )
                    else:
                        self.left(shown, line, "property", str(key), "not a construct tarvix reads")
        if not cubes:
            raise CommandError(f"{self.source}: no cubes found")
        for shown, node in cubes:
            self._cube(shown, node)
        for cube in self.cubes.values():
            for measure in cube.measures.values():
                self._measure(cube, measure)
        for cube in self.cubes.values():
            for join in cube.node.get("joins") or []:
                self._join(cube, join)
        for cube in self.cubes.values():
            self.out.models[cube.name] = self._model_file(cube)
        return self.out

    # -- cubes ------------------------------------------------------------------------------

    def _cube(self, shown: str, node: Mapping_) -> None:
        name = str(node["name"])
        if name in self.cubes:
            raise CommandError(f"{shown}:{node.line}: cube `{name}` is declared twice")
        cube = _Cube(name, shown, node)
        self.cubes[name] = cube
        cube.source = self._source(cube)
        known = {"name", "sql_table", "sql", "description", "dimensions", "measures", "joins"}
        for key in sorted(set(map(str, node)) - known):
            if key in (
                "segments",
                "pre_aggregations",
                "hierarchies",
                "accessPolicy",
                "access_policy",
            ):
                self._constructs(cube, key)
            else:
                reason = _REASONS.get(key, "tarvix tables have no counterpart")
                self.left(shown, node.line_of(key), "cube property", f"{name}.{key}", reason)
        for dimension in node.get("dimensions") or []:
            self._dimension(cube, dimension)
        for measure in node.get("measures") or []:
            if not isinstance(measure, Mapping_) or not measure.get("name"):
                raise CommandError(f"{shown}:{node.line_of('measures')}: a measure needs a `name`")
            cube.measures[str(measure["name"])] = measure
            self.declared.setdefault(str(measure["name"]), []).append(name)

    def _constructs(self, cube: _Cube, key: str) -> None:
        construct, reason, written = {
            "segments": (
                "segment",
                "tarvix keeps no named filters; a query's `filters` holds the condition",
                "nothing",
            ),
            "pre_aggregations": (
                "pre-aggregation",
                "tarvix keeps no rollups; every query reads the table",
                "nothing (queries read the table itself)",
            ),
            "hierarchies": ("hierarchy", "tarvix has no drill hierarchies", "nothing"),
            "accessPolicy": (
                "access policy",
                "tarvix has no row- or member-level security; only column classifications",
                "nothing: every row and member is readable",
            ),
        }["accessPolicy" if key == "access_policy" else key]
        items = cube.node[key]
        for item in items if isinstance(items, list) else [items]:
            at = item.line if isinstance(item, Mapping_) else cube.node.line_of(key)
            name = str(item.get("name") or item.get("role") or "") if isinstance(item, dict) else ""
            self.left(cube.file, at, construct, f"{cube.name}.{name}", reason, written)

    def _source(self, cube: _Cube) -> Dict[str, Any]:
        node = cube.node
        table = node.get("sql_table")
        at = node.line_of("sql_table" if table is not None else "sql")
        name = cube.name
        schema: Optional[str] = None
        if table is None and node.get("sql") is not None:
            query = str(node["sql"])
            match = _SELECT_STAR.fullmatch(query)
            if match is None or "{" in query:
                self.left(
                    cube.file,
                    at,
                    "cube SQL",
                    cube.name,
                    "the cube reads an SQL query; a tarvix table reads one relation (a view in "
                    "the warehouse could hold the query)",
                    f"the relation `{cube.name}`",
                )
            else:
                table = match.group(1)
        elif table is None:
            raise CommandError(
                f"{cube.file}:{node.line}: cube `{name}` has no `sql_table` or `sql`"
            )
        if table is not None:
            text = str(table)
            if "{" in text or not re.fullmatch(r"[\w.]+", text.strip()):
                self.left(
                    cube.file,
                    at,
                    "cube table",
                    cube.name,
                    "its table name is templated; tarvix names one relation",
                    f"the relation `{cube.name}`",
                )
            else:
                schema, name, catalog = relation(text)
                if catalog:
                    self.left(
                        cube.file,
                        at,
                        "cube table",
                        cube.name,
                        f"`{text.strip()}` names a database; tarvix sources name none",
                        "schema and relation",
                    )
        kind = self.options.warehouse
        self.out.connections["warehouse"] = {"kind": kind, "dsn_env": "TARVIX_WAREHOUSE_DSN"}
        out: Dict[str, Any] = {"format": kind, "connection": "warehouse"}
        if schema:
            out["schema"] = schema
        out["relation"] = name
        return out

    def _column_of(self, cube: _Cube, sql: Any) -> Optional[str]:
        """The column an SQL text reads when it is one column, `{CUBE}.` and the like dropped."""
        text = _own(cube.name, str(sql).strip())
        return text if _IDENTIFIER.match(text) else None

    def _add(self, cube: _Cube, column: str, type_: str) -> Dict[str, Any]:
        if column not in cube.columns:
            cube.columns[column] = {"name": column, "type": type_}
        return cube.columns[column]

    def _dimension(self, cube: _Cube, node: Any) -> None:
        if not isinstance(node, Mapping_) or not node.get("name"):
            raise CommandError(f"{cube.file}:{cube.node.line}: a dimension needs a `name`")
        name = str(node["name"])
        full = f"{cube.name}.{name}"
        kind = str(node.get("type", "string"))
        known = {"name", "sql", "type", "primary_key", "primaryKey", "description"}
        for key in sorted(set(map(str, node)) - known - {"granularities"}):
            reason = _REASONS.get(key, "tarvix columns have no counterpart")
            self.left(cube.file, node.line_of(key), "dimension property", f"{full}.{key}", reason)
        for granularity in node.get("granularities") or []:
            at = granularity.line if isinstance(granularity, Mapping_) else node.line
            label = granularity.get("name", "") if isinstance(granularity, dict) else ""
            self.left(
                cube.file,
                at,
                "custom granularity",
                f"{full}.{label}",
                "tarvix buckets by hour, day, week (from Monday), month, quarter and year only",
                "nothing (the column's own grains)",
            )
        column = self._column_of(cube, node["sql"]) if "sql" in node else None
        if kind not in _TYPES or column is None:
            if kind not in _TYPES:
                reason = f"a `{kind}` dimension has no column type in tarvix"
            elif "sql" not in node:
                reason = "it has no `sql` column (a `case` dimension or the like)"
            else:
                reason = (
                    "its value is an SQL expression; tarvix columns are physical (a view in the "
                    "warehouse could hold it)"
                )
            self.left(cube.file, node.line_of("sql"), "dimension", full, reason)
            return
        entry = self._add(cube, column, _TYPES[kind])
        entry["type"] = _TYPES[kind]
        cube.members[name] = column
        if node.get("description"):
            entry["description"] = str(node["description"]).strip()
        if node.get("primary_key") or node.get("primaryKey"):
            entry["primary_key"] = True
        if name != column:
            entry.setdefault("synonyms", []).append(name)

    # -- measures ---------------------------------------------------------------------------

    def _measure(self, cube: _Cube, node: Mapping_) -> None:
        name = str(node["name"])
        full = f"{cube.name}.{name}"
        kind = str(node.get("type", ""))
        known = {"name", "sql", "type", "description", "filters"}
        windowed = {
            "rolling_window": "a rolling window follows the query's time dimension; tarvix's "
            "windows are definitions over a metric's own",
            "multi_stage": "a multi-stage measure aggregates the results of another query",
            "time_shift": "tarvix's offsets shift by the query's grain on the metric's time "
            "dimension; a named or per-dimension shift has no counterpart",
            "group_by": "tarvix has no measures fixed to their own grouping",
        }
        for key in sorted(set(map(str, node)) - known - set(windowed)):
            reason = _REASONS.get(key, "tarvix metrics have no counterpart")
            self.left(cube.file, node.line_of(key), "measure property", f"{full}.{key}", reason)
        beyond = [k for k in windowed if k in node]
        if beyond:
            self.left(
                cube.file,
                node.line_of(beyond[0]),
                "measure",
                full,
                "; ".join(windowed[k] for k in beyond),
            )
            return
        if kind == "number":
            self._number(cube, node)
            return
        sql = node.get("sql")
        expr: Optional[str]
        if kind == "count" and sql is None:
            keys = [c for c in cube.columns.values() if c.get("primary_key")]
            expr = f"COUNT(DISTINCT {keys[0]['name']})" if len(keys) == 1 else "COUNT(*)"
        elif kind in _AGGREGATES or kind in ("count", "count_distinct_approx"):
            inner = self._row_sql(cube, sql, "float64" if kind in ("sum", "avg") else "string")
            if inner is None:
                self.left(
                    cube.file,
                    node.line_of("sql"),
                    "measure",
                    full,
                    "its SQL reads members of other cubes or templating tarvix cannot resolve",
                )
                return
            template = "COUNT({})" if kind == "count" else _AGGREGATES.get(kind, "")
            if kind == "count_distinct_approx":
                template = "COUNT(DISTINCT {})"
                self.left(
                    cube.file,
                    node.line_of("type"),
                    "measure",
                    full,
                    "an approximate distinct count; tarvix counts exactly",
                    "COUNT(DISTINCT ...)",
                )
            expr = template.format(inner)
        else:
            self.left(
                cube.file,
                node.line_of("type"),
                "measure",
                full,
                f"a `{kind}` measure is no aggregate tarvix writes",
            )
            return
        metric: Dict[str, Any] = {"name": name, "expr": expr}
        if node.get("description"):
            metric["description"] = str(node["description"]).strip()
        filters = []
        for condition in node.get("filters") or []:
            text = self._filter(cube, condition)
            if text is None:
                # Without its filter the metric would answer something else: it is not written.
                self.left(
                    cube.file,
                    condition.line if isinstance(condition, Mapping_) else node.line,
                    "measure",
                    full,
                    "its filter reads templating or members tarvix cannot resolve",
                )
                return
            filters.append(text)
        if filters:
            metric["filters"] = filters
        cube.metrics.append(metric)

    def _row_sql(self, cube: _Cube, sql: Any, type_: str) -> Optional[str]:
        """An SQL text over the cube's rows with `{CUBE}.` dropped and each member written as its
        column; the columns it reads are added to the table. None when it reads another cube."""
        text = _own(cube.name, str(sql).strip())
        unresolved = False

        def member(match: "re.Match[str]") -> str:
            nonlocal unresolved
            first, second = match.group(1), match.group(2)
            if second is None and first in cube.members:
                return cube.members[first]
            unresolved = True
            return match.group(0)

        text = _TEMPLATE.sub(member, text)
        if unresolved or "{" in text:
            return None
        for word in _words(text):
            if word not in cube.members.values() and word not in self.cubes:
                self._add(cube, word, type_)
        return text

    def _filter(self, cube: _Cube, condition: Any) -> Optional[str]:
        if not isinstance(condition, dict) or "sql" not in condition:
            return None
        text = str(condition["sql"]).strip()

        def other(match: "re.Match[str]") -> str:
            first, second = match.group(1), match.group(2)
            target = self.cubes.get(first)
            if second is not None and target is not None and second in target.members:
                return f"{first}.{target.members[second]}"
            return match.group(0)

        text = _TEMPLATE.sub(other, _own(cube.name, text))
        return self._row_sql(cube, text, "string")

    def _number(self, cube: _Cube, node: Mapping_) -> None:
        name = str(node["name"])
        text = str(node.get("sql", "")).strip()
        unresolved: List[str] = []

        def metric(match: "re.Match[str]") -> str:
            first, second = match.group(1), match.group(2)
            owner, measure = (cube.name, first) if second is None else (first, second)
            if owner in ("CUBE", "TABLE"):
                owner = cube.name
            target = self.cubes.get(owner)
            if target is None or measure not in target.measures:
                unresolved.append(match.group(0))
                return match.group(0)
            # A name declared on several tables is asked for as `table.metric`.
            return measure if len(self.declared.get(measure, [])) == 1 else f"{owner}.{measure}"

        expr = _TEMPLATE.sub(metric, text)
        columns = [w for w in _words(expr) if w not in self.declared and w not in self.cubes]
        if unresolved or not text or "{" in expr or columns:
            self.left(
                cube.file,
                node.line_of("sql"),
                "measure",
                f"{cube.name}.{name}",
                "a `number` measure over columns or members tarvix cannot name; a definition "
                "reads metrics only",
            )
            return
        definition: Dict[str, Any] = {}
        if node.get("description"):
            definition["description"] = str(node["description"]).strip()
        definition["expr"] = expr
        if name in self.out.definitions:
            raise CommandError(f"{cube.file}:{node.line}: measure `{name}` is declared twice")
        self.out.definitions[name] = definition

    # -- joins ------------------------------------------------------------------------------

    def _join(self, cube: _Cube, node: Any) -> None:
        if not isinstance(node, Mapping_) or not node.get("name"):
            raise CommandError(f"{cube.file}:{cube.node.line_of('joins')}: a join needs a `name`")
        to = str(node["name"])
        full = f"{cube.name} -> {to}"
        kind = str(node.get("relationship", "")).lower()
        target = self.cubes.get(to)
        if target is None:
            self.left(cube.file, node.line, "join", full, f"no cube `{to}` is declared")
            return
        if kind == "many_to_many":
            self.left(
                cube.file,
                node.line_of("relationship"),
                "join",
                full,
                "a many-to-many join through no bridge table is not read; tarvix's "
                "many_to_many joins one column pair",
            )
            return
        if kind not in _RELATIONSHIPS:
            raise CommandError(
                f"{cube.file}:{node.line_of('relationship')}: join `{to}` has relationship "
                f"`{node.get('relationship')}`"
            )
        pair = self._pair(cube, target, str(node.get("sql", "")))
        if pair is None:
            self.left(
                cube.file,
                node.line_of("sql"),
                "join",
                full,
                "its condition is not one column of each cube compared for equality; tarvix "
                "joins one column pair",
            )
            return
        local, remote = pair
        remote_type = target.columns.get(remote, {}).get("type", "float64")
        self._add(cube, local, remote_type)
        self._add(target, remote, cube.columns[local]["type"])
        entry: Dict[str, Any] = {"to": to, "type": _RELATIONSHIPS[kind]}
        if local == remote:
            entry["on"] = local
        else:
            entry["columns"] = {"local": local, "remote": remote}
        cube.relationships.append(entry)

    def _pair(self, cube: _Cube, target: _Cube, sql: str) -> Optional[Tuple[str, str]]:
        sides = sql.split("=")
        if len(sides) != 2:
            return None
        found = [self._side(cube, target, s.strip()) for s in sides]
        local = [c for owner, c in found if owner is cube]
        remote = [c for owner, c in found if owner is target and owner is not cube]
        if len(local) != 1 or len(remote) != 1:
            return None
        return local[0], remote[0]

    def _side(self, cube: _Cube, target: _Cube, text: str) -> Tuple[Optional[_Cube], str]:
        """The cube and column one side of a join condition names: `{CUBE}.c`, `{cube}.c`,
        `{cube.member}`, `cube.c` or a bare `c` of the joining cube."""
        match = re.fullmatch(r"\$?\{\s*(\w+)(?:\.(\w+))?\s*\}(?:\.(\w+))?|(\w+)\.(\w+)|(\w+)", text)
        if match is None:
            return None, ""
        braced, member, column, owner, plain, bare = match.groups()
        if bare is not None:
            return cube, bare
        if owner is not None:
            braced, column = owner, plain
        which = cube if braced in ("CUBE", "TABLE", cube.name) else self.cubes.get(braced or "")
        if which is None or (member is None) == (column is None):
            return None, ""
        if member is not None:
            if member not in which.members:
                return None, ""
            return which, which.members[member]
        return which, str(column)

    # -- model files ------------------------------------------------------------------------

    def _model_file(self, cube: _Cube) -> Dict[str, Any]:
        out: Dict[str, Any] = {"version": 1, "source": cube.source, "table": {"name": cube.name}}
        if cube.node.get("description"):
            out["table"]["description"] = str(cube.node["description"]).strip()
        times = [c for c in cube.columns.values() if c["type"] == "timestamp"]
        if len(times) == 1:
            # The one time dimension is the table's time axis; with several, a query names one.
            times[0]["time_dimension"] = True
        columns = []
        for column in cube.columns.values():
            entry: Dict[str, Any] = {
                k: column[k] for k in ("name", "type", "description") if k in column
            }
            for key in ("primary_key", "time_dimension"):
                if column.get(key):
                    entry[key] = True
            if column.get("synonyms"):
                entry["synonyms"] = sorted(set(column["synonyms"]))
            columns.append(entry)
        out["columns"] = columns
        if cube.metrics:
            out["metrics"] = sorted(cube.metrics, key=lambda m: str(m["name"]))
        if cube.relationships:
            out["relationships"] = cube.relationships
        return out


def _jinja_line(path: str) -> Optional[int]:
    """The first line of a file that is a Jinja statement (`{% ... %}` outside a YAML string), or
    None."""
    try:
        with open(path, encoding="utf-8") as handle:
            for number, line in enumerate(handle, 1):
                if line.lstrip().startswith(("{%", "- {%")):
                    return number
    except UnicodeDecodeError:
        return None  # the YAML reader says what is wrong with it
    return None


def _own(cube: str, text: str) -> str:
    """`text` with the references to the cube's own table (`{CUBE}.`, `${CUBE}.`, `{TABLE}.`,
    `{name}.`, `{CUBE.member}` keeps its braces) dropped."""
    text = re.sub(r"\$?\{\s*(?:CUBE|TABLE)\s*\}\s*\.", "", text)
    text = re.sub(r"\$?\{\s*" + re.escape(cube) + r"\s*\}\s*\.", "", text)
    return re.sub(r"\$?\{\s*(?:CUBE|TABLE)\.(\w+)\s*\}", r"{\1}", text)


def read(source: str, options: Options) -> Imported:
    return _Reader(source, options).read()
