"""The catalog clients read: each project table as a SQL table in the schema `public`.

A table has its dimension columns (own and reached), its measures and their descriptions, held as
rows of an in-memory DuckDB database that its pg_catalog and information_schema views read beside
DuckDB's own rows, answering the drivers' catalog queries; a table's reached dimensions are added
when a statement is about it (CatalogDatabase). That database holds nothing else and reaches no
file."""

from __future__ import annotations

import functools
import hashlib
import json
import marshal
import re
import threading
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Set, Tuple

import duckdb
import sqlglot
from sqlglot import exp

import tarvix

from . import types
from .translate import SCHEMA, Node, TableShape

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
    "default_table_access_method": "heap",
    "extra_float_digits": "1",
}
STARTUP_SETTINGS = (
    "server_version",
    "server_encoding",
    "client_encoding",
    "datestyle",
    "intervalstyle",
    "timezone",
    "integer_datetimes",
    "standard_conforming_strings",
    "is_superuser",
)


# A measure's type, where compile_query declares none: a count is a bigint, anything else a
# numeric (exact for sums of decimals; floats are sent as the decimals they print as).
COUNT_TYPE = "BIGINT"
MEASURE_TYPE = "DECIMAL(38,6)"

# The catalog schema clients read: DuckDB's own pg_catalog views, with the columns they lack that
# drivers ask for added as constants, and empty tables for the catalogs DuckDB has none of. A
# client's `pg_catalog.x` (or bare `pg_x`) reads `CATALOG_SCHEMA.x`.
CATALOG_SCHEMA = "pgcat"


def _metric_tree(expression: str) -> Optional[Node]:
    try:
        return sqlglot.parse_one(expression, read="postgres")
    except (sqlglot.errors.ParseError, sqlglot.errors.TokenError, RecursionError):
        return None


def _additive(tree: Optional[Node]) -> bool:
    """Whether a metric adds up across groups: one SUM, or one COUNT that is not distinct."""
    if isinstance(tree, exp.Sum):
        return True
    return isinstance(tree, exp.Count) and not isinstance(tree.this, exp.Distinct)


# A word that opens an expression which is no single SUM or COUNT call.
_OTHER_START = re.compile(r"\s*(?!(?:sum|count)\b)[a-z_]", re.IGNORECASE)


@functools.lru_cache(maxsize=4096)
def metric_kind(expression: str) -> Tuple[bool, bool]:
    """Whether a metric's expression adds up (_additive) and whether it is a count. Parsing
    takes most of a millisecond: an expression opening with another word is neither without
    it, and projects repeat the same few expressions across their tables."""
    if _OTHER_START.match(expression):
        return False, False
    tree = _metric_tree(expression)
    return _additive(tree), isinstance(tree, exp.Count)


def _quote(name: str) -> str:
    """A name as a quoted identifier of the catalog database."""
    return '"' + name.replace('"', '""') + '"'


def _string(text: Optional[str]) -> str:
    """Text as a string literal of the catalog database (DuckDB), written by the module."""
    return tarvix.sql_literal(text or "", "duckdb")


# information_schema.columns' data_type and udt_name of a column as PostgreSQL gives them, by
# the type DuckDB names there (decimals are numeric whatever their precision).
_DATA_TYPES = {
    "BIGINT": "bigint",
    "INTEGER": "integer",
    "SMALLINT": "smallint",
    "DOUBLE": "double precision",
    "FLOAT": "real",
    "VARCHAR": "character varying",
    "BOOLEAN": "boolean",
    "DATE": "date",
    "TIME": "time without time zone",
    "TIMESTAMP": "timestamp without time zone",
    "TIMESTAMP WITH TIME ZONE": "timestamp with time zone",
    "BLOB": "bytea",
}
_UDT_NAMES = {
    "BIGINT": "int8",
    "INTEGER": "int4",
    "SMALLINT": "int2",
    "DOUBLE": "float8",
    "FLOAT": "float4",
    "VARCHAR": "varchar",
    "BOOLEAN": "bool",
    "DATE": "date",
    "TIME": "time",
    "TIMESTAMP": "timestamp",
    "TIMESTAMP WITH TIME ZONE": "timestamptz",
    "BLOB": "bytea",
}


def _pg_type_name(column: str, names: Mapping[str, str], decimal: str) -> str:
    cases = " ".join(f"WHEN {_string(k)} THEN {_string(v)}" for k, v in names.items())
    return (
        f"CASE WHEN {column} LIKE 'DECIMAL%' THEN {_string(decimal)} "
        f"ELSE CASE {column} {cases} ELSE lower({column}) END END"
    )


class Column:
    __slots__ = ("name", "type_name", "description", "synonyms")

    def __init__(
        self,
        name: str,
        type_name: str,
        description: Optional[str],
        synonyms: Tuple[str, ...] = (),
    ) -> None:
        self.name = name
        self.type_name = type_name
        self.description = description
        self.synonyms = synonyms  # other names a question may call the column by


class ReachedCache:
    """The dimensions each table reaches, kept across project states: they depend on the tables'
    columns and relationships (the structure) and on the table's own metrics, so an edit that
    changes neither (a metric's description, another table's filter) reuses them. The planner's
    join search runs once per table otherwise, which is what describing a table costs."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._structure: Optional[str] = None
        self._by_table: Dict[str, Tuple[str, List[Column]]] = {}

    def reached(
        self,
        answering: tarvix.Project,
        structure: str,
        table: str,
        own: str,
        qualified: List[str],
    ) -> List[Column]:
        """The dimensions of other tables that `table`'s metrics (`qualified`) reach, as catalog
        columns; `structure` and `own` are what they depend on (structure_of, TableEntry)."""
        with self._lock:
            if structure != self._structure:
                self._structure = structure
                self._by_table = {}
            kept = self._by_table.get(table)
            if kept is not None and kept[0] == own:
                return kept[1]
            try:
                found = answering.dimensions(qualified)
            except ValueError:
                found = []
            columns = [
                Column(
                    d["name"],
                    catalog_type(d.get("type")),
                    d.get("description"),
                    tuple(d.get("synonyms") or ()),
                )
                for d in found
                if d["table"] != table
            ]
            self._by_table[table] = (own, columns)
            return columns


def structure_of(bundle: Mapping[str, Any]) -> str:
    """A digest of what the reached dimensions depend on besides a table's own metrics."""
    digest = _structure_digest(bundle)
    for name, model in bundle["tables"].items():
        _add_structure(digest, name, model)
    return str(digest.hexdigest())


def _structure_digest(bundle: Mapping[str, Any]) -> Any:
    return hashlib.sha256(_serialized(bundle.get("join_graph")))


def _add_structure(digest: Any, name: str, model: Mapping[str, Any]) -> None:
    digest.update(_serialized((name, model.get("columns"), model.get("relationships"))))


def _serialized(value: Any) -> bytes:
    """Bytes that differ when the value differs (the module builds a bundle's dicts in the
    same order for the same files): marshal's, tens of times faster than JSON's."""
    try:
        return marshal.dumps(value)
    except ValueError:
        return repr(value).encode()


# A declared type as the catalog's column type: a project repeats a few types many times.
catalog_type = functools.lru_cache(maxsize=1024)(types.catalog_name)


class TableEntry:
    """One project table as the catalog holds it apart from its rows: what its shape is made of
    besides its own columns' names (read back from the rows when the shape is first needed), and
    what finding its reached dimensions takes. `reached` is None until they are found."""

    def __init__(self, name: str, model: Mapping[str, Any], oid: int) -> None:
        self.name = name
        self.oid = oid
        columns = model.get("columns", [])
        self.own_count = len(columns)
        self.own_synonyms = [
            (synonym, c["name"]) for c in columns for synonym in c.get("synonyms") or ()
        ]
        self.time_column: Optional[str] = next(
            (c["name"] for c in columns if c.get("time_dimension")), None
        )
        metrics = model.get("metrics", [])
        self.metrics = [f"{name}.{m['name']}" for m in metrics]
        self.own_key = json.dumps(
            [(m.get("name"), m.get("expr"), m.get("filters")) for m in metrics],
            sort_keys=True,
            default=str,
        )
        self.measures: List[Column] = []
        self.measure_names: Dict[str, str] = {}
        self.measure_types: Dict[str, str] = {}
        additive = set()
        for metric, semantic in zip(metrics, self.metrics):
            self.measure_names[metric["name"]] = semantic
            adds_up, count = metric_kind(str(metric.get("expr", "")))
            if adds_up:
                additive.add(metric["name"])
            self.measure_types[semantic] = COUNT_TYPE if count else MEASURE_TYPE
            self.measures.append(
                Column(
                    metric["name"],
                    self.measure_types[semantic],
                    "measure: " + (metric.get("description") or metric["name"]),
                )
            )
        self.additive = frozenset(additive)
        # A table without metrics reaches nothing: it is whole from the start.
        self.reached: Optional[List[Column]] = None if self.metrics else []
        self.built: Optional[TableShape] = None

    def info(self) -> str:
        """What the entry is made of, as the catalog keeps it beside the table's row."""
        return json.dumps(
            [
                self.own_count,
                self.time_column,
                self.metrics,
                self.own_key,
                [(c.name, c.type_name, c.description) for c in self.measures],
                sorted(self.additive),
                self.own_synonyms,
            ]
        )

    @classmethod
    def of(cls, name: str, oid: int, info: str) -> "TableEntry":
        entry = cls.__new__(cls)
        entry.name, entry.oid = name, oid
        (
            own_count,
            entry.time_column,
            entry.metrics,
            entry.own_key,
            measures,
            additive,
            own_synonyms,
        ) = json.loads(info)
        entry.own_synonyms = [(synonym, column) for synonym, column in own_synonyms]
        entry.own_count = own_count
        entry.measures = [Column(*measure) for measure in measures]
        entry.measure_names = {
            column.name: semantic for column, semantic in zip(entry.measures, entry.metrics)
        }
        entry.measure_types = {
            semantic: column.type_name for column, semantic in zip(entry.measures, entry.metrics)
        }
        entry.additive = frozenset(additive)
        entry.reached = None if entry.metrics else []
        entry.built = None
        return entry

    def shape(self, own: List[Tuple[str, str]]) -> TableShape:
        """The shape, given the table's own columns in order (name, catalog type)."""
        dimensions = {column: f"{self.name}.{column}" for column, _ in own}
        types = dict(own)
        named = list(self.own_synonyms)
        for column in self.reached or []:
            dimensions[column.name] = column.name
            types[column.name] = column.type_name
            named.extend((synonym, column.name) for synonym in column.synonyms)
        # A synonym two columns share names neither (None); a column's own name wins over it.
        synonyms: Dict[str, Optional[str]] = {}
        for synonym, column in named:
            if synonym in dimensions or synonym in self.measure_names:
                continue
            synonyms[synonym] = column if synonyms.get(synonym, column) == column else None
        return TableShape(
            self.name,
            dimensions,
            self.measure_names,
            self.additive,
            self.time_column,
            self.measure_types,
            types,
            synonyms,
        )


