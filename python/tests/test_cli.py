"""The `tarvix` command as a subprocess: checks and their formats, agent outputs, the graph,
exit statuses, standard error against standard output, and a reader that goes away."""

import json
import os
import subprocess
import sys

import pytest
from cli_support import COMMAND, MANIFEST, tarvix_run

import tarvix

# Two validation issues in one file and one in another; lint warns about every table.
BROKEN = {
    "semantic.yml": MANIFEST,
    "models/orders.yml": """\
        version: 1
        source:
          format: parquet
          location: o.parquet
        table:
          name: orders
        columns:
          - name: id
            type: int64
          - name: id
            type: int
        """,
    "models/customers.yml": """\
        version: 1
        source:
          format: csv
          location: c.csv
        table:
          name: customers
        """,
}
BROKEN_ISSUES = [
    ("models/customers.yml", "csv/txt sources must declare columns (no embedded schema)"),
    ("models/orders.yml", "duplicate column `id`"),
    (
        "models/orders.yml",
        "column `id`: unknown column type `int` (expected one of int8..int64, uint8..uint64, "
        "float32, float64, decimal(p,s), string, bool, date, timestamp, time, binary)",
    ),
]


# Where each of BROKEN_ISSUES stands: line, column, end column (on the same line), rule.
BROKEN_PLACES = [
    (3, 11, 14, "missing-columns"),
    (10, 11, 13, "duplicate-column"),
    (11, 11, 14, "bad-column-type"),
]


def broken_lines(models="models/"):
    return [
        f"{file.replace('models/', models)}:{line}:{column}: error [{rule}] {message}"
        for (file, message), (line, column, _, rule) in zip(BROKEN_ISSUES, BROKEN_PLACES)
    ]


def test_validate_lines_name_files_relative_to_the_current_directory(make_project, tmp_path):
    root = make_project(BROKEN, root="work/proj")
    (tmp_path / "elsewhere").mkdir()
    cases = [  # (current directory, PATH argument or None, the models directory as written)
        (tmp_path / "work", "proj", "proj/models/"),
        (tmp_path / "work" / "proj", None, "models/"),
        (tmp_path / "work" / "proj" / "models", "..", ""),
        (tmp_path / "elsewhere", "../work/proj/semantic.yml", "../work/proj/models/"),
        (tmp_path / "elsewhere", root, "../work/proj/models/"),
    ]
    for cwd, path, models in cases:
        result = tarvix_run("validate", *([path] if path else []), cwd=cwd)
        assert result.stdout.splitlines() == broken_lines(models), (cwd, path)
        assert result.stderr == "validate: 3 issues in 2 files\n", (cwd, path)
        assert result.returncode == 1, (cwd, path)


def test_check_formats(make_project, tmp_path):
    make_project(BROKEN, root="proj")
    as_json = tarvix_run("validate", "proj", "--format", "json", cwd=tmp_path)
    assert json.loads(as_json.stdout) == [
        {
            "file": "proj/" + f,
            "line": line,
            "column": column,
            "end_line": line,
            "end_column": end,
            "rule": rule,
            "severity": "error",
            "message": m,
        }
        for (f, m), (line, column, end, rule) in zip(BROKEN_ISSUES, BROKEN_PLACES)
    ]
    github = tarvix_run("validate", "proj", "--format", "github", cwd=tmp_path)
    assert github.stdout.splitlines() == [
        f"::error file=proj/{f},line={line},col={column},endLine={line},endColumn={end},title={rule}::{m}"
        for (f, m), (line, column, end, rule) in zip(BROKEN_ISSUES, BROKEN_PLACES)
    ]
    warnings = tarvix_run("lint", "proj", "--format", "github", cwd=tmp_path)
    assert warnings.stdout.splitlines()
    assert all(
        line.startswith("::warning file=proj/models/") for line in warnings.stdout.splitlines()
    )
    for result in (as_json, github):
        assert result.returncode == 1
        assert result.stderr == "validate: 3 issues in 2 files\n"


