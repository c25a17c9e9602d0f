"""What answers a client's statement: governed questions, run as `tarvix query` runs them.

The warm project is kept fresh, with the catalog of its current state; a governed question is
compiled by compile_query and run where its tables live."""

from __future__ import annotations

import asyncio
import logging
import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import tarvix

from ... import project
from ...engines import drivers, embedded
from ...errors import CommandError
from ..freshness import Refresher, Watcher
from ..warm import WarmProject
from . import catalog, translate, types
from .translate import GRAIN_FIELD, Node, Refusal, Semantic, Statement

# Every catalog query, with the client's application_name: the evidence of what drivers ask.
TRACE = logging.getLogger("tarvix.pgwire.catalog")

MAX_ROWS = 10000
CANCELLED = "canceling statement due to user request"


@dataclass(frozen=True)
class Limits:
    timeout: float = drivers.SERVER_TIMEOUT
    max_rows: int = MAX_ROWS
    setup: Optional[str] = None  # DuckDB SQL run first in the local session
    connection: Optional[str] = None  # run every statement on this connection


@dataclass
class Result:
    fields: List[Tuple[str, types.PgType]]
    rows: List[Tuple[Any, ...]]
    tag: str


class Answers:
    def __init__(self, warm: WarmProject, limits: Limits, watch: bool = False) -> None:
        self.warm = warm
        self.limits = limits
        self.refresher = Refresher(warm, Watcher.of(warm) if watch else None)
        self.catalogs = catalog.Catalogs()
        self.directory = project.root(os.path.abspath(warm.path))

    async def current(self) -> Tuple[tarvix.Project, catalog.CatalogDatabase]:
        load_error = await self.refresher.fresh()
        answering = self.warm.last_good
        if answering is None:
            raise Refusal("57P03", "the project does not load", load_error)
        generation = self.warm.generation
        database = self.catalogs.cached(generation)
        if database is None:  # built in a worker: a large project's catalog takes a while
            database = await asyncio.get_running_loop().run_in_executor(
                None, self._catalog, answering, generation
            )
        return answering, database

    def _catalog(self, answering: tarvix.Project, generation: int) -> catalog.CatalogDatabase:
        try:
            return self.catalogs.of(answering, generation)
        except ValueError as exc:
            raise Refusal("57P03", "the project has validation errors", str(exc)) from None

    # --- what answers a statement, and what the project's state remembers of it -------------

    async def sort(
        self, database: catalog.CatalogDatabase, tree: Node, key: Optional[Any]
    ) -> Statement:
        """What a statement is (translate.classify), remembered for the project's state under
        `key` (its text and place, with nothing bound). The dimensions that the project tables
        it reads reach are found first, in a worker (the planner's join search)."""
        statement: Optional[Statement] = (
            database.recalled(("sorted", key)) if key is not None else None
        )
        if statement is None:
            waiting = database.incomplete(tree) if tree is not None else []
            if waiting:
                await asyncio.get_running_loop().run_in_executor(None, database.complete, waiting)
            statement = translate.classify(tree, database.shapes)
            if key is not None:
                database.remember(("sorted", key), statement)
        return statement

    async def answer_catalog(
        self,
        database: catalog.CatalogDatabase,
        statement: translate.Catalog,
        settings: Mapping[str, str],
        key: Optional[Any],
    ) -> Result:
        """A catalog query, answered without running when it reads a catalog that is empty here;
        its rewriting is remembered with the session's settings it reads."""
        TRACE.debug(
            "catalog query from %s: %s",
            settings.get("application_name") or "?",
            statement.tree.sql(dialect="postgres"),
        )
        if catalog.provably_empty(statement.tree):
            return Result(
                [(name or "?column?", types.TEXT) for name in statement.tree.named_selects],
                [],
                "SELECT 0",
            )
        # The rewriting reads the session's settings (current_setting, current_user).
        held = tuple(sorted(settings.items()))
        small = sum(len(name) + len(value) for name, value in held) <= translate.PARSED_TEXT
        rewritten = ("catalog", key, held) if key is not None and small else None
        sql = database.recalled(rewritten) if rewritten is not None else None
        if sql is None:
            sql = catalog.catalog_sql(statement.tree, settings)
            if rewritten is not None:
                database.remember(rewritten, sql)
        return await asyncio.get_running_loop().run_in_executor(
            None, self.run_catalog, database, sql, statement.tree
        )

    def described(
        self,
        answering: tarvix.Project,
        database: catalog.CatalogDatabase,
        statement: Semantic,
        key: Optional[Any],
    ) -> Result:
        """The columns of a governed question, remembered for the project's state. Compiling
        takes tens of microseconds on a warm project: on the event loop, as the HTTP server's
        /v1/sql does."""
        described: Optional[Result] = (
            database.recalled(("described", key)) if key is not None else None
        )
        if described is None:
            described = self.describe_semantic(answering, statement)
            if key is not None:
                database.remember(("described", key), described)
        return described

    async def answer_semantic(
        self, answering: tarvix.Project, statement: Semantic, cancel: embedded.Cancel
    ) -> Result:
        """A governed question run in a worker, where `cancel` stops it."""
        return await asyncio.get_running_loop().run_in_executor(
            None, self.run_semantic, answering, statement, cancel
        )

    # --- governed questions ------------------------------------------------------------------

    def describe_semantic(self, answering: tarvix.Project, statement: Semantic) -> Result:
        """The columns a question answers with, from compile_query alone (nothing runs)."""
        try:
            compiled = answering.compile_query(
                _with_order_names(answering, statement.query), "duckdb"
            )
        except tarvix.QueryError as exc:
            raise _query_refusal(exc) from None
        except ValueError as exc:
            raise Refusal("42601", str(exc)) from None
        return _project_rows(statement, compiled["columns"], [])

    def run_semantic(
        self,
        answering: tarvix.Project,
        statement: Semantic,
        cancel: Optional[embedded.Cancel] = None,
    ) -> Result:
        """Compiles the question (checked by compile_query) and runs it where its tables live;
        `cancel` stops it there."""
        query = _with_order_names(answering, statement.query)

        def placed(question: Dict[str, Any]) -> Callable[[tarvix.Project], Any]:
            def ask(warm: tarvix.Project) -> Any:
                try:
                    return warm.place_query(
                        question, self.limits.connection, self.limits.setup is not None
                    )
                except tarvix.QueryError as exc:
                    raise _query_refusal(exc) from None

            return ask

        try:
            target, compiled = drivers.place(self.directory, placed(query), answering)
            spelled = statement.spellings.get(target.dialect)
            if spelled is not None:
                # The engine divides integers in its own words: the question spelled for it.
                question = _with_order_names(answering, spelled)
                target, compiled = drivers.place(self.directory, placed(question), answering)
        except CommandError as exc:  # no one place for the tables, a project that does not validate
            raise Refusal("0A000", exc.message) from None
        try:
            ran = drivers.execute(
                target,
                compiled,
                self.directory,
                self.limits.timeout,
                self.limits.max_rows,
                self.limits.setup,
                cancel,
            )
        except embedded.Cancelled:
            raise Refusal("57014", CANCELLED) from None
        except embedded.StatementTimeout as exc:
            raise Refusal("57014", exc.message) from None
        except CommandError as exc:
            raise Refusal("58000", exc.message) from None
        if ran.truncated:
            raise Refusal(
                "54000",
                f"the answer has more than {self.limits.max_rows} rows",
                "group by fewer dimensions, filter, or add LIMIT",
            )
        return _project_rows(statement, compiled["columns"], ran.rows)

    # --- the catalog ---------------------------------------------------------------------------

    def run_catalog(
        self, database: catalog.CatalogDatabase, sql: str, tree: Optional[Node] = None
    ) -> Result:
        """Runs a catalog query (`sql`, rewritten from `tree`) once the tables it is about have
        their reached dimensions (CatalogDatabase.about)."""
        if tree is not None:
            database.complete(database.about(tree))
        cursor = database.cursor()
        try:
            cursor.execute(sql)
            described = cursor.description or []
            rows = cursor.fetchmany(self.limits.max_rows + 1)
        except (
            Exception
        ) as exc:  # DuckDB's errors are many classes; each is this statement's failure
            message = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
            raise Refusal("0A000", f"catalog query not answered: {message}") from None
        finally:
            cursor.close()
        if len(rows) > self.limits.max_rows:
            raise Refusal("54000", f"the answer has more than {self.limits.max_rows} rows")
        fields = [(d[0], _duckdb_type(d[1], [r[i] for r in rows])) for i, d in enumerate(described)]
        return Result(fields, [tuple(r) for r in rows], f"SELECT {len(rows)}")


