"""dbt semantic models and metrics (the layout of top-level `semantic_models:` and `metrics:` lists)
as a tarvix project.

A semantic model becomes a table: its dimensions and entities columns, its entities' primary key
and relationships (a foreign entity joins the table whose primary or unique entity has its name),
its measures the aggregates of its metrics. Simple metrics become model metrics; ratio, derived
and cumulative metrics become definitions in metrics.yml where tarvix's definitions say the same.
Jinja filters are written as tarvix filters where each reference resolves to one column along one
road. Whatever is not carried exactly is left out, at its file and line.
"""

from __future__ import annotations

import csv
import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from ..errors import CommandError
from . import Imported, Options, SourceReader, _yaml

# ---------------------------------------------------------------------------------------------
# Reading YAML with the line of every mapping and key


class Mapping_(dict):  # type: ignore[type-arg]
    """A YAML mapping with the line it starts on and the line of each key."""

    line: int = 0
    key_lines: Dict[str, int]

    def line_of(self, key: str) -> int:
        return self.key_lines.get(key, self.line)


def _loader() -> Any:
    yaml = _yaml()

    class Loader(yaml.SafeLoader):  # type: ignore[misc,name-defined]
        pass

    def mapping(loader: Any, node: Any) -> Mapping_:
        loader.flatten_mapping(node)  # merge keys (`<<: *anchor`), as the safe loader reads them
        out = Mapping_()
        out.line = node.start_mark.line + 1
        out.key_lines = {}
        for key_node, value_node in node.value:
            key = loader.construct_object(key_node, deep=True)
            out[key] = loader.construct_object(value_node, deep=True)
            out.key_lines[str(key)] = key_node.start_mark.line + 1
        return out

    Loader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, mapping)
    return Loader


def _documents(path: str, shown: str) -> List[Any]:
    yaml = _yaml()
    try:
        with open(path, encoding="utf-8") as handle:
            return [d for d in yaml.load_all(handle, Loader=_loader()) if d is not None]
    except yaml.YAMLError as exc:
        mark = getattr(exc, "problem_mark", None)
        where = f"{shown}:{mark.line + 1}" if mark is not None else shown
        problem = getattr(exc, "problem", None) or str(exc)
        raise CommandError(f"{where}: the YAML does not read: {problem}") from None
    except UnicodeDecodeError:
        raise CommandError(f"{shown}: not UTF-8 text") from None
    except TypeError:  # a key that is a list or a mapping
        raise CommandError(f"{shown}: a mapping key is not a name") from None


# ---------------------------------------------------------------------------------------------
# The source as read


@dataclass
class _Column:
    name: str
    type: str
    description: Optional[str] = None
    synonyms: List[str] = field(default_factory=list)
    primary_key: bool = False
    time_dimension: bool = False


@dataclass
class _Table:
    name: str
    file: str
    node: Mapping_
    columns: Dict[str, _Column] = field(default_factory=dict)
    # dimension name -> (column or None for an expression, expression, granularity or None)
    dimensions: Dict[str, Tuple[Optional[str], str, Optional[str]]] = field(default_factory=dict)
    # entity name -> (type, column or None)
    entities: Dict[str, Tuple[str, Optional[str]]] = field(default_factory=dict)
    primary_entity: Optional[str] = None
    time_column: Optional[str] = None
    typed_from_data: bool = False
    source: Dict[str, Any] = field(default_factory=dict)
    metrics: List[Dict[str, Any]] = field(default_factory=list)
    relationships: List[Dict[str, Any]] = field(default_factory=list)


@dataclass
class _Measure:
    name: str
    table: str
    file: str
    node: Mapping_
    expr: Optional[str]  # the aggregate, or None when it cannot be written
    time_column: Optional[str]
    reason: str = ""


_IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
_TOKENS = re.compile(r"'(?:[^']|'')*'|\"[^\"]*\"|[A-Za-z_][A-Za-z0-9_]*|\S")
# Words of SQL that are not column names, in the expressions measures and dimensions hold.
_KEYWORDS = frozenset(
    """and or not null is in case when then else end true false as between like ilike distinct
    cast interval date timestamp extract from over partition by order asc desc nulls first last
    filter where within group varchar integer int bigint double float decimal numeric boolean
    text string day month year week hour minute second quarter""".split()
)

# dbt properties of other things than the semantic layer: nothing to carry over.
_OTHER_PROPERTIES = frozenset(
    ("version", "models", "seeds", "snapshots", "analyses", "exposures", "macros", "groups")
    + ("unit_tests", "data_tests")
)

# dbt's own configuration files, which hold no semantic constructs.
_PROJECT_FILES = frozenset(
    ("dbt_project.yml", "packages.yml", "dependencies.yml", "package-lock.yml", "selectors.yml")
    + ("profiles.yml",)
)

_GRAINS = ("hour", "day", "week", "month", "quarter", "year")
_SUB_HOUR = ("nanosecond", "microsecond", "millisecond", "second", "minute")


def _words(expr: str) -> List[str]:
    """The column names an SQL expression reads: identifiers that are neither keywords nor
    function names, outside string literals."""
    tokens = _TOKENS.findall(expr)
    out: List[str] = []
    for i, token in enumerate(tokens):
        if not _IDENTIFIER.match(token) or token.lower() in _KEYWORDS:
            continue
        if i + 1 < len(tokens) and tokens[i + 1] == "(":
            continue
        if i > 0 and tokens[i - 1] == ".":
            continue
        out.append(token)
    return out


def _substitute(expr: str, names: Dict[str, str]) -> str:
    """`expr` with each identifier of `names` replaced, string literals untouched."""

    def one(match: "re.Match[str]") -> str:
        token = match.group(0)
        return names.get(token, token) if _IDENTIFIER.match(token) else token

    return _TOKENS.sub(one, expr) if names else expr


def _text(value: Any) -> str:
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    return str(value).strip()


def _csv_type(values: Sequence[str]) -> str:
    """The type a seed column's values have: what DuckDB's CSV reader detects for the plain cases
    (integers, decimals, booleans, ISO dates and timestamps), else string."""
    present = [v for v in values if v != ""]
    if not present:
        return "string"
    checks = (
        ("bool", r"(?i)true|false"),
        ("int64", r"[+-]?\d+"),
        ("float64", r"[+-]?(\d+\.\d*|\.\d+|\d+)([eE][+-]?\d+)?"),
        ("date", r"\d{4}-\d{2}-\d{2}"),
        ("timestamp", r"\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?"),
    )
    for name, pattern in checks:
        if all(re.fullmatch(pattern, v) for v in present):
            return name
    return "string"