def test_findings_that_hold_line_breaks_stay_on_one_line(make_project, tmp_path):
    # Column names and file names are the project's own text: a line break, a percent sign, a
    # comma or a colon in them must neither split a finding nor break an annotation.
    make_project(
        {
            "semantic.yml": MANIFEST,
            "models/a,b:c.yml": """\
                version: 1
                source: {format: parquet, location: x.parquet}
                table: {name: t}
                columns:
                  - {name: "50%\\nx", type: int64}
                  - {name: "50%\\nx", type: int64}
                """,
        },
        root="proj",
    )
    text = tarvix_run("validate", "proj", cwd=tmp_path)
    assert (
        text.stdout
        == "proj/models/a,b:c.yml:6:12: error [duplicate-column] duplicate column `50%\\nx`\n"
    )
    github = tarvix_run("validate", "proj", "--format", "github", cwd=tmp_path)
    assert github.stdout == (
        "::error file=proj/models/a%2Cb%3Ac.yml,line=6,col=12,endLine=6,endColumn=20,"
        "title=duplicate-column::duplicate column `50%25%0Ax`\n"
    )
    as_json = tarvix_run("validate", "proj", "--format", "json", cwd=tmp_path)
    assert json.loads(as_json.stdout)[0]["message"] == "duplicate column `50%\nx`"


def test_exit_statuses_of_the_checks(make_project, shop, tmp_path):
    lint_only = make_project(
        {
            "semantic.yml": MANIFEST,
            "models/t.yml": "version: 1\nsource: {format: parquet, location: t.parquet}\ntable: {name: t}\n",
        },
        root="lint_only",
    )
    assert tarvix.validate(lint_only) == [] and tarvix.lint(lint_only) != []
    cases = [  # (arguments, exit status, summary)
        (["validate", shop], 0, "validate: no issues"),
        (["lint", shop, "--strict"], 0, "lint: no warnings"),
        (["validate", lint_only], 0, "validate: no issues"),
        (["lint", lint_only], 0, None),
        (["lint", lint_only, "--strict"], 1, None),
        (["lint", lint_only, "--strict", "--format", "json"], 1, None),
    ]
    for args, status, summary in cases:
        result = tarvix_run(*args)
        assert result.returncode == status, args
        if summary is not None:
            assert result.stdout == ("[]\n" if "json" in args else ""), args
            assert result.stderr == summary + "\n", args
        else:
            assert result.stderr.startswith("lint: "), args


@pytest.mark.parametrize(
    "args",
    [
        ["validate", "{}"],
        ["lint", "{}"],
        ["context", "{}"],
        ["bundle", "{}"],
        ["graph", "{}"],
        ["sql", "{}", "-m", "revenue"],
        ["query", "{}", "-m", "revenue"],
        ["mcp", "{}"],
    ],
    ids=lambda args: args[0],
)
def test_a_project_that_does_not_load_exits_2_with_the_load_error(tmp_path, args):
    if args[0] == "mcp" and sys.version_info < (3, 10):
        pytest.skip("the MCP server needs Python 3.10 or later")
    (tmp_path / "empty").mkdir()
    for path, message in (("empty", "empty/semantic.yml"), ("nothing/here", "nothing/here")):
        result = tarvix_run(*[a.replace("{}", path) for a in args], cwd=tmp_path)
        assert result.returncode == 2, path
        assert result.stdout == "", path
        assert result.stderr == f"tarvix: manifest not found at {message}\n", path


def test_a_path_that_is_not_utf8_is_refused_without_a_traceback(tmp_path):
    result = subprocess.run(
        [os.fsencode(COMMAND), b"validate", b"proj\xff"], cwd=tmp_path, capture_output=True
    )
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.startswith(b"tarvix: project path is not valid UTF-8")
    assert b"Traceback" not in result.stderr


def test_outputs_for_agents_and_editors(shop):
    cases = [  # (arguments, expected standard output)
        (["context", shop], tarvix.context_markdown(shop)),
        (
            ["bundle", shop],
            json.dumps(tarvix.compile_bundle(shop), indent=2, ensure_ascii=False) + "\n",
        ),
        (["schema"], json.dumps(tarvix.model_json_schema(), indent=2, ensure_ascii=False) + "\n"),
    ]
    for args, expected in cases:
        result = tarvix_run(*args)
        assert (result.returncode, result.stdout, result.stderr) == (0, expected, ""), args[0]