def primary_key(model: Mapping[str, Any]) -> List[int]:
    """The numbers of a table's own columns declared its primary key (they keep their numbers
    when its reached dimensions are added after them)."""
    return [
        number
        for number, column in enumerate(model.get("columns", []), 1)
        if column.get("primary_key")
    ]


def own_columns(model: Mapping[str, Any]) -> List[Column]:
    return [
        Column(
            column["name"],
            catalog_type(column.get("type")),
            column.get("description"),
            tuple(column.get("synonyms") or ()),
        )
        for column in model.get("columns", [])
    ]


def shapes_of(
    answering: tarvix.Project, cache: Optional[ReachedCache] = None
) -> Tuple[Dict[str, TableShape], Dict[str, List[Column]], Dict[str, str]]:
    """Each table's shape, its catalog columns in order and its description, every table's
    reached dimensions found at once (what the catalog database finds table by table)."""
    cache = cache or ReachedCache()
    bundle = answering.compile_bundle()
    structure = structure_of(bundle)
    shapes: Dict[str, TableShape] = {}
    columns: Dict[str, List[Column]] = {}
    descriptions: Dict[str, str] = {}
    for oid, (name, model) in enumerate(bundle["tables"].items(), RELATION_OID):
        entry = TableEntry(name, model, oid)
        if entry.reached is None:
            entry.reached = cache.reached(answering, structure, name, entry.own_key, entry.metrics)
        own = own_columns(model)
        shapes[name] = entry.shape([(c.name, c.type_name) for c in own])
        columns[name] = own + entry.reached + entry.measures or [Column("_", "INTEGER", None)]
        descriptions[name] = (model.get("table") or {}).get("description") or ""
    return shapes, columns, descriptions


# Entries remembered for one state of the project, each of a statement text of at most 8 KiB
# (longer ones are not remembered) and what was made of it.
MEMO_SIZE = 1024

# The catalog's own relations are numbered from here, above every oid DuckDB gives its own
# catalog entries (tens of thousands).
RELATION_OID = 1_000_000
# A catalog query that reads columns and names no table (or more than NAMED_AT_ONCE tables
# whose reached dimensions are not yet found) finds them for every table it is about only in a
# project of at most FULL_LISTING_TABLES tables; in a larger one it lists those tables' own
# columns and measures. Finding one table's reached dimensions is the planner's join search
# from its metrics: milliseconds in a small project, up to seconds in one of thousands of
# tables whose every table is reachable.
FULL_LISTING_TABLES = 200
# PostgreSQL's own schemas, with its oids for them.
PG_CATALOG_OID = 11
_SYSTEM_SCHEMAS = f"({PG_CATALOG_OID}, 'pg_catalog'), (13000, 'information_schema')"
# A table's primary key constraint and its index are numbered from its own oid.
KEY_OID_SHIFT = 100_000_000
INDEX_OID_SHIFT = 200_000_000
NAMED_AT_ONCE = 16
# The catalog's rows are sent to DuckDB this many at a time (a JSON document of a few MB).
INSERT_ROWS = 50_000