# ---------------------------------------------------------------------------------------------
# Reading a dbt project


class _Reader(SourceReader):
    def __init__(self, source: str, options: Options) -> None:
        super().__init__(source, options)
        self.root = source if os.path.isdir(source) else os.path.dirname(source) or "."
        self.tables: Dict[str, _Table] = {}
        self.measures: Dict[str, _Measure] = {}
        # metric name -> (file, node)
        self.metric_nodes: Dict[str, Tuple[str, Mapping_]] = {}
        # metric name -> the name a tarvix query asks for (a model metric or a definition), or
        # None when it was left out
        self.written: Dict[str, Optional[str]] = {}
        # model metric name -> table
        self.model_metric_table: Dict[str, str] = {}
        # definition that fills NULL -> (the model metric it reads, the value it fills with)
        self.filled: Dict[str, Tuple[str, Any]] = {}
        self.seeds = self._seeds()
        self.sql_models = self._sql_models()

    # -- what the source holds ------------------------------------------------------------

    def _files(self) -> List[str]:
        if not os.path.isdir(self.source):
            return [self.source]
        found: List[str] = []
        for folder, dirs, names in os.walk(self.source):
            dirs[:] = self._folders(folder, dirs)
            for name in names:
                if name.endswith((".yml", ".yaml")) and name not in _PROJECT_FILES:
                    found.append(os.path.join(folder, name))
        return sorted(found, key=lambda p: os.path.relpath(p, self.root).split(os.sep))

    def _folders(self, folder: str, dirs: List[str]) -> List[str]:
        """The folders below `folder` to read: not dbt's build output and installed packages, not
        hidden ones, and not the project being written."""
        keep = []
        for name in sorted(dirs):
            path = os.path.abspath(os.path.join(folder, name))
            if name.startswith(".") or name in ("target", "dbt_packages", "logs"):
                continue
            if self.options.out is not None and path == os.path.abspath(self.options.out):
                continue
            keep.append(name)
        return keep

    def _shown(self, path: str) -> str:
        return os.path.relpath(path, self.root).replace(os.sep, "/")

    def _seeds(self) -> Dict[str, str]:
        folder = os.path.join(self.root, "seeds")
        if not os.path.isdir(folder):
            return {}
        return {
            name[: -len(".csv")]: os.path.join(folder, name)
            for name in sorted(os.listdir(folder))
            if name.endswith(".csv")
        }

    def _sql_models(self) -> Dict[str, str]:
        found: Dict[str, str] = {}
        for folder, dirs, names in os.walk(self.root):
            dirs[:] = self._folders(folder, dirs)
            for name in sorted(names):
                if name.endswith(".sql"):
                    found.setdefault(name[: -len(".sql")], os.path.join(folder, name))
        return found

    def read(self) -> Imported:
        models: List[Tuple[str, Mapping_]] = []
        metrics: List[Tuple[str, Mapping_]] = []
        for path in self._files():
            shown = self._shown(path)
            for document in _documents(path, shown):
                if not isinstance(document, Mapping_):
                    raise CommandError(f"{shown}: expected a mapping of dbt properties")
                self._document(shown, document, models, metrics)
        if not models:
            newer = [e for e in self.out.left_out if e.construct == "semantic model"]
            if newer:
                raise CommandError(
                    f"{newer[0].file}:{newer[0].line}: semantic models declared on a model's "
                    "columns (dbt's newer layout) are not read yet; only `semantic_models:` lists"
                )
            raise CommandError(f"{self.source}: no dbt semantic models found")
        for shown, node in models:
            self._table(shown, node)
        self._relationships()
        declared: Set[str] = set()
        for shown, node in metrics:
            name = str(node.get("name", ""))
            if not name:
                raise CommandError(f"{shown}:{node.line}: a metric without a name")
            if name in declared:
                raise CommandError(f"{shown}:{node.line}: metric `{name}` is declared twice")
            declared.add(name)
            self.metric_nodes[name] = (shown, node)
        # Simple metrics first, so that the others read them rather than copies of their measures.
        simple = {n for n, (_, m) in self.metric_nodes.items() if _kind(m) == "simple"}
        for name in sorted(simple) + sorted(set(self.metric_nodes) - simple):
            self._metric(name, set())
        self._measures_without_metric()
        for table in self.tables.values():
            self.out.models[table.name] = self._model_file(table)
        return self.out

    def _document(
        self,
        shown: str,
        document: Mapping_,
        models: List[Tuple[str, Mapping_]],
        metrics: List[Tuple[str, Mapping_]],
    ) -> None:
        for key in document:
            value = document[key]
            line = document.line_of(str(key))
            if key in ("semantic_models", "metrics"):
                if not isinstance(value, list):
                    raise CommandError(f"{shown}:{line}: `{key}` must be a list")
                for item in value:
                    if not isinstance(item, Mapping_):
                        raise CommandError(f"{shown}:{line}: each entry of `{key}` is a mapping")
                    (models if key == "semantic_models" else metrics).append((shown, item))
            elif key in ("semantic_model", "metric"):
                if not isinstance(value, Mapping_):
                    raise CommandError(f"{shown}:{line}: `{key}` must be a mapping")
                (models if key == "semantic_model" else metrics).append((shown, value))
            elif key in ("saved_queries", "saved_query"):
                for item in value if isinstance(value, list) else [value]:
                    at = item.line if isinstance(item, Mapping_) else line
                    name = str(item.get("name", "")) if isinstance(item, dict) else ""
                    self.left(
                        shown,
                        at,
                        "saved query",
                        name,
                        "tarvix keeps no saved queries; each is a query to send as is",
                    )
            elif key == "project_configuration":
                self.left(
                    shown,
                    line,
                    "project configuration",
                    "time spine",
                    "tarvix invents no time spine: a period without rows is no row",
                )
            elif key == "models" and isinstance(value, list):
                for item in value:
                    if isinstance(item, Mapping_) and "semantic_model" in item:
                        self.left(
                            shown,
                            item.line,
                            "semantic model",
                            str(item.get("name", "")),
                            "a semantic model declared on a model's columns is not read yet",
                        )
            elif key == "sources":
                self.left(
                    shown,
                    line,
                    "sources",
                    "sources",
                    "dbt sources name warehouse tables; the tables are those of the semantic "
                    "models, located through their `model`",
                )
            elif key not in _OTHER_PROPERTIES:
                self.left(
                    shown, line, "property", str(key), "not a semantic construct tarvix reads"
                )

    # -- tables ---------------------------------------------------------------------------

    def _source(self, shown: str, node: Mapping_, table: _Table) -> Dict[str, Any]:
        relation = node.get("node_relation")
        model = node.get("model")
        if isinstance(relation, dict):
            name = str(relation.get("alias") or relation.get("relation_name") or table.name)
            schema = relation.get("schema_name")
            if relation.get("database"):
                self.left(
                    shown,
                    relation.line if isinstance(relation, Mapping_) else node.line,
                    "node relation",
                    table.name,
                    "tarvix sources name no database",
                    "schema and relation",
                )
            return self._relation(shown, node, table, name, schema)
        if isinstance(model, str):
            match = re.fullmatch(r"""\s*ref\(\s*['"]([^'"]+)['"]\s*\)\s*""", model)
            if match is None:
                raise CommandError(f"{shown}:{node.line_of('model')}: expected `ref('name')`")
            seed = self._seed_of(match.group(1), set())
            if seed is not None:
                target = f"data/{os.path.basename(seed)}"
                self.out.data_files[target] = seed
                self._csv_columns(table, seed)
                return {"format": "csv", "location": target}
            return self._relation(shown, node, table, match.group(1), None)
        raise CommandError(f"{shown}:{node.line}: semantic model `{table.name}` names no `model`")

    def _relation(
        self, shown: str, node: Mapping_, table: _Table, name: str, schema: Any
    ) -> Dict[str, Any]:
        kind = self.options.warehouse
        self.out.connections["warehouse"] = {"kind": kind, "dsn_env": "TARVIX_WAREHOUSE_DSN"}
        out: Dict[str, Any] = {"format": kind, "connection": "warehouse"}
        if isinstance(schema, str) and schema.startswith("$"):
            schema = self.options.schema
        if schema:
            out["schema"] = str(schema)
        out["relation"] = name
        return out

    def _seed_of(self, model: str, seen: Set[str]) -> Optional[str]:
        """The seed file a model reads, where the model is the seed or a `select *` of one."""
        if model in self.seeds:
            return self.seeds[model]
        path = self.sql_models.get(model)
        if path is None or model in seen:
            return None
        with open(path, encoding="utf-8") as handle:
            sql = handle.read()
        match = re.fullmatch(
            r"""(?is)\s*select\s+\*\s+from\s+\{\{\s*ref\(\s*['"]([^'"]+)['"]\s*\)\s*\}\}\s*;?\s*""",
            sql,
        )
        return None if match is None else self._seed_of(match.group(1), seen | {model})

    def _csv_columns(self, table: _Table, path: str) -> None:
        with open(path, encoding="utf-8", newline="") as handle:
            rows = list(csv.reader(handle))
        if not rows:
            return
        header, body = rows[0], rows[1:]
        for i, name in enumerate(header):
            values = [row[i] for row in body if i < len(row)]
            table.columns[name] = _Column(name, _csv_type(values))
        table.typed_from_data = True

    def _column(self, table: _Table, name: str, type_: str) -> _Column:
        if name not in table.columns:
            table.columns[name] = _Column(name, type_)
        return table.columns[name]

    def _typed_by_use(self, table: _Table, name: str, type_: str) -> None:
        """A column a measure reads, typed by that use unless its values or a key say otherwise:
        a categorical dimension summed as a boolean is a boolean."""
        column = table.columns.get(name)
        if column is None:
            self._column(table, name, type_)
        elif not table.typed_from_data and column.type == "string" and not column.primary_key:
            keys = {c for _, c in table.entities.values()}
            if name not in keys:
                column.type = type_

    def _table(self, shown: str, node: Mapping_) -> None:
        name = str(node.get("name", ""))
        if not name:
            raise CommandError(f"{shown}:{node.line}: a semantic model without a name")
        if name in self.tables:
            raise CommandError(f"{shown}:{node.line}: semantic model `{name}` is declared twice")
        table = _Table(name, shown, node)
        self.tables[name] = table
        table.source = self._source(shown, node, table)
        for key in sorted(
            set(node)
            - {
                "name",
                "description",
                "model",
                "node_relation",
                "defaults",
                "entities",
                "dimensions",
                "measures",
                "primary_entity",
                "label",
            }
        ):
            self.left(
                shown,
                node.line_of(key),
                "semantic model property",
                f"{name}.{key}",
                "tarvix model files have no counterpart",
            )
        if node.get("label"):
            self.left(
                shown,
                node.line_of("label"),
                "label",
                name,
                "tarvix tables have no display label",
                "the name",
            )
        for entity in node.get("entities") or []:
            self._entity(table, entity)
        if node.get("primary_entity"):
            entity_name = str(node["primary_entity"])
            table.primary_entity = entity_name
            if entity_name not in table.entities:
                table.entities[entity_name] = ("primary", None)
                self.left(
                    shown,
                    node.line_of("primary_entity"),
                    "primary entity",
                    entity_name,
                    f"`{name}` has no key column for it, so no relationship can reach "
                    "the table by it",
                    "nothing (filters on its own dimensions read the table's columns)",
                )
        for dimension in node.get("dimensions") or []:
            self._dimension(table, dimension)
        defaults = node.get("defaults")
        default_time = (
            defaults.get("agg_time_dimension") if isinstance(defaults, Mapping_) else None
        )
        if default_time and isinstance(defaults, Mapping_):
            column = self._time_column(
                table, str(default_time), shown, defaults.line_of("agg_time_dimension")
            )
            if column is not None:
                table.time_column = column
                table.columns[column].time_dimension = True
        for measure in node.get("measures") or []:
            self._measure(table, measure)

    def _unread(
        self, file: str, node: Mapping_, known: Set[str], construct: str, name: str
    ) -> None:
        """Reports each property of `node` that nothing here reads."""
        for key in sorted(set(map(str, node)) - known):
            reason = (
                "tarvix keeps no free-form metadata"
                if key in ("meta", "config")
                else "tarvix has no counterpart"
            )
            self.left(file, node.line_of(key), f"{construct} property", f"{name}.{key}", reason)

    def _entity(self, table: _Table, entity: Any) -> None:
        if not isinstance(entity, Mapping_) or not entity.get("name"):
            raise CommandError(f"{table.file}:{table.node.line}: an entity without a name")
        name = str(entity["name"])
        self._unread(table.file, entity, {"name", "type", "expr", "description"}, "entity", name)
        kind = str(entity.get("type", "")).lower()
        expr = _text(entity.get("expr", name))
        if kind not in ("primary", "unique", "foreign", "natural"):
            raise CommandError(f"{table.file}:{entity.line}: entity `{name}` has type `{kind}`")
        if not _IDENTIFIER.match(expr):
            table.entities[name] = (kind, None)
            self.left(
                table.file,
                entity.line_of("expr"),
                "entity",
                name,
                "its key is an SQL expression; tarvix joins on one column",
            )
            return
        if kind == "natural":
            table.entities[name] = (kind, None)
            self.left(
                table.file,
                entity.line,
                "entity",
                name,
                "a natural key of a slowly changing dimension (validity ranges) has no tarvix join",
                f"the column `{expr}`",
            )
        else:
            table.entities[name] = (kind, expr)
        column = self._column(table, expr, "string")
        if kind == "primary":
            column.primary_key = True
            if table.primary_entity is None:
                table.primary_entity = name
        if entity.get("description") and not column.description:
            column.description = str(entity["description"]).strip()
        if expr != name and name not in column.synonyms and name not in table.columns:
            column.synonyms.append(name)

    def _dimension(self, table: _Table, dimension: Any) -> None:
        if not isinstance(dimension, Mapping_) or not dimension.get("name"):
            raise CommandError(f"{table.file}:{table.node.line}: a dimension without a name")
        name = str(dimension["name"])
        self._unread(
            table.file,
            dimension,
            {"name", "type", "expr", "description", "type_params", "is_partition", "label"},
            "dimension",
            f"{table.name}.{name}",
        )
        kind = str(dimension.get("type", "categorical")).lower()
        expr = _text(dimension.get("expr", name))
        params = dimension.get("type_params") or {}
        grain = None
        if kind == "time":
            grain = str(params.get("time_granularity", "day")).lower()
        if isinstance(params, Mapping_) and params.get("validity_params"):
            self.left(
                table.file,
                params.line_of("validity_params"),
                "validity range",
                f"{table.name}.{name}",
                "a slowly changing dimension's rows are joined by the time they are valid at; "
                "tarvix joins on one column",
                "the column",
            )
        for key in ("is_partition", "label"):
            if dimension.get(key):
                self.left(
                    table.file,
                    dimension.line_of(key),
                    f"dimension {key}",
                    f"{table.name}.{name}",
                    "tarvix columns have no counterpart",
                    "the column without it",
                )
        if not _IDENTIFIER.match(expr):
            table.dimensions[name] = (None, expr, grain)
            self.left(
                table.file,
                dimension.line,
                "dimension",
                f"{table.name}.{name}",
                "its value is an SQL expression; tarvix columns are physical (a view "
                "in the warehouse could hold it)",
            )
            return
        table.dimensions[name] = (expr, expr, grain)
        if kind == "time":
            type_ = "timestamp" if grain in _SUB_HOUR or grain == "hour" else "date"
        else:
            type_ = "string"
        column = self._column(table, expr, type_)
        if grain in _SUB_HOUR:
            self.left(
                table.file,
                params.line_of("time_granularity")
                if isinstance(params, Mapping_)
                else dimension.line,
                "time granularity",
                f"{table.name}.{name}",
                f"`{grain}` is finer than tarvix's grains (hour to year)",
                "the column, bucketed from hour up",
            )
        elif grain is not None and grain not in _GRAINS:
            self.left(
                table.file,
                dimension.line,
                "time granularity",
                f"{table.name}.{name}",
                f"`{grain}` is no tarvix grain",
                "the column",
            )
        if dimension.get("description") and not column.description:
            column.description = str(dimension["description"]).strip()
        if expr != name and name not in column.synonyms and name not in table.columns:
            column.synonyms.append(name)

    def _time_column(self, table: _Table, name: str, file: str, line: int) -> Optional[str]:
        found = table.dimensions.get(name)
        if found is None or found[2] is None:
            self.left(
                file,
                line,
                "time dimension",
                f"{table.name}.{name}",
                "no time dimension of the semantic model has this name",
            )
            return None
        if found[0] is None:
            return None  # reported with the dimension
        return found[0]

    def _measure(self, table: _Table, node: Any) -> None:
        if not isinstance(node, Mapping_) or not node.get("name"):
            raise CommandError(f"{table.file}:{table.node.line}: a measure without a name")
        name = str(node["name"])
        if name in self.measures:
            raise CommandError(f"{table.file}:{node.line}: measure `{name}` is declared twice")
        known = {"name", "agg", "expr", "description", "label", "agg_time_dimension"}
        known |= {"agg_params", "non_additive_dimension", "create_metric"}
        self._unread(table.file, node, known, "measure", name)
        agg = str(node.get("agg", "")).lower()
        expr = _text(node.get("expr", name))
        time_column = table.time_column
        if node.get("agg_time_dimension"):
            time_column = self._time_column(
                table,
                str(node["agg_time_dimension"]),
                table.file,
                node.line_of("agg_time_dimension"),
            )
        measure = _Measure(name, table.name, table.file, node, None, time_column)
        self.measures[name] = measure
        # A column the measure aggregates as it stands is typed by the aggregate; the columns of
        # an expression are only declared (a CASE's condition is no number).
        by_use = "bool" if agg == "sum_boolean" else "float64"
        plain = _IDENTIFIER.match(expr) and agg not in ("count", "count_distinct")
        for word in _words(expr):
            self._typed_by_use(table, word, by_use if plain else "string")
        params = node.get("agg_params") or {}
        simple = {
            "sum": "SUM({})",
            "count": "COUNT({})",
            "count_distinct": "COUNT(DISTINCT {})",
            "average": "AVG({})",
            "min": "MIN({})",
            "max": "MAX({})",
            # NULL stays NULL, as a cast of the boolean to an integer keeps it.
            "sum_boolean": "SUM(CASE WHEN {0} THEN 1 WHEN NOT ({0}) THEN 0 END)",
            "median": "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY {})",
        }
        if node.get("non_additive_dimension"):
            measure.reason = (
                "it is semi-additive (`non_additive_dimension`: summed over one "
                "end of the time range only); tarvix metrics aggregate every row"
            )
            self.left(
                table.file, node.line_of("non_additive_dimension"), "measure", name, measure.reason
            )
            return
        if agg == "percentile":
            percentile = params.get("percentile") if isinstance(params, dict) else None
            if not isinstance(percentile, (int, float)) or params.get("use_approximate_percentile"):
                measure.reason = "an approximate percentile has no exact counterpart"
                self.left(table.file, node.line_of("agg_params"), "measure", name, measure.reason)
                return
            function = (
                "PERCENTILE_DISC" if params.get("use_discrete_percentile") else ("PERCENTILE_CONT")
            )
            measure.expr = f"{function}({percentile}) WITHIN GROUP (ORDER BY {expr})"
        elif agg in simple:
            measure.expr = simple[agg].format(expr)
        else:
            measure.reason = f"aggregation `{agg}` has no tarvix counterpart"
            self.left(table.file, node.line_of("agg"), "measure", name, measure.reason)
            return
        if node.get("create_metric"):
            self.metric_nodes.setdefault(name, (table.file, _synthetic(name, node)))

    # -- relationships --------------------------------------------------------------------

    def _keys(self, entity: str) -> List[Tuple[str, str, str]]:
        """(table, column, type) of every primary or unique entity so named."""
        return sorted(
            (t.name, e[1], e[0])
            for t in self.tables.values()
            for n, e in t.entities.items()
            if n == entity and e[0] in ("primary", "unique") and e[1] is not None
        )

    def _relationships(self) -> None:
        for table in sorted(self.tables.values(), key=lambda t: t.name):
            for entity, (kind, column) in sorted(table.entities.items()):
                if column is None:
                    continue
                for other, remote, _ in self._keys(entity):
                    if other == table.name and remote == column:
                        continue
                    if kind == "foreign":
                        cardinality = "many_to_one"
                    elif kind in ("primary", "unique") and (table.name, column) < (other, remote):
                        cardinality = "one_to_one"  # written once, on the first of the two
                    else:
                        continue
                    relationship: Dict[str, Any] = {"to": other, "type": cardinality}
                    if column == remote:
                        relationship["on"] = column
                    else:
                        relationship["columns"] = {"local": column, "remote": remote}
                    table.relationships.append(relationship)

    def _hop(
        self, table: _Table, entity: str, wanted: Optional[str]
    ) -> Optional[Tuple[_Table, str]]:
        """The table an entity of `table` leads to, and the road's hop as a query names it. Where
        several tables have the entity as key, the one that has dimension `wanted`."""
        found = table.entities.get(entity)
        if found is None or found[1] is None:
            return None
        kind, column = found
        keys = [k for k in self._keys(entity) if k[0] != table.name or k[1] != column]
        if len(keys) > 1 and wanted is not None:
            keys = [k for k in keys if wanted in self.tables[k[0]].dimensions]
        if len(keys) != 1:
            return None
        other = self.tables[keys[0][0]]
        between = [
            r
            for t, o in ((table, other), (other, table))
            for r in t.relationships
            if r["to"] == o.name
        ]
        if len(between) == 1:
            return other, other.name
        # A hop names the relationship's local column, on whichever table it is declared.
        remote = keys[0][1]
        declared_here = any(
            r["to"] == other.name and _join(r) == (column, remote) for r in table.relationships
        )
        return other, f"{other.name}({column if declared_here else remote})"

    # -- Jinja filters --------------------------------------------------------------------

    def _reference(
        self,
        table: _Table,
        call: str,
        args: List[Any],
        keywords: Dict[str, Any],
        axis: Optional[str],
    ) -> Tuple[Optional[str], str]:
        """The tarvix column reference a Jinja call stands for, from `table`, or None and why.
        `axis` is the time column of the metric the filter belongs to: its `metric_time`."""
        if call == "Metric":
            return None, "a condition on another metric's value has no tarvix filter"
        if not args or not isinstance(args[0], str):
            return None, f"`{call}` without a name"
        if args[0] == "metric_time":
            grain = args[1] if len(args) > 1 else keywords.get("time_granularity_name")
            native = self._granularity(table, axis)
            if axis is None or native is None:
                return None, "the metric has no time dimension for `metric_time`"
            if grain is not None and grain != native:
                return None, f"`metric_time` at `{grain}` is a bucket, not its column"
            return axis, ""
        parts = args[0].split("__")
        path = [str(p) for p in keywords.get("entity_path") or []]
        if call == "Entity":
            path, target = path + parts[:-1], parts[-1]
        else:
            if len(parts) < 2:
                return None, f"`{args[0]}` names no entity"
            path, target = path + parts[:-1], parts[-1]
        current, hops = table, []
        for step, entity in enumerate(path):
            if step == len(path) - 1 and call != "Entity" and current.primary_entity == entity:
                break  # the table's own dimension
            last = step == len(path) - 1 and call != "Entity"
            next_hop = self._hop(current, entity, target if last else None)
            if next_hop is None:
                return None, f"entity `{entity}` leads to no one table from `{current.name}`"
            current, hop = next_hop
            hops.append(hop)
        if call == "Entity":
            found = current.entities.get(target)
            column = found[1] if found else None
            if column is None:
                return None, f"`{current.name}` has no column for entity `{target}`"
        else:
            dimension = current.dimensions.get(target)
            if dimension is None:
                return None, f"`{current.name}` has no dimension `{target}`"
            column = dimension[0]
            if column is None:
                return None, f"dimension `{current.name}.{target}` is an SQL expression"
            grain = args[1] if len(args) > 1 else keywords.get("time_granularity_name")
            if grain is not None and grain != dimension[2]:
                return None, f"the dimension at `{grain}` is a bucket, not its column"
        return ("->".join(hops) + "." + column if hops else column), ""

    def _granularity(self, table: _Table, column: Optional[str]) -> Optional[str]:
        for found, _, grain in table.dimensions.values():
            if found is not None and found == column and grain is not None:
                return grain
        return None

    def _filter(self, table: _Table, text: str, axis: Optional[str]) -> Tuple[Optional[str], str]:
        """A dbt filter as a tarvix filter on `table`, or None and why."""
        pattern = re.compile(
            r"\{\{\s*(Dimension|TimeDimension|Entity|Metric)\s*\((.*?)\)\s*\}\}", re.S
        )
        problem = ""

        def one(match: "re.Match[str]") -> str:
            nonlocal problem
            try:
                args, keywords = _call_arguments(match.group(2))
            except ValueError:
                problem = f"cannot read `{match.group(0)}`"
                return match.group(0)
            reference, why = self._reference(table, match.group(1), args, keywords, axis)
            if reference is None:
                problem = problem or why
                return match.group(0)
            return reference

        written = pattern.sub(one, text).strip()
        if problem:
            return None, problem
        if "{{" in written or "{%" in written:
            return None, "Jinja that is not a Dimension, TimeDimension or Entity reference"
        return written, ""

    # -- metrics --------------------------------------------------------------------------

    def _metric(self, name: str, seen: Set[str]) -> Optional[str]:
        """Writes metric `name` (once) and returns the name queries ask for, or None."""
        if name in self.written:
            return self.written[name]
        if name not in self.metric_nodes or name in seen:
            return None
        shown, node = self.metric_nodes[name]
        kind = _kind(node)
        params = node.get("type_params") or Mapping_()
        seen = seen | {name}
        known = {"name", "description", "label", "type", "type_params", "filter"}
        self._unread(shown, node, known | {"time_granularity"}, "metric", name)
        if node.get("description") and node.get("label"):
            self.left(
                shown,
                node.line_of("label"),
                "label",
                name,
                "tarvix metrics have no display label",
                "the description",
            )
        result: Optional[str] = None
        if kind == "simple":
            result = self._simple(name, shown, node, params)
        elif kind == "ratio":
            result = self._ratio(name, shown, node, params, seen)
        elif kind == "derived":
            result = self._derived(name, shown, node, params, seen)
        elif kind == "cumulative":
            result = self._cumulative(name, shown, node, params)
        elif kind == "conversion":
            self.left(
                shown,
                node.line,
                "conversion metric",
                name,
                "tarvix has no conversion metrics (the share of one event followed by "
                "another of the same entity within a window)",
            )
        else:
            self.left(shown, node.line, "metric", name, f"metric type `{kind}` is unknown")
        if result is not None:
            for key in ("time_granularity",):
                if node.get(key):
                    self.left(
                        shown,
                        node.line_of(key),
                        "metric default grain",
                        name,
                        "tarvix metrics have no default grain; the query names one",
                        "the metric without it",
                    )
        self.written[name] = result
        return result

    def _description(self, node: Mapping_, fallback: Optional[Mapping_] = None) -> Optional[str]:
        for candidate in (node, fallback):
            if candidate is None:
                continue
            for key in ("description", "label"):
                if candidate.get(key):
                    return " ".join(str(candidate[key]).split())
        return None

    def _measure_params(
        self, shown: str, name: str, params: Mapping_
    ) -> Tuple[Optional[_Measure], Optional[Mapping_]]:
        spec = params.get("measure")
        if spec is None:
            self.left(
                shown,
                params.line or self.metric_nodes[name][1].line,
                "metric",
                name,
                "it names no measure (a metric with an `agg` of its own, of dbt's newer layout, "
                "is not read yet)",
            )
            return None, None
        measure_node: Optional[Mapping_] = spec if isinstance(spec, Mapping_) else None
        measure_name = str(spec.get("name")) if isinstance(spec, dict) else str(spec)
        measure = self.measures.get(measure_name)
        if measure is None:
            self.left(
                shown,
                params.line_of("measure"),
                "metric",
                name,
                f"no semantic model has measure `{measure_name}`",
            )
            return None, None
        if measure.expr is None:
            self.left(
                shown,
                params.line_of("measure"),
                "metric",
                name,
                f"it reads measure `{measure_name}`, left out: {measure.reason}",
            )
            return None, None
        return measure, measure_node

    def _model_metric(
        self, name: str, measure: _Measure, filters: List[str], description: Optional[str]
    ) -> str:
        table = self.tables[measure.table]
        metric: Dict[str, Any] = {"name": name, "expr": measure.expr}
        if description:
            metric["description"] = description
        if filters:
            metric["filters"] = filters
        if measure.time_column and measure.time_column != table.time_column:
            metric["time_dimension"] = measure.time_column
        grain = self._granularity(table, measure.time_column)
        if grain in _GRAINS and _GRAINS.index(grain) > _GRAINS.index("day"):
            # dbt asks for such a metric at its time dimension's granularity or coarser.
            metric["valid_grains"] = list(_GRAINS[_GRAINS.index(grain) :])
        table.metrics.append(metric)
        self.model_metric_table[name] = table.name
        return name

    def _filters_of(
        self, shown: str, owner: str, table: _Table, nodes: Sequence[Any], axis: Optional[str]
    ) -> Optional[List[str]]:
        out: List[str] = []
        for holder in nodes:
            if not isinstance(holder, Mapping_) or not holder.get("filter"):
                continue
            texts = holder["filter"] if isinstance(holder["filter"], list) else [holder["filter"]]
            for text in texts:
                written, why = self._filter(table, str(text), axis)
                if written is None:
                    self.left(
                        shown,
                        holder.line_of("filter"),
                        "filter",
                        owner,
                        f"`{' '.join(str(text).split())}`: {why}",
                    )
                    return None
                out.append(written)
        return out

    def _simple(self, name: str, shown: str, node: Mapping_, params: Mapping_) -> Optional[str]:
        measure, measure_node = self._measure_params(shown, name, params)
        if measure is None:
            return None
        table = self.tables[measure.table]
        filters = self._filters_of(shown, name, table, [node, measure_node], measure.time_column)
        if filters is None:
            return None
        fill = measure_node.get("fill_nulls_with") if measure_node is not None else None
        if measure_node is not None and measure_node.get("join_to_timespine"):
            self.left(
                shown,
                measure_node.line_of("join_to_timespine"),
                "time spine join",
                name,
                "tarvix invents no time spine: a period without rows is no row",
                "the metric without it",
            )
        description = self._description(node, measure.node)
        if fill is None:
            return self._model_metric(name, measure, filters, description)
        base = self._model_metric(
            f"{name}__unfilled", measure, filters, f"{name} before NULL is replaced by {fill}"
        )
        definition: Dict[str, Any] = {"expr": base, "fill_nulls_with": fill}
        if description:
            definition = {"description": description, **definition}
        self.out.definitions[name] = definition
        self.filled[name] = (base, fill)
        return name

    def _input(
        self,
        owner: str,
        role: str,
        shown: str,
        spec: Any,
        seen: Set[str],
        outer: Optional[Mapping_],
    ) -> Optional[Tuple[str, Mapping_]]:
        """An input metric of a ratio or derived metric, with its own filter and the filter of
        the metric that reads it (`outer`) applied: the name to read and the input's node."""
        node = spec if isinstance(spec, Mapping_) else _node({"name": str(spec)}, 0)
        name = str(node.get("name", ""))
        written = self._metric(name, seen)
        if written is None:
            self.left(
                shown,
                node.line or self.metric_nodes[owner][1].line,
                "metric",
                owner,
                f"it reads metric `{name}`, which is not written",
            )
            return None
        holders = [h for h in (node, outer) if h is not None and h.get("filter")]
        if not holders:
            return written, node
        table_name = self.model_metric_table.get(written)
        if table_name is None:
            self.left(
                shown,
                holders[0].line_of("filter"),
                "filter",
                owner,
                f"a filter on input `{name}`, which is no model metric, has no tarvix counterpart",
            )
            return None
        table = self.tables[table_name]
        original = next(m for m in table.metrics if m["name"] == written)
        axis = original.get("time_dimension", table.time_column)
        filters = self._filters_of(shown, owner, table, holders, axis)
        if filters is None:
            return None
        every = list(original.get("filters", [])) + filters
        helper = {
            "name": f"{owner}__{role}",
            "expr": original["expr"],
            "description": f"{name} where {' and '.join(every)}, read by {owner}",
            "filters": every,
        }
        if "time_dimension" in original:
            helper["time_dimension"] = original["time_dimension"]
        table.metrics.append(helper)
        self.model_metric_table[helper["name"]] = table_name
        return helper["name"], node

    def _ratio(
        self, name: str, shown: str, node: Mapping_, params: Mapping_, seen: Set[str]
    ) -> Optional[str]:
        parts = []
        for role in ("numerator", "denominator"):
            spec = params.get(role)
            alias = spec.get("alias") if isinstance(spec, dict) else None
            found = self._input(name, str(alias or role), shown, spec, seen, node)
            if found is None:
                return None
            parts.append(found[0])
        definition: Dict[str, Any] = {}
        description = self._description(node)
        if description:
            definition["description"] = description
        definition["expr"] = f"{parts[0]} * 1.0 / NULLIF({parts[1]}, 0)"
        self.out.definitions[name] = definition
        return name

    def _derived(
        self, name: str, shown: str, node: Mapping_, params: Mapping_, seen: Set[str]
    ) -> Optional[str]:
        names: Dict[str, str] = {}
        for spec in params.get("metrics") or []:
            input_name = str(spec.get("name")) if isinstance(spec, dict) else str(spec)
            alias = spec.get("alias") if isinstance(spec, dict) else None
            role = str(alias or input_name)
            offset_node = spec if isinstance(spec, Mapping_) else None
            if offset_node is not None and offset_node.get("offset_to_grain"):
                self.left(
                    shown,
                    offset_node.line_of("offset_to_grain"),
                    "offset to grain",
                    name,
                    f"input `{role}` is read at the start of its "
                    f"{offset_node['offset_to_grain']}; tarvix offsets move by a length",
                )
                return None
            plain = dict(spec) if isinstance(spec, dict) else {"name": input_name}
            plain.pop("offset_window", None)
            found = self._input(name, role, shown, _copy(spec, plain), seen, node)
            if found is None:
                return None
            target = found[0]
            if offset_node is not None and offset_node.get("offset_window"):
                length = str(offset_node["offset_window"]).strip()
                match = re.fullmatch(r"(\d+)\s+([a-z_]+?)s?", length)
                if match is None or match.group(2) not in _GRAINS:
                    self.left(
                        shown,
                        offset_node.line_of("offset_window"),
                        "offset window",
                        name,
                        f"`{length}` is no length in tarvix's grains (hour to year)",
                    )
                    return None
                fill = None
                if target in self.filled:
                    # The offset reads the filled metric's model metric and fills as it does.
                    target, fill = self.filled[target]
                if target not in self.model_metric_table:
                    self.left(
                        shown,
                        offset_node.line_of("offset_window"),
                        "offset window",
                        name,
                        f"input `{input_name}` is no model metric; tarvix offsets read one",
                    )
                    return None
                helper = f"{name}__{role}"
                if helper in self.model_metric_table:
                    helper += "_offset"
                self.out.definitions[helper] = {
                    "description": f"{input_name} {length} earlier, read by {name}",
                    "metric": target,
                    "offset": f"{match.group(1)} {match.group(2)}",
                }
                if fill is not None:
                    self.out.definitions[helper]["fill_nulls_with"] = fill
                target = helper
            if role != target:
                names[role] = target
        expr = _text(params.get("expr", ""))
        if not expr:
            self.left(shown, node.line, "derived metric", name, "it has no `expr`")
            return None
        definition: Dict[str, Any] = {}
        description = self._description(node)
        if description:
            definition["description"] = description
        definition["expr"] = _substitute(expr, names)
        self.out.definitions[name] = definition
        return name

    def _cumulative(self, name: str, shown: str, node: Mapping_, params: Mapping_) -> Optional[str]:
        measure, measure_node = self._measure_params(shown, name, params)
        if measure is None:
            return None
        table = self.tables[measure.table]
        filters = self._filters_of(shown, name, table, [node, measure_node], measure.time_column)
        if filters is None:
            return None
        cumulative = params.get("cumulative_type_params") or Mapping_()
        window = cumulative.get("window") or params.get("window")
        to_grain = cumulative.get("grain_to_date") or params.get("grain_to_date")
        where = (
            cumulative if cumulative.get("window") or cumulative.get("grain_to_date") else (params)
        )
        if measure_node is not None and measure_node.get("join_to_timespine"):
            self.left(
                shown,
                measure_node.line_of("join_to_timespine"),
                "time spine join",
                name,
                "tarvix invents no time spine: a period without rows is no row",
                "the metric without it",
            )
        period_agg = str(cumulative.get("period_agg", "first")).lower()
        base = self._plain_metric(measure, filters, name)
        definition: Dict[str, Any] = {}
        description = self._description(node)
        if description:
            definition["description"] = description
        definition["metric"] = base
        if window:
            length = str(window).strip()
            match = re.fullmatch(r"(\d+)\s+([a-z_]+?)s?", length)
            if match is None or match.group(2) not in _GRAINS:
                self.left(
                    shown,
                    where.line_of("window"),
                    "cumulative window",
                    name,
                    f"`{length}` is no length in tarvix's grains (hour to year)",
                )
                return None
            definition["window"] = f"{match.group(1)} {match.group(2)}"
            if match.group(2) in ("month", "quarter", "year"):
                self.left(
                    shown,
                    where.line_of("window"),
                    "cumulative window",
                    name,
                    f"a window of `{length}` starts a day apart where calendar arithmetic "
                    "clamps to a month's end: dbt steps back from the period, tarvix from the "
                    "next period's start",
                    "the window, exact except near month ends",
                )
        elif to_grain:
            if str(to_grain) not in _GRAINS:
                self.left(
                    shown,
                    where.line_of("grain_to_date"),
                    "grain to date",
                    name,
                    f"`{to_grain}` is no tarvix grain",
                )
                return None
            definition["to_grain"] = str(to_grain)
        else:
            definition["cumulative"] = True
        if measure_node is not None and measure_node.get("fill_nulls_with") is not None:
            definition["fill_nulls_with"] = measure_node["fill_nulls_with"]
        if period_agg != "last":
            line = cumulative.line_of("period_agg") if "period_agg" in cumulative else node.line
            self.left(
                shown,
                line,
                "cumulative period aggregation",
                name,
                f"at a grain coarser than its time dimension's, dbt takes the {period_agg} "
                "value within each bucket; tarvix's value is the one at the bucket's end",
                "the cumulative definition, exact at the time dimension's own grain",
            )
        self.out.definitions[name] = definition
        return name

    def _plain_metric(self, measure: _Measure, filters: List[str], owner: str) -> str:
        """A model metric that is the measure, with `filters`: an existing one or a new one."""
        existing = self._existing(measure, filters)
        if existing is not None:
            return existing
        name = measure.name if not filters else f"{owner}__input"
        if name in self.metric_nodes or name in self.model_metric_table:
            name = f"{owner}__input"
        return self._model_metric(name, measure, filters, self._description(measure.node))

    def _existing(self, measure: _Measure, filters: List[str]) -> Optional[str]:
        """A model metric already written that is the measure with `filters`."""
        table = self.tables[measure.table]
        axis = measure.time_column if measure.time_column != table.time_column else None
        for metric in table.metrics:
            if (
                metric["expr"] == measure.expr
                and metric.get("filters", []) == filters
                and metric.get("time_dimension") == axis
                and not metric["name"].endswith("__unfilled")
            ):
                return str(metric["name"])
        return None

    def _measures_without_metric(self) -> None:
        """Measures no metric reads stay queryable: each becomes a model metric of its name."""
        for name in sorted(self.measures):
            measure = self.measures[name]
            if measure.expr is None:
                continue
            if self._existing(measure, []) is not None:
                continue
            if name in self.metric_nodes or name in self.model_metric_table:
                continue
            self._model_metric(name, measure, [], self._description(measure.node))

    # -- model files ----------------------------------------------------------------------

    def _model_file(self, table: _Table) -> Dict[str, Any]:
        out: Dict[str, Any] = {"version": 1, "source": table.source}
        out["table"] = {"name": table.name}
        description = self._description(table.node)
        if description:
            out["table"]["description"] = description
        columns = []
        for column in table.columns.values():
            entry: Dict[str, Any] = {"name": column.name, "type": column.type}
            if column.description:
                entry["description"] = column.description
            if column.primary_key:
                entry["primary_key"] = True
            if column.time_dimension:
                entry["time_dimension"] = True
            if column.synonyms:
                entry["synonyms"] = sorted(column.synonyms)
            columns.append(entry)
        out["columns"] = columns
        if table.metrics:
            out["metrics"] = sorted(table.metrics, key=lambda m: str(m["name"]))
        if table.relationships:
            out["relationships"] = table.relationships
        return out


