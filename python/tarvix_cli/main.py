"""The `tarvix` command: checks, SQL, query runs, agent outputs and the MCP server of a project.

Results go to standard output, messages to standard error. Exit status 0 means success, 1 that
the project or the query has problems to fix, 2 that the command could not run.
"""
from __future__ import annotations

import argparse
import csv
import json
import os
import sys
from typing import Any, Callable, List, Optional, Sequence

import tarvix

from . import graph, issues, project, querying, run
from .errors import FINDINGS, UNUSABLE, CommandError

Handler = Callable[[argparse.Namespace], int]


def _write(text: str) -> None:
    sys.stdout.write(text if text.endswith("\n") else text + "\n")


def _json(value: Any) -> str:
    return json.dumps(value, indent=2, ensure_ascii=False)


def _message(text: str) -> None:
    print(f"tarvix: {text}", file=sys.stderr)


def _check(args: argparse.Namespace) -> int:
    function = tarvix.validate if args.command == "validate" else tarvix.lint
    found = project.call(function, args.path)
    report = issues.Report(args.command, project.root(args.path), found)
    output = report.render(args.format)
    if output:
        _write(output)
    print(report.summary(), file=sys.stderr)
    if found and (args.command == "validate" or args.strict):
        return FINDINGS
    return 0


_QUERY_FLAGS = ("metrics", "dimensions", "filters", "grain", "order_by", "limit")


def _query(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Any:
    given = [flag for flag in _QUERY_FLAGS if getattr(args, flag) not in (None, [])]
    if args.query is not None:
        if given:
            parser.error("--query cannot be combined with " + ", ".join(_flag(f) for f in given))
        text = sys.stdin.read() if args.query == "-" else args.query
        return querying.read_query_json(text)
    if not args.metrics:
        parser.error("name at least one metric with -m/--metric, or give a whole query with --query")
    return querying.build_query(
        args.metrics,
        args.dimensions or (),
        args.filters or (),
        args.grain,
        [querying.order_item(term) for term in args.order_by or ()],
        args.limit,
    )


def _flag(dest: str) -> str:
    return {"metrics": "-m", "dimensions": "-d", "filters": "-f"}.get(dest, "--" + dest.replace("_", "-"))


def _refused(exc: querying.QueryRefused, output_format: str) -> int:
    if output_format == "json" and exc.error is not None:
        print(exc.text, file=sys.stderr)
    else:
        _message(exc.message)
    return FINDINGS


def _sql(args: argparse.Namespace) -> int:
    query = _query(args, args.parser)
    try:
        sql = querying.generate(args.path, query, args.dialect)
    except querying.QueryRefused as exc:
        return _refused(exc, args.format)
    _write(_json({"sql": sql}) if args.format == "json" else sql)
    return 0


def _run_query(args: argparse.Namespace) -> int:
    query = _query(args, args.parser)
    try:
        compiled = querying.compile(args.path, query)
    except querying.QueryRefused as exc:
        return _refused(exc, args.format)
    result = run.execute(project.root(args.path), compiled)
    if args.format == "json":
        _write(_json(run.as_json(result)))
    elif args.format == "csv":
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(result.columns)
        writer.writerows([run.text_value(v) for v in row] for row in result.rows)
    else:
        sys.stdout.write(run.as_table(result))
    count = len(result.rows)
    print(f"{count} row{'' if count == 1 else 's'}", file=sys.stderr)
    return 0


def _context(args: argparse.Namespace) -> int:
    _write(project.call(tarvix.context_markdown, args.path))
    return 0


def _bundle(args: argparse.Namespace) -> int:
    _write(_json(project.call(tarvix.compile_bundle, args.path)))
    return 0


def _schema(args: argparse.Namespace) -> int:
    _write(_json(tarvix.model_json_schema()))
    return 0


def _graph(args: argparse.Namespace) -> int:
    bundle = project.call(tarvix.compile_bundle, args.path)
    _write(graph.FORMATS[args.format](bundle))
    return 0


def _mcp(args: argparse.Namespace) -> int:
    if sys.version_info < (3, 10):
        raise CommandError(
            "the MCP server needs Python 3.10 or later (as the MCP SDK does); this is Python "
            f"{sys.version_info[0]}.{sys.version_info[1]}"
        )
    try:
        from . import mcp_server
    except ImportError as exc:
        if exc.name is None or not exc.name.startswith("mcp"):
            raise
        raise CommandError("the MCP server needs the MCP SDK: pip install 'tarvix[mcp]'") from None
    project.call(tarvix.validate, args.path)  # refuse a path that does not load before serving
    mcp_server.serve(args.path)
    return 0


class _Formatter(argparse.RawDescriptionHelpFormatter):
    """Keeps the example lines of the epilogs as written."""


def _subcommand(
    commands: Any, name: str, handler: Handler, summary: str, example: str, usage: Optional[str] = None
) -> argparse.ArgumentParser:
    sub: argparse.ArgumentParser = commands.add_parser(
        name,
        help=summary,
        description=summary,
        epilog=f"example:\n  {example}",
        formatter_class=_Formatter,
        usage=usage,
    )
    sub.set_defaults(handler=handler, parser=sub)
    return sub


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}")
    return value