def _with_order_names(answering: tarvix.Project, query: Dict[str, Any]) -> Dict[str, Any]:
    """order_by names output columns: a metric by its own name, a dimension by its column's,
    the time bucket by the name compile_query gives it."""
    order = query.get("order_by")
    if not order:
        return query
    query = dict(query)
    names: Dict[str, str] = {}
    try:
        bare = dict(query)
        bare.pop("order_by")
        bare.pop("limit", None)
        for column in answering.compile_query(bare, "duckdb")["columns"]:
            if column["kind"] == "metric":
                names[_metric_key(column)] = column["name"]
            elif column["kind"] == "time_bucket":
                names[f"{GRAIN_FIELD}{column.get('grain')}"] = column["name"]
            else:
                names[f"{column['table']}.{column['column']}"] = column["name"]
    except ValueError:
        pass  # the statement itself fails below with the query's own error
    query["order_by"] = [dict(o, field=names.get(o["field"], o["field"])) for o in order]
    return query


def _metric_key(column: Mapping[str, Any]) -> str:
    return (
        f"{column['table']}.{column['metric']}"
        if column.get("table")
        else str(column.get("metric"))
    )


def _project_rows(
    statement: Semantic, columns: Sequence[Mapping[str, Any]], rows: Sequence[Tuple[Any, ...]]
) -> Result:
    """The rows in the order and under the names the client's select list gave."""
    index: Dict[Tuple[str, str], int] = {}
    for position, column in enumerate(columns):
        if column["kind"] == "metric":
            index[("metric", _metric_key(column))] = position
        elif column["kind"] == "time_bucket":
            index[("time_bucket", str(column.get("grain")))] = position
        else:
            index[("dimension", f"{column['table']}.{column['column']}")] = position
    picks = []
    fields = []
    for output in statement.outputs:
        if output.key not in index:
            raise Refusal("XX000", f"compile_query's answer has no column for {output.name}")
        position = index[output.key]
        picks.append(position)
        declared = columns[position].get("type") or statement.measure_types.get(output.key[1])
        fields.append((output.name, types.of_name(declared)))
    out = [tuple(row[p] for p in picks) for row in rows]
    return Result(fields, out, f"SELECT {len(out)}")


