"""The MCP server of `tarvix mcp PATH`: the project's tools for agents, over stdio (or streamable
HTTP with --http). Every tool only reads.

The project is held warm and refreshed at every call (only the files that changed are read again),
so edits to its files show up in the next answer. Needs the MCP SDK (Python 3.10 or later).
"""
import functools
import json
import os
from typing import TYPE_CHECKING, Annotated, Any, Callable, Literal, Optional

import tarvix
from mcp.server.mcpserver import MCPServer
from mcp.server.mcpserver.exceptions import ToolError
from mcp.types import CallToolResult, TextContent, ToolAnnotations
from pydantic import BaseModel, Field, ValidationError

from . import engines, findings, project, querying, run
from .errors import CommandError
from .warm import WarmProject

INSTRUCTIONS = """\
This server describes one governed semantic-layer project: its tables, columns, metrics and
joins. Answer data questions with the governed metrics: call describe_project or list_metrics
first, list_dimensions for the dimensions a metric can go with, dimension_values for the values a
filter can match, then generate_sql (or run_query, which runs it where the tables live) with
metric and dimension names exactly as listed. A failing generate_sql returns a JSON error whose `code` and `suggestions`
tell you what to correct."""

if TYPE_CHECKING:
    Grain = str
else:
    Grain = Literal[tuple(tarvix.GRAINS)]

# Every tool only reads the project and its data.
READ_ONLY = ToolAnnotations(read_only_hint=True)  # readOnlyHint on the wire


class SortKey(BaseModel):
    field: Annotated[
        str,
        Field(
            description="An output column of the query: a metric name, a dimension's column name "
            "(without its table), or the time bucket `<time column>_<grain>`, e.g. created_at_month."
        ),
    ]
    desc: Annotated[bool, Field(description="Sort descending.")] = False


Metrics = Annotated[
    list[str], Field(description="Governed metric names, all from one table, e.g. [\"revenue\"].")
]
Dimensions = Annotated[
    list[str],
    Field(description="Columns to group by: `column` or `table.column`, e.g. [\"customers.region\"]."),
]
Filters = Annotated[
    list[str],
    Field(description="SQL conditions on the base table's columns, combined with AND, e.g. [\"amount > 0\"]."),
]
GrainArgument = Annotated[
    Optional[Grain], Field(description="Bucket the metric's time dimension by this grain.")
]
OrderBy = Annotated[list[SortKey], Field(description="Sort keys, in order.")]
Limit = Annotated[Optional[int], Field(ge=0, description="Maximum number of rows.")]


class Refused(CommandError):
    """A refusal answered as a JSON object (with a `code`) followed by its message in prose."""

    def __init__(self, error: dict[str, Any], message: str) -> None:
        super().__init__(message)
        self.error = error


def dialect_named(name: str) -> str:
    """The dialect's name when the module knows it; otherwise refused with every name it knows."""
    try:
        tarvix.dialect_name(name)
    except tarvix.UnknownDialectError as exc:
        raise Refused({"code": "unknown_dialect", "name": name, "dialects": exc.dialects},
                      f"unknown dialect `{name}`; dialects: {', '.join(exc.dialects)}") from None
    return name


def _plain(error: Any) -> str:
    """One argument mistake in plain words: where, then what was expected."""
    where = ""
    for part in error["loc"]:
        where += f"[{part}]" if isinstance(part, int) else (f".{part}" if where else str(part))
    where = where or "arguments"
    if error["type"] == "missing":
        return f"`{where}` is required"
    if error["type"] == "extra_forbidden":
        return f"`{where}` is not an argument of this tool"
    message = str(error["msg"])
    for lead in ("Input should be ", "Value should be ", "Value error, "):
        if message.startswith(lead):
            message = message[len(lead):]
            return f"`{where}` should be {message}" if lead != "Value error, " else f"`{where}`: {message}"
    return f"`{where}`: {message[:1].lower() + message[1:]}"


