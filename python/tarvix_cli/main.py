"""The `tarvix` command: checks, SQL, query runs, agent outputs and the MCP server of a project.

Results go to standard output, messages to standard error. Exit status 0 means success, 1 that
the project or the query has problems to fix, 2 that the command could not run.
"""

from __future__ import annotations

import argparse
import csv
import glob
import json
import os
import re
import sys
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import tarvix

from . import project, querying
from .engines import drivers
from .errors import FINDINGS, UNUSABLE, CommandError, missing_extra
from .reports import graph

if TYPE_CHECKING:
    from .engines import embedded

# What a subcommand alone needs (the check's findings, the data check, result tables) is imported
# by its handler, so that `tarvix --version` and `tarvix sql` start quickly; the engines import
# their drivers (DuckDB's takes a third of a second) only to run a statement.

Handler = Callable[[argparse.Namespace], int]


def _write(text: str) -> None:
    sys.stdout.write(text if text.endswith("\n") else text + "\n")


def _json(value: Any) -> str:
    return json.dumps(value, indent=2, ensure_ascii=False)


def _dialect_help() -> str:
    """Every dialect by the name results use, with the alias help shows and the default marked."""
    names: List[str] = [
        d["name"]
        + (f" ({d['help_alias']})" if d["help_alias"] else "")
        + (" (default)" if d["default"] else "")
        for d in tarvix.DIALECT_TABLE
    ]
    return ", ".join(names[:-1]) + " or " + names[-1]


def _message(text: str) -> None:
    print(f"tarvix: {text}", file=sys.stderr)


def _check(args: argparse.Namespace) -> int:
    """validate and lint: the errors, or the warnings, of a check, each at its place. A file
    that does not read is an error of both."""
    from .reports import findings

    found = findings.run(args.path)
    if args.command == "validate":
        shown = [f for f in found if f["severity"] == "error"]
    else:
        shown = [f for f in found if f["severity"] == "warning" or f["rule"] in findings.LOAD_RULES]
    output = findings.render(shown, args.format)
    if output:
        _write(output)
    noun = "issue" if args.command == "validate" else "warning"
    if shown:
        files = len({f["file"] for f in shown})
        print(
            f"{args.command}: {len(shown)} {noun}{'' if len(shown) == 1 else 's'} "
            f"in {files} file{'' if files == 1 else 's'}",
            file=sys.stderr,
        )
    else:
        print(f"{args.command}: no {noun}s", file=sys.stderr)
    unreadable = any(f["rule"] in findings.LOAD_RULES for f in shown)
    if shown and (args.command == "validate" or args.strict or unreadable):
        return FINDINGS
    return 0


def _check_all(args: argparse.Namespace) -> int:
    from .engines import data_check
    from .reports import findings

    select = findings.known_rules(args.select)
    ignore = findings.known_rules(args.ignore)
    data = None
    if args.data:
        data = data_check.observe(args.path, args.connection, _setup_text(args), args.timeout)
    found = findings.selected(findings.run(args.path, data), select, ignore)
    output = findings.render(found, args.format)
    if output:
        _write(output)
    print(findings.summary("check", found), file=sys.stderr)
    errors = any(f["severity"] == "error" for f in found)
    return FINDINGS if errors or (args.strict and found) else 0


_QUERY_FLAGS = (
    "metrics",
    "dimensions",
    "filters",
    "grain",
    "order_by",
    "limit",
    "having",
    "define",
    "time_range",
)


