"""The catalog clients read: each project table as a SQL table in the schema `public`.

A table has its dimension columns (own and reached), its measures and their descriptions, held as
empty tables in an in-memory DuckDB database whose own pg_catalog and information_schema answer
the drivers' catalog queries. That database holds nothing else and reaches no file."""

from __future__ import annotations

import json
import threading
from typing import Any, Dict, List, Mapping, Optional, Tuple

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


def _quote(name: str) -> str:
    """A name as a quoted identifier of the catalog database."""
    return '"' + name.replace('"', '""') + '"'


def _string(text: Optional[str]) -> str:
    """Text as a string literal of the catalog database (DuckDB), written by the module."""
    return tarvix.sql_literal(text or "", "duckdb")


class Column:
    def __init__(self, name: str, type_name: str, description: Optional[str]) -> None:
        self.name = name
        self.type_name = type_name
        self.description = description


class ReachedCache:
    """The dimensions each table reaches, kept across project states: they depend on the tables'
    columns and relationships (the structure) and on the table's own metrics, so an edit that
    changes neither (a metric's description, another table's filter) reuses them. The planner's
    join search runs once per table otherwise, which is what a large project's catalog costs."""

    def __init__(self) -> None:
        self._structure: Optional[str] = None
        self._by_table: Dict[str, Tuple[str, List[Dict[str, Any]]]] = {}

    def reached(
        self, answering: tarvix.Project, bundle: Mapping[str, Any], table: str, qualified: List[str]
    ) -> List[Dict[str, Any]]:
        structure = _structure(bundle)
        if structure != self._structure:
            self._structure = structure
            self._by_table = {}
        own = json.dumps(
            [
                (m.get("name"), m.get("expr"), m.get("filters"))
                for m in bundle["tables"][table].get("metrics", [])
            ],
            sort_keys=True,
            default=str,
        )
        kept = self._by_table.get(table)
        if kept is not None and kept[0] == own:
            return kept[1]
        try:
            found = [dict(d) for d in answering.dimensions(qualified)]
        except ValueError:
            found = []
        self._by_table[table] = (own, found)
        return found


def _structure(bundle: Mapping[str, Any]) -> str:
    return json.dumps(
        {
            "join_graph": bundle.get("join_graph"),
            "tables": {
                name: (model.get("columns"), model.get("relationships"))
                for name, model in bundle["tables"].items()
            },
        },
        sort_keys=True,
        default=str,
    )


def shapes_of(
    answering: tarvix.Project, cache: Optional[ReachedCache] = None
) -> Tuple[Dict[str, TableShape], Dict[str, List[Column]], Dict[str, str]]:
    """Each table's shape, its catalog columns in order and its description."""
    cache = cache or ReachedCache()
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
            listed.append(
                Column(
                    column["name"],
                    types.catalog_name(column.get("type")),
                    column.get("description"),
                )
            )
            if column.get("time_dimension") and time_column is None:
                time_column = column["name"]
        metrics = model.get("metrics", [])
        qualified = [f"{name}.{m['name']}" for m in metrics]
        if qualified:
            for dimension in cache.reached(answering, bundle, name, qualified):
                if dimension["table"] == name:
                    continue
                dimensions[dimension["name"]] = dimension["name"]
                listed.append(
                    Column(
                        dimension["name"],
                        types.catalog_name(dimension.get("type")),
                        dimension.get("description"),
                    )
                )
        measures: Dict[str, str] = {}
        measure_types: Dict[str, str] = {}
        additive = set()
        for metric, semantic in zip(metrics, qualified):
            measures[metric["name"]] = semantic
            tree = _metric_tree(str(metric.get("expr", "")))
            if _additive(tree):
                additive.add(metric["name"])
            measure_types[semantic] = COUNT_TYPE if isinstance(tree, exp.Count) else MEASURE_TYPE
            listed.append(
                Column(
                    metric["name"],
                    measure_types[semantic],
                    "measure: " + (metric.get("description") or metric["name"]),
                )
            )
        shapes[name] = TableShape(
            name, dimensions, measures, frozenset(additive), time_column, measure_types
        )
        columns[name] = listed
        descriptions[name] = (model.get("table") or {}).get("description") or ""
    return shapes, columns, descriptions


# Entries remembered for one state of the project, each of a statement text of at most 8 KiB
# (longer ones are not remembered) and what was made of it.
MEMO_SIZE = 1024