class _Server(MCPServer):
    """Answers arguments that do not fit a tool's schema in plain words, one mistake a line,
    instead of the validation library's report."""

    async def call_tool(self, name: str, arguments: dict[str, Any], context: Any = None) -> Any:
        try:
            return await super().call_tool(name, arguments, context)
        except ToolError as exc:
            if not isinstance(exc.__cause__, ValidationError):
                raise
            lines = [_plain(error) for error in exc.__cause__.errors()]
            text = f"the arguments of `{name}` do not fit: " + "; ".join(lines)
            return CallToolResult(content=[TextContent(type="text", text=text)], is_error=True)


def _tool(function: Callable[..., Any]) -> Callable[..., Any]:
    """Returns a failure of the command as an error result of the tool. The SDK would prefix the
    text of a raised error; a returned error result reaches the agent as written, so a refused
    query arrives as its bare JSON object (followed by the message in prose)."""

    @functools.wraps(function)
    def call(*args: Any, **kwargs: Any) -> Any:
        try:
            return function(*args, **kwargs)
        except querying.QueryRefused as exc:
            texts = [exc.text, exc.message] if exc.error is not None else [exc.text]
            return CallToolResult(content=[TextContent(type="text", text=t) for t in texts], is_error=True)
        except Refused as exc:
            texts = [json.dumps(exc.error, separators=(",", ":"), ensure_ascii=False), exc.message]
            return CallToolResult(content=[TextContent(type="text", text=t) for t in texts], is_error=True)
        except CommandError as exc:
            return CallToolResult(content=[TextContent(type="text", text=exc.message)], is_error=True)

    return call