class CatalogDatabase:
    """The in-memory database of one state of the project.

    The project's tables are rows of two tables of the catalog's own schema (`relations` and
    `attributes`), which the catalog views clients read (pg_class, pg_attribute, pg_description,
    pg_tables, information_schema.tables and .columns) add to DuckDB's own rows, each row made
    from a real DuckDB relation's row (`relation_sample`, and `type_sample` with one column per
    type) so that it reads exactly as DuckDB gives it. A table's own columns and measures are
    there from the start; the dimensions it reaches are added when a statement is about it
    (`complete`), its measures moving past them."""

    def __init__(self, answering: tarvix.Project, cache: Optional[ReachedCache] = None) -> None:
        self._answering = answering
        self._cache = cache or ReachedCache()
        self._lock = threading.Lock()
        self._memo: Dict[Any, Any] = {}
        self.retired = False  # set when a newer state's database replaces this one
        self.connection = duckdb.connect(
            ":memory:",
            config={"autoinstall_known_extensions": False, "autoload_known_extensions": False},
        )
        for statement in [f"CREATE SCHEMA {SCHEMA}", *_catalog_statements(), *_OWN_TABLES]:
            self.connection.execute(statement)
        self._types: Set[str] = set()
        self._add_types(["INTEGER", COUNT_TYPE, MEASURE_TYPE])
        self._structure = self._fill(answering.compile_bundle())
        # Read back once the project's bundle is let go, so that what stays is laid out apart
        # from what went.
        self.tables: Dict[str, int] = dict(
            self.connection.execute(
                f"SELECT relname, oid FROM {CATALOG_SCHEMA}.relations ORDER BY oid"
            ).fetchall()
        )
        self._by_oid = {oid: name for name, oid in self.tables.items()}
        self._waiting = {
            row[0]
            for row in self.connection.execute(
                f"SELECT relname FROM {CATALOG_SCHEMA}.relations WHERE waiting"
            ).fetchall()
        }
        self._entries: Dict[str, TableEntry] = {}
        self.shapes: Mapping[str, TableShape] = _Shapes(self)
        self._samples()
        self._add_missing_columns()
        self.connection.execute("SET enable_external_access = false")
        self.connection.execute("SET lock_configuration = true")

    # --- the project's tables as rows ----------------------------------------------------------

    def _add_types(self, kinds: List[str]) -> None:
        """A column of `type_sample` for each type not there yet (its oid stays the same)."""
        for kind in kinds:
            if kind not in self._types:
                self.connection.execute(
                    f"ALTER TABLE {CATALOG_SCHEMA}.type_sample ADD COLUMN {_quote(kind)} {kind}"
                )
                self._types.add(kind)

    def _fill(self, bundle: Dict[str, Any]) -> str:
        """The rows of each table and of its own columns and measures, sent INSERT_ROWS
        columns at a time; each model is let go once its rows are sent. Returns the project's
        structure_of."""
        digest = _structure_digest(bundle)
        models = bundle.pop("tables")
        relations = _Rows(**_RELATIONS)
        attributes = _Rows(**_ATTRIBUTES)
        for oid, name in enumerate(list(models), RELATION_OID):
            model = models.pop(name)
            _add_structure(digest, name, model)
            entry = TableEntry(name, model, oid)
            listed = own_columns(model) + entry.measures or [Column("_", "INTEGER", None)]
            description = (model.get("table") or {}).get("description") or None
            relations.add(
                oid,
                name,
                description,
                len(listed),
                entry.reached is None,
                entry.info(),
                primary_key(model),
            )
            for number, column in enumerate(listed, 1):
                attributes.add(
                    oid, number, column.name, column.type_name, column.description or None
                )
            if len(attributes) >= INSERT_ROWS or not models:
                self._add_types(sorted(set(attributes.values[3])))
                self._insert("relations", relations)
                self._insert("attributes", attributes)
                relations.clear()
                attributes.clear()
        return str(digest.hexdigest())

    def _insert(self, table: str, rows: "_Rows") -> None:
        """Rows given column by column, sent as one JSON document and read by DuckDB at once."""
        shape = json.dumps({name: [kind] for name, kind in rows.kinds.items()})
        payload = json.dumps(dict(zip(rows.kinds, rows.values)))
        picked = ", ".join(f"unnest(j.{_quote(name)})" for name in rows.kinds)
        self.connection.execute(
            f"INSERT INTO {CATALOG_SCHEMA}.{table} ({', '.join(map(_quote, rows.kinds))}) "
            f"SELECT {picked} FROM (SELECT from_json(?, {_string(shape)}) AS j)",
            [payload],
        )

    def _samples(self) -> None:
        """The views of the project's relations, attributes and descriptions as DuckDB's own
        catalog gives them, read before DuckDB's own rows."""
        run = self.connection.execute
        oids = dict(
            run(
                "SELECT table_name, table_oid FROM duckdb_tables() WHERE schema_name = ?",
                [CATALOG_SCHEMA],
            ).fetchall()
        )
        sample, typed = oids["relation_sample"], oids["type_sample"]
        found = run(
            "SELECT oid FROM duckdb_schemas() WHERE schema_name = ? "
            "AND database_name = current_database()",
            [SCHEMA],
        ).fetchone()
        assert found is not None  # the schema was made above
        (namespace,) = found
        own, public = _string(CATALOG_SCHEMA), _string(SCHEMA)
        relations = f"{CATALOG_SCHEMA}.relations r"
        attributes = f"{CATALOG_SCHEMA}.attributes a"
        # DuckDB's own descriptions, kept once: its view lists every function's, thousands, and
        # read for each statement would cost a read of a table's columns a quarter second.
        descriptions = f"{CATALOG_SCHEMA}.builtin_description"
        run(f"CREATE TABLE {descriptions} AS SELECT * FROM pg_catalog.pg_description")
        described = f"(SELECT * FROM {descriptions} WHERE objoid = {sample} AND objsubid = 0) s"
        # Each view: its source, and the parts that give the project's rows (the values that
        # differ from the sample row's, and what they are read from).
        views: Dict[str, Tuple[str, List[Tuple[Dict[str, str], str]]]] = {
            "pg_class": (
                "pg_catalog.pg_class",
                [
                    (
                        {
                            "oid": "r.oid",
                            "relname": "r.relname",
                            "relnamespace": str(namespace),
                            "relnatts": "r.natts",
                        },
                        f"{relations}, (SELECT * FROM pg_catalog.pg_class WHERE oid = {sample}) s",
                    ),
                    (  # the index of a table's declared primary key
                        {
                            "oid": f"r.oid + {INDEX_OID_SHIFT}",
                            "relname": "r.relname || '_pkey'",
                            "relnamespace": str(namespace),
                            "relnatts": "len(r.key)",
                            "relkind": "'i'",
                        },
                        f"{relations}, (SELECT * FROM pg_catalog.pg_class WHERE oid = {sample}) s "
                        "WHERE len(r.key) > 0",
                    ),
                ],
            ),
            "pg_attribute": (
                "pg_catalog.pg_attribute",
                [
                    (
                        {"attrelid": "a.attrelid", "attname": "a.attname", "attnum": "a.attnum"},
                        f"{attributes} JOIN (SELECT * FROM pg_catalog.pg_attribute "
                        f"WHERE attrelid = {typed}) s ON s.attname = a.type",
                    )
                ],
            ),
            "pg_description": (
                descriptions,
                [
                    (
                        {"objoid": "r.oid", "objsubid": "0", "description": "r.description"},
                        f"{relations}, {described}",
                    ),
                    (
                        {
                            "objoid": "a.attrelid",
                            "objsubid": "a.attnum",
                            "description": "a.description",
                        },
                        f"{attributes}, {described}",
                    ),
                ],
            ),
            "pg_tables": (
                "pg_catalog.pg_tables",
                [
                    (
                        {"schemaname": public, "tablename": "r.relname"},
                        f"{relations}, (SELECT * FROM pg_catalog.pg_tables "
                        f"WHERE schemaname = {own} AND tablename = 'relation_sample') s",
                    )
                ],
            ),
            "information_schema_tables": (
                "information_schema.tables",
                [
                    (
                        {
                            "table_schema": public,
                            "table_name": "r.relname",
                            "table_comment": "r.description",
                        },
                        f"{relations}, (SELECT * FROM information_schema.tables "
                        f"WHERE table_schema = {own} AND table_name = 'relation_sample') s",
                    )
                ],
            ),
            "information_schema_columns": (
                "information_schema.columns",
                [
                    (
                        {
                            "table_schema": public,
                            "table_name": "r.relname",
                            "column_name": "a.attname",
                            "ordinal_position": "a.attnum",
                            "column_comment": "a.description",
                            "data_type": _pg_type_name("s.data_type", _DATA_TYPES, "numeric"),
                            "udt_schema": "'pg_catalog'",
                            "udt_name": _pg_type_name("s.data_type", _UDT_NAMES, "numeric"),
                        },
                        f"{attributes} JOIN {relations} ON r.oid = a.attrelid "
                        f"JOIN (SELECT * FROM information_schema.columns WHERE table_schema = "
                        f"{own} AND table_name = 'type_sample') s ON s.column_name = a.type",
                    )
                ],
            ),
        }
        for name, (source, parts) in views.items():
            # Each value is cast to the type DuckDB gives the column, so the rows read alike.
            kinds = {
                str(row[0]).lower(): (str(row[0]), row[1])
                for row in run(f"DESCRIBE SELECT * FROM {source}").fetchall()
            }
            selects = [
                "SELECT s.* REPLACE ("
                + ", ".join(
                    f"CAST({value} AS {kinds[column][1]}) AS {_quote(kinds[column][0])}"
                    for column, value in values.items()
                )
                + f") FROM {rows}"
                for values, rows in parts
            ]
            run(
                f"CREATE VIEW {CATALOG_SCHEMA}.project_{name} AS "
                + " UNION ALL ".join([*selects, f"SELECT * FROM {source}"])
            )
        # The keys as information_schema gives them (Metabase reads its columns' keys there).
        named = (
            "current_database() AS constraint_catalog, "
            f"{public} AS constraint_schema, r.relname || '_pkey' AS constraint_name, "
            f"current_database() AS table_catalog, {public} AS table_schema, "
            "r.relname AS table_name"
        )
        run(
            f"CREATE VIEW {CATALOG_SCHEMA}.project_information_schema_table_constraints AS "
            "SELECT * FROM information_schema.table_constraints UNION ALL BY NAME "
            f"SELECT {named}, 'PRIMARY KEY' AS constraint_type, 'NO' AS is_deferrable, "
            "'NO' AS initially_deferred, 'YES' AS enforced, "
            f"CAST(NULL AS VARCHAR) AS nulls_distinct FROM {relations} WHERE len(r.key) > 0"
        )
        run(
            f"CREATE VIEW {CATALOG_SCHEMA}.project_information_schema_key_column_usage AS "
            "SELECT * FROM information_schema.key_column_usage UNION ALL BY NAME "
            f"SELECT {named}, a.attname AS column_name, "
            "CAST(list_position(r.key, a.attnum) AS BIGINT) AS ordinal_position, "
            f"CAST(NULL AS BIGINT) AS position_in_unique_constraint FROM {relations} "
            f"JOIN {attributes} ON a.attrelid = r.oid AND list_contains(r.key, a.attnum)"
        )
        # PostgreSQL's own schemas, which clients exclude by their oid (psql's completion).
        run(
            f"CREATE VIEW {CATALOG_SCHEMA}.project_pg_namespace AS "
            "SELECT * FROM pg_catalog.pg_namespace UNION ALL BY NAME "
            f"SELECT CAST(oid AS BIGINT) AS oid, nspname, 10 AS nspowner "
            f"FROM (VALUES {_SYSTEM_SCHEMAS}) AS s(oid, nspname)"
        )
        # A table's declared primary key: its constraint and the unique index it names.
        keyed = f"FROM {relations} WHERE len(r.key) > 0"
        run(
            f"CREATE VIEW {CATALOG_SCHEMA}.project_pg_constraint AS "
            "SELECT * FROM pg_catalog.pg_constraint UNION ALL BY NAME "
            f"SELECT r.oid + {KEY_OID_SHIFT} AS oid, r.relname || '_pkey' AS conname, "
            f"CAST({namespace} AS BIGINT) AS connamespace, 'p' AS contype, "
            "false AS condeferrable, false AS condeferred, true AS convalidated, "
            f"r.oid AS conrelid, 0 AS contypid, CAST(r.oid + {INDEX_OID_SHIFT} AS INTEGER) "
            "AS conindid, 0 AS conparentid, 0 AS confrelid, true AS conislocal, "
            "0 AS coninhcount, true AS connoinherit, r.key AS conkey, "
            f"CAST(NULL AS VARCHAR) AS conbin {keyed}"
        )
        run(
            f"CREATE VIEW {CATALOG_SCHEMA}.project_pg_index AS "
            "SELECT * FROM pg_catalog.pg_index UNION ALL BY NAME "
            f"SELECT r.oid + {INDEX_OID_SHIFT} AS indexrelid, r.oid AS indrelid, "
            "CAST(len(r.key) AS INTEGER) AS indnatts, CAST(len(r.key) AS INTEGER) AS indnkeyatts, "
            "true AS indisunique, true AS indisprimary, false AS indisexclusion, "
            "true AS indimmediate, false AS indisclustered, true AS indisvalid, "
            "false AS indcheckxmin, true AS indisready, true AS indislive, "
            "false AS indisreplident, CAST(r.key AS INTEGER[]) AS indkey, "
            "[0 for k in r.key] AS indcollation, [0 for k in r.key] AS indclass, "
            "CAST([0 for k in r.key] AS INTEGER[]) AS indoption, "
            f"CAST(NULL AS VARCHAR) AS indexprs {keyed}"
        )

    # --- a table's reached dimensions, found when a statement is about it -----------------------

    def complete(self, names: Iterable[str]) -> None:
        """Adds the reached dimensions of the tables `names` whose dimensions are not found yet:
        one UPDATE moving their measures past them, one INSERT of them."""
        with self._lock:
            todo = sorted(set(names) & self._waiting)
            if not todo:
                return
            # A state already replaced may be read by a statement that started before: what it
            # finds is not kept for the states after it.
            cache = self._cache if not self.retired else ReachedCache()
            found = {
                name: cache.reached(
                    self._answering,
                    self._structure,
                    name,
                    self.entry(name).own_key,
                    self.entry(name).metrics,
                )
                for name in todo
            }
            self._add_types(sorted({c.type_name for columns in found.values() for c in columns}))
            shifts = _Rows(oid="BIGINT", own="BIGINT", added="BIGINT")
            attributes = _Rows(**_ATTRIBUTES)
            for name in todo:
                entry, columns = self.entry(name), found[name]
                if columns:
                    shifts.add(entry.oid, entry.own_count, len(columns))
                for number, column in enumerate(columns, entry.own_count + 1):
                    attributes.add(
                        entry.oid, number, column.name, column.type_name, column.description or None
                    )
            if shifts.values[0]:
                run = self.connection.execute
                run("BEGIN")
                try:
                    self._insert("shifts", shifts)
                    run(
                        f"UPDATE {CATALOG_SCHEMA}.attributes a SET attnum = a.attnum + s.added "
                        f"FROM {CATALOG_SCHEMA}.shifts s WHERE a.attrelid = s.oid "
                        "AND a.attnum > s.own"
                    )
                    run(
                        f"UPDATE {CATALOG_SCHEMA}.relations r SET natts = r.natts + s.added "
                        f"FROM {CATALOG_SCHEMA}.shifts s WHERE r.oid = s.oid"
                    )
                    self._insert("attributes", attributes)
                    run(f"DELETE FROM {CATALOG_SCHEMA}.shifts")
                    run(
                        f"UPDATE {CATALOG_SCHEMA}.relations SET waiting = false "
                        f"WHERE relname IN (SELECT unnest(?::VARCHAR[]))",
                        [todo],
                    )
                    run("COMMIT")
                except BaseException:
                    run("ROLLBACK")
                    raise
            for name in todo:
                self.entry(name).reached = found[name]
                self._waiting.discard(name)

    def entry(self, name: str) -> TableEntry:
        """A table's entry, read from its row when first needed."""
        entry = self._entries.get(name)
        if entry is None:
            cursor = self.cursor()
            try:
                (info,) = cursor.execute(
                    f"SELECT info FROM {CATALOG_SCHEMA}.relations WHERE oid = ?",
                    [self.tables[name]],
                ).fetchone()
            finally:
                cursor.close()
            entry = self._entries.setdefault(name, TableEntry.of(name, self.tables[name], info))
        return entry

    def own_column_type(self, table: str, column: str) -> Optional[str]:
        """The catalog type of one of a project table's own columns; None for anything else."""
        if table not in self.tables:
            return None
        entry = self.entry(table)
        cursor = self.cursor()
        try:
            found = cursor.execute(
                f"SELECT type FROM {CATALOG_SCHEMA}.attributes WHERE attrelid = ? "
                "AND attnum <= ? AND attname = ?",
                [entry.oid, entry.own_count, column],
            ).fetchone()
        finally:
            cursor.close()
        return None if found is None else str(found[0])

    def shape(self, name: str) -> TableShape:
        """A table's shape, its reached dimensions found first."""
        if name in self._waiting:
            self.complete([name])
        entry = self.entry(name)
        if entry.built is None:
            cursor = self.cursor()
            try:
                own = cursor.execute(
                    f"SELECT attname, type FROM {CATALOG_SCHEMA}.attributes WHERE attrelid = ? "
                    "AND attnum <= ? ORDER BY attnum",
                    [entry.oid, entry.own_count],
                ).fetchall()
            finally:
                cursor.close()
            entry.built = entry.shape([(row[0], row[1]) for row in own])
        return entry.built

    def incomplete(self, tree: Node) -> List[str]:
        """The project tables a statement reads whose reached dimensions are not found yet."""
        out = []
        for table in tree.find_all(exp.Table):
            for name in (table.name, table.name.lower()):
                if name in self._waiting:
                    out.append(name)
        return out

    def about(self, tree: Node) -> List[str]:
        """The tables whose reached dimensions a catalog query needs: none unless it reads
        columns (pg_attribute, information_schema.columns, descriptions); then the tables it
        names (by name, a LIKE or anchored regular expression over names, or an oid), or every
        table when it names none, as FULL_LISTING_TABLES and NAMED_AT_ONCE bound."""
        if not _reads_columns(tree):
            return []
        named = self._named(tree)
        wanted = named if named else set(self.tables)
        waiting = [n for n in wanted if n in self._waiting]
        if len(waiting) <= NAMED_AT_ONCE or len(self.tables) <= FULL_LISTING_TABLES:
            return waiting
        return []

    def _named(self, tree: Node) -> Set[str]:
        named = set()
        for literal in tree.find_all(exp.Literal):
            text = str(literal.this)
            if text.isdigit():
                table = self._by_oid.get(int(text))
                if table is not None:
                    named.add(table)
                continue
            if not literal.is_string:
                continue
            bare = text.rpartition(".")[2].strip('"')
            if text in self.tables or bare in self.tables:
                named.add(text if text in self.tables else bare)
                continue
            pattern = _name_pattern(text)
            if pattern is not None:
                named.update(n for n in self.tables if pattern.fullmatch(n))
        return named

    # --- what the state remembers ----------------------------------------------------------------

    def cursor(self) -> Any:
        return self.connection.cursor()

    def recalled(self, key: Any) -> Any:
        """What `remember` kept under `key` for this state of the project, or None."""
        return self._memo.get(key)

    def remember(self, key: Any, value: Any) -> None:
        """Keeps what depends on this state of the project alone (how a statement is sorted, a
        catalog query's rewriting, a question's columns), up to MEMO_SIZE entries: past that the
        memo starts anew."""
        if len(self._memo) >= MEMO_SIZE:
            self._memo.clear()
        self._memo[key] = value

    def _add_missing_columns(self) -> None:
        """Columns of a view that DuckDB already has are taken as they are; a constant is added
        only for one it lacks (each DuckDB release fills in more)."""
        for name, extra in _EXTRA_COLUMNS.items():
            source = (
                f"{CATALOG_SCHEMA}.project_{name}"
                if name in _PROJECT_ROWS
                else f"pg_catalog.{name}"
            )
            try:
                have = {row[0] for row in self.connection.execute(f"DESCRIBE {source}").fetchall()}
            except (
                duckdb.Error
            ):  # an older DuckDB without this view: an empty table of what drivers ask
                columns = ", ".join(
                    f"{column} {_type_of_constant(value)}"
                    for column, value in {"oid": "0", **_MISSING.get(name, {}), **extra}.items()
                )
                self.connection.execute(f"CREATE TABLE {CATALOG_SCHEMA}.{name} ({columns})")
                continue
            changed = _REPLACED.get(name, {})
            added = "".join(
                f", {value} AS {column}"
                for column, value in {**extra, **changed}.items()
                if column not in have
            )
            where = f" WHERE {_VISIBLE[name]}" if name in _VISIBLE else ""
            kept = ", ".join(
                f"{value} AS {column}" for column, value in changed.items() if column in have
            )
            replaced = f" REPLACE ({kept})" if kept else ""
            self.connection.execute(
                f"CREATE VIEW {CATALOG_SCHEMA}.{name} AS "
                f"SELECT *{replaced}{added} FROM {source}{where}"
            )
        for name, column in _INFORMATION_SCHEMA.items():
            source = (
                f"{CATALOG_SCHEMA}.project_information_schema_{name}"
                if f"information_schema_{name}" in _PROJECT_ROWS
                else f"information_schema.{name}"
            )
            self.connection.execute(
                f"CREATE VIEW {CATALOG_SCHEMA}.information_schema_{name} AS SELECT * FROM "
                f"{source} WHERE {column} NOT IN {_OWN_SCHEMAS}"
            )