class CatalogDatabase:
    """The in-memory database of one state of the project."""

    def __init__(self, answering: tarvix.Project, cache: Optional[ReachedCache] = None) -> None:
        self.shapes, self.columns, descriptions = shapes_of(answering, cache)
        self._memo: Dict[Any, Any] = {}
        self.connection = duckdb.connect(
            ":memory:",
            config={"autoinstall_known_extensions": False, "autoload_known_extensions": False},
        )
        statements = [f"CREATE SCHEMA {SCHEMA}"]
        for table, listed in self.columns.items():
            body = (
                ", ".join(f"{_quote(c.name)} {c.type_name}" for c in listed)
                or f"{_quote('_')} INTEGER"
            )
            statements.append(f"CREATE TABLE {SCHEMA}.{_quote(table)} ({body})")
            if descriptions.get(table):
                statements.append(
                    f"COMMENT ON TABLE {SCHEMA}.{_quote(table)} IS {_string(descriptions[table])}"
                )
            for column in listed:
                if column.description:
                    statements.append(
                        f"COMMENT ON COLUMN {SCHEMA}.{_quote(table)}.{_quote(column.name)} "
                        f"IS {_string(column.description)}"
                    )
        statements.extend(_catalog_statements())
        for statement in statements:
            self.connection.execute(statement)
        self._add_missing_columns()
        self.connection.execute("SET enable_external_access = false")
        self.connection.execute("SET lock_configuration = true")

    def _add_missing_columns(self) -> None:
        """Columns of a view that DuckDB already has are taken as they are; a constant is added
        only for one it lacks (each DuckDB release fills in more)."""
        for name, extra in _EXTRA_COLUMNS.items():
            try:
                have = {
                    row[0]
                    for row in self.connection.execute(f"DESCRIBE pg_catalog.{name}").fetchall()
                }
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
                f"SELECT *{replaced}{added} FROM pg_catalog.{name}{where}"
            )
        for name, column in _INFORMATION_SCHEMA.items():
            self.connection.execute(
                f"CREATE VIEW {CATALOG_SCHEMA}.information_schema_{name} AS SELECT * FROM "
                f"information_schema.{name} WHERE {column} NOT IN {_OWN_SCHEMAS}"
            )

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


# The catalog schema clients read: DuckDB's own pg_catalog views, with the columns they lack that
# drivers ask for added as constants, and empty tables for the catalogs DuckDB has none of. A
# client's `pg_catalog.x` (or bare `pg_x`) reads `CATALOG_SCHEMA.x`.
CATALOG_SCHEMA = "pgcat"
# The catalog database's own schemas, whose rows clients do not see.
_OWN_SCHEMAS = f"({_string(CATALOG_SCHEMA)}, {_string('main')})"
_EXTRA_COLUMNS: Dict[str, Dict[str, str]] = {
    "pg_class": {"relforcerowsecurity": "false", "relam": "0"},
    "pg_namespace": {},
    "pg_attribute": {},
    "pg_type": {},
    "pg_index": {"indnullsnotdistinct": "false"},
    "pg_constraint": {"conparentid": "0"},
    "pg_attrdef": {},
    "pg_description": {},
    "pg_database": {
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
    "pg_settings": {},
    "pg_collation": {"collnamespace": "0", "collprovider": "'c'"},
    "pg_enum": {},
    "pg_tables": {},
    "pg_views": {},
    "pg_sequence": {},
    "pg_depend": {},
}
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
}
# Rows of the catalogs this database holds as tables of their own.
HEAP_OID = 2
_ROWS: Dict[str, str] = {
    "pg_am": f"({HEAP_OID}, 'heap', 0, 't'), (403, 'btree', 0, 'i')",
}


# format_type as PostgreSQL spells the types (DuckDB's gives their internal names).
_FORMAT_TYPE = (
    f"CREATE MACRO {CATALOG_SCHEMA}.format_type(t, m) AS CASE pg_catalog.format_type(t, m) "
    "WHEN 'int8' THEN 'bigint' WHEN 'int4' THEN 'integer' WHEN 'int2' THEN 'smallint' "
    "WHEN 'float8' THEN 'double precision' WHEN 'float4' THEN 'real' "
    "WHEN 'varchar' THEN 'character varying' WHEN 'bool' THEN 'boolean' "
    "WHEN 'timestamp' THEN 'timestamp without time zone' "
    "WHEN 'timestamptz' THEN 'timestamp with time zone' ELSE pg_catalog.format_type(t, m) END"
)


def _catalog_statements() -> List[str]:
    statements = [f"CREATE SCHEMA {CATALOG_SCHEMA}", _FORMAT_TYPE]
    for name, columns in _EMPTY_TABLES.items():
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
        "relam": f"CASE WHEN relkind = 'r' THEN {HEAP_OID} ELSE 0 END",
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
                current = self._current = (key, CatalogDatabase(answering, self._reached))
            return current[1]


def setting(name: str, overrides: Mapping[str, str]) -> Optional[str]:
    key = name.lower()
    return overrides.get(key, SETTINGS.get(key))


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
    if name == "current_setting" and args and isinstance(args[0], exp.Literal):
        return _text(setting(args[0].name, session))
    if name == "obj_description":
        return _description(args, column=False)
    if name == "col_description":
        return _description(args, column=True)
    if name == "shobj_description":
        return exp.Null()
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
    if name == "format_type" and len(args) == 2:
        return exp.Anonymous(this=f"{CATALOG_SCHEMA}.format_type", expressions=args)
    if name == "json_build_object":
        return exp.Anonymous(this="json_object", expressions=args)
    if name in ("pg_collation_is_visible", "pg_type_is_visible", "pg_function_is_visible"):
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
    if name in ("pg_is_in_recovery", "pg_is_other_temp_schema", "pg_relation_is_publishable"):
        return exp.false()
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
            and node.db.lower() == "pg_catalog"
        ):
            return exp.Table(this=node.this, alias=node.args.get("alias"))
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
    rewritten = tree.copy()
    for _ in range(8):
        again = rewritten.transform(plain).transform(operators)
        if again == rewritten:
            break
        rewritten = again
    return str(rewritten.sql(dialect="duckdb"))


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
