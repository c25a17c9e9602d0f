"""`tarvix sql` and `tarvix query`: arguments into queries, refused queries in prose and JSON, and
statements run by DuckDB on local data files with rows checked against plain Python."""

import csv
import io
import json
from collections import defaultdict
from decimal import Decimal
from pathlib import Path

import pytest
from cli_support import CUSTOMER_ROWS, ORDER_ROWS, env_with, sales_files, tarvix_run

import tarvix

# The members compile_query reads, which `tarvix sql` and `tarvix query` ask.
QUERY_FIELDS = "`metrics`, `dimensions`, `filters`, `grain`, `order_by`, `limit`, `time_range`, `having`, `define`"


def test_arguments_become_the_query(sales):
    cases = [  # (arguments after PATH, the query they mean, dialect)
        (["-m", "revenue"], {"metrics": ["revenue"]}, "duckdb"),
        (
            ["-m", "revenue", "order_count", "-d", "status", "customers.region"],
            {"metrics": ["revenue", "order_count"], "dimensions": ["status", "customers.region"]},
            "duckdb",
        ),
        (
            ["-m", "revenue", "-m", "order_count", "-d", "status", "-d", "region"],
            {"metrics": ["revenue", "order_count"], "dimensions": ["status", "region"]},
            "duckdb",
        ),
        (
            [
                "-m",
                "revenue",
                "-f",
                "amount > 5",
                "-f",
                "status <> 'x' OR amount < 1",
                "--grain",
                "month",
                "--limit",
                "0",
            ],
            {
                "metrics": ["revenue"],
                "filters": ["amount > 5", "status <> 'x' OR amount < 1"],
                "grain": "month",
                "limit": 0,
            },
            "duckdb",
        ),
        (
            ["-m", "revenue", "-d", "status", "--order-by", "-revenue", "--order-by", "status"],
            {
                "metrics": ["revenue"],
                "dimensions": ["status"],
                "order_by": [{"field": "revenue", "desc": True}, {"field": "status"}],
            },
            "duckdb",
        ),
        (
            [
                "-m",
                "revenue",
                "-d",
                "status",
                "--order-by=-revenue",
                "--limit",
                "3",
                "--dialect",
                "TSQL",
            ],
            {
                "metrics": ["revenue"],
                "dimensions": ["status"],
                "order_by": [{"field": "revenue", "desc": True}],
                "limit": 3,
            },
            "TSQL",
        ),
    ]
    for args, query, dialect in cases:
        compiled = tarvix.compile_query(sales, query, dialect)
        expected = compiled["sql"]
        assert expected == tarvix.generate_sql(sales, query, dialect)
        result = tarvix_run("sql", sales, *args)
        assert (result.returncode, result.stdout, result.stderr) == (0, expected + "\n", ""), args
        as_json = tarvix_run("sql", sales, *args, "--format", "json")
        assert json.loads(as_json.stdout) == compiled, args
        if dialect == "duckdb":
            given = tarvix_run("sql", sales, "--query", json.dumps(query))
            piped = tarvix_run("sql", sales, "--query", "-", input=json.dumps(query))
            assert given.stdout == piped.stdout == expected + "\n", args


def test_time_range_takes_either_bound_and_the_colons_of_a_time_of_day(sales):
    cases = [  # (--time-range, the query's time_range)
        ("2024-01-01:2024-04-01", {"start": "2024-01-01", "end": "2024-04-01"}),
        ("2024-01-01:", {"start": "2024-01-01"}),
        (":2024-04-01", {"end": "2024-04-01"}),
        (
            "2024-01-01T10:30:00:2024-01-02T00:00:00",
            {"start": "2024-01-01T10:30:00", "end": "2024-01-02T00:00:00"},
        ),
        ("2024-01-01T10:30:", {"start": "2024-01-01T10:30"}),
        ("2024-01-01 10:30:00..2024-01-02", {"start": "2024-01-01 10:30:00", "end": "2024-01-02"}),
        ("..2024-04-01", {"end": "2024-04-01"}),
    ]
    for given, time_range in cases:
        query = {"metrics": ["revenue"], "dimensions": ["status"], "time_range": time_range}
        expected = tarvix.compile_query(sales, query)["sql"]
        result = tarvix_run("sql", sales, "-m", "revenue", "-d", "status", "--time-range", given)
        assert (result.returncode, result.stdout, result.stderr) == (0, expected + "\n", ""), given
        assert tarvix_run("sql", sales, "--query", json.dumps(query)).stdout == result.stdout, given
    # The bounds are the module's to read: one that is no date is its refusal, as in --query.
    bad = tarvix_run("sql", sales, "-m", "revenue", "--time-range", "2024-13-01:")
    assert bad.returncode == 1 and bad.stdout == ""
    with pytest.raises(tarvix.QueryError) as raised:
        tarvix.compile_query(sales, {"metrics": ["revenue"], "time_range": {"start": "2024-13-01"}})
    assert bad.stderr == f"tarvix: {raised.value}\n"