def _query_refusal(exc: tarvix.QueryError) -> Refusal:
    """A query error as an ErrorResponse: its code and message, its suggestions in the hint."""
    data = {} if exc.code == "bad_query" else dict(exc.error)
    suggestions = data.get("suggestions") or data.get("candidates")
    sqlstate = {
        "unknown_metric": "42703",
        "unknown_dimension": "42703",
        "unknown_column": "42703",
        "unknown_table": "42P01",
    }.get(exc.code, "22023")
    hint = f"did you mean {', '.join(map(str, suggestions))}?" if suggestions else None
    return Refusal(
        sqlstate,
        f"{exc.code}: {exc.message}",
        hint,
    )


def _duckdb_type(code: Any, values: Sequence[Any]) -> types.PgType:
    name = str(code).lower()
    if name in ("varchar", "string"):
        return types.TEXT
    if (
        name == "integer"
        and values
        and all(isinstance(v, int) and v >= 0 for v in values if v is not None)
    ):
        return types.INT4
    kind = types.of_name(name)
    if kind is types.TEXT and name not in ("varchar", "text"):
        sample = next((v for v in values if v is not None), None)
        if sample is not None and not isinstance(sample, str):
            return types.of_value(sample) if not isinstance(sample, (list, tuple)) else types.TEXT
    return kind
