"""The MCP server of `tarvix mcp PATH`: the project's tools for agents, every one of which only reads.

It speaks over stdio, or streamable HTTP with --http.

The project is held warm and refreshed at every call (only the files that changed are read again),
so edits to its files show up in the next answer. Needs the MCP SDK (Python 3.10 or later).
"""

import dataclasses
import functools
import inspect
import json
import os
from typing import Annotated, Any, Callable, NamedTuple, Optional

from mcp.server.mcpserver import MCPServer
from mcp.server.mcpserver.exceptions import ToolError
from mcp.types import CallToolResult, TextContent, ToolAnnotations
from pydantic import Field, ValidationError, WithJsonSchema

import tarvix

from .. import project, querying
from ..engines import drivers
from ..errors import CommandError
from ..reports import findings, tables
from .warm import WarmProject

INSTRUCTIONS = """\
This server describes one governed semantic-layer project: its tables, columns, metrics and
joins. Answer data questions with the governed metrics: call describe_project or list_metrics
first, list_dimensions for the dimensions a metric can go with, dimension_values for the values a
filter can match, then generate_sql (or run_query, which runs it where the tables live) with
metric and dimension names exactly as listed. A failing generate_sql returns a JSON error whose `code` and `suggestions`
tell you what to correct."""

# Every tool only reads the project and its data.
READ_ONLY = ToolAnnotations(read_only_hint=True)  # readOnlyHint on the wire

# The query as the module reads it: its members are the query tools' arguments, so a member the
# module learns reaches the tools as it is, with its type and description.
QUERY_SCHEMA: dict[str, Any] = tarvix.query_json_schema()


def _without_default(schema: dict[str, Any]) -> None:
    schema.pop("default", None)


def _query_arguments(function: Callable[..., Any]) -> Callable[..., Any]:
    """Gives `function(query, **options)` the signature of a tool whose arguments are every member
    of the query, as QUERY_SCHEMA describes it, then the function's own options; the members
    given are passed on as one query dict."""
    members = QUERY_SCHEMA["properties"]
    required = set(QUERY_SCHEMA["required"])
    options = [
        p.replace(kind=inspect.Parameter.KEYWORD_ONLY)
        for p in inspect.signature(function).parameters.values()
        if p.name != "query"
    ]
    clash = sorted(members.keys() & {p.name for p in options})
    if clash:
        raise RuntimeError(
            f"tool `{function.__name__}` has options named as query members: {clash}"
        )
    # Each member is taken as given and read by the module, which refuses what does not fit; its
    # published schema is the module's (the None that stands for "not given" is no default of it).
    parameters = [
        inspect.Parameter(
            name,
            inspect.Parameter.KEYWORD_ONLY,
            default=inspect.Parameter.empty if name in required else None,
            annotation=Annotated[
                Any, WithJsonSchema(schema), Field(json_schema_extra=_without_default)
            ],
        )
        for name, schema in members.items()
    ]

    @functools.wraps(function)
    def call(**arguments: Any) -> Any:
        query = {}
        for name in members:
            value = arguments.pop(name, None)
            if value is not None:  # null reads as absent
                query[name] = value
        return function(query, **arguments)

    signature = inspect.signature(function).replace(parameters=[*parameters, *options])
    call.__signature__ = signature  # type: ignore[attr-defined]
    return call


class Refused(CommandError):
    """A refusal answered as a JSON object (with a `code`) followed by its message in prose."""

    def __init__(self, error: dict[str, Any], message: str) -> None:
        super().__init__(message)
        self.error = error


_DIALECT_NAMES = [
    d["name"] + (f" (or {d['help_alias']})" if d["help_alias"] else "")
    for d in tarvix.DIALECT_TABLE
]
DIALECT_HELP = ", ".join(_DIALECT_NAMES[:-1]) + ", or " + _DIALECT_NAMES[-1] + "."


