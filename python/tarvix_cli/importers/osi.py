"""Open Semantic Interchange models (`semantic_model:` with datasets, relationships and metrics)
as a tarvix project.

A dataset becomes a table: its fields whose expression is one column become columns (typed from
`datatype`), its primary key the key, a relationship on one column pair a `many_to_one`
relationship of the many side. A metric that is one aggregate over one dataset's fields becomes a
model metric of that table; a metric that combines aggregates (of one dataset or several) becomes
a definition in metrics.yml over one model metric per aggregate, `NAME_part_N` in the order they
are written. Each expression is read in the `ANSI_SQL` dialect. Whatever is not carried exactly is
left out, at its file and line.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Set, Tuple

from ..errors import CommandError
from . import Imported, Options, SourceReader
from .cube import relation, source_files
from .dbt import _IDENTIFIER, _TOKENS, Mapping_, _documents, _words

_TYPES = {
    "String": "string",
    "Integer": "int64",
    "Float": "float64",
    "Boolean": "bool",
    "Date": "date",
    "Time": "time",
    "DateTime": "timestamp",
    "DateTimeTz": "timestamp",
}
# `Decimal` is exact with unspecified precision and scale.
_DECIMAL = "decimal(38,9)"

_AGGREGATES = frozenset(("sum", "count", "avg", "min", "max"))


@dataclass
class _Dataset:
    name: str
    file: str
    node: Mapping_
    source: Dict[str, Any] = field(default_factory=dict)
    columns: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    # field name -> the column it reads
    fields: Dict[str, str] = field(default_factory=dict)
    metrics: List[Dict[str, Any]] = field(default_factory=list)
    relationships: List[Dict[str, Any]] = field(default_factory=list)


def _ai_context(value: Any) -> Tuple[List[str], Optional[str]]:
    """(synonyms, instructions) of an `ai_context`: a string is instructions."""
    if isinstance(value, str):
        return [], value.strip() or None
    if not isinstance(value, dict):
        return [], None
    synonyms = [str(s) for s in value.get("synonyms") or []]
    instructions = value.get("instructions")
    return synonyms, str(instructions).strip() if instructions else None


def _context(value: Any) -> Optional[str]:
    synonyms, instructions = _ai_context(value)
    parts = []
    if instructions:
        parts.append(instructions)
    if synonyms:
        parts.append("Also known as: " + ", ".join(synonyms) + ".")
    return " ".join(parts) or None


class _Reader(SourceReader):
    def __init__(self, source: str, options: Options) -> None:
        super().__init__(source, options)
        self.datasets: Dict[str, _Dataset] = {}
        self.metric_names: Set[str] = set()

    def read(self) -> Imported:
        root, paths = source_files(self.source, self.options.out)
        models: List[Tuple[str, Mapping_]] = []
        for path in paths:
            shown = os.path.relpath(path, root).replace(os.sep, "/")
            for document in _documents(path, shown):
                if not isinstance(document, Mapping_):
                    raise CommandError(f"{shown}: expected a mapping with `semantic_model`")
                for key in document:
                    line = document.line_of(str(key))
                    value = document[key]
                    if key == "semantic_model":
                        items = value if isinstance(value, list) else [value]
                        for item in items:
                            if not isinstance(item, Mapping_) or not item.get("name"):
                                raise CommandError(
                                    f"{shown}:{line}: each semantic model is a mapping with a "
                                    "`name`"
                                )
                            models.append((shown, item))
                    elif key != "version":
                        self.left(shown, line, "property", str(key), "not a construct tarvix reads")
        if not models:
            raise CommandError(f"{self.source}: no semantic model found")
        for shown, model in models:
            self._model(shown, model)
        for dataset in self.datasets.values():
            self.out.models[dataset.name] = self._model_file(dataset)
        return self.out

    def _model(self, shown: str, model: Mapping_) -> None:
        name = str(model["name"])
        for key in ("ai_context", "custom_extensions", "description"):
            if key in model:
                self.left(
                    shown,
                    model.line_of(key),
                    "semantic model property",
                    f"{name}.{key}",
                    "a tarvix project holds no text or vendor data of its own beside its tables",
                )
        for key in sorted(set(map(str, model)) - {"name", "datasets", "relationships", "metrics"}):
            if key not in ("ai_context", "custom_extensions", "description"):
                self.left(
                    shown,
                    model.line_of(key),
                    "semantic model property",
                    f"{name}.{key}",
                    "tarvix has no counterpart",
                )
        datasets = model.get("datasets")
        if not isinstance(datasets, list) or not datasets:
            raise CommandError(f"{shown}:{model.line}: semantic model `{name}` has no `datasets`")
        for node in datasets:
            self._dataset(shown, node)
        for node in model.get("relationships") or []:
            self._relationship(shown, node)
        for node in model.get("metrics") or []:
            self._metric(shown, node)

    # -- datasets ---------------------------------------------------------------------------

    def _dataset(self, shown: str, node: Any) -> None:
        if not isinstance(node, Mapping_) or not node.get("name"):
            raise CommandError(f"{shown}: each dataset is a mapping with a `name`")
        name = str(node["name"])
        if name in self.datasets:
            raise CommandError(f"{shown}:{node.line}: dataset `{name}` is declared twice")
        dataset = _Dataset(name, shown, node)
        self.datasets[name] = dataset
        dataset.source = self._source(dataset)
        known = {"name", "source", "primary_key", "unique_keys", "description", "fields"}
        for key in sorted(set(map(str, node)) - known - {"ai_context"}):
            self.left(
                shown,
                node.line_of(key),
                "dataset property",
                f"{name}.{key}",
                "tarvix tables have no counterpart",
            )
        for item in node.get("fields") or []:
            self._field(dataset, item)
        keys = node.get("primary_key") or []
        for key in keys if isinstance(keys, list) else [keys]:
            column = dataset.fields.get(str(key))
            if column is None:
                # A key column the dataset declares no field for: a column all the same, its
                # type unknown.
                column = str(key)
                if not _IDENTIFIER.match(column):
                    raise CommandError(
                        f"{shown}:{node.line_of('primary_key')}: primary key `{key}` of `{name}` "
                        "is no column name"
                    )
                dataset.columns[column] = {"name": column, "type": "string"}
                self.left(
                    shown,
                    node.line_of("primary_key"),
                    "primary key",
                    f"{name}.{column}",
                    "the key names no field, so its type is unknown",
                    "a `string` column",
                )
            dataset.columns[column]["primary_key"] = True
        primary = sorted(map(str, keys if isinstance(keys, list) else [keys]))
        for unique in node.get("unique_keys") or []:
            columns = sorted(map(str, unique if isinstance(unique, list) else [unique]))
            if columns != primary:
                self.left(
                    shown,
                    node.line_of("unique_keys"),
                    "unique key",
                    f"{name}.{'+'.join(columns)}",
                    "tarvix declares one key per table, its primary key",
                )

    def _source(self, dataset: _Dataset) -> Dict[str, Any]:
        node = dataset.node
        text = node.get("source")
        name, schema = dataset.name, None
        at = node.line_of("source")
        if isinstance(text, str) and re.fullmatch(r"[\w.]+", text.strip()):
            schema, name, catalog = relation(text)
            if catalog:
                self.left(
                    dataset.file,
                    at,
                    "dataset source",
                    dataset.name,
                    f"`{text.strip()}` names a database; tarvix sources name none",
                    "schema and relation",
                )
        else:
            self.left(
                dataset.file,
                at,
                "dataset source",
                dataset.name,
                "the dataset reads a query or a structured source; a tarvix table reads one "
                "relation (a view in the warehouse could hold the query)",
                f"the relation `{dataset.name}`",
            )
        kind = self.options.warehouse
        self.out.connections["warehouse"] = {"kind": kind, "dsn_env": "TARVIX_WAREHOUSE_DSN"}
        out: Dict[str, Any] = {"format": kind, "connection": "warehouse"}
        if schema:
            out["schema"] = schema
        out["relation"] = name
        return out

    def _expression(self, node: Mapping_) -> Optional[str]:
        """The ANSI SQL text of an expression (the first dialect's where there is none)."""
        expression = node.get("expression")
        if isinstance(expression, str):
            return expression.strip()
        dialects = expression.get("dialects") if isinstance(expression, dict) else None
        if not isinstance(dialects, list) or not dialects:
            return None
        chosen = [d for d in dialects if isinstance(d, dict) and d.get("dialect") == "ANSI_SQL"]
        first = (chosen or dialects)[0]
        return str(first.get("expression", "")).strip() if isinstance(first, dict) else None

    def _field(self, dataset: _Dataset, node: Any) -> None:
        if not isinstance(node, Mapping_) or not node.get("name"):
            raise CommandError(f"{dataset.file}:{dataset.node.line}: a field needs a `name`")
        name = str(node["name"])
        full = f"{dataset.name}.{name}"
        expr = self._expression(node)
        known = {"name", "expression", "datatype", "description", "dimension", "ai_context"}
        for key in sorted(set(map(str, node)) - known):
            self.left(
                dataset.file,
                node.line_of(key),
                "field property",
                f"{full}.{key}",
                "tarvix columns have no counterpart",
            )
        if expr is None or not _IDENTIFIER.match(expr):
            self.left(
                dataset.file,
                node.line_of("expression"),
                "field",
                full,
                "its value is an SQL expression; tarvix columns are physical (a view in the "
                "warehouse could hold it)",
            )
            return
        datatype = str(node.get("datatype", ""))
        if datatype == "Decimal":
            type_ = _DECIMAL
            self.left(
                dataset.file,
                node.line_of("datatype"),
                "field type",
                full,
                "`Decimal` has no precision or scale",
                f"`{_DECIMAL}`",
            )
        elif datatype in _TYPES:
            type_ = _TYPES[datatype]
        else:
            type_ = "string"
            if datatype:
                self.left(
                    dataset.file,
                    node.line_of("datatype"),
                    "field type",
                    full,
                    f"`{datatype}` is no portable type",
                    "`string`",
                )
        entry = dataset.columns.setdefault(expr, {"name": expr, "type": type_})
        dataset.fields[name] = expr
        if node.get("description"):
            entry["description"] = str(node["description"]).strip()
        synonyms, instructions = _ai_context(node.get("ai_context"))
        if name != expr:
            synonyms.append(name)
        if synonyms:
            entry["synonyms"] = sorted(set(entry.get("synonyms", []) + synonyms))
        if instructions:
            self.left(
                dataset.file,
                node.line_of("ai_context"),
                "field instructions",
                full,
                "tarvix columns hold a description and synonyms, no instructions",
            )
        dimension = node.get("dimension")
        if isinstance(dimension, dict) and dimension.get("is_time"):
            axis = [c["name"] for c in dataset.columns.values() if c.get("time_dimension")]
            if type_ in ("date", "timestamp") and axis:
                self.left(
                    dataset.file,
                    dimension.line_of("is_time") if isinstance(dimension, Mapping_) else node.line,
                    "time field",
                    full,
                    f"a tarvix table has one time dimension, here `{axis[0]}`, the first",
                    f"the column, typed `{type_}` (a query buckets it as "
                    f"`{dataset.name}.{expr}:month`)",
                )
            elif type_ in ("date", "timestamp"):
                entry["time_dimension"] = True
            else:
                self.left(
                    dataset.file,
                    dimension.line_of("is_time") if isinstance(dimension, Mapping_) else node.line,
                    "time field",
                    full,
                    "a time dimension in tarvix is a date or a timestamp; this field is "
                    + (f"a `{datatype}`" if datatype else "of no declared type"),
                    f"the column, typed `{type_}`",
                )

    # -- relationships ----------------------------------------------------------------------

    def _relationship(self, shown: str, node: Any) -> None:
        if not isinstance(node, Mapping_):
            raise CommandError(f"{shown}: each relationship is a mapping")
        name = str(node.get("name", ""))
        many, one = str(node.get("from", "")), str(node.get("to", ""))
        for end in (many, one):
            if end not in self.datasets:
                raise CommandError(
                    f"{shown}:{node.line}: relationship `{name}` names no dataset `{end}`"
                )
        local, remote = node.get("from_columns") or [], node.get("to_columns") or []
        if not isinstance(local, list) or not isinstance(remote, list) or len(local) != len(remote):
            raise CommandError(
                f"{shown}:{node.line}: relationship `{name}` needs `from_columns` and "
                "`to_columns` of one length"
            )
        if len(local) != 1:
            self.left(
                shown,
                node.line_of("from_columns"),
                "relationship",
                name,
                "it joins on several columns; tarvix joins one column pair",
            )
            return
        columns = []
        for dataset, column in ((self.datasets[many], local[0]), (self.datasets[one], remote[0])):
            if str(column) not in dataset.fields:
                raise CommandError(
                    f"{shown}:{node.line}: relationship `{name}`: `{column}` is no field of "
                    f"`{dataset.name}`"
                )
            columns.append(dataset.fields[str(column)])
        for key in sorted(
            set(map(str, node)) - {"name", "from", "to", "from_columns", "to_columns"}
        ):
            self.left(
                shown,
                node.line_of(key),
                "relationship property",
                f"{name}.{key}",
                "tarvix relationships have no counterpart",
            )
        entry: Dict[str, Any] = {"to": one, "type": "many_to_one"}
        if columns[0] == columns[1]:
            entry["on"] = columns[0]
        else:
            entry["columns"] = {"local": columns[0], "remote": columns[1]}
        self.datasets[many].relationships.append(entry)

    # -- metrics ----------------------------------------------------------------------------

    def _metric(self, shown: str, node: Any) -> None:
        if not isinstance(node, Mapping_) or not node.get("name"):
            raise CommandError(f"{shown}: each metric is a mapping with a `name`")
        name = str(node["name"])
        if name in self.metric_names:
            raise CommandError(f"{shown}:{node.line}: metric `{name}` is declared twice")
        self.metric_names.add(name)
        for key in sorted(set(map(str, node)) - {"name", "expression", "description"}):
            if key == "ai_context":
                continue
            self.left(
                shown,
                node.line_of(key),
                "metric property",
                f"{name}.{key}",
                "tarvix metrics have no counterpart",
            )
        expr = self._expression(node)
        parts = _aggregates(expr or "")
        resolved = [self._aggregate(text) for _, _, text in parts]
        if not parts or any(r is None for r in resolved) or _outside(expr or "", parts):
            self.left(
                shown,
                node.line_of("expression"),
                "metric",
                name,
                "its SQL is not aggregates of one dataset's fields combined by arithmetic",
            )
            return
        description = str(node["description"]).strip() if node.get("description") else None
        context = _context(node.get("ai_context"))
        whole = parts[0][0] == 0 and parts[0][1] == len(expr or "")
        written = []
        for i, found in enumerate(resolved):
            assert found is not None
            dataset, aggregate = found
            metric: Dict[str, Any] = {
                "name": name if whole else f"{name}_part_{i + 1}",
                "expr": aggregate,
            }
            if whole and description:
                metric["description"] = description
            if whole and context:
                metric["context"] = context
            self.datasets[dataset].metrics.append(metric)
            written.append(str(metric["name"]))
        if whole:
            return
        assert expr is not None
        combined = expr
        for (start, end, _), part in reversed(list(zip(parts, written))):
            combined = combined[:start] + part + combined[end:]
        definition: Dict[str, Any] = {}
        if description:
            definition["description"] = description
        definition["expr"] = combined
        self.out.definitions[name] = definition

    def _aggregate(self, text: str) -> Optional[Tuple[str, str]]:
        """(dataset, aggregate over its columns) of one aggregate call whose `dataset.field`
        references name fields of one dataset; None otherwise."""
        tokens = [(m.start(), m.end(), m.group(0)) for m in _TOKENS.finditer(text)]
        owners = set()
        out = []
        at = 0
        i = 0
        while i < len(tokens):
            start, end, token = tokens[i]
            if (
                i + 2 < len(tokens)
                and tokens[i + 1][2] == "."
                and token in self.datasets
                and _IDENTIFIER.match(tokens[i + 2][2])
            ):
                dataset = self.datasets[token]
                field_name = tokens[i + 2][2]
                if field_name not in dataset.fields:
                    return None
                owners.add(token)
                out.append(text[at:start] + dataset.fields[field_name])
                at = tokens[i + 2][1]
                i += 3
                continue
            i += 1
        out.append(text[at:])
        if len(owners) != 1:
            return None
        return owners.pop(), "".join(out)

    # -- model files ------------------------------------------------------------------------

    def _model_file(self, dataset: _Dataset) -> Dict[str, Any]:
        out: Dict[str, Any] = {"version": 1, "source": dataset.source}
        out["table"] = {"name": dataset.name}
        if dataset.node.get("description"):
            out["table"]["description"] = str(dataset.node["description"]).strip()
        context = _context(dataset.node.get("ai_context"))
        if context:
            out["context"] = context
        columns = []
        for column in dataset.columns.values():
            entry: Dict[str, Any] = {
                k: column[k] for k in ("name", "type", "description") if k in column
            }
            for key in ("primary_key", "time_dimension"):
                if column.get(key):
                    entry[key] = True
            if column.get("synonyms"):
                entry["synonyms"] = column["synonyms"]
            columns.append(entry)
        out["columns"] = columns
        if dataset.metrics:
            out["metrics"] = sorted(dataset.metrics, key=lambda m: str(m["name"]))
        if dataset.relationships:
            out["relationships"] = dataset.relationships
        return out


def _aggregates(expr: str) -> List[Tuple[int, int, str]]:
    """(start, end, text) of each outermost aggregate call of `expr`; none when one holds another
    or the parentheses do not balance."""
    found: List[Tuple[int, int, str]] = []
    tokens = [(m.start(), m.end(), m.group(0)) for m in _TOKENS.finditer(expr)]
    i = 0
    while i < len(tokens):
        start, _, token = tokens[i]
        if token.lower() in _AGGREGATES and i + 1 < len(tokens) and tokens[i + 1][2] == "(":
            depth, j = 0, i + 1
            while j < len(tokens):
                depth += {"(": 1, ")": -1}.get(tokens[j][2], 0)
                if depth == 0:
                    break
                j += 1
            if j == len(tokens):
                return []
            end = tokens[j][1]
            inner = [t[2].lower() for t in tokens[i + 2 : j]]
            if any(t in _AGGREGATES for t in inner):
                return []
            found.append((start, end, expr[start:end]))
            i = j + 1
            continue
        i += 1
    return found


def _outside(expr: str, parts: List[Tuple[int, int, str]]) -> bool:
    """Whether `expr` reads a column or field outside its aggregates."""
    rest, at = [], 0
    for start, end, _ in parts:
        rest.append(expr[at:start])
        at = end
    rest.append(expr[at:])
    return bool(_words(" 0 ".join(rest)))


def read(source: str, options: Options) -> Imported:
    return _Reader(source, options).read()