def test_sql_answers_what_only_compile_query_answers(sales):
    # Metrics of two tables side by side, and a filter on another table's column.
    query = {"metrics": ["revenue", "refund_total"], "filters": ["customers.region = 'EU'"]}
    with pytest.raises(tarvix.QueryError):
        tarvix.generate_sql(sales, query)
    compiled = tarvix.compile_query(sales, query, "postgres")
    args = [
        "-m",
        "revenue",
        "refund_total",
        "-f",
        "customers.region = 'EU'",
        "--dialect",
        "postgres",
    ]
    result = tarvix_run("sql", sales, *args)
    assert (result.returncode, result.stdout, result.stderr) == (0, compiled["sql"] + "\n", "")
    assert json.loads(tarvix_run("sql", sales, *args, "--format", "json").stdout) == compiled


def test_a_refused_query_prints_its_message_or_its_json(sales):
    cases = [  # (arguments after PATH, message for a person)
        (["-m", "revnue"], 'unknown metric `revnue`; did you mean one of ["revenue"]'),
        (
            ["-m", "revenue", "--grain", "day"],
            "metric `revenue` is not valid at grain `day`; valid grains: month, year",
        ),
        (
            ["-m", "revenue", "-d", "customers.regoin"],
            'unknown dimension `customers.regoin`; did you mean one of ["region"]',
        ),
        (
            ["-m", "revenue", "-d", "refunds.refunded"],
            "joining `orders` to `refunds` fans out (one `orders` row can match many `refunds` rows), which "
            "would inflate the requested aggregates; define the metric on `refunds` instead, or aggregate "
            "`refunds` separately",
        ),
        (
            ["-m", "revenue", "-d", "status", "--order-by", "-nope"],
            'unknown sort field `nope`; sortable fields in this query: ["status", "revenue"]',
        ),
    ]
    for args, message in cases:
        text = tarvix_run("sql", sales, *args)
        assert (text.returncode, text.stdout, text.stderr) == (1, "", f"tarvix: {message}\n"), args
        as_json = tarvix_run("sql", sales, *args, "--format", "json")
        error = json.loads(as_json.stderr)
        assert (as_json.returncode, as_json.stdout) == (1, ""), args
        assert (
            as_json.stderr == json.dumps(error, separators=(",", ":"), ensure_ascii=False) + "\n"
        ), args


def test_queries_the_engine_cannot_read_and_unknown_dialects(sales):
    cases = [  # (arguments after PATH, exit status, message)
        (
            ["--query", '{"metrics": ["revenue"], "group_by": []}'],
            1,
            f"bad query: unknown field `group_by`, expected one of {QUERY_FIELDS}",
        ),
        (
            ["--query", '["revenue"]'],
            1,
            'bad query: invalid type: string "revenue", expected a sequence',
        ),
        (["-m", "revenue", "--dialect", "nosuch"], 2, "unknown dialect `nosuch`"),
    ]
    for args, status, message in cases:
        for output_format in ("text", "json"):
            result = tarvix_run("sql", sales, *args, "--format", output_format)
            assert (result.returncode, result.stdout, result.stderr) == (
                status,
                "",
                f"tarvix: {message}\n",
            ), args


def _money(cents):
    return float(Decimal(cents) / 100)


def _rounded(rows):
    # The CSV reader may type amounts as doubles, whose sums carry rounding noise.
    return [[round(v, 2) if isinstance(v, float) else v for v in row] for row in rows]


def _expected(group):
    """Rows of revenue and order count grouped by `group(order_row)`, sorted by the group."""
    revenue, count = defaultdict(int), defaultdict(int)
    seen = set()
    for row in ORDER_ROWS:
        key = group(row)
        seen.add(key)
        count[key] += 1
        if row[2] in ("paid", "shipped"):
            revenue[key] += row[3]
    return [
        [key, _money(revenue[key]) if key in revenue else None, count[key]] for key in sorted(seen)
    ]