def test_outputs_that_need_a_valid_project_exit_1_with_the_issues(make_project):
    root = make_project(BROKEN)
    for command in ("context", "bundle", "graph"):
        result = tarvix_run(command, root)
        assert result.returncode == 1, command
        assert result.stdout == ""
        assert result.stderr.startswith(
            "tarvix: project has validation errors: models/customers.yml: csv/txt sources"
        ), command


GRAPH_PROJECT = {
    "semantic.yml": "tarvix: 1\nproject: {name: g}\nmodels: [models/*.yml]\n",
    "models/a.yml": """\
        version: 1
        source: {format: parquet, location: a.parquet}
        table: {name: a}
        columns: [{name: id, type: int64}, {name: b_id, type: int64}]
        relationships:
          - {to: b, type: many_to_one, columns: {local: b_id, remote: id}}
          - {to: c, type: one_to_one, on: id}
        """,
    "models/b.yml": """\
        version: 1
        source: {format: parquet, location: b.parquet}
        table: {name: b}
        columns: [{name: id, type: int64}]
        relationships:
          - {to: "odd \\"name\\"", type: one_to_many, on: id}
          - {to: c, type: many_to_many, on: id}
        """,
    "models/c.yml": """\
        version: 1
        source: {format: parquet, location: c.parquet}
        table: {name: c}
        columns: [{name: id, type: int64}]
        """,
    "models/d.yml": """\
        version: 1
        source: {format: parquet, location: d.parquet}
        table: {name: "odd \\"name\\""}
        columns: [{name: id, type: int64}]
        """,
    "models/e.yml": """\
        version: 1
        source: {format: parquet, location: e.parquet}
        table: {name: lonely}
        """,
}


def test_graph_shows_every_table_and_the_fan_out_side_of_each_join(make_project):
    root = make_project(GRAPH_PROJECT)
    assert tarvix.validate(root) == []
    mermaid = tarvix_run("graph", root)
    assert mermaid.stdout.splitlines() == [
        "erDiagram",
        "    a",
        "    b",
        "    c",
        "    lonely",
        '    "odd #quot;name#quot;"',
        '    a }o--|| b : "b_id = id (many_to_one)"',
        '    a ||--|| c : "id (one_to_one)"',
        '    b ||--o{ "odd #quot;name#quot;" : "id (one_to_many)"',
        '    b }o--o{ c : "id (many_to_many)"',
    ]
    dot = tarvix_run("graph", root, "--format", "dot")
    assert dot.stdout.splitlines() == [
        'digraph "g" {',
        "    rankdir=LR;",
        "    node [shape=box];",
        "    edge [dir=both];",
        '    "a";',
        '    "b";',
        '    "c";',
        '    "lonely";',
        '    "odd \\"name\\"";',
        '    "a" -> "b" [label="b_id = id (many_to_one)", arrowtail=crow, arrowhead=tee];',
        '    "a" -> "c" [label="id (one_to_one)", arrowtail=tee, arrowhead=tee];',
        '    "b" -> "odd \\"name\\"" [label="id (one_to_many)", arrowtail=tee, arrowhead=crow];',
        '    "b" -> "c" [label="id (many_to_many)", arrowtail=crow, arrowhead=crow];',
        "}",
    ]
    assert mermaid.returncode == dot.returncode == 0


def test_a_reader_that_goes_away_ends_the_command_quietly(make_project):
    # Enough Markdown to overflow the pipe's buffer, so writing goes on after the reader left.
    model = "version: 1\nsource: {{format: parquet, location: t{0}.parquet}}\ntable: {{name: t{0}, description: {1}}}\n"
    files = {"semantic.yml": MANIFEST}
    files.update({f"models/t{i}.yml": model.format(i, "x" * 2000) for i in range(200)})
    root = make_project(files)
    # Buffered standard output, as in a terminal session (unbuffered output drops what it cannot
    # write without an error).
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    process = subprocess.Popen(
        [str(COMMAND), "context", root], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env
    )
    assert process.stdout.readline() == b"# Semantic layer: p\n"
    process.stdout.close()
    stderr = process.stderr.read()
    process.stderr.close()
    assert process.wait(timeout=60) == 141
    assert stderr == b""


SUBCOMMANDS = [
    "validate",
    "lint",
    "sql",
    "query",
    "context",
    "bundle",
    "schema",
    "graph",
    "mcp",
    "list",
]