class _Shapes(Mapping[str, TableShape]):
    """The tables' shapes by name; looking one up finds its reached dimensions first."""

    def __init__(self, database: CatalogDatabase) -> None:
        self._database = database

    def __getitem__(self, name: str) -> TableShape:
        return self._database.shape(name)

    def __contains__(self, name: object) -> bool:
        return name in self._database.tables

    def __iter__(self) -> Iterator[str]:
        return iter(self._database.tables)

    def __len__(self) -> int:
        return len(self._database.tables)


class _Rows:
    """Rows gathered column by column, for CatalogDatabase._insert."""

    def __init__(self, **kinds: str) -> None:
        self.kinds = kinds
        self.values: List[List[Any]] = [[] for _ in kinds]

    def add(self, *row: Any) -> None:
        for values, value in zip(self.values, row):
            values.append(value)

    def clear(self) -> None:
        for values in self.values:
            values.clear()

    def __len__(self) -> int:
        return len(self.values[0])


_RELATIONS = {
    "oid": "BIGINT",
    "relname": "VARCHAR",
    "description": "VARCHAR",
    "natts": "BIGINT",
    "waiting": "BOOLEAN",
    "info": "VARCHAR",
    "key": "BIGINT[]",
}
_ATTRIBUTES = {
    "attrelid": "BIGINT",
    "attnum": "BIGINT",
    "attname": "VARCHAR",
    "type": "VARCHAR",
    "description": "VARCHAR",
}
# The catalogs whose rows of the project's tables are its own rows (CatalogDatabase._samples).
_PROJECT_ROWS = frozenset(
    (
        "pg_class",
        "pg_namespace",
        "pg_constraint",
        "pg_index",
        "pg_attribute",
        "pg_description",
        "pg_tables",
        "information_schema_tables",
        "information_schema_columns",
        "information_schema_table_constraints",
        "information_schema_key_column_usage",
    )
)
# The catalog's own tables: the project's relations and attributes, the shifts of one
# completion, and the two relations whose catalog rows every project row is made from.
_OWN_TABLES = [
    f"CREATE TABLE {CATALOG_SCHEMA}.relations "
    "(oid BIGINT, relname VARCHAR, description VARCHAR, natts BIGINT, waiting BOOLEAN, "
    "info VARCHAR, key BIGINT[])",
    f"CREATE TABLE {CATALOG_SCHEMA}.attributes "
    "(attrelid BIGINT, attnum BIGINT, attname VARCHAR, type VARCHAR, description VARCHAR)",
    f"CREATE TABLE {CATALOG_SCHEMA}.shifts (oid BIGINT, own BIGINT, added BIGINT)",
    f"CREATE TABLE {CATALOG_SCHEMA}.relation_sample ({_quote('_')} INTEGER)",
    f"CREATE TABLE {CATALOG_SCHEMA}.type_sample ({_quote('_')} INTEGER)",
]
# The catalogs whose reading is reading columns.
_COLUMN_CATALOGS = frozenset(("pg_attribute", "pg_description", "columns", "pg_attrdef"))