def test_query_runs_the_statement_on_the_local_files(sales, tmp_path):
    region = dict(CUSTOMER_ROWS)
    cases = [  # (arguments after PATH, columns, rows)
        (
            ["-m", "revenue", "order_count", "-d", "status", "--order-by", "status"],
            ["status", "revenue", "order_count"],
            _expected(lambda row: row[2]),
        ),
        (
            ["-m", "revenue", "order_count", "-d", "customers.region", "--order-by", "region"],
            ["region", "revenue", "order_count"],
            _expected(lambda row: region[row[1]]),
        ),
        (
            ["-m", "revenue", "order_count", "--grain", "month"],
            ["created_at_month", "revenue", "order_count"],
            _expected(lambda row: row[4][:7]),
        ),
        (
            ["-m", "revenue", "-f", "amount > 10"],
            ["revenue"],
            [
                [
                    _money(
                        sum(r[3] for r in ORDER_ROWS if r[3] > 1000 and r[2] in ("paid", "shipped"))
                    )
                ]
            ],
        ),
        (
            [
                "-m",
                "order_count",
                "-d",
                "status",
                "--order-by",
                "-order_count",
                "--order-by",
                "status",
                "--limit",
                "2",
            ],
            ["status", "order_count"],
            [["paid", 3], ["shipped", 2]],
        ),
    ]
    for args, columns, rows in cases:
        # From the parent directory: data locations are relative to the project directory.
        result = tarvix_run("query", "sales", *args, "--format", "json", cwd=tmp_path)
        assert result.returncode == 0, (args, result.stderr)
        out = json.loads(result.stdout)
        if columns[0] == "created_at_month":  # a timestamp or a date, by DuckDB release
            out["rows"] = [[row[0][:7]] + row[1:] for row in out["rows"]]
        assert (out["columns"], _rounded(out["rows"]), out["truncated"]) == (
            columns,
            rows,
            False,
        ), args
        assert result.stderr == f"{len(rows)} row{'' if len(rows) == 1 else 's'}\n"
        # The manifest's path names the project as well as its directory does.
        by_manifest = tarvix_run(
            "query", "sales/semantic.yml", *args, "--format", "json", cwd=tmp_path
        )
        assert by_manifest.stdout == result.stdout, args


def test_query_prints_csv_and_aligned_tables(sales):
    args = [
        "query",
        sales,
        "-m",
        "top_order",
        "order_count",
        "-d",
        "customers.region",
        "--order-by",
        "region",
    ]
    as_csv = tarvix_run(*args, "--format", "csv")
    assert list(csv.reader(io.StringIO(as_csv.stdout))) == [
        ["region", "top_order", "order_count"],
        ["APAC", "", "1"],
        ["EU", "7", "4"],
        ["NA", "5", "2"],
    ]
    table = tarvix_run(*args)
    assert table.stdout.splitlines() == [
        "region | top_order | order_count",
        "-------+-----------+------------",
        "APAC   |      NULL |           1",
        "EU     |         7 |           4",
        "NA     |         5 |           2",
    ]
    assert as_csv.stderr == table.stderr == "3 rows\n"


def test_query_refuses_tables_that_are_not_local_files(make_project):
    files = sales_files()
    files["models/customers.yml"] = files["models/customers.yml"].replace(
        "data/customers.csv", "s3://bucket/customers.csv"
    )
    root = make_project(files)
    cases = [  # (arguments after PATH, start of the message)
        # A warehouse table runs on its connection, which here names no way to reach it.
        (["-m", "refund_total"], "connection `wh` needs `dsn_env` naming an environment variable"),
        (
            ["-m", "revenue", "-d", "customers.region"],
            "table `customers` is not a local file (source `csv` at `s3://bucket/customers.csv`); ",
        ),
    ]
    for args, refused in cases:
        result = tarvix_run("query", root, *args)
        assert (result.returncode, result.stdout) == (2, ""), args
        assert result.stderr.startswith(f"tarvix: {refused}"), args
    # Tables the statement does not read do not matter.
    assert tarvix_run("query", root, "-m", "order_count").returncode == 0