def test_every_subcommand_has_help_with_an_example():
    top = tarvix_run("--help")
    assert top.returncode == 0
    for command in SUBCOMMANDS:
        assert command in top.stdout
        result = tarvix_run(command, "--help")
        assert result.returncode == 0, command
        example = result.stdout.split("example:\n", 1)[1].strip()
        assert example.startswith(f"tarvix {command}"), command


def test_usage_errors_exit_2(shop):
    cases = [  # (arguments, text expected in the message)
        (["sql", shop], "name at least one metric with -m/--metric"),
        (["sql", shop, "-m", "revenue", "--query", "{}"], "--query cannot be combined with -m"),
        (["sql", shop, "--query", "{not json"], "--query is not valid JSON"),
        (
            ["sql", shop, "--query", '{"metrics": ["revenue"], "limit": NaN}'],
            "--query is not valid JSON",
        ),
        (["sql", shop, "-m", "revenue", "--limit", "-1"], "expected a non-negative integer"),
        (
            ["sql", shop, "-m", "revenue", "--time-range", "2024-01-01"],
            "expected START:END or START..END",
        ),
        (["sql", shop, "-m", "revenue", "--time-range", ":"], "expected START:END or START..END"),
        (
            ["sql", shop, "-m", "revenue", "--time-range", "2024-01-01:2024-02-01:2024-03-01"],
            "expected START:END or START..END",
        ),
        (
            ["sql", shop, "--query", '{"metrics": ["revenue"]}', "--time-range", "2024-01-01:"],
            "--query cannot be combined with --time-range",
        ),
        (["sql", shop, "-m", "revenue", "--grain", "fortnight"], "invalid choice: 'fortnight'"),
        (["graph", shop, "--format", "svg"], "invalid choice: 'svg'"),
        (["nosuch"], "invalid choice: 'nosuch'"),
    ]
    for args, message in cases:
        result = tarvix_run(*args)
        assert result.returncode == 2, args
        assert result.stdout == "", args
        assert message in result.stderr, args


def test_version_and_sql_answer_without_importing_duckdb(shop):
    # In a fresh interpreter, as the command starts: DuckDB's import alone takes longer than
    # these commands' whole answer.
    for args in (["--version"], ["sql", shop, "-m", "revenue"]):
        code = (
            "import sys\nfrom tarvix_cli.main import main\n"
            f"try:\n    main({args!r})\nexcept SystemExit:\n    pass\n"
            "print('duckdb' in sys.modules)"
        )
        ran = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
        )
        assert ran.returncode == 0, ran.stderr
        assert ran.stdout.splitlines()[-1] == "False", args
        assert ran.stdout.splitlines()[0].startswith(("tarvix ", "SELECT")), args


def test_check_command_formats_selection_and_exit_statuses(make_project, shop, tmp_path):
    files = dict(BROKEN)
    files["models/bad.yml"] = "version: 1\nsource: [\n"
    make_project(files, root="proj")
    run_check = lambda *args: tarvix_run("check", "proj", *args, cwd=tmp_path)  # noqa: E731

    text = run_check()
    lines = text.stdout.splitlines()
    assert (
        lines[0]
        == "proj/models/bad.yml:3:1: error [parse-error] did not find expected node content, while parsing a flow node"
    )
    # The other files are still checked, errors and warnings in one list by file and place.
    assert [line for line in lines if ": error [" in line] == lines[:1] + broken_lines(
        "proj/models/"
    )
    assert any(": warning [missing-owner] " in line for line in lines)
    assert text.returncode == 1 and text.stderr.startswith("check: 4 errors, ")

    only = run_check("--select", "duplicate-column", "bad-column-type", "--format", "github")
    assert only.stdout.splitlines() == [
        "::error file=proj/models/orders.yml,line=10,col=11,endLine=10,endColumn=13,title=duplicate-column::duplicate column `id`",
        "::error file=proj/models/orders.yml,line=11,col=11,endLine=11,endColumn=14,title=bad-column-type::"
        + BROKEN_ISSUES[2][1],
    ]
    as_json = json.loads(run_check("--ignore", "parse-error", "--format", "json").stdout)
    assert {f["rule"] for f in as_json} >= {"duplicate-column", "missing-description"}
    assert "parse-error" not in {f["rule"] for f in as_json}

    sarif = json.loads(run_check("--select", "parse-error", "--format", "sarif").stdout)
    assert sarif["version"] == "2.1.0"
    (result,) = sarif["runs"][0]["results"]
    assert result["ruleId"] == "parse-error" and result["level"] == "error"
    assert result["locations"][0]["physicalLocation"] == {
        "artifactLocation": {"uri": "proj/models/bad.yml"},
        "region": {"startLine": 3, "startColumn": 1, "endLine": 3, "endColumn": 1},
    }
    assert [r["id"] for r in sarif["runs"][0]["tool"]["driver"]["rules"]] == ["parse-error"]

    warnings_only = run_check("--select", "missing-owner")
    assert warnings_only.returncode == 0 and warnings_only.stdout
    assert run_check("--select", "missing-owner", "--strict").returncode == 1
    clean = tarvix_run("check", shop, "--strict")
    assert (clean.returncode, clean.stdout, clean.stderr) == (0, "", "check: no findings\n")
    unknown = run_check("--select", "no-such-rule")
    assert (unknown.returncode, unknown.stderr) == (2, "tarvix: unknown rule `no-such-rule`\n")
    missing = tarvix_run("check", "nothing", cwd=tmp_path)
    assert (missing.returncode, missing.stderr) == (2, "tarvix: manifest not found at nothing\n")