def _reads_columns(tree: Node) -> bool:
    if any(t.name.lower() in _COLUMN_CATALOGS for t in tree.find_all(exp.Table)):
        return True
    return any(_function_name(node) == "col_description" for node in tree.find_all(exp.Func))


def _name_pattern(text: str) -> Optional["re.Pattern[str]"]:
    """What a string compared with names matches: an anchored regular expression (psql's
    `^(orders)$`), or a LIKE pattern (`order%`, `order\\_items`); None for other text."""
    if len(text) > 2 and text.startswith("^") and text.endswith("$"):
        try:
            return re.compile(text)
        except re.error:
            return None
    if "%" not in text and "_" not in text:
        return None
    spelled, escaped = [], False
    for char in text:
        if escaped:
            spelled.append(re.escape(char))
            escaped = False
        elif char == "\\":
            escaped = True
        elif char == "%":
            spelled.append(".*")
        elif char == "_":
            spelled.append(".")
        else:
            spelled.append(re.escape(char))
    return re.compile("".join(spelled), re.IGNORECASE | re.DOTALL)


# The catalog database's own schemas, whose rows clients do not see.
_OWN_SCHEMAS = f"({_string(CATALOG_SCHEMA)}, {_string('main')})"
_EXTRA_COLUMNS: Dict[str, Dict[str, str]] = {
    "pg_class": {"relforcerowsecurity": "false", "relam": "0", "tableoid": "1259"},
    "pg_namespace": {},
    "pg_attribute": {},
    "pg_type": {},
    "pg_index": {"indnullsnotdistinct": "false"},
    "pg_constraint": {"conparentid": "0", "tableoid": "2606"},
    "pg_attrdef": {},
    "pg_description": {},
    "pg_database": {
        "datistemplate": "false",
        "datallowconn": "true",
        "datdba": "10",
        "encoding": "6",
        "datcollate": "'C'",
        "datctype": "'C'",
        "datacl": "NULL",
        "dattablespace": "0",
        "datconnlimit": "-1",
        "datlocprovider": "'c'",
        "daticulocale": "CAST(NULL AS VARCHAR)",
        "daticurules": "CAST(NULL AS VARCHAR)",
        "datcollversion": "CAST(NULL AS VARCHAR)",
    },
    "pg_proc": {},
    "pg_collation": {"collnamespace": "0", "collprovider": "'c'"},
    "pg_enum": {},
    "pg_tables": {},
    "pg_views": {},
    "pg_sequence": {},
    "pg_depend": {},
}
# The activity counted for each table, which the endpoint keeps none of.
_TABLE_STATISTICS = (
    "relid BIGINT, schemaname VARCHAR, relname VARCHAR, seq_scan BIGINT, "
    "last_seq_scan TIMESTAMPTZ, seq_tup_read BIGINT, idx_scan BIGINT, last_idx_scan TIMESTAMPTZ, "
    "idx_tup_fetch BIGINT, n_tup_ins BIGINT, n_tup_upd BIGINT, n_tup_del BIGINT, "
    "n_tup_hot_upd BIGINT, n_tup_newpage_upd BIGINT, n_live_tup BIGINT, n_dead_tup BIGINT, "
    "n_mod_since_analyze BIGINT, n_ins_since_vacuum BIGINT, last_vacuum TIMESTAMPTZ, "
    "last_autovacuum TIMESTAMPTZ, last_analyze TIMESTAMPTZ, last_autoanalyze TIMESTAMPTZ, "
    "vacuum_count BIGINT, autovacuum_count BIGINT, analyze_count BIGINT, "
    "autoanalyze_count BIGINT"
)
_EMPTY_TABLES: Dict[str, str] = {
    "pg_inherits": "inhrelid BIGINT, inhparent BIGINT, inhseqno INTEGER, inhdetachpending BOOLEAN",
    "pg_roles": "oid BIGINT, rolname VARCHAR, rolsuper BOOLEAN, rolinherit BOOLEAN, rolcreaterole BOOLEAN, "
    "rolcreatedb BOOLEAN, rolcanlogin BOOLEAN, rolreplication BOOLEAN, rolconnlimit INTEGER, "
    "rolvaliduntil TIMESTAMP, rolbypassrls BOOLEAN, rolconfig VARCHAR[]",
    "pg_user": "usename VARCHAR, usesysid BIGINT, usecreatedb BOOLEAN, usesuper BOOLEAN",
    "pg_matviews": "schemaname VARCHAR, matviewname VARCHAR, matviewowner VARCHAR, definition VARCHAR",
    "pg_trigger": "oid BIGINT, tgrelid BIGINT, tgname VARCHAR, tgenabled VARCHAR, tgisinternal BOOLEAN, "
    "tgparentid BIGINT, tgfoid BIGINT, tgtype INTEGER",
    "pg_policy": "oid BIGINT, polname VARCHAR, polrelid BIGINT, polcmd VARCHAR, polpermissive BOOLEAN, "
    "polroles BIGINT[], polqual VARCHAR, polwithcheck VARCHAR",
    "pg_statistic_ext": "oid BIGINT, stxrelid BIGINT, stxname VARCHAR, stxnamespace BIGINT, stxowner BIGINT, "
    "stxstattarget INTEGER, stxkeys INTEGER[], stxkind VARCHAR[]",
    "pg_publication": "oid BIGINT, pubname VARCHAR, puballtables BOOLEAN",
    "pg_publication_rel": "oid BIGINT, prpubid BIGINT, prrelid BIGINT",
    "pg_publication_namespace": "oid BIGINT, pnpubid BIGINT, pnnspid BIGINT",
    "pg_range": "rngtypid BIGINT, rngsubtype BIGINT, rngmultitypid BIGINT",
    "pg_extension": "oid BIGINT, extname VARCHAR, extowner BIGINT, extnamespace BIGINT, extversion VARCHAR",
    "pg_foreign_table": "ftrelid BIGINT, ftserver BIGINT, ftoptions VARCHAR[]",
    "pg_partitioned_table": "partrelid BIGINT, partstrat VARCHAR, partnatts INTEGER",
    "pg_rewrite": "oid BIGINT, rulename VARCHAR, ev_class BIGINT",
    "pg_event_trigger": "oid BIGINT, evtname VARCHAR",
    "pg_am": "oid BIGINT, amname VARCHAR, amhandler BIGINT, amtype VARCHAR",
    "pg_opclass": "oid BIGINT, opcmethod BIGINT, opcname VARCHAR, opcnamespace BIGINT, "
    "opcowner BIGINT, opcfamily BIGINT, opcintype BIGINT, opcdefault BOOLEAN, opckeytype BIGINT",
    "pg_opfamily": "oid BIGINT, opfmethod BIGINT, opfname VARCHAR, opfnamespace BIGINT, "
    "opfowner BIGINT",
    "pg_stat_activity": "datid BIGINT, datname VARCHAR, pid INTEGER, leader_pid INTEGER, "
    "usesysid BIGINT, usename VARCHAR, application_name VARCHAR, client_addr VARCHAR, "
    "client_hostname VARCHAR, client_port INTEGER, backend_start TIMESTAMPTZ, "
    "xact_start TIMESTAMPTZ, query_start TIMESTAMPTZ, state_change TIMESTAMPTZ, "
    "wait_event_type VARCHAR, wait_event VARCHAR, state VARCHAR, backend_xid BIGINT, "
    "backend_xmin BIGINT, query_id BIGINT, query VARCHAR, backend_type VARCHAR",
    "pg_stat_user_tables": _TABLE_STATISTICS,
    "pg_stat_all_tables": _TABLE_STATISTICS,
}
# The system column psql's \dd joins descriptions by: the oid of the catalog a row is in.
_TABLE_OIDS = {
    "pg_class": 1259,
    "pg_constraint": 2606,
    "pg_opclass": 2616,
    "pg_opfamily": 2753,
    "pg_rewrite": 2618,
    "pg_trigger": 2620,
}
# Rows of the catalogs this database holds as tables of their own.
HEAP_OID = 2
BTREE_OID = 403
_ROWS: Dict[str, str] = {
    "pg_am": f"({HEAP_OID}, 'heap', 0, 't'), ({BTREE_OID}, 'btree', 0, 'i')",
}


