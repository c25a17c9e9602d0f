"""The catalog clients read: each project table as a SQL table in the schema `public`, with its
dimension columns (own and reached), its measures and their descriptions, held as empty tables
in an in-memory DuckDB database whose own pg_catalog and information_schema answer the drivers'
catalog queries. That database holds nothing else and reaches no file."""
from __future__ import annotations

import threading
from typing import Any, Dict, List, Mapping, Optional, Tuple

import duckdb
import sqlglot
from sqlglot import exp

import tarvix

from . import types
from .translate import SCHEMA, TableShape

SERVER_VERSION = "16.0"
VERSION_TEXT = f"PostgreSQL {SERVER_VERSION} (tarvix semantic layer)"

# Settings a client reads with SHOW or current_setting, and the ones reported at startup.
SETTINGS: Dict[str, str] = {
    "server_version": SERVER_VERSION,
    "server_version_num": "160000",
    "server_encoding": "UTF8",
    "client_encoding": "UTF8",
    "datestyle": "ISO, MDY",
    "intervalstyle": "postgres",
    "timezone": "UTC",
    "integer_datetimes": "on",
    "standard_conforming_strings": "on",
    "is_superuser": "off",
    "search_path": '"$user", public',
    "transaction_isolation": "read committed",
    "default_transaction_read_only": "on",
    "transaction_read_only": "on",
    "max_identifier_length": "63",
    "lc_collate": "C",
    "lc_ctype": "C",
    "max_index_keys": "32",
}
STARTUP_SETTINGS = ("server_version", "server_encoding", "client_encoding", "datestyle", "intervalstyle",
                    "timezone", "integer_datetimes", "standard_conforming_strings", "is_superuser")


def _additive(expression: str) -> bool:
    """Whether a metric adds up across groups: one SUM, or one COUNT that is not distinct."""
    try:
        tree = sqlglot.parse_one(expression, read="postgres")
    except (sqlglot.errors.ParseError, sqlglot.errors.TokenError, RecursionError):
        return False
    if isinstance(tree, exp.Sum):
        return True
    return isinstance(tree, exp.Count) and not isinstance(tree.this, exp.Distinct)


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _string(text: Optional[str]) -> str:
    return "'" + (text or "").replace("'", "''") + "'"


class Column:
    def __init__(self, name: str, type_name: str, description: Optional[str]) -> None:
        self.name = name
        self.type_name = type_name
        self.description = description


def shapes_of(answering: tarvix.Project) -> Tuple[Dict[str, TableShape], Dict[str, List[Column]], Dict[str, str]]:
    """Each table's shape, its catalog columns in order and its description."""
    bundle = answering.compile_bundle()
    shapes: Dict[str, TableShape] = {}
    columns: Dict[str, List[Column]] = {}
    descriptions: Dict[str, str] = {}
    for name, model in bundle["tables"].items():
        dimensions: Dict[str, str] = {}
        listed: List[Column] = []
        time_column = None
        for column in model.get("columns", []):
            dimensions[column["name"]] = f"{name}.{column['name']}"
            listed.append(Column(column["name"], types.catalog_name(column.get("type")), column.get("description")))
            if column.get("time_dimension") and time_column is None:
                time_column = column["name"]
        metrics = model.get("metrics", [])
        qualified = [f"{name}.{m['name']}" for m in metrics]
        if qualified:
            try:
                reached = answering.dimensions(qualified)
            except ValueError:
                reached = []
            for dimension in reached:
                if dimension["table"] == name:
                    continue
                dimensions[dimension["name"]] = dimension["name"]
                listed.append(Column(dimension["name"], types.catalog_name(dimension.get("type")),
                                     dimension.get("description")))
        measures: Dict[str, str] = {}
        additive = set()
        for metric, semantic in zip(metrics, qualified):
            measures[metric["name"]] = semantic
            if _additive(str(metric.get("expr", ""))):
                additive.add(metric["name"])
            listed.append(Column(metric["name"], _metric_type(answering, semantic),
                                 "measure: " + (metric.get("description") or metric["name"])))
        shapes[name] = TableShape(name, dimensions, measures, frozenset(additive), time_column)
        columns[name] = listed
        descriptions[name] = (model.get("table") or {}).get("description") or ""
    return shapes, columns, descriptions


def _metric_type(answering: tarvix.Project, metric: str) -> str:
    try:
        compiled = answering.compile_query({"metrics": [metric]}, "duckdb")
    except ValueError:
        return "DOUBLE"
    for column in compiled["columns"]:
        if column.get("kind") == "metric":
            return types.catalog_name(column.get("type")) if column.get("type") else "DOUBLE"
    return "DOUBLE"


class CatalogDatabase:
    """The in-memory database of one state of the project."""

    def __init__(self, answering: tarvix.Project) -> None:
        self.shapes, self.columns, descriptions = shapes_of(answering)
        self.connection = duckdb.connect(":memory:", config={"autoinstall_known_extensions": False,
                                                             "autoload_known_extensions": False})
        statements = [f"CREATE SCHEMA {SCHEMA}"]
        for table, listed in self.columns.items():
            body = ", ".join(f"{_quote(c.name)} {c.type_name}" for c in listed) or '"_" INTEGER'
            statements.append(f"CREATE TABLE {SCHEMA}.{_quote(table)} ({body})")
            if descriptions.get(table):
                statements.append(f"COMMENT ON TABLE {SCHEMA}.{_quote(table)} IS {_string(descriptions[table])}")
            for column in listed:
                if column.description:
                    statements.append(f"COMMENT ON COLUMN {SCHEMA}.{_quote(table)}.{_quote(column.name)} "
                                      f"IS {_string(column.description)}")
        statements.extend(_COMPATIBILITY)
        for statement in statements:
            self.connection.execute(statement)
        self.connection.execute("SET enable_external_access = false")
        self.connection.execute("SET lock_configuration = true")
        self._local = threading.local()

    def cursor(self) -> Any:
        return self.connection.cursor()


# What DuckDB's pg_catalog lacks that drivers ask, defined once in the catalog database.
_COMPATIBILITY = [
    f"CREATE MACRO {SCHEMA}.version() AS {_string(VERSION_TEXT)}",
    f"CREATE MACRO {SCHEMA}.current_schema() AS '{SCHEMA}'",
    f"CREATE MACRO {SCHEMA}.current_database() AS 'tarvix'",
    f"CREATE MACRO {SCHEMA}.pg_get_userbyid(id) AS 'tarvix'",
    f"SET search_path = '{SCHEMA},main'",
]


class Catalogs:
    """The catalog database of the current project state, rebuilt when the project changes."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._key: Optional[Any] = None
        self._database: Optional[CatalogDatabase] = None

    def of(self, answering: tarvix.Project, key: Any) -> CatalogDatabase:
        with self._lock:
            if self._database is None or key != self._key:
                self._database = CatalogDatabase(answering)
                self._key = key
            return self._database


def setting(name: str, overrides: Mapping[str, str]) -> Optional[str]:
    key = name.lower()
    return overrides.get(key, SETTINGS.get(key))
