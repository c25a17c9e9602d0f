"""What a project's tables hold, as the engines where they live describe them: the `data` that
`tarvix.check` compares with the declared columns (`tarvix check --data`).

Each table is described where a query of it would run (engines.prepare, on the statement that
compile_values writes for one of its columns): DuckDB describes the relation the statement reads,
PostgreSQL, SQL Server and Snowflake answer from their information schema, Spark describes the
query. A table that cannot be described is told with the engine's reason.
"""
from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import tarvix

from . import engines, project, querying
from .errors import CommandError

# More columns than any table has; the cap keeps a hostile relation from flooding the check.
MAX_COLUMNS = 10000

Observed = Union[List[Tuple[str, str]], str]

# The schema a relation without one is looked up in, by engine.
_CURRENT_SCHEMA = {"postgres": "current_schema()", "sqlserver": "SCHEMA_NAME()", "snowflake": "CURRENT_SCHEMA()"}


def _literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def describe_sql(target: engines.Target, table: Mapping[str, Any]) -> str:
    """The statement that lists the columns of `table` (an entry of a compiled statement's
    `tables`) with their types, first the name and then the type of each."""
    if target.engine == "duckdb":
        return f"SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM {table['sql']})"
    if target.engine == "databricks":
        return f"DESCRIBE QUERY SELECT * FROM {table['sql']}"
    schema = _literal(table["schema"]) if table.get("schema") else _CURRENT_SCHEMA.get(target.engine, "current_schema()")
    relation = _literal(table.get("relation") or table["name"])
    return ("SELECT column_name, data_type FROM information_schema.columns "
            f"WHERE table_schema = {schema} AND table_name = {relation} ORDER BY ordinal_position")


def _observe_one(path: str, warm: tarvix.Project, root: str, name: str, columns: Sequence[Mapping[str, Any]],
                 connections: Mapping[str, Any], connection: Optional[str], setup: Optional[str],
                 timeout: float) -> Observed:
    dimension = f"{name}.{columns[0]['name']}"
    try:
        target, compiled = engines.prepare(
            lambda dialect: querying.compile_values(path, dimension, dialect, 1, warm=warm), lambda: connections,
            connection, setup is not None)
        table = compiled["tables"][0]
        result = engines.execute(target, dict(compiled, sql=describe_sql(target, table)), root, timeout,
                                 MAX_COLUMNS, setup)
    except CommandError as exc:
        return exc.message
    if not result.rows:
        return f"{target.describe()} knows no relation {table['sql']}"
    return [(str(row[0]), str(row[1])) for row in result.rows]


def observe(path: str, connection: Optional[str] = None, setup: Optional[str] = None,
            timeout: float = engines.COMMAND_TIMEOUT) -> Dict[str, Observed]:
    """For every table that declares columns, the columns its relation holds with the engine's
    names of their types, or why it could not be described. The project must validate; it is
    loaded once for all the tables."""
    warm = project.call(tarvix.Project, path)
    bundle = project.call(lambda _: warm.compile_bundle(), path)
    root = project.root(path)
    observed: Dict[str, Observed] = {}
    for name, model in bundle["tables"].items():
        columns = model.get("columns") or []
        if columns:
            observed[name] = _observe_one(path, warm, root, name, columns, bundle["connections"], connection,
                                          setup, timeout)
    return observed