# format_type as PostgreSQL spells the types (DuckDB's gives their internal names). DuckDB's looks
# each type up in its list of every type, a tenth of a millisecond a row: a table's 2,000 columns
# in psql's `\d` took a quarter second. The names are asked of it once, for every oid a column's
# type can have (a PostgreSQL type's, or DuckDB's own type id, as it is or moved past PostgreSQL's
# range), and kept in a table read by a join.
_PG_SPELLINGS = (
    "WHEN 'int8' THEN 'bigint' WHEN 'int4' THEN 'integer' WHEN 'int2' THEN 'smallint' "
    "WHEN 'float8' THEN 'double precision' WHEN 'float4' THEN 'real' "
    "WHEN 'varchar' THEN 'character varying' WHEN 'bool' THEN 'boolean' "
    "WHEN 'timestamp' THEN 'timestamp without time zone' "
    "WHEN 'timestamptz' THEN 'timestamp with time zone'"
)
_TYPE_NAMES = (
    f"CREATE TABLE {CATALOG_SCHEMA}.type_names AS SELECT pg_oid, CASE name {_PG_SPELLINGS} "
    "ELSE name END AS name FROM (SELECT pg_oid, pg_catalog.format_type(pg_oid, -1) AS name "
    "FROM (SELECT oid AS pg_oid FROM pg_catalog.pg_type UNION SELECT type_oid FROM duckdb_types() "
    "UNION SELECT type_oid + 16384 FROM duckdb_types()) WHERE pg_oid IS NOT NULL) "
    "WHERE name IS NOT NULL"
)
_FORMAT_TYPE = (
    f"CREATE MACRO {CATALOG_SCHEMA}.format_type(t, m) AS "
    f"(SELECT n.name FROM {CATALOG_SCHEMA}.type_names n WHERE n.pg_oid = t) || "
    "CASE WHEN m > 0 THEN concat('(', m // 1000, ',', m % 1000, ')') ELSE '' END"
)


# PostgreSQL's functions that DuckDB lacks, as macros of the catalog schema. A name is quoted
# unless it is lower case and no keyword but an unreserved one (DuckDB's keywords are
# PostgreSQL's); arrays are one-dimensional, numbered from 1.
_MACROS: Dict[str, str] = {
    "quote_ident": "(x) AS CASE WHEN regexp_full_match(x, '[a-z_][a-z0-9_$]*') AND NOT EXISTS "
    "(SELECT 1 FROM duckdb_keywords() WHERE keyword_name = x "
    "AND keyword_category <> 'unreserved') THEN x "
    "ELSE chr(34) || replace(x, chr(34), chr(34) || chr(34)) || chr(34) END",
    "quote_literal": "(x) AS chr(39) || replace(CAST(x AS VARCHAR), chr(39), chr(39) || chr(39)) "
    "|| chr(39)",
    "quote_nullable": "(x) AS coalesce(chr(39) || replace(CAST(x AS VARCHAR), chr(39), "
    "chr(39) || chr(39)) || chr(39), 'NULL')",
    "parse_ident": '(x) AS list_transform(regexp_extract_all(x, \'"(?:[^"]|"")*"|[^.]+\'), '
    "lambda p: CASE WHEN p[1] = chr(34) THEN replace(p[2:-2], chr(34) || chr(34), chr(34)) "
    "ELSE lower(p) END)",
    "array_lower": "(a, d) AS CASE WHEN d = 1 AND len(a) > 0 THEN 1 END",
    "array_upper": "(a, d) AS CASE WHEN d = 1 AND len(a) > 0 THEN len(a) END",
    "array_length": "(a, d) AS CASE WHEN d = 1 AND len(a) > 0 THEN len(a) END",
    "_pg_expandarray": "(a) AS unnest(list_transform(a, lambda v, i: {'x': v, 'n': i}))",
}
# Set-returning functions read in FROM, as table macros of the catalog schema.
_KEYWORD_CATEGORIES = (
    "CASE keyword_category WHEN 'unreserved' THEN 'U' WHEN 'column_name' THEN 'C' "
    "WHEN 'type_function' THEN 'T' ELSE 'R' END"
)
_TABLE_MACROS: Dict[str, str] = {
    "_pg_expandarray": "(a) AS TABLE SELECT unnest(a) AS x, generate_subscripts(a, 1) AS n",
    "pg_get_keywords": "() AS TABLE SELECT keyword_name AS word, "
    f"{_KEYWORD_CATEGORIES} AS catcode, true AS barelabel, "
    "keyword_category AS catdesc, 'can be bare label' AS baredesc "
    "FROM duckdb_keywords() ORDER BY keyword_name",
}


def _catalog_statements() -> List[str]:
    statements = [f"CREATE SCHEMA {CATALOG_SCHEMA}", _TYPE_NAMES, _FORMAT_TYPE]
    for name, body in _MACROS.items():
        statements.append(f"CREATE MACRO {CATALOG_SCHEMA}.{name}{body}")
    for name, body in _TABLE_MACROS.items():
        statements.append(f"CREATE MACRO {CATALOG_SCHEMA}.{name}_rows{body}")
    for name, columns in _EMPTY_TABLES.items():
        if name in _TABLE_OIDS:
            columns += f", tableoid BIGINT DEFAULT {_TABLE_OIDS[name]}"
        statements.append(f"CREATE TABLE {CATALOG_SCHEMA}.{name} ({columns})")
        if name in _ROWS:
            statements.append(f"INSERT INTO {CATALOG_SCHEMA}.{name} VALUES {_ROWS[name]}")
    return statements


# The columns of the views older DuckDB releases lack, as constants of their type.
_MISSING: Dict[str, Dict[str, str]] = {
    "pg_collation": {"collname": "''"},
}


def _type_of_constant(value: str) -> str:
    if value in ("true", "false"):
        return "BOOLEAN"
    if value.lstrip("-").isdigit():
        return "BIGINT"
    return "VARCHAR"


# The rows of the catalog database's own schemas are left out of what clients see.
_HIDDEN = f"(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname IN {_OWN_SCHEMAS})"
_VISIBLE: Dict[str, str] = {
    "pg_class": f"relnamespace NOT IN {_HIDDEN}",
    "pg_namespace": f"oid NOT IN {_HIDDEN}",
    "pg_attribute": f"attrelid NOT IN (SELECT oid FROM pg_catalog.pg_class WHERE relnamespace IN {_HIDDEN})",
    "pg_tables": f"schemaname NOT IN {_OWN_SCHEMAS}",
    "pg_views": f"schemaname NOT IN {_OWN_SCHEMAS}",
}
# DuckDB numbers its own catalog's relations anew in each statement: the one oid clients compare
# (a description's class, 'pg_class'::regclass) is PostgreSQL's fixed one.
PG_CLASS_OID = 1259
# Columns whose values DuckDB gives differently from what clients join them with.
# A table's access method is PostgreSQL's heap, and its options an empty list (psql appends to it).
_REPLACED: Dict[str, Dict[str, str]] = {
    "pg_description": {"classoid": str(PG_CLASS_OID)},
    "pg_class": {
        "relam": f"CASE relkind WHEN 'r' THEN {HEAP_OID} WHEN 'i' THEN {BTREE_OID} ELSE 0 END",
        "reloptions": "CAST(NULL AS VARCHAR[])",
        "relreplident": "'d'",
    },
    "pg_attribute": {
        "attstorage": "CASE WHEN attlen = -1 THEN 'x' ELSE 'p' END",
        "attstattarget": "-1",
    },
}
_INFORMATION_SCHEMA: Dict[str, str] = {
    "tables": "table_schema",
    "columns": "table_schema",
    "schemata": "schema_name",
    "views": "table_schema",
    "table_constraints": "table_schema",
    "key_column_usage": "table_schema",
}

CATALOG_TABLES = frozenset(_EXTRA_COLUMNS) | frozenset(_EMPTY_TABLES)


class Catalogs:
    """The catalog database of the current project state, rebuilt when the project changes."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._current: Optional[Tuple[Any, CatalogDatabase]] = None  # replaced whole
        self._reached = ReachedCache()

    def cached(self, key: Any) -> Optional[CatalogDatabase]:
        current = self._current
        return current[1] if current is not None and current[0] == key else None

    def of(self, answering: tarvix.Project, key: Any) -> CatalogDatabase:
        with self._lock:
            current = self._current
            if current is None or current[0] != key:
                if current is not None:
                    current[1].retired = True
                current = self._current = (key, CatalogDatabase(answering, self._reached))
            return current[1]


def setting(name: str, overrides: Mapping[str, str]) -> Optional[str]:
    key = name.lower()
    return overrides.get(key, SETTINGS.get(key))


# What a startup packet carries besides settings.
NOT_SETTINGS = frozenset(("user", "database", "options", "replication"))


def all_settings(overrides: Mapping[str, str]) -> List[Tuple[str, str]]:
    """Every setting of a session by name, as SHOW ALL and pg_settings list them."""
    names = sorted({*SETTINGS, *overrides} - NOT_SETTINGS)
    return [(name, overrides.get(name, SETTINGS.get(name, ""))) for name in names]


# pg_settings' columns, each but name and setting with the value every row has.
_SETTINGS_COLUMNS = (
    ("unit", "CAST(NULL AS VARCHAR)"),
    ("category", "'Client Connection Defaults'"),
    ("short_desc", "''"),
    ("extra_desc", "CAST(NULL AS VARCHAR)"),
    ("context", "'user'"),
    ("vartype", "'string'"),
    ("min_val", "CAST(NULL AS VARCHAR)"),
    ("max_val", "CAST(NULL AS VARCHAR)"),
    ("enumvals", "CAST(NULL AS VARCHAR[])"),
    ("sourcefile", "CAST(NULL AS VARCHAR)"),
    ("sourceline", "CAST(NULL AS INTEGER)"),
    ("pending_restart", "false"),
)


def _settings_table(table: exp.Table, session: Mapping[str, str]) -> Node:
    """pg_settings as the session's settings (all_settings), each with its value at start."""
    rows = ", ".join(
        f"({_string(name)}, {_string(value)}, "
        f"{_string('session' if name in session else 'default')}, "
        f"{_string(SETTINGS.get(name, value))})"
        for name, value in all_settings(session)
    )
    constants = ", ".join(f"{value} AS {name}" for name, value in _SETTINGS_COLUMNS)
    select = sqlglot.parse_one(
        f"SELECT name, setting, {constants}, source, boot_val, boot_val AS reset_val "
        f"FROM (VALUES {rows}) AS s(name, setting, source, boot_val)",
        read="duckdb",
    )
    return exp.Subquery(
        this=select, alias=exp.TableAlias(this=exp.to_identifier(table.alias or "pg_settings"))
    )