# PATH comes first: -m and -d take several values, so a PATH after them would be read as one.
_QUERY_USAGE = "%(prog)s PATH (-m METRIC [METRIC ...] | --query JSON) [options]"


def _query_arguments(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("path", metavar="PATH", help="project directory or manifest file")
    sub.add_argument("-m", "--metric", dest="metrics", action="extend", nargs="+", metavar="METRIC",
                     help="governed metric to compute (repeatable)")
    sub.add_argument("-d", "--dimension", dest="dimensions", action="extend", nargs="+",
                     metavar="DIMENSION", help="column to group by: `column` or `table.column` (repeatable)")
    sub.add_argument("-f", "--filter", dest="filters", action="append", metavar="FILTER",
                     help="SQL condition on the base table, combined with AND (repeatable)")
    sub.add_argument("--grain", choices=tarvix.GRAINS, help="bucket the time dimension by this grain")
    sub.add_argument("--order-by", dest="order_by", action="append", metavar="FIELD|-FIELD",
                     help="sort by an output column; a leading - sorts descending (repeatable)")
    sub.add_argument("--limit", type=_non_negative, metavar="N", help="return at most N rows")
    sub.add_argument("--query", metavar="JSON",
                     help="the whole query as a JSON object, or - to read it from standard input")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarvix",
        description="Validate, lint, query and describe a tarvix semantic-layer project.",
        epilog="exit status: 0 success, 1 problems found in the project or the query, "
        "2 the command could not run",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    for name, summary, example in (
        ("validate", "report the rule violations of a project", "tarvix validate examples/shop --format github"),
        ("lint", "report missing business context (warnings)", "tarvix lint examples/shop --strict"),
    ):
        sub = _subcommand(commands, name, _check, summary, example)
        sub.add_argument("path", metavar="PATH", nargs="?", default=".",
                         help="project directory or manifest file (default: the current directory)")
        sub.add_argument("--format", choices=("text", "json", "github"), default="text",
                         help="text: FILE: MESSAGE lines; json: a list; github: workflow annotations")
        if name == "lint":
            sub.add_argument("--strict", action="store_true", help="exit with status 1 when there are warnings")

    sub = _subcommand(commands, "sql", _sql, "print the SQL statement of a semantic query",
                      "tarvix sql examples/shop -m revenue -d customers.region --grain month --dialect postgres",
                      _QUERY_USAGE)
    _query_arguments(sub)
    sub.add_argument("--dialect", default="duckdb",
                     help="duckdb (default), postgres, databricks (spark), snowflake or sqlserver (tsql)")
    sub.add_argument("--format", choices=("text", "json"), default="text",
                     help="json prints {\"sql\": ...} and query errors as their JSON object")

    sub = _subcommand(commands, "query", _run_query,
                      "run a semantic query on the project's local data files with DuckDB",
                      "tarvix query examples/shop -m revenue -d status --order-by -revenue", _QUERY_USAGE)
    _query_arguments(sub)
    sub.add_argument("--format", choices=("table", "csv", "json"), default="table", help="how to print the rows")

    sub = _subcommand(commands, "context", _context, "print the project as Markdown for an agent",
                      "tarvix context examples/shop > context.md")
    sub.add_argument("path", metavar="PATH", help="project directory or manifest file")

    sub = _subcommand(commands, "bundle", _bundle, "print the context bundle (JSON)",
                      "tarvix bundle examples/shop > bundle.json")
    sub.add_argument("path", metavar="PATH", help="project directory or manifest file")

    _subcommand(commands, "schema", _schema, "print the JSON Schema of model files, for editors",
                "tarvix schema > tarvix-model.schema.json")

    sub = _subcommand(commands, "graph", _graph, "print the relationship graph (Mermaid or Graphviz)",
                      "tarvix graph examples/shop --format dot | dot -Tsvg > graph.svg")
    sub.add_argument("path", metavar="PATH", help="project directory or manifest file")
    sub.add_argument("--format", choices=tuple(graph.FORMATS), default="mermaid", help="picture source format")

    sub = _subcommand(commands, "mcp", _mcp, "serve the project to agents over MCP (stdio); needs Python 3.10+",
                      "tarvix mcp examples/shop")
    sub.add_argument("path", metavar="PATH", help="project directory or manifest file")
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
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader went away (`tarvix context . | head`): stop quietly. Standard output now
        # points at /dev/null so that the interpreter's last flush does not fail again.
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