def test_validate_shows_a_parse_error_at_its_line_and_checks_the_other_files(
    make_project, tmp_path
):
    files = dict(BROKEN)
    files["models/bad.yml"] = "version: 1\nsource: [\n"
    make_project(files, root="proj")
    github = tarvix_run("validate", "proj", "--format", "github", cwd=tmp_path)
    lines = github.stdout.splitlines()
    assert lines[0].startswith("::error file=proj/models/bad.yml,line=3,col=1,")
    assert len(lines) == 4 and github.returncode == 1
    lint = tarvix_run("lint", "proj", cwd=tmp_path)
    assert lint.stdout.splitlines()[0].startswith("proj/models/bad.yml:3:1: error [parse-error] ")
    assert lint.returncode == 1


def test_path_defaults_to_the_current_directory_and_comes_first(sales, tmp_path):
    root = sales
    cases = [  # (the command, what follows PATH)
        (["check"], []),
        (["validate"], []),
        (["lint"], []),
        (["context"], []),
        (["bundle"], []),
        (["graph"], []),
        (["list", "metrics"], []),
        (["list", "dimensions"], []),
        (["sql"], ["-m", "revenue"]),
        (["query"], ["-m", "order_count"]),
        (["values"], ["status"]),
    ]
    for command, rest in cases:
        here = tarvix_run(*command, *rest, cwd=root)
        named = tarvix_run(*command, root, *rest, cwd=root)
        assert here.returncode in (0, 1) and (here.stdout or here.stderr), (command, here.stderr)
        assert (here.returncode, here.stdout, here.stderr) == (
            named.returncode,
            named.stdout,
            named.stderr,
        ), command
    from tarvix_cli import main

    for command in (["mcp"], ["serve"], ["values", "status"], ["sql"]):
        assert main.build_parser().parse_args(command).path == ".", command


def test_values_takes_path_first_and_the_old_order_with_a_note(sales, tmp_path):
    pytest.importorskip("duckdb")
    root = sales
    first = tarvix_run("values", "sales", "status", "--format", "json", cwd=tmp_path)
    old = tarvix_run("values", "status", "sales", "--format", "json", cwd=tmp_path)
    assert first.returncode == old.returncode == 0, (first.stderr, old.stderr)
    assert first.stdout == old.stdout and json.loads(first.stdout)["columns"] == ["status", "count"]
    assert "deprecated" not in first.stderr
    assert old.stderr.startswith(
        "tarvix: `values DIMENSION PATH` is deprecated; write `values sales status` "
        "(PATH first, as every command takes it)\n"
    ), old.stderr
    assert os.path.isdir(root)


def test_filter_help_says_filters_reach_every_table():
    for command in ("sql", "query"):
        shown = " ".join(tarvix_run(command, "--help").stdout.split())
        assert "on the base table" not in shown, command
        assert "`table.column` of another" in shown, command