def _format(args: List[Node]) -> Optional[Node]:
    """format(text, ...) with %s, %I, %L and %% as the concatenation it makes; None where the
    format is not a literal or asks for more than it is given."""
    if not args or not (isinstance(args[0], exp.Literal) and args[0].is_string):
        return None
    spelled, values = str(args[0].this), list(args[1:])
    parts: List[Node] = []
    at, used = 0, 0
    for found in re.finditer(r"%(?:(\d+)\$)?([sIL%])", spelled):
        if found.start() > at:
            parts.append(exp.Literal.string(spelled[at : found.start()]))
        at = found.end()
        kind = found.group(2)
        if kind == "%":
            parts.append(exp.Literal.string("%"))
            continue
        index = int(found.group(1)) - 1 if found.group(1) else used
        used = index + 1
        if not 0 <= index < len(values):
            return None
        value = exp.cast(values[index], "VARCHAR")
        if kind == "I":
            parts.append(exp.Anonymous(this=f"{CATALOG_SCHEMA}.quote_ident", expressions=[value]))
        elif kind == "L":
            parts.append(
                exp.Anonymous(this=f"{CATALOG_SCHEMA}.quote_nullable", expressions=[value])
            )
        else:
            parts.append(exp.func("coalesce", value, exp.Literal.string("")))
    if at < len(spelled):
        parts.append(exp.Literal.string(spelled[at:]))
    return exp.Anonymous(this="concat", expressions=parts or [exp.Literal.string("")])


# --- a client's catalog query as the catalog database runs it ------------------------------


def _text(value: Optional[str]) -> Node:
    return exp.Null() if value is None else exp.Literal.string(value)


def _description(args: List[Node], column: bool) -> Node:
    if not args:
        return exp.Null()
    where: Node = exp.EQ(this=exp.column("objoid"), expression=args[0])
    subid = args[1] if column and len(args) > 1 else exp.Literal.number(0)
    where = exp.and_(where, exp.EQ(this=exp.column("objsubid"), expression=subid))
    return exp.Subquery(
        this=exp.select("description")
        .from_(f"{CATALOG_SCHEMA}.pg_description")
        .where(where)
        .limit(1)
    )


def _function(name: str, args: List[Node], session: Mapping[str, str]) -> Optional[Node]:
    """What a PostgreSQL function the catalog database lacks stands for, or None to keep it."""
    if name == "version":
        return _text(VERSION_TEXT)
    if name in ("current_schema",):
        return _text(SCHEMA)
    if name == "current_schemas":
        return exp.Array(expressions=[_text("pg_catalog"), _text(SCHEMA)])
    if name == "current_database":
        return _text(session.get("database") or session.get("user") or "tarvix")
    if name in ("current_user", "session_user", "user", "pg_get_userbyid"):
        return _text(session.get("user") or "tarvix")
    if name == "current_setting" and args:
        named = args[0]
        while isinstance(named, exp.Cast):  # a bound parameter: current_setting($1::varchar)
            named = named.this
        if isinstance(named, exp.Literal):
            return _text(setting(named.name, session))
    if name == "set_config" and len(args) >= 2:  # settings change by SET alone
        return exp.cast(args[1], "VARCHAR")
    if name == "obj_description":
        return _description(args, column=False)
    if name == "col_description":
        return _description(args, column=True)
    if name == "shobj_description":
        return exp.Null()
    if name == "pg_get_indexdef" and len(args) >= 2:
        # One column of an index (a primary key's): its name.
        return exp.Subquery(
            this=sqlglot.parse_one(
                f"SELECT a.attname FROM {CATALOG_SCHEMA}.pg_index i "
                f"JOIN {CATALOG_SCHEMA}.pg_attribute a ON a.attrelid = i.indrelid "
                "AND a.attnum = list_extract(i.indkey, CAST(_column AS INTEGER)) "
                "WHERE i.indexrelid = _index LIMIT 1",
                read="duckdb",
            ).transform(
                lambda node: (
                    {"_index": args[0], "_column": args[1]}[node.name].copy()
                    if isinstance(node, exp.Column) and node.name in ("_index", "_column")
                    else node
                )
            )
        )
    if name in (
        "pg_get_expr",
        "pg_get_indexdef",
        "pg_get_constraintdef",
        "pg_get_viewdef",
        "pg_get_triggerdef",
        "pg_get_function_result",
        "pg_get_function_arguments",
        "pg_get_statisticsobjdef_columns",
        "pg_get_partkeydef",
        "pg_get_serial_sequence",
        "pg_tablespace_location",
        "pg_table_size",
        "pg_relation_size",
        "pg_total_relation_size",
        "pg_size_pretty",
        "pg_indexes_size",
    ):
        return exp.Null()
    if name in ("to_regtype", "to_regclass") and args:
        table, column = ("pg_type", "typname") if name == "to_regtype" else ("pg_class", "relname")
        return exp.Subquery(
            this=exp.select("oid")
            .from_(f"{CATALOG_SCHEMA}.{table}")
            .where(exp.EQ(this=exp.column(column), expression=args[0]))
            .limit(1)
        )
    if name in _MACROS:
        return exp.Anonymous(this=f"{CATALOG_SCHEMA}.{name}", expressions=args)
    if name == "format_type" and len(args) == 2:
        return exp.Anonymous(this=f"{CATALOG_SCHEMA}.format_type", expressions=args)
    if name == "json_build_object":
        return exp.Anonymous(this="json_object", expressions=args)
    if name.startswith("pg_") and name.endswith("_is_visible") and name != "pg_table_is_visible":
        return exp.true()
    if name == "pg_encoding_to_char":
        return _text("UTF8")
    if name in (
        "has_table_privilege",
        "has_schema_privilege",
        "has_database_privilege",
        "has_column_privilege",
        "pg_has_role",
    ):
        return exp.true()
    if name in (
        "pg_is_in_recovery",
        "pg_is_other_temp_schema",
        "pg_relation_is_publishable",
        "pg_cancel_backend",
        "pg_terminate_backend",
    ):
        return exp.false()
    if name.startswith("pg_stat_get_"):  # the endpoint counts no activity
        return exp.Literal.number(0)
    if name in ("txid_current", "pg_backend_pid", "pg_postmaster_start_time"):
        return (
            exp.Literal.number(0) if name != "pg_postmaster_start_time" else exp.CurrentTimestamp()
        )
    return None


# The functions sqlglot reads into classes of their own, by PostgreSQL's name.
_FUNCTION_CLASSES = {
    getattr(exp, spelled): name
    for spelled, name in (
        ("CurrentVersion", "version"),
        ("CurrentSchema", "current_schema"),
        ("CurrentUser", "current_user"),
        ("SessionUser", "session_user"),
        ("CurrentDatabase", "current_database"),
        ("CurrentCatalog", "current_database"),
    )
    if hasattr(exp, spelled)
}


def _function_name(node: Node) -> Optional[str]:
    if isinstance(node, exp.Anonymous):
        return str(node.name).lower()
    if type(node) in _FUNCTION_CLASSES:
        return _FUNCTION_CLASSES[type(node)]
    if isinstance(node, exp.Func):
        return node.sql_name().lower()
    return None