def dialect_named(name: str) -> str:
    """The dialect's name when the module knows it; otherwise refused with every name it knows."""
    try:
        tarvix.dialect_name(name)
    except tarvix.UnknownDialectError as exc:
        raise Refused(
            {"code": "unknown_dialect", "name": name, "dialects": exc.dialects},
            f"unknown dialect `{name}`; dialects: {', '.join(exc.dialects)}",
        ) from None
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
            message = message[len(lead) :]
            return (
                f"`{where}` should be {message}"
                if lead != "Value error, "
                else f"`{where}`: {message}"
            )
    return f"`{where}`: {message[:1].lower() + message[1:]}"


class _Server(MCPServer):
    """Refuses an argument a tool does not take, naming those it takes, and answers arguments that
    do not fit a tool's schema in plain words, one mistake a line, instead of the validation
    library's report."""

    async def list_tools(self) -> list[Any]:
        # Published as the server enforces it: no argument beyond those listed.
        return [
            tool.model_copy(
                update={"input_schema": {**tool.input_schema, "additionalProperties": False}}
            )
            for tool in await super().list_tools()
        ]

    async def call_tool(self, name: str, arguments: dict[str, Any], context: Any = None) -> Any:
        taken = {
            tool.name: tool.input_schema.get("properties", {})
            for tool in await super().list_tools()
        }
        unknown = sorted(set(arguments or {}) - set(taken.get(name, arguments or {})))
        if unknown:
            listed = ", ".join(f"`{argument}`" for argument in sorted(taken[name])) or "none"
            lines = [f"`{argument}` is not an argument of this tool" for argument in unknown]
            text = (
                f"the arguments of `{name}` do not fit: "
                + "; ".join(lines)
                + f"; it takes {listed}"
            )
            return CallToolResult(content=[TextContent(type="text", text=text)], is_error=True)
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
            return CallToolResult(
                content=[TextContent(type="text", text=t) for t in texts], is_error=True
            )
        except Refused as exc:
            texts = [json.dumps(exc.error, separators=(",", ":"), ensure_ascii=False), exc.message]
            return CallToolResult(
                content=[TextContent(type="text", text=t) for t in texts], is_error=True
            )
        except CommandError as exc:
            return CallToolResult(
                content=[TextContent(type="text", text=exc.message)], is_error=True
            )

    return call


@dataclasses.dataclass(frozen=True)
class ToolContext:
    """What every tool answers from: the project held warm, and where its statements run."""

    root: (
        str  # the path served, absolute: a query run (which changes the working directory) keeps it
    )
    directory: str  # the project directory, against which local sources are read
    warm: WarmProject
    connection: Optional[str]  # as `tarvix query --connection`
    setup: Optional[str]  # the text of `tarvix query --setup`; a setup runs in the local session

    @property
    def local(self) -> bool:
        """Every statement runs in the local session (a setup runs there)."""
        return self.setup is not None


def _ran(
    context: ToolContext, place: Callable[[tarvix.Project], Any], max_rows: int
) -> dict[str, Any]:
    """Runs the statement `place` asks the project for where its tables live, with where it ran."""
    current = context.warm.refresh()
    target, compiled = drivers.place(context.root, place, current)
    result = drivers.execute(
        target, compiled, context.directory, drivers.SERVER_TIMEOUT, max_rows, context.setup
    )
    return {
        "sql": compiled["sql"],
        "engine": target.engine,
        "connection": target.connection,
        **tables.as_json(result),
    }


def describe_project(
    context: ToolContext,
    table: Annotated[
        Optional[str], Field(description="One table's name; leave out for the whole project.")
    ] = None,
) -> str:
    """The project as Markdown: what each table holds, its columns, its governed metrics with
    their always-applied filters and valid time grains, its joins, views and notes. Read this
    before writing a query."""
    current = context.warm.refresh()
    if table is None:
        return project.call(lambda _: current.context_markdown(), context.root)

    def section(_: str) -> str:
        try:
            return current.table_markdown(table).lstrip("\n")
        except tarvix.QueryError as exc:
            raise querying.QueryRefused(exc) from None

    return project.call(section, context.root)