def test_query_without_duckdb_or_its_data_says_what_is_missing(sales, tmp_path):
    fake = tmp_path / "fake" / "duckdb"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('no duckdb here')\n")
    without = tarvix_run(
        "query", sales, "-m", "order_count", env=env_with(PYTHONPATH=str(fake.parent))
    )
    assert (without.returncode, without.stdout) == (2, "")
    assert without.stderr == "tarvix: running queries needs DuckDB: pip install 'tarvix[duckdb]'\n"

    (tmp_path / "sales" / "data" / "orders.csv").unlink()
    missing = tarvix_run("query", sales, "-m", "order_count")
    assert (missing.returncode, missing.stdout) == (2, "")
    assert missing.stderr.startswith("tarvix: DuckDB could not run the statement: ")
    assert "orders.csv" in missing.stderr


LEDGER_MODEL = """\
version: 1
source: {format: parquet, location: data/ledger.parquet}
table: {name: ledger}
columns:
  - {name: city, type: string}
  - {name: amount, type: "decimal(12,2)"}
metrics:
  - {name: total, expr: SUM(amount)}
"""


@pytest.fixture
def ledger(make_project):
    """Decimal amounts whose sums end in zeros (6630.00, 3562.50), in cities named in wide characters."""
    duckdb = pytest.importorskip("duckdb")
    root = make_project(
        {
            "semantic.yml": "tarvix: 1\nproject: {name: ledger}\nmodels: [models/*.yml]\n",
            "models/ledger.yml": LEDGER_MODEL,
        },
        root="ledger",
    )
    data = Path(root) / "data"
    data.mkdir()
    with duckdb.connect() as con:
        con.execute(
            "COPY (SELECT * FROM (VALUES ('東京都', 6000.00::DECIMAL(12,2)), ('東京都', 630.00), "
            "('Zürich', 3562.50), ('Oslo', NULL)) AS t(city, amount)) TO ? (FORMAT parquet)",
            [str(data / "ledger.parquet")],
        )
    return root


def test_decimals_keep_their_scale_in_every_format(ledger):
    args = ["query", ledger, "-m", "total", "-d", "city", "--order-by", "city"]
    printed = {f: tarvix_run(*args, "--format", f) for f in ("json", "jsonl", "csv", "table")}
    assert all(result.returncode == 0 for result in printed.values()), printed
    assert json.loads(printed["json"].stdout)["rows"] == [
        ["Oslo", None],
        ["Zürich", "3562.50"],
        ["東京都", "6630.00"],
    ]
    assert [json.loads(line) for line in printed["jsonl"].stdout.splitlines()] == [
        {"city": "Oslo", "total": None},
        {"city": "Zürich", "total": "3562.50"},
        {"city": "東京都", "total": "6630.00"},
    ]
    assert printed["csv"].stdout == "city,total\nOslo,\nZürich,3562.50\n東京都,6630.00\n"
    # Aligned by display width: each of the three ideographs takes two columns.
    assert printed["table"].stdout == (
        "city   |   total\n-------+--------\nOslo   |    NULL\nZürich | 3562.50\n東京都 | 6630.00\n"
    )


def test_output_never_overwrites_the_project_and_other_files_only_with_force(ledger, tmp_path):
    args = ["query", ledger, "-m", "total", "--format", "csv"]
    kept = tmp_path / "kept.csv"
    kept.write_text("precious\n")
    refused = tarvix_run(*args, "--output", str(kept))
    assert (refused.returncode, refused.stderr) == (
        2,
        f"tarvix: --output {kept} exists; add --force to overwrite it\n",
    )
    assert kept.read_text() == "precious\n"
    forced = tarvix_run(*args, "--output", str(kept), "--force")
    assert forced.returncode == 0 and kept.read_text() == "total\n10192.50\n"
    fresh = tmp_path / "fresh.csv"
    assert (
        tarvix_run(*args, "--output", str(fresh)).returncode == 0
        and fresh.read_text() == "total\n10192.50\n"
    )

    for relative in ("semantic.yml", "models/ledger.yml", "data/ledger.parquet"):
        target = f"{ledger}/{relative}"
        before = open(target, "rb").read()
        for force in ([], ["--force"]):
            result = tarvix_run(*args, "--output", target, *force)
            assert (result.returncode, result.stderr) == (
                2,
                f"tarvix: --output {target} is a file of the project; refusing to overwrite it\n",
            ), relative
        assert open(target, "rb").read() == before, relative
    # Through another name (a link) as well.
    link = tmp_path / "link.yml"
    link.symlink_to(f"{ledger}/models/ledger.yml")
    assert "is a file of the project" in tarvix_run(*args, "--output", str(link), "--force").stderr