def build(path: str, warm: Optional[WarmProject] = None) -> MCPServer:
    """The server for the project at `path`, answering from `warm` (shared with an HTTP server
    in the same process) or a warm project of its own."""
    # Absolute, so that a query run (which changes the working directory) does not move it.
    root = os.path.abspath(path)
    directory = project.root(root)
    warm = warm if warm is not None else WarmProject(root)
    server = _Server("tarvix", instructions=INSTRUCTIONS, log_level="WARNING")

    def query(metrics: list[str], dimensions: list[str], filters: list[str], grain: Optional[str],
              order_by: list[SortKey], limit: Optional[int]) -> dict[str, Any]:
        keys = [{"field": key.field, "desc": key.desc} for key in order_by]
        return querying.build_query(metrics, dimensions, filters, grain, keys, limit)

    @server.tool(annotations=READ_ONLY)
    @_tool
    def describe_project(
        table: Annotated[
            Optional[str], Field(description="One table's name; leave out for the whole project.")
        ] = None,
    ) -> str:
        """The project as Markdown: what each table holds, its columns, its governed metrics with
        their always-applied filters and valid time grains, its joins, views and notes. Read this
        before writing a query."""
        current = warm.refresh()
        if table is None:
            return project.call(lambda _: current.context_markdown(), root)

        def section(_: str) -> str:
            try:
                return current.table_markdown(table).lstrip("\n")
            except tarvix.QueryError as exc:
                raise querying.QueryRefused(exc) from None

        return project.call(section, root)

    @server.tool(annotations=READ_ONLY)
    @_tool
    def list_metrics() -> list[dict[str, Any]]:
        """Every governed metric: its name, its table, what it means, the time grains it may be
        bucketed by (none when its table has no time dimension) and the filters it always applies.
        Request metrics by these exact names."""
        current = warm.refresh()
        return [
            {
                "name": metric["name"],
                "table": metric["table"],
                "description": metric["description"],
                "valid_grains": metric["grains"],
                "filters": metric["filters"],
                "deprecated": metric["deprecated"],
            }
            for metric in project.call(lambda _: current.metrics(), root)
        ]

    @server.tool(annotations=READ_ONLY)
    @_tool
    def validate() -> dict[str, Any]:
        """Checks the project: `issues` are errors that make it unusable until fixed (a file that
        does not parse is one too), `warnings` point at missing business context and risky
        definitions. Each names the file (relative to the project directory), the line and
        column, the rule and the problem, so that the file can be repaired at that place."""
        found = project.call(findings.check_project, root)
        issues = [f for f in found if f["severity"] == "error"]
        warnings = [f for f in found if f["severity"] == "warning"]
        return {"valid": not issues, "issues": issues, "warnings": warnings}

    @server.tool(annotations=READ_ONLY)
    @_tool
    def generate_sql(
        metrics: Metrics,
        dimensions: Dimensions = [],
        filters: Filters = [],
        grain: GrainArgument = None,
        order_by: OrderBy = [],
        limit: Limit = None,
        dialect: Annotated[
            str,
            Field(description="duckdb, postgres, databricks (or spark), snowflake, or sqlserver (or tsql)."),
        ] = "duckdb",
    ) -> dict[str, Any]:
        """One SQL SELECT for a semantic query over the governed metrics, with the joins found from
        the declared relationships, as {sql, dialect, columns, tables}: `columns` says what each
        output column is, `tables` which tables it reads and where each lives. Joins that would
        inflate the aggregates are refused. On failure the error is a JSON object: its `code`
        (unknown_metric, unknown_dimension, fan_out_join, ...) and fields such as `suggestions`
        say how to correct the query."""
        dialect = dialect_named(dialect)
        current = warm.refresh()
        return querying.compile(root, query(metrics, dimensions, filters, grain, order_by, limit), dialect, current)

    @server.tool(annotations=READ_ONLY)
    @_tool
    def list_dimensions(
        metrics: Annotated[
            list[str], Field(description="The metrics the dimensions must go with, e.g. [\"revenue\"].")
        ],
    ) -> list[dict[str, Any]]:
        """The columns a query with these metrics can group by (or filter on): each as
        {name ("table.column"), table, column, type, description, synonyms, time}, joined from the
        metrics' tables without inflating them. Pass `name` as a dimension."""
        current = warm.refresh()

        def listed(_: str) -> list[dict[str, Any]]:
            try:
                return [dict(entry) for entry in current.dimensions(metrics)]
            except tarvix.QueryError as exc:
                raise querying.QueryRefused(exc) from None

        return project.call(listed, root)

    @server.tool(annotations=READ_ONLY)
    @_tool
    def run_query(
        metrics: Metrics,
        dimensions: Dimensions = [],
        filters: Filters = [],
        grain: GrainArgument = None,
        order_by: OrderBy = [],
        limit: Limit = None,
        max_rows: Annotated[int, Field(ge=1, le=10000, description="Rows to return at most.")] = 100,
    ) -> dict[str, Any]:
        """Runs a semantic query (as in generate_sql) where its tables live: DuckDB on the
        project's local data files, or the one connection of the manifest that holds them all,
        read-only and cancelled after a timeout. Returns the statement, where it ran, the column
        names and the rows (at most max_rows; `truncated` says whether more exist). A query whose
        tables live in different places is refused."""
        current = warm.refresh()
        semantic = query(metrics, dimensions, filters, grain, order_by, limit)
        target, compiled = engines.place(root, lambda c: c.place_query(semantic), current)
        result = engines.execute(target, compiled, directory, engines.SERVER_TIMEOUT, max_rows)
        return {"sql": compiled["sql"], "engine": target.engine, "connection": target.connection,
                **run.as_json(result)}

    @server.tool(annotations=READ_ONLY)
    @_tool
    def dimension_values(
        dimension: Annotated[
            str, Field(description="A dimension: `column` or `table.column`, e.g. \"customers.region\".")
        ],
        limit: Annotated[int, Field(ge=1, le=1000, description="Values to return at most.")] = 100,
    ) -> dict[str, Any]:
        """The distinct values of a dimension with how many rows hold each, most frequent first,
        read where its table lives: use them to write a filter that matches the data."""
        current = warm.refresh()

        target, compiled = engines.place(root, lambda c: c.place_values(dimension, limit), current)
        result = engines.execute(target, compiled, directory, engines.SERVER_TIMEOUT, limit)
        return {"sql": compiled["sql"], "engine": target.engine, "connection": target.connection,
                **run.as_json(result)}

    return server


def serve(path: str) -> None:
    build(path).run()