def list_metrics(context: ToolContext) -> list[dict[str, Any]]:
    """Every governed metric: its name, its table, what it means, the time grains it may be
    bucketed by (none when its table has no time dimension) and the filters it always applies.
    Then the project's definitions, metrics defined over other metrics: `table` null and
    `definition` holding how it is computed (e.g. {"expr": "revenue / NULLIF(order_count, 0)"});
    their grains are those of the metrics they name. Request metrics by these exact names."""
    current = context.warm.refresh()
    declared = [
        {
            "name": metric["name"],
            "table": metric["table"],
            "description": metric["description"],
            "valid_grains": metric["grains"],
            "filters": metric["filters"],
            "deprecated": metric["deprecated"],
        }
        for metric in project.call(lambda _: current.metrics(), context.root)
    ]
    return declared + [
        {
            "name": defined["name"],
            "table": None,
            "description": defined["description"],
            "definition": defined["definition"],
        }
        for defined in project.call(lambda _: current.definitions(), context.root)
    ]


def validate(context: ToolContext) -> dict[str, Any]:
    """Checks the project: `issues` are errors that make it unusable until fixed (a file that
    does not parse is one too), `warnings` point at missing business context and risky
    definitions. Each names the file (relative to the project directory), the line and
    column, the rule and the problem, so that the file can be repaired at that place."""
    found = project.call(findings.check_project, context.root)
    issues = [f for f in found if f["severity"] == "error"]
    warnings = [f for f in found if f["severity"] == "warning"]
    return {"valid": not issues, "issues": issues, "warnings": warnings}


def generate_sql(
    context: ToolContext,
    query: dict[str, Any],
    dialect: Annotated[
        str,
        Field(description=DIALECT_HELP),
    ] = querying.DEFAULT_DIALECT,
) -> dict[str, Any]:
    """One SQL SELECT for a semantic query over the governed metrics, with the joins found from
    the declared relationships, as {sql, dialect, columns, tables}: `columns` says what each
    output column is (with the `path` its table was reached by and the `role` it is read
    under), `tables` which tables it reads and where each lives. Where a table is reached by
    several roads, a dimension or filter column may name its road: the hops from the metric's
    table, a hop naming its join column where two relationships join the same tables, e.g.
    `orders->customer->nation.n_name`, `accounts(paid_by).region`,
    `accounts(parent_id).name`; one table may be read under several roads in one query. A bare
    `table.column` takes the shortest road (list_dimensions says which); two equally short
    roads are refused as ambiguous_road, listing the roads to retry with. Joins that would
    inflate the aggregates are refused. A filter on a table across a one-to-many road (an
    order's items) keeps a row when the whole condition holds with some related row, or, where
    it has none, with their columns NULL (`items.sku IS NULL`: no items, or one without a sku);
    `NONE(items.sku = 'a')` asks that no related row meets a condition, `NONE(items)` that there
    are none, `EVERY(items.qty > 1)` that all do. Without metrics the query lists the distinct
    combinations of its dimensions (the values that occur together), read from the one table
    that reaches them all without fan-out (unjoined_dimensions where none or several do);
    `define` gives a dimension's smallest or largest value, e.g. the first and last order date:
    {"first_order": {"min": "orders.order_date"}, "last_order": {"max": "orders.order_date"}}.
    Metrics may be quantiles, medians and modes (quantile_cont, percentile_cont(0.5) WITHIN GROUP
    (ORDER BY x), approx_quantile, approx_count_distinct, ...), written in each dialect's own
    spelling; a dialect without one refuses it as aggregate_not_in_dialect. On failure the error
    is a JSON object: its `code` (unknown_metric, unknown_dimension, fan_out_join, ...) and
    fields such as `suggestions` say how to correct the query."""
    dialect = dialect_named(dialect)
    current = context.warm.refresh()
    return querying.compile_query(context.root, query, dialect, current)