def _query(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Any:
    given = [flag for flag in _QUERY_FLAGS if getattr(args, flag) not in (None, [])]
    if args.query is not None:
        if given:
            parser.error("--query cannot be combined with " + ", ".join(_flag(f) for f in given))
        text = sys.stdin.read() if args.query == "-" else args.query
        return querying.read_query_json(text)
    if not args.metrics and not args.dimensions:
        parser.error(
            "name at least one metric with -m/--metric, or dimensions with -d/--dimension (their "
            "distinct combinations), or give a whole query with --query"
        )
    return querying.build_query(
        args.metrics or (),
        args.dimensions or (),
        args.filters or (),
        args.grain,
        [querying.order_item(term) for term in args.order_by or ()],
        args.limit,
        args.having or (),
        _definitions(args.define or (), parser),
        args.time_range,
    )


def _definitions(given: Any, parser: argparse.ArgumentParser) -> Dict[str, Any]:
    """NAME=JSON terms as the query's `define`; the module reads each definition."""
    out: Dict[str, Any] = {}
    for term in given:
        name, sep, text = term.partition("=")
        try:
            out[name] = json.loads(text) if sep and name else None
        except ValueError as exc:
            parser.error(f"--define {term}: not valid JSON: {exc}")
        if out[name] is None:
            parser.error(
                f'--define takes NAME=JSON, e.g. ratio=\'{{"expr": "a / b"}}\', not {term!r}'
            )
    return out


def _flag(dest: str) -> str:
    return {"metrics": "-m", "dimensions": "-d", "filters": "-f"}.get(
        dest, "--" + dest.replace("_", "-")
    )


def _refused(exc: querying.QueryRefused, output_format: str) -> int:
    if output_format == "json" and exc.error is not None:
        print(exc.text, file=sys.stderr)
    else:
        _message(exc.message)
    return FINDINGS


def _sql(args: argparse.Namespace) -> int:
    query = _query(args, args.parser)
    try:
        compiled = querying.compile_query(args.path, query, args.dialect)
    except querying.QueryRefused as exc:
        return _refused(exc, args.format)
    _write(_json(compiled) if args.format == "json" else compiled["sql"])
    return 0


def _run_query(args: argparse.Namespace) -> int:
    query = _query(args, args.parser)
    return _run_where_it_lives(
        args, lambda warm, connection, local: warm.place_query(query, connection, local)
    )


def _values(args: argparse.Namespace) -> int:
    if args.path != "." and not os.path.exists(args.path) and os.path.exists(args.dimension):
        args.path, args.dimension = args.dimension, args.path
        _message(
            f"`values DIMENSION PATH` is deprecated; write `values {args.path} {args.dimension}` "
            "(PATH first, as every command takes it)"
        )
    return _run_where_it_lives(
        args,
        lambda warm, connection, local: warm.place_values(
            args.dimension, args.limit, args.like, connection, local
        ),
    )


def _setup_text(args: argparse.Namespace) -> Optional[str]:
    """The DuckDB SQL of --setup, if given."""
    if args.setup is None:
        return None
    if args.connection is not None:
        args.parser.error(
            "--setup runs in the local DuckDB session; it cannot be combined with --connection"
        )
    try:
        with open(args.setup, encoding="utf-8") as file:
            return file.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise CommandError(f"cannot read the setup file {args.setup}: {exc}") from None


def _run_where_it_lives(
    args: argparse.Namespace, place: Callable[[tarvix.Project, Optional[str], bool], Any]
) -> int:
    """Finds where the statement runs and writes it for that place (one load, one call into the
    module), then prints what --dry-run asks for or runs it there and prints the rows."""
    setup = _setup_text(args)
    if args.output is not None and not args.dry_run:
        _writable(args)
    try:
        target, compiled = drivers.place(
            args.path, lambda warm: place(warm, args.connection, setup is not None)
        )
    except querying.QueryRefused as exc:
        return _refused(exc, args.format)
    if args.dry_run:
        _dry_run(args, target, compiled)
        return 0
    result = drivers.execute(
        target, compiled, project.root(args.path), args.timeout, args.max_rows, setup
    )
    _emit(args, result)
    count = len(result.rows)
    more = f" (more exist beyond --max-rows {args.max_rows})" if result.truncated else ""
    print(f"{count} row{'' if count == 1 else 's'}{more}", file=sys.stderr)
    return 0


def _project_files(args: argparse.Namespace) -> "set[str]":
    """The files the project is made of and reads, resolved: its manifest, its model files, the
    local data files of its tables, and the setup file."""
    root = project.root(args.path)
    named = [args.path if os.path.isfile(args.path) else os.path.join(root, "semantic.yml")]
    named += [
        os.path.join(root, model["file"])
        for model in project.call(tarvix.outline, args.path)["models"]
    ]
    try:
        bundle = tarvix.compile_bundle(args.path)
    except ValueError:
        bundle = {"tables": {}}
    for model in bundle["tables"].values():
        location = model["source"]["location"]
        if location:  # a location elsewhere (a URI) names no file here
            named += glob.glob(os.path.join(root, location), recursive=True)
    if args.setup is not None:
        named.append(args.setup)
    return {os.path.realpath(name) for name in named}


def _writable(args: argparse.Namespace) -> None:
    """Refuses an --output that would overwrite a file of the project, or any existing file
    without --force."""
    if os.path.realpath(args.output) in _project_files(args):
        raise CommandError(
            f"--output {args.output} is a file of the project; refusing to overwrite it"
        )
    if os.path.lexists(args.output) and not args.force:
        raise CommandError(f"--output {args.output} exists; add --force to overwrite it")


def _dry_run(args: argparse.Namespace, target: drivers.Target, compiled: Any) -> None:
    where = f"{target.describe()}" + (f" after the setup file {args.setup}" if args.setup else "")
    if args.format == "json":
        _write(
            _json(
                {
                    "sql": compiled["sql"],
                    "dialect": compiled["dialect"],
                    "engine": target.engine,
                    "connection": target.connection,
                    "runs_on": where,
                }
            )
        )
        return
    _write(
        f"-- engine: {target.engine}\n-- connection: {target.connection or 'none'}\n-- runs on: {where}\n"
        + compiled["sql"]
    )


def _emit(args: argparse.Namespace, result: embedded.Rows) -> None:
    """The rows in the chosen format, on standard output or into --output."""
    from .reports import tables

    try:
        mode = "w" if args.force else "x"  # exclusive: a file made meanwhile is not overwritten
        out = open(args.output, mode, encoding="utf-8", newline="") if args.output else sys.stdout
    except FileExistsError:
        raise CommandError(f"--output {args.output} exists; add --force to overwrite it") from None
    except OSError as exc:
        raise CommandError(f"cannot write {args.output}: {exc}") from None
    try:
        if args.format == "json":
            out.write(_json(tables.as_json(result)) + "\n")
        elif args.format == "jsonl":
            for row in result.rows:
                record = {c: tables.json_value(v) for c, v in zip(result.columns, row)}
                out.write(json.dumps(record, ensure_ascii=False) + "\n")
        elif args.format == "csv":
            writer = csv.writer(out, lineterminator="\n")
            writer.writerow(result.columns)
            writer.writerows([tables.text_value(v) for v in row] for row in result.rows)
        else:
            out.write(tables.as_table(result))
    finally:
        if out is not sys.stdout:
            out.close()


def _list(args: argparse.Namespace) -> int:
    from .reports import listing

    if args.metrics and args.kind != "dimensions":
        args.parser.error("--metric applies to `list dimensions` only")
    if args.kind == "dimensions":
        try:
            entries = listing.dimensions(args.path, args.metrics or ())
        except querying.QueryRefused as exc:
            return _refused(exc, args.format)
    elif args.kind == "metrics":
        entries = listing.metrics(args.path)
    else:
        entries = listing.tables(args.path)
    if args.format == "json":
        _write(_json(entries))
    else:
        sys.stdout.write(listing.as_text(args.kind, entries))
    return 0


def _context(args: argparse.Namespace) -> int:
    _write(project.call(tarvix.context_markdown, args.path))
    return 0


def _bundle(args: argparse.Namespace) -> int:
    _write(_json(project.call(tarvix.compile_bundle, args.path)))
    return 0


def _schema(args: argparse.Namespace) -> int:
    _write(
        _json(tarvix.definitions_json_schema() if args.definitions else tarvix.model_json_schema())
    )
    return 0


def _graph(args: argparse.Namespace) -> int:
    bundle = project.call(tarvix.compile_bundle, args.path)
    _write(graph.FORMATS[args.format](bundle))
    return 0


def _docs(args: argparse.Namespace) -> int:
    from .catalog import docs

    written = docs.write_catalog(args.path, args.out, graph=not args.no_graph)
    print(f"docs: {len(written)} files in {args.out}", file=sys.stderr)
    return 0


def _mcp(args: argparse.Namespace) -> int:
    if sys.version_info < (3, 10):
        raise CommandError(
            "the MCP server needs Python 3.10 or later (as the MCP SDK does); this is Python "
            f"{sys.version_info[0]}.{sys.version_info[1]}"
        )
    try:
        from .servers import mcp_server
    except ImportError as exc:
        if exc.name is None or not exc.name.startswith("mcp"):
            raise
        raise missing_extra("the MCP server", "the MCP SDK", "mcp") from None
    # Refuse a path that holds no project; one that does not load is served, so that an agent
    # can ask what is wrong in order to repair it.
    from .reports import findings

    findings.run(args.path)
    setup = _setup_text(args)
    if args.http is not None:
        try:
            from .servers import http_server
        except ImportError as exc:
            if exc.name is None or exc.name.split(".")[0] not in ("starlette", "uvicorn", "anyio"):
                raise
            raise missing_extra("--http", "Starlette and uvicorn", "server") from None
        host, port = args.http
        token = http_server.token_from(args.token_env, host)
        http_server.serve(
            http_server.Settings(
                path=args.path,
                host=host,
                port=port,
                token=token,
                connection=args.connection,
                setup=setup,
            ),
            mcp_only=True,
        )
        return 0
    mcp_server.serve(args.path, args.connection, setup)
    return 0


def _import(args: argparse.Namespace) -> int:
    """Writes a tarvix project from another layer's project, and reports what it left out."""
    from . import importers

    out = os.path.abspath(args.out)
    options = importers.Options(
        name=args.name or os.path.basename(out.rstrip(os.sep)) or "imported",
        warehouse=args.warehouse,
        schema=args.schema,
        out=args.out,
    )
    imported, found = importers.run(args.import_format, args.source, args.out, options, args.force)
    result = importers.report(imported, found)
    if args.format == "json":
        _write(_json(result))
    else:
        shown = importers.text(result, args.out)
        if shown:
            _write(shown)
    left, errors = len(result["left_out"]), sum(f["severity"] == "error" for f in found)
    print(
        f"import: {len(result['models'])} tables, {len(result['definitions'])} definitions "
        f"written to {args.out}; {left} construct{'' if left == 1 else 's'} left out; "
        f"check: {len(found)} finding{'' if len(found) == 1 else 's'}",
        file=sys.stderr,
    )
    return FINDINGS if errors or (left and not args.allow_partial) else 0


def _host_port(text: str) -> Any:
    """HOST:PORT (an IPv6 host in brackets) for --http."""
    host, _, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    return host, int(port)


def _serve(args: argparse.Namespace) -> int:
    watch = args.watch
    if watch is not False:
        try:
            import watchfiles  # noqa: F401

            watch = True
        except ImportError:
            if watch:
                raise missing_extra("--watch", "watchfiles", "server") from None
            watch = False  # without watchfiles, refreshed before every request
    pg = _pg_settings(args, watch)
    if args.no_http:
        if pg is None:
            args.parser.error("--no-http leaves nothing to serve without --pg HOST:PORT")
        from .servers.pgwire import endpoint

        endpoint.serve(pg)
        return 0
    try:
        from .servers import http_server
    except ImportError as exc:
        if exc.name is None or exc.name.split(".")[0] not in ("starlette", "uvicorn", "anyio"):
            raise
        raise missing_extra("the HTTP server", "Starlette and uvicorn", "server") from None
    token = http_server.token_from(args.token_env, args.host)
    http_server.serve(
        http_server.Settings(
            path=args.path,
            host=args.host,
            port=args.port,
            token=token,
            cors=args.cors,
            body_seconds=args.body_timeout,
            watch=watch,
            max_concurrent=args.max_requests,
            connection=args.connection,
            setup=_setup_text(args),
        ),
        beside=_pg_beside(pg),
    )
    return 0


def _pg_settings(args: argparse.Namespace, watch: bool) -> Any:
    """The settings of the PostgreSQL endpoint that --pg asks for; None without --pg."""
    if args.pg is None:
        return None
    try:
        from .servers.pgwire import answers, endpoint
    except ImportError as exc:
        if exc.name is None or exc.name.split(".")[0] not in ("duckdb", "sqlglot"):
            raise
        raise missing_extra("the PostgreSQL endpoint", "DuckDB and sqlglot", "pg") from None
    host, port = args.pg
    limits = answers.Limits(
        timeout=args.timeout,
        max_rows=args.max_rows or answers.MAX_ROWS,
        setup=_setup_text(args),
        connection=args.connection,
    )
    settings = endpoint.Settings(
        path=args.path,
        host=host,
        port=port,
        password=endpoint.password_from(args.pg_password_env, host),
        cert=args.pg_cert,
        key=args.pg_key,
        limits=limits,
        watch=watch,
    )
    endpoint.tls_context(settings.cert, settings.key)  # refused before serving when it cannot load
    return settings


def _pg_beside(settings: Any) -> Any:
    """The PostgreSQL endpoint made on the HTTP server's warm project, when --pg asks for it."""
    if settings is None:
        return None
    from .servers.pgwire import endpoint

    return lambda warm: endpoint.Endpoint(settings, warm)


def _lsp(args: argparse.Namespace) -> int:
    try:
        from .servers import lsp_server
    except ImportError as exc:
        if exc.name is None or not (
            exc.name.startswith("pygls") or exc.name.startswith("lsprotocol")
        ):
            raise
        raise missing_extra("the language server", "pygls", "lsp") from None
    return lsp_server.serve()


class _Version(argparse.Action):
    """--version: the installed package's version, looked up only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        from importlib import metadata

        try:
            version = metadata.version("tarvix")
        except metadata.PackageNotFoundError:
            version = "(not installed)"
        _write(f"tarvix {version}")
        parser.exit()


class _Formatter(argparse.RawDescriptionHelpFormatter):
    """Keeps the example lines of the epilogs as written."""


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}")
    return value


def _positive(text: str) -> int:
    value = _non_negative(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _limit(text: str) -> int:
    """A row count the engines can take, quoted as written when it is not one."""
    maximum = tarvix.query_json_schema()["properties"]["limit"]["maximum"]
    value = _non_negative(text)
    if value > maximum:
        raise argparse.ArgumentTypeError(f"expected a limit from 0 to {maximum}, got {text!r}")
    return value


# The `:` between the bounds is the one followed by a date or by nothing; a time of day's own
# colons are followed by its minutes and seconds.
_RANGE_COLON = re.compile(r":(?=\d{4}-\d{2}-\d{2}|$)")


def _time_range(text: str) -> Dict[str, str]:
    """START:END or START..END, either bound left out, as the query's `time_range`; the module
    reads the bounds."""
    parts = text.split("..") if ".." in text else _RANGE_COLON.split(text)
    if len(parts) != 2 or not any(parts):
        raise argparse.ArgumentTypeError(
            f"expected START:END or START..END (either may be empty, e.g. 2024-01-01:), got {text!r}"
        )
    return {key: bound for key, bound in zip(("start", "end"), parts) if bound}


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number of seconds, got {text!r}")
    return value


class Argument(NamedTuple):
    """One argument of a subcommand: what `add_argument` takes."""

    flags: Tuple[str, ...]
    options: Dict[str, Any]


def _argument(*flags: str, **options: Any) -> Argument:
    return Argument(flags, options)


_PATH = (
    _argument(
        "path",
        metavar="PATH",
        nargs="?",
        default=".",
        help="project directory or manifest file (default: the current directory)",
    ),
)

# Where statements run: for `query`, `values`, `serve` and `mcp`.
_PLACE = (
    _argument(
        "--connection",
        metavar="NAME",
        help="run on this connection of the manifest, wherever the tables live",
    ),
    _argument(
        "--setup",
        metavar="FILE",
        help="run this DuckDB SQL file first in the local session (views standing in for a "
        "connection's tables), and the statement there",
    ),
)

# Where a statement runs and how its rows come back: for `query` and `values`.
_RUN = (
    _argument(
        "--format",
        choices=("table", "csv", "json", "jsonl"),
        default="table",
        help="how to print the rows (jsonl: one JSON object a row; decimals as strings "
        "holding their scale)",
    ),
    _argument(
        "--output",
        metavar="FILE",
        help="write the rows to FILE instead of standard output (never a file of the project)",
    ),
    _argument("--force", action="store_true", help="with --output: overwrite FILE if it exists"),
    *_PLACE,
    _argument(
        "--dry-run",
        action="store_true",
        help="print the SQL, the engine and the connection it would run on; run nothing",
    ),
    _argument(
        "--timeout",
        type=_seconds,
        default=drivers.COMMAND_TIMEOUT,
        metavar="SECONDS",
        help=f"cancel the statement after this many seconds (default: {drivers.COMMAND_TIMEOUT:g})",
    ),
    _argument(
        "--max-rows",
        type=_positive,
        metavar="N",
        help="fetch at most N rows; the count on standard error says when more exist",
    ),
)

# PATH comes first in every command: -m and -d take several values, so a PATH after them would
# be read as one.
_QUERY_USAGE = (
    "%(prog)s [PATH] (-m METRIC [METRIC ...] | -d DIMENSION [DIMENSION ...] | --query JSON) "
    "[options]"
)

_QUERY = (
    *_PATH,
    _argument(
        "-m",
        "--metric",
        dest="metrics",
        action="extend",
        nargs="+",
        metavar="METRIC",
        help="governed metric to compute (repeatable)",
    ),
    _argument(
        "-d",
        "--dimension",
        dest="dimensions",
        action="extend",
        nargs="+",
        metavar="DIMENSION",
        help="column to group by: `column` or `table.column`; a date or timestamp column "
        "`column:GRAIN` by its buckets or `column:PART` by one of "
        + ", ".join(tarvix.DATE_PARTS)
        + " (repeatable); without a metric, the query lists the distinct combinations of its "
        "dimensions",
    ),
    _argument(
        "-f",
        "--filter",
        dest="filters",
        action="append",
        metavar="FILTER",
        help="SQL condition on the columns of any table (`column` of the base table, "
        "`table.column` of another), combined with AND (repeatable)",
    ),
    _argument("--grain", choices=tarvix.GRAINS, help="bucket the time dimension by this grain"),
    _argument(
        "--order-by",
        dest="order_by",
        action="append",
        metavar="FIELD|-FIELD",
        help="sort by an output column; a leading - sorts descending (repeatable)",
    ),
    _argument("--limit", type=_limit, metavar="N", help="return at most N rows"),
    _argument(
        "--time-range",
        dest="time_range",
        type=_time_range,
        metavar="START:END",
        help="keep the rows whose time lies from START up to END (excluded), each a date or a "
        "timestamp, either left out (2024-01-01:); START..END also works",
    ),
    _argument(
        "--having",
        action="append",
        metavar="CONDITION",
        help="SQL condition on metric values, e.g. 'revenue > 100', kept after aggregation "
        "(repeatable)",
    ),
    _argument(
        "--define",
        action="append",
        metavar="NAME=JSON",
        help="a metric defined over others for this query, e.g. "
        '\'ratio={"expr": "revenue / NULLIF(order_count, 0)"}\', or a metric over time '
        "around each bucket (needs --grain): "
        '\'last_year={"metric": "revenue", "offset": "1 year"}\', "window": "7 days", '
        '"to_grain": "year" or "cumulative": true (repeatable)',
    ),
    _argument(
        "--query",
        metavar="JSON",
        help="the whole query as a JSON object, or - to read it from standard input",
    ),
)

_FINDINGS_FORMAT = (
    _argument(
        "--format",
        choices=("text", "json", "github", "sarif"),
        default="text",
        help="text: FILE:LINE:COLUMN: SEVERITY [RULE] MESSAGE lines; json: a list; "
        "github: workflow annotations; sarif: SARIF 2.1.0",
    ),
)


class Command(NamedTuple):
    """A subcommand: its name, the function that runs it, what it does (its line in `tarvix
    --help`, and its description unless one is given), an example for the end of its help, and
    its arguments in the order its help lists them."""

    name: str
    handler: Handler
    summary: str
    example: str
    arguments: Sequence[Argument] = ()
    usage: Optional[str] = None
    description: Optional[str] = None


COMMANDS = (
    Command(
        "validate",
        _check,
        "report the rule violations of a project",
        "tarvix validate examples/shop --format github",
        (*_PATH, *_FINDINGS_FORMAT),
    ),
    Command(
        "lint",
        _check,
        "report missing business context (warnings)",
        "tarvix lint examples/shop --strict",
        (
            *_PATH,
            *_FINDINGS_FORMAT,
            _argument(
                "--strict", action="store_true", help="exit with status 1 when there are warnings"
            ),
        ),
    ),
    Command(
        "check",
        _check_all,
        "report every error and warning of a project, each at its line and column",
        "tarvix check examples/shop --format github --ignore missing-owner",
        (
            *_PATH,
            _argument(
                "--format",
                choices=("text", "json", "github", "sarif"),
                default="text",
                help="text: FILE:LINE:COLUMN: SEVERITY [RULE] MESSAGE lines; json: a list; "
                "github: workflow annotations; sarif: SARIF 2.1.0 for code scanning",
            ),
            _argument(
                "--select",
                action="extend",
                nargs="+",
                metavar="RULE",
                help="report only these rules (repeatable)",
            ),
            _argument(
                "--ignore",
                action="extend",
                nargs="+",
                metavar="RULE",
                help="leave these rules out (repeatable)",
            ),
            _argument("--strict", action="store_true", help="exit with status 1 on warnings too"),
            _argument(
                "--data",
                action="store_true",
                help="also compare the declared columns with what each table holds where it lives "
                "(the project must validate)",
            ),
            _argument(
                "--connection",
                metavar="NAME",
                help="with --data: describe every table on this connection",
            ),
            _argument(
                "--setup",
                metavar="FILE",
                help="with --data: run this DuckDB SQL file first in the local session and describe there",
            ),
            _argument(
                "--timeout",
                type=_seconds,
                default=drivers.COMMAND_TIMEOUT,
                metavar="SECONDS",
                help="with --data: cancel describing a table after this many seconds",
            ),
        ),
    ),
    Command(
        "sql",
        _sql,
        "print the SQL statement of a semantic query",
        "tarvix sql examples/shop -m revenue -d customers.region --grain month --dialect postgres",
        (
            *_QUERY,
            _argument(
                "--dialect",
                default=querying.DEFAULT_DIALECT,
                help=_dialect_help(),
            ),
            _argument(
                "--format",
                choices=("text", "json"),
                default="text",
                help='json prints {"sql": ...} and query errors as their JSON object',
            ),
        ),
        usage=_QUERY_USAGE,
        # This prints compile_query's statement, which answers some queries unlike generate_sql.
        description="print the SQL statement of a semantic query, as compile_query writes it. Where a "
        "query's metrics of one table have different time axes, each is bucketed by its own axis "
        "here, while generate_sql buckets all of them by the first declared one; and only this "
        "statement joins the tables a metric's expression or filters name",
    ),
    Command(
        "query",
        _run_query,
        "run a semantic query where its tables live: DuckDB on local files, or the manifest's connection",
        "tarvix query examples/shop -m revenue -d status --order-by -revenue",
        (*_QUERY, *_RUN),
        usage=_QUERY_USAGE,
    ),
    Command(
        "values",
        _values,
        "list the distinct values of a dimension with their counts, most frequent first",
        "tarvix values examples/shop customers.region --setup examples/shop/warehouse.sql",
        (
            *_PATH,
            _argument("dimension", metavar="DIMENSION", help="`column` or `table.column`"),
            _argument(
                "--limit",
                type=_positive,
                default=100,
                metavar="N",
                help="list at most N values (default: 100)",
            ),
            _argument(
                "--like",
                metavar="PATTERN",
                help="only values matching this SQL LIKE pattern, e.g. 'E%%'",
            ),
            *_RUN,
        ),
        usage="%(prog)s [PATH] DIMENSION [options]",
    ),
    Command(
        "list",
        _list,
        "list the metrics, the dimensions that go with metrics, or the tables of a project",
        "tarvix list dimensions examples/shop --metric revenue",
        (
            _argument("kind", choices=("metrics", "dimensions", "tables"), help="what to list"),
            *_PATH,
            _argument(
                "-m",
                "--metric",
                dest="metrics",
                action="extend",
                nargs="+",
                metavar="METRIC",
                help="list dimensions: only those that go with these metrics (repeatable; "
                "default: every column of every table)",
            ),
            _argument(
                "--format",
                choices=("text", "json"),
                default="text",
                help="text: an aligned table; json: a list of objects",
            ),
        ),
    ),
    Command(
        "context",
        _context,
        "print the project as Markdown for an agent",
        "tarvix context examples/shop > context.md",
        _PATH,
    ),
    Command(
        "bundle",
        _bundle,
        "print the context bundle (JSON)",
        "tarvix bundle examples/shop > bundle.json",
        _PATH,
    ),
    Command(
        "schema",
        _schema,
        "print the JSON Schema of model files, for editors",
        "tarvix schema > tarvix-model.schema.json",
        (
            _argument(
                "--definitions",
                action="store_true",
                help="the JSON Schema of metrics.yml, the project's metric definitions, instead",
            ),
        ),
    ),
    Command(
        "graph",
        _graph,
        "print the relationship graph (Mermaid or Graphviz)",
        "tarvix graph examples/shop --format dot | dot -Tsvg > graph.svg",
        (
            *_PATH,
            _argument(
                "--format",
                choices=tuple(graph.FORMATS),
                default="mermaid",
                help="picture source format",
            ),
        ),
    ),
    Command(
        "import",
        _import,
        "write a tarvix project from another semantic layer's project, listing what it could "
        "not carry over",
        "tarvix import dbt path/to/dbt_project --out shop\n  "
        "tarvix import cube path/to/cube_project/model --out shop\n  "
        "tarvix import osi semantic_model.yaml --out shop",
        (
            _argument(
                "import_format",
                metavar="FORMAT",
                # importers.FORMATS, written out so that parsing the command line imports no
                # importer
                choices=("dbt", "cube", "osi"),
                help="the source's format: dbt (semantic models and metrics), cube (Cube's YAML "
                "data model: cubes and views), osi (an Open Semantic Interchange model)",
            ),
            _argument("source", metavar="SOURCE", help="the source project's directory or file"),
            _argument(
                "--out",
                metavar="DIR",
                required=True,
                help="directory to write the project into: new or empty (see --force)",
            ),
            _argument(
                "--force",
                action="store_true",
                help="write into a non-empty DIR, replacing its semantic.yml, metrics.yml, "
                "models/ and data/",
            ),
            _argument(
                "--allow-partial",
                action="store_true",
                help="exit 0 even when constructs were left out",
            ),
            _argument(
                "--format",
                choices=("text", "json"),
                default="text",
                help="how to print the report of what was left out and the check's findings",
            ),
            _argument("--name", metavar="NAME", help="the project's name (default: DIR's name)"),
            _argument(
                "--warehouse",
                metavar="KIND",
                choices=tarvix.CONNECTION_KINDS,
                default="postgres",
                help="the connection kind of tables that live in the warehouse (default: postgres)",
            ),
            _argument(
                "--schema",
                metavar="NAME",
                help="the schema written for a placeholder schema such as $source_schema "
                "(default: none)",
            ),
        ),
    ),
    Command(
        "docs",
        _docs,
        "write the project as a static web catalog: a page per table and metric, the relationship "
        "graph, a search box",
        "tarvix docs examples/shop --out site",
        (
            _argument("path", metavar="PATH", help="project directory or manifest file"),
            _argument(
                "--out",
                metavar="DIR",
                required=True,
                help="directory to write the site into: new, empty, or holding a catalog written before",
            ),
            _argument(
                "--no-graph",
                action="store_true",
                help="leave the relationship graph out (it needs Graphviz's dot)",
            ),
        ),
    ),
    Command(
        "mcp",
        _mcp,
        "serve the project to agents over MCP (stdio); needs Python 3.10+",
        "tarvix mcp examples/shop --setup examples/shop/warehouse.sql",
        (
            *_PATH,
            *_PLACE,
            _argument(
                "--http",
                metavar="HOST:PORT",
                type=_host_port,
                help="serve over streamable HTTP at http://HOST:PORT/mcp instead of stdio (port 0 picks "
                "a free one); beyond loopback only with --token-env",
            ),
            _argument(
                "--token-env",
                metavar="VAR",
                help="with --http: environment variable holding the bearer token every request must carry",
            ),
        ),
    ),
    Command(
        "serve",
        _serve,
        "serve the project as an HTTP JSON API (and MCP at /mcp)",
        "tarvix serve examples/shop --port 8000 --setup examples/shop/warehouse.sql",
        (
            *_PATH,
            *_PLACE,
            _argument("--host", default="127.0.0.1", help="address to bind (default: 127.0.0.1)"),
            _argument(
                "--port",
                type=int,
                default=8000,
                help="port to bind; 0 picks a free one (default: 8000)",
            ),
            _argument(
                "--token-env",
                metavar="VAR",
                help="environment variable holding the bearer token every request must carry; "
                "required to bind beyond loopback",
            ),
            _argument(
                "--cors", metavar="ORIGIN", help="allow cross-origin requests from this origin"
            ),
            _argument(
                "--body-timeout",
                metavar="SECONDS",
                type=float,
                default=10.0,
                help="seconds a request body may take to arrive (default: 10)",
            ),
            _argument(
                "--max-requests",
                metavar="N",
                type=int,
                default=512,
                help="requests handled at once; more are answered 503 (default: 512)",
            ),
            _argument(
                "--watch",
                action=argparse.BooleanOptionalAction,
                default=None,
                help="refresh when a file watcher sees a change (or every second) instead of before "
                "every request; on by default where watchfiles is installed (--no-watch: refresh "
                "before every request)",
            ),
            _argument(
                "--pg",
                metavar="HOST:PORT",
                type=_host_port,
                help="also answer PostgreSQL clients here (port 0 picks a free one); beyond loopback "
                "only with --pg-password-env",
            ),
            _argument(
                "--no-http",
                action="store_true",
                help="with --pg: serve the PostgreSQL endpoint alone",
            ),
            _argument(
                "--pg-password-env",
                metavar="VAR",
                help="environment variable holding the password PostgreSQL clients give (SCRAM-SHA-256)",
            ),
            _argument(
                "--pg-cert",
                metavar="FILE",
                help="with --pg-key: TLS certificate for PostgreSQL clients",
            ),
            _argument("--pg-key", metavar="FILE", help="with --pg-cert: TLS private key"),
            _argument(
                "--timeout",
                type=_seconds,
                default=drivers.SERVER_TIMEOUT,
                metavar="SECONDS",
                help=f"with --pg: cancel a statement after this many seconds (default: {drivers.SERVER_TIMEOUT:g})",
            ),
            _argument(
                "--max-rows",
                type=_positive,
                metavar="N",
                help="with --pg: refuse answers of more than N rows (default: 10000)",
            ),
        ),
    ),
    Command(
        "lsp",
        _lsp,
        "serve diagnostics, completion, hover and definitions to an editor over stdio (LSP)",
        "tarvix lsp",
    ),
)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarvix",
        description="Validate, lint, query and describe a tarvix semantic-layer project.",
        epilog="exit status: 0 success, 1 problems found in the project or the query, "
        "2 the command could not run",
    )
    parser.add_argument("--version", action=_Version, help="print the version of tarvix and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in COMMANDS:
        sub: argparse.ArgumentParser = commands.add_parser(
            command.name,
            help=command.summary,
            description=command.summary if command.description is None else command.description,
            epilog=f"example:\n  {command.example}",
            formatter_class=_Formatter,
            usage=command.usage,
        )
        sub.set_defaults(handler=command.handler, parser=sub)
        for argument in command.arguments:
            sub.add_argument(*argument.flags, **argument.options)
    return parser


def _arguments(argv: Sequence[str]) -> List[str]:
    """Joins `--order-by -FIELD` into `--order-by=-FIELD`, so that a descending field is not taken
    for an option."""
    out: List[str] = []
    items = list(argv)
    i = 0
    while i < len(items):
        if items[i] == "--":
            out.extend(items[i:])
            break
        if (
            items[i] == "--order-by"
            and i + 1 < len(items)
            and items[i + 1].startswith("-")
            and not items[i + 1].startswith("--")
        ):
            out.append("--order-by=" + items[i + 1])
            i += 2
            continue
        out.append(items[i])
        i += 1
    return out


def _run(argv: Optional[Sequence[str]]) -> int:
    args = build_parser().parse_args(_arguments(sys.argv[1:] if argv is None else argv))
    try:
        return int(args.handler(args))
    except CommandError as exc:
        _message(exc.message)
        return exc.status


def main(argv: Optional[Sequence[str]] = None) -> int:
    internal = getattr(tarvix, "InternalError", None)
    try:
        status = _run(argv)
        if not sys.stdout.closed:  # the language server closes it when told to exit
            sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader went away (`tarvix context . | head`): stop quietly, with standard output
        # pointed at /dev/null so that the interpreter's last flush does not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 128 + 13  # as a process ended by SIGPIPE reports it
    except KeyboardInterrupt:
        return 128 + 2
    except BaseException as exc:
        if internal is not None and isinstance(exc, internal):
            _message(f"internal error: {exc}; please report it")
            return UNUSABLE
        raise


if __name__ == "__main__":
    sys.exit(main())