def _join(relationship: Dict[str, Any]) -> Tuple[str, str]:
    """A relationship's (local, remote) columns."""
    if "on" in relationship:
        return relationship["on"], relationship["on"]
    return relationship["columns"]["local"], relationship["columns"]["remote"]


def _kind(node: Mapping_) -> str:
    return str(node.get("type", "")).lower()


def _node(values: Dict[str, Any], line: int) -> Mapping_:
    node = Mapping_(values)
    node.line = line
    node.key_lines = {}
    return node


def _synthetic(name: str, measure: Mapping_) -> Mapping_:
    return _node({"name": name, "type": "simple", "type_params": {"measure": name}}, measure.line)


def _copy(spec: Any, values: Dict[str, Any]) -> Any:
    if not isinstance(spec, Mapping_):
        return values["name"]
    node = Mapping_(values)
    node.line = spec.line
    node.key_lines = spec.key_lines
    return node


def _call_arguments(text: str) -> Tuple[List[Any], Dict[str, Any]]:
    """The arguments of a Jinja call such as `'a__b', entity_path=['c']`: Python literals."""
    import ast

    tree = ast.parse(f"f({text})", mode="eval")
    call = tree.body
    # Only the call itself: `Dimension('a__b').grain('day')` reads as a call of `.grain`.
    if not isinstance(call, ast.Call) or not isinstance(call.func, ast.Name):
        raise ValueError(text)
    args = [ast.literal_eval(a) for a in call.args]
    keywords = {str(k.arg): ast.literal_eval(k.value) for k in call.keywords}
    return args, keywords


def read(source: str, options: Options) -> Imported:
    return _Reader(source, options).read()