def list_dimensions(
    context: ToolContext,
    metrics: Annotated[
        list[str], Field(description='The metrics the dimensions must go with, e.g. ["revenue"].')
    ],
) -> list[dict[str, Any]]:
    """The columns a query with these metrics can group by (or filter on): each as
    {name ("table.column"), table, column, type, description, synonyms, time, road, roads,
    ambiguous}, joined from the metrics' tables without inflating them. Pass `name` as a
    dimension: it takes the road in `road` (the hops from the metrics' table, None for its own
    columns). Where a table is reached by several roads, `roads` lists the column along each
    in the form a query names it (e.g. `orders->customer->nation.n_name`); pass one of those
    to take that road, and one of them always where `ambiguous` is true (two equally short
    roads: the bare name is refused)."""
    current = context.warm.refresh()

    def listed(_: str) -> list[dict[str, Any]]:
        try:
            return [dict(entry) for entry in current.dimensions(metrics)]
        except tarvix.QueryError as exc:
            raise querying.QueryRefused(exc) from None

    return project.call(listed, context.root)


def run_query(
    context: ToolContext,
    query: dict[str, Any],
    max_rows: Annotated[int, Field(ge=1, le=10000, description="Rows to return at most.")] = 100,
) -> dict[str, Any]:
    """Runs a semantic query (as in generate_sql) where its tables live: DuckDB on the
    project's local data files, or the one connection of the manifest that holds them all,
    read-only and cancelled after a timeout. Returns the statement, where it ran, the column
    names and the rows (at most max_rows; `truncated` says whether more exist). A query whose
    tables live in different places is refused."""
    return _ran(
        context, lambda c: c.place_query(query, context.connection, context.local), max_rows
    )


def dimension_values(
    context: ToolContext,
    dimension: Annotated[
        str, Field(description='A dimension: `column` or `table.column`, e.g. "customers.region".')
    ],
    limit: Annotated[int, Field(ge=1, le=1000, description="Values to return at most.")] = 100,
) -> dict[str, Any]:
    """The distinct values of a dimension with how many rows hold each, most frequent first,
    read where its table lives: use them to write a filter that matches the data."""
    return _ran(
        context,
        lambda c: c.place_values(dimension, limit, None, context.connection, context.local),
        limit,
    )


class Tool(NamedTuple):
    """One tool of the server: its name and description are its function's."""

    function: Callable[..., Any]  # the context first, then the tool's arguments
    query: bool = False  # the query's members are its arguments (in place of `query`), then its own


# The tools in the order they are listed.
TOOLS = (
    Tool(describe_project),
    Tool(list_metrics),
    Tool(validate),
    Tool(generate_sql, query=True),
    Tool(list_dimensions),
    Tool(run_query, query=True),
    Tool(dimension_values),
)


def _given(context: ToolContext, function: Callable[..., Any]) -> Callable[..., Any]:
    """`function` with its first argument, the context, given: the tool as an agent calls it."""

    @functools.wraps(function)
    def call(*args: Any, **kwargs: Any) -> Any:
        return function(context, *args, **kwargs)

    signature = inspect.signature(function)
    call.__signature__ = signature.replace(  # type: ignore[attr-defined]
        parameters=list(signature.parameters.values())[1:]
    )
    return call


def build(
    path: str,
    warm: Optional[WarmProject] = None,
    connection: Optional[str] = None,
    setup: Optional[str] = None,
) -> MCPServer:
    """The server for the project at `path`, answering from `warm` (shared with an HTTP server
    in the same process) or a warm project of its own. Statements run where `tarvix query` with
    `--connection` and `--setup` (the setup file's text) would run them."""
    root = os.path.abspath(path)
    directory = project.root(root)
    warm = warm if warm is not None else WarmProject(root)
    context = ToolContext(
        root=root, directory=directory, warm=warm, connection=connection, setup=setup
    )
    server = _Server("tarvix", instructions=INSTRUCTIONS, log_level="WARNING")
    for tool in TOOLS:
        function = _given(context, tool.function)
        if tool.query:
            function = _query_arguments(function)
        # The docstring without its indentation, as every interpreter from 3.13 keeps it anyway.
        server.tool(
            annotations=READ_ONLY, description=inspect.cleandoc(tool.function.__doc__ or "")
        )(_tool(function))
    return server


def serve(path: str, connection: Optional[str] = None, setup: Optional[str] = None) -> None:
    build(path, connection=connection, setup=setup).run()