def catalog_sql(tree: Node, session: Mapping[str, str]) -> str:
    """A catalog query in DuckDB's SQL over the catalog schema: PostgreSQL's spellings DuckDB
    lacks rewritten (pg_catalog.f(...), COLLATE, OPERATOR(pg_catalog.~), ::regclass, the
    functions of `_function`)."""

    def plain(node: Node) -> Node:
        if isinstance(node, exp.Collate):
            return node.this
        if (
            isinstance(node, exp.Dot)
            and isinstance(node.this, exp.Identifier)
            and node.this.name.lower() == "pg_catalog"
            and isinstance(node.expression, exp.Func)
        ):
            return node.expression
        if (
            isinstance(node, exp.Table)
            and isinstance(node.this, exp.Func)
            and _function_name(node.this) in _TABLE_MACROS
            and node.db.lower() in ("", "pg_catalog", "information_schema")
        ):
            return exp.Table(
                this=exp.Anonymous(
                    this=f"{_function_name(node.this)}_rows",
                    expressions=list(node.this.expressions),
                ),
                db=exp.to_identifier(CATALOG_SCHEMA),
                alias=node.args.get("alias"),
            )
        if (
            isinstance(node, exp.Table)
            and isinstance(node.this, exp.Func)
            and node.db.lower() in ("", "pg_catalog")
        ):
            return _function_in_from(node)
        if (
            isinstance(node, exp.Dot)
            and isinstance(node.this, exp.Identifier)
            and node.this.name.lower() == "information_schema"
            and _function_name(node.expression) == "_pg_expandarray"
        ):
            return node.expression
        if (
            isinstance(node, exp.Table)
            and node.name.lower() == "pg_settings"
            and node.db.lower() in ("", "pg_catalog")
            and not node.catalog
        ):
            return _settings_table(node, session)
        if isinstance(node, exp.Format):
            formatted = _format([node.this, *node.expressions])
            if formatted is not None:
                return formatted
        if (
            isinstance(node, exp.Table)
            and node.name.lower() == "pg_database"
            and node.db.lower() in ("", "pg_catalog")
            and not node.catalog
        ):
            return _one_database(node, session)
        if (
            isinstance(node, exp.Table)
            and node.name.lower() in CATALOG_TABLES
            and node.db.lower() in ("", "pg_catalog")
            and not node.catalog
        ):
            return exp.table_(node.name.lower(), db=CATALOG_SCHEMA, alias=node.alias or node.name)
        if (
            isinstance(node, exp.Column)
            and node.args.get("db") is not None
            and node.args["db"].name.lower() in ("pg_catalog", "information_schema")
        ):
            return exp.column(node.this, table=node.args.get("table"))
        if (
            isinstance(node, exp.Table)
            and node.db.lower() == "information_schema"
            and node.name.lower() in _INFORMATION_SCHEMA
            and not node.catalog
        ):
            return exp.table_(
                f"information_schema_{node.name.lower()}",
                db=CATALOG_SCHEMA,
                alias=node.alias or node.name.lower(),
            )
        if isinstance(node, exp.Cast):
            return _cast(node)
        name = _function_name(node)
        if name is not None:
            replaced = _function(
                name,
                list(
                    node.args.get("expressions")
                    or [a for a in node.args.values() if isinstance(a, exp.Expression)]
                ),
                session,
            )
            if replaced is not None:
                return replaced
        return node

    def operators(node: Node) -> Node:
        if isinstance(node, exp.Operator):
            operator = node.args.get("operator")
            op = (
                operator.name if isinstance(operator, exp.Expression) else str(operator or "")
            ).split(".")[-1]
            kinds = {"~": exp.RegexpLike, "=": exp.EQ, "<>": exp.NEQ, "<": exp.LT, ">": exp.GT}
            if op in kinds:
                return kinds[op](this=node.this, expression=node.expression)
        return node

    # A replaced node's own children are not visited by the same pass: pass again until nothing
    # changes (a few passes: each unwraps one level of nested spellings).
    rewritten = _named_as_postgres(tree.copy())
    for _ in range(8):
        again = rewritten.transform(plain).transform(operators)
        if again == rewritten:
            break
        rewritten = again
    return str(rewritten.sql(dialect="duckdb"))


# Functions read in FROM as PostgreSQL reads them there: a scalar one as a relation of one row,
# a set-returning one of one column, that column named as the relation is.
_SCALAR_IN_FROM = frozenset(
    ("string_to_array", "current_schemas", "parse_ident", "regexp_split_to_array")
)
# (sqlglot reads generate_series in FROM as its own ExplodingGenerateSeries.)
_ONE_COLUMN_IN_FROM = frozenset(
    ("generate_series", "exploding_generate_series", "unnest", "generate_subscripts")
)


def _function_in_from(table: exp.Table) -> Node:
    function = table.this
    name = _function_name(function) or ""
    alias = table.args.get("alias")
    if name in _SCALAR_IN_FROM:
        called = alias.name if alias is not None and alias.name else name
        return exp.Subquery(
            this=exp.select(exp.alias_(function, called, quoted=True)),
            alias=exp.TableAlias(this=exp.to_identifier(called)),
        )
    if name in _ONE_COLUMN_IN_FROM and alias is not None and alias.name and not alias.columns:
        alias = exp.TableAlias(
            this=exp.to_identifier(alias.name), columns=[exp.to_identifier(alias.name)]
        )
    elif not table.db:
        return table  # kept, so that the function's own arguments are rewritten
    return exp.Table(this=function, alias=alias)


def _output_name(node: Node) -> Optional[str]:
    """The name PostgreSQL gives an unnamed output column where DuckDB's differs: a function's
    name, a field's, a constant cast's type; None to leave it to DuckDB."""
    if isinstance(node, exp.Paren):
        return _output_name(node.this)
    if isinstance(node, exp.Dot) and isinstance(node.expression, exp.Identifier):
        return str(node.expression.name)
    if isinstance(node, exp.Dot):
        return _output_name(node.expression)
    if isinstance(node, exp.Cast):
        if isinstance(node.this, exp.Column) and not isinstance(node.this.this, exp.Star):
            return str(node.this.name)
        if not isinstance(node.this, (exp.Literal, exp.Null)):
            return _output_name(node.this) if isinstance(node.this, exp.Func) else None
        to = node.to
        if isinstance(to, exp.DataType) and to.this == exp.DataType.Type.USERDEFINED:
            spelled = to.args.get("kind")
            kind = spelled.name if isinstance(spelled, exp.Expression) else str(spelled or "")
            return kind.rsplit(".", 1)[-1].lower() or None
        return {"TEXT": "text", "VARCHAR": "varchar", "BOOLEAN": "bool"}.get(
            str(to.this.name) if isinstance(to, exp.DataType) else "", None
        )
    if isinstance(node, exp.Func) and not isinstance(node, (exp.Case, exp.If)):
        name = _function_name(node)
        return name.rsplit(".", 1)[-1] if name else None
    return None


def _named_as_postgres(tree: Node) -> Node:
    """The query's unnamed output columns named as PostgreSQL names them (_output_name)."""
    select = tree
    while isinstance(select, exp.Union):
        select = select.left
    if isinstance(select, exp.Select):
        for node in list(select.expressions):
            name = _output_name(node)
            if name:
                node.replace(exp.alias_(node.copy(), name, quoted=True))
    return tree


def _one_database(table: exp.Table, session: Mapping[str, str]) -> Node:
    """pg_database as the one database the client connected to (the catalog database's own are
    its attached databases)."""
    name = session.get("database") or session.get("user") or "tarvix"
    select = (
        exp.select(exp.Star(**{"replace": [exp.alias_(exp.Literal.string(name), "datname")]}))
        .from_(exp.table_("pg_database", db=CATALOG_SCHEMA))
        .where("datname = 'memory'")
    )
    return exp.Subquery(
        this=select, alias=exp.TableAlias(this=exp.to_identifier(table.alias or "pg_database"))
    )


_REG_TYPES = (
    "regclass",
    "regproc",
    "regprocedure",
    "regtype",
    "regnamespace",
    "regrole",
    "oid",
    "regoper",
)


def _cast(node: exp.Cast) -> Node:
    to = node.to
    kind = ""
    if isinstance(to, exp.ObjectIdentifier):
        kind = to.name.lower()
    elif isinstance(to, exp.DataType) and to.this == exp.DataType.Type.USERDEFINED:
        spelled = to.args.get("kind")
        kind = (spelled.name if isinstance(spelled, exp.Expression) else str(spelled or "")).lower()
        kind = kind.rsplit(".", 1)[-1]
        if kind == "text":
            return exp.cast(node.this, "VARCHAR")
    if kind == "regclass" and isinstance(node.this, exp.Literal) and node.this.is_string:
        relation = node.this.name.rpartition(".")[2].strip('"')
        if relation == "pg_class":
            return exp.Literal.number(PG_CLASS_OID)
        return exp.Subquery(
            this=exp.select("oid")
            .from_(f"{CATALOG_SCHEMA}.pg_class")
            .where(exp.EQ(this=exp.column("relname"), expression=exp.Literal.string(relation)))
            .limit(1)
        )
    if kind == "regclass" and isinstance(node.this, (exp.Format, exp.DPipe, exp.Concat)):
        # A name made by the query (format('%I.%I', schema, table)::regclass): its last part.
        parts = exp.Anonymous(
            this=f"{CATALOG_SCHEMA}.parse_ident", expressions=[exp.cast(node.this, "VARCHAR")]
        )
        named = exp.Anonymous(this="list_extract", expressions=[parts, exp.Literal.number(-1)])
        return exp.Subquery(
            this=exp.select("oid")
            .from_(f"{CATALOG_SCHEMA}.pg_class")
            .where(exp.EQ(this=exp.column("relname"), expression=named))
            .limit(1)
        )
    if kind in _REG_TYPES:
        return exp.cast(node.this, "BIGINT")
    return node


def _empty_table(node: Any) -> bool:
    return (
        isinstance(node, exp.Table)
        and node.name.lower() in _EMPTY_TABLES
        and node.name.lower() not in _ROWS
        and node.db.lower() in ("", "pg_catalog")
    )


def provably_empty(tree: Node) -> bool:
    """Whether a catalog query has no rows because it reads a catalog that is empty here
    (publications, policies, triggers, ...) in its FROM or an inner join: such queries are
    answered without running them, however they are spelled."""
    if isinstance(tree, exp.Union):
        return provably_empty(tree.left) and provably_empty(tree.right)
    if isinstance(tree, exp.Subquery):
        return provably_empty(tree.this)
    if not isinstance(tree, exp.Select):
        return False
    source = tree.args.get("from_") or tree.args.get("from")
    if source is not None and _empty_table(source.this):
        return True
    for join in tree.args.get("joins") or []:
        if not join.side and join.kind.upper() not in ("CROSS",) and _empty_table(join.this):
            return True
        if not join.side and join.kind.upper() == "CROSS" and _empty_table(join.this):
            return True
    return False
