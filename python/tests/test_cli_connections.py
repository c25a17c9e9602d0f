"""Where `tarvix query` runs a statement: the place chosen from the tables it reads, --dry-run,
--setup and DuckDB database files, the bounds (timeout, row cap, read-only sessions), the output
options, and the one-line errors for connections that cannot be reached from here."""

import csv
import io
import json
from collections import Counter, defaultdict
from decimal import Decimal
from importlib import metadata

import pytest
from cli_support import CUSTOMER_ROWS, ORDER_ROWS, env_with, manifest, sales_files, tarvix_run

import tarvix

MANIFEST = manifest(
    "places",
    connections="""\
  wh:
    kind: postgres
    dsn_env: TARVIX_TEST_WH_DSN
  other:
    kind: postgres
    host: db.invalid
    database: other
  lake:
    kind: duckdb
    database: lake.duckdb
  lake_env:
    kind: duckdb
    dsn_env: TARVIX_TEST_LAKE
  old:
    kind: mysql
  snow:
    kind: snowflake
    dsn_env: TARVIX_TEST_SNOW
  mssql:
    kind: sqlserver
    dsn_env: TARVIX_TEST_MSSQL
  bricks:
    kind: databricks
    dsn_env: TARVIX_TEST_BRICKS
""",
)

# customers live on `wh` (schema crm, relation dim_customers) and refunds on `other`; orders are
# a local file; stock lives in the DuckDB database file of `lake`.
CUSTOMERS = """\
version: 1
source:
  format: postgres
  connection: wh
  schema: crm
  relation: dim_customers
table:
  name: customers
columns:
  - name: customer_id
    type: int64
    primary_key: true
  - name: region
    type: string
metrics:
  - name: customer_count
    expr: COUNT(*)
"""

REFUNDS = """\
version: 1
source:
  format: postgres
  connection: other
table:
  name: refunds
columns:
  - name: refund_id
    type: int64
  - name: customer_id
    type: int64
  - name: refunded
    type: decimal(12,2)
metrics:
  - name: refund_total
    expr: SUM(refunded)
relationships:
  - to: customers
    type: many_to_one
    on: customer_id
"""

STOCK = """\
version: 1
source:
  format: duckdb
  connection: lake
  schema: inv
  relation: stock_levels
table:
  name: stock
columns:
  - name: sku
    type: string
  - name: on_hand
    type: int64
metrics:
  - name: units
    expr: SUM(on_hand)
  - name: sku_count
    expr: COUNT(*)
"""

STOCK_ROWS = [("a", 3), ("b", 0), ("c", 12), ("a", 4)]

# Stands in for the warehouse's customers in the local DuckDB session; inv.big is there for
# statements that run for hours.
SETUP = """\
CREATE SCHEMA crm;
CREATE VIEW crm.dim_customers AS SELECT * FROM read_csv('data/customers.csv');
CREATE SCHEMA inv;
CREATE TABLE inv.big AS SELECT range AS x FROM range(100000);
"""


def _money(cents):
    return float(Decimal(cents) / 100)


def _revenue_by(group):
    revenue = defaultdict(int)
    for _, customer, status, amount, _ in ORDER_ROWS:
        if status in ("paid", "shipped"):
            revenue[group(customer)] += amount
    return revenue


@pytest.fixture
def places(make_project, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    files = sales_files()
    del files["models/refunds.yml"]
    files.update(
        {
            "semantic.yml": MANIFEST,
            "models/customers.yml": CUSTOMERS,
            "models/refunds.yml": REFUNDS,
            "models/stock.yml": STOCK,
            "setup.sql": SETUP,
        }
    )
    root = make_project(files, root="places")
    lake = duckdb.connect(str(tmp_path / "places" / "lake.duckdb"))
    lake.execute("CREATE SCHEMA inv; CREATE TABLE inv.stock_levels (sku VARCHAR, on_hand BIGINT)")
    lake.executemany("INSERT INTO inv.stock_levels VALUES (?, ?)", STOCK_ROWS)
    lake.execute("CREATE TABLE inv.big AS SELECT range AS x FROM range(100000)")
    lake.execute("CREATE SEQUENCE inv.ids")
    lake.close()
    return root


def _dry_run(root, *args):
    result = tarvix_run("query", root, *args, "--dry-run", "--format", "json")
    assert (result.returncode, result.stderr) == (0, ""), (args, result.stderr)
    return json.loads(result.stdout)


def test_the_tables_a_statement_reads_choose_where_it_runs(places):
    cases = [  # (arguments after PATH, the query, engine, connection, dialect)
        (
            ["-m", "order_count", "-d", "status"],
            {"metrics": ["order_count"], "dimensions": ["status"]},
            "duckdb",
            None,
            "duckdb",
        ),
        (
            ["-m", "customer_count", "-d", "region"],
            {"metrics": ["customer_count"], "dimensions": ["region"]},
            "postgres",
            "wh",
            "postgres",
        ),
        (["-m", "units"], {"metrics": ["units"]}, "duckdb", "lake", "duckdb"),
        # --connection forces a place whatever the tables say.
        (
            ["-m", "order_count", "--connection", "snow"],
            {"metrics": ["order_count"]},
            "snowflake",
            "snow",
            "snowflake",
        ),
        (
            ["-m", "units", "--connection", "mssql"],
            {"metrics": ["units"]},
            "sqlserver",
            "mssql",
            "sqlserver",
        ),
        (
            ["-m", "customer_count", "--connection", "bricks"],
            {"metrics": ["customer_count"]},
            "databricks",
            "bricks",
            "databricks",
        ),
    ]
    for args, query, engine, connection, dialect in cases:
        plan = _dry_run(places, *args)
        assert (plan["engine"], plan["connection"], plan["dialect"]) == (
            engine,
            connection,
            dialect,
        ), args
        assert plan["sql"] == tarvix.generate_sql(places, query, dialect), args
    text = tarvix_run("query", places, "-m", "customer_count", "--dry-run")
    assert text.returncode == 0 and text.stdout.splitlines()[:2] == [
        "-- engine: postgres",
        "-- connection: wh",
    ]
    assert text.stdout.endswith(
        tarvix.generate_sql(places, {"metrics": ["customer_count"]}, "postgres") + "\n"
    )


def test_a_statement_that_spans_places_or_names_no_usable_one_is_refused(places):
    cases = [  # (arguments after PATH, exit status, texts the message holds)
        (
            ["-m", "revenue", "-d", "customers.region"],
            2,
            [
                "different places",
                "`customers`: connection `wh`",
                "`orders`: local file `data/orders.csv`",
                "--setup FILE",
            ],
        ),
        (
            ["-m", "refund_total", "-d", "customers.region"],
            2,
            ["`customers`: connection `wh`", "`refunds`: connection `other`"],
        ),
        (
            ["-m", "order_count", "--connection", "nope"],
            2,
            [
                "unknown connection `nope`",
                "`bricks`, `lake`, `lake_env`, `mssql`, `old`, `other`, `snow`, `wh`",
            ],
        ),
        (["-m", "order_count", "--connection", "old"], 2, ["connection `old` is of kind `mysql`"]),
        (["-m", "nope", "--connection", "wh"], 1, ["unknown metric `nope`"]),
    ]
    for args, status, texts in cases:
        for dry in ([], ["--dry-run"]):
            result = tarvix_run("query", places, *args, *dry)
            assert (result.returncode, result.stdout) == (status, ""), (args, result.stderr)
            assert result.stderr.count("\n") == 1, result.stderr
            for text in texts:
                assert text in result.stderr, (args, result.stderr)
    usage = tarvix_run(
        "query", places, "-m", "order_count", "--setup", "setup.sql", "--connection", "wh"
    )
    assert usage.returncode == 2 and "cannot be combined with --connection" in usage.stderr


def test_setup_stands_in_for_the_connection_tables(places, tmp_path):
    region = dict(CUSTOMER_ROWS)
    revenue = _revenue_by(lambda customer: region[customer])
    expected = [
        [r, _money(revenue[r]) if r in revenue else None] for r in sorted(set(region.values()))
    ]
    # Run from another directory: the setup's relative paths are read from the project's.
    arguments = [
        "query",
        "places",
        "-m",
        "revenue",
        "-d",
        "customers.region",
        "--order-by",
        "region",
        "--setup",
        "places/setup.sql",
        "--format",
        "json",
    ]
    result = tarvix_run(*arguments, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert (out["columns"], out["rows"]) == (["region", "revenue"], expected)
    # A relative path the working directory holds too would be read from there: refused.
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "customers.csv").write_text("customer_id,region\n1,XX\n")
    clash = tarvix_run(*arguments, cwd=tmp_path)
    assert (clash.returncode, clash.stdout) == (2, ""), clash.stderr
    assert "names `data/customers.csv`" in clash.stderr
    assert "the working directory has it too" in clash.stderr
    (tmp_path / "data" / "customers.csv").unlink()
    (tmp_path / "data").rmdir()

    plan = _dry_run(
        places, "-m", "revenue", "-d", "customers.region", "--setup", f"{places}/setup.sql"
    )
    assert (plan["engine"], plan["connection"]) == ("duckdb", None)
    assert "setup file" in plan["runs_on"]

    # The setup runs under the session's restrictions: nothing outside the project is read and
    # the configuration cannot be loosened.
    cases = [  # (setup text, text of the error)
        (
            "CREATE VIEW x AS SELECT * FROM read_csv('/etc/passwd');",
            "DuckDB could not run the setup file",
        ),
        ("SET enable_external_access = true;", "DuckDB could not run the setup file"),
        (
            "CREATE SCHEMA crm; CREATE VIEW crm.dim_customers AS SELECT 1 AS x;",
            "DuckDB could not run the statement",
        ),
    ]
    for number, (text, error) in enumerate(cases):
        setup = tmp_path / f"setup{number}.sql"
        setup.write_text(text)
        refused = tarvix_run(
            "query", places, "-m", "revenue", "-d", "customers.region", "--setup", str(setup)
        )
        assert (refused.returncode, refused.stdout) == (2, ""), text
        assert refused.stderr.startswith(f"tarvix: {error}"), (text, refused.stderr)
    missing = tarvix_run("query", places, "-m", "revenue", "--setup", str(tmp_path / "none.sql"))
    assert missing.returncode == 2 and "cannot read the setup file" in missing.stderr


def test_the_example_answers_with_its_warehouse_setup(shop):
    duckdb = pytest.importorskip("duckdb")
    query = {
        "metrics": ["revenue"],
        "dimensions": ["customers.region"],
        "order_by": [{"field": "region"}],
    }
    result = tarvix_run(
        "query",
        shop,
        "-m",
        "revenue",
        "-d",
        "customers.region",
        "--order-by",
        "region",
        "--setup",
        f"{shop}/warehouse.sql",
        "--format",
        "json",
    )
    assert result.returncode == 0, result.stderr
    # As the README runs it by hand: the setup and the generated SQL in one session there.
    import os

    previous = os.getcwd()
    os.chdir(shop)
    try:
        con = duckdb.connect()
        con.execute(open("warehouse.sql").read())
        by_hand = con.execute(tarvix.generate_sql(".", query)).fetchall()
    finally:
        os.chdir(previous)
    out = json.loads(result.stdout)
    assert out["columns"] == ["region", "revenue"]
    # Decimals exactly, with their scale, as strings.
    assert out["rows"] == [[r, None if v is None else format(v, "f")] for r, v in by_hand]
    assert len(out["rows"]) > 1


def test_a_duckdb_database_file_is_read_read_only(places, tmp_path):
    units = sum(n for _, n in STOCK_ROWS)
    by_sku = sorted(Counter(s for s, _ in STOCK_ROWS).items())
    lake = str(tmp_path / "places" / "lake.duckdb")
    for connection, env in (
        ([], None),
        (["--connection", "lake_env"], env_with(TARVIX_TEST_LAKE=lake)),
    ):
        total = tarvix_run("query", places, "-m", "units", *connection, "--format", "json", env=env)
        assert total.returncode == 0, total.stderr
        assert json.loads(total.stdout)["rows"] == [[units]]
        counts = tarvix_run(
            "query",
            places,
            "-m",
            "sku_count",
            "-d",
            "sku",
            "--order-by",
            "sku",
            *connection,
            "--format",
            "csv",
            env=env,
        )
        assert list(csv.reader(io.StringIO(counts.stdout)))[1:] == [[s, str(n)] for s, n in by_sku]

    # Below the module's filters: the session runs one SELECT, reads nothing but its database
    # and writes nothing to it.
    from tarvix_cli.engines import drivers
    from tarvix_cli.errors import CommandError

    target = drivers.Target(
        "duckdb", "duckdb", "lake", {"kind": "duckdb", "database": "lake.duckdb"}
    )
    cases = [  # (statement, text of the error)
        ("SELECT * FROM read_csv('/etc/passwd')", "could not run the statement"),
        ("CREATE TABLE inv.copy AS SELECT 1 AS x", "must be one SELECT"),
        ("SELECT 1; DROP TABLE inv.stock_levels", "must be one SELECT"),
        ("ATTACH 'other.duckdb' AS other", "must be one SELECT"),
    ]
    for sql, error in cases:
        with pytest.raises(CommandError, match=error):
            drivers.execute(target, {"sql": sql}, places, 10, 10)
    rows = drivers.execute(
        target, {"sql": "SELECT count(*) AS n FROM inv.stock_levels"}, places, 10, 10
    )
    assert rows.rows == [(len(STOCK_ROWS),)]
    # A SELECT that writes (a sequence's next value) fails on the read-only database.
    with pytest.raises(CommandError, match="could not run the statement"):
        drivers.execute(target, {"sql": "SELECT nextval('inv.ids') AS id"}, places, 10, 10)
    import duckdb

    with duckdb.connect(lake) as con:
        assert con.execute("SELECT nextval('inv.ids')").fetchall() == [(1,)]
    hidden = tarvix_run(
        "query",
        places,
        "-m",
        "units",
        "--connection",
        "lake_env",
        env=env_with(TARVIX_TEST_LAKE="/srv/private-lake-7731.duckdb"),
    )
    assert hidden.stderr == (
        "tarvix: connection `lake_env`: no DuckDB database file at the path in TARVIX_TEST_LAKE\n"
    )
    unset = tarvix_run("query", places, "-m", "units", "--connection", "lake_env")
    assert unset.stderr == (
        "tarvix: connection `lake_env` needs the environment variable TARVIX_TEST_LAKE set "
        "to the path of its database file (or set `database`)\n"
    )


# A filter whose subquery would run for hours (10^15 combinations).
ENDLESS = (
    "(SELECT count(*) FROM inv.big a, inv.big b, inv.big c WHERE hash(a.x + b.x + c.x) = 0) > 0"
)


ENDLESS_SELECT = (
    "SELECT count(*) AS n FROM range(100000) a, range(100000) b, range(100000) c "
    "WHERE hash(a.range + b.range + c.range) = 0"
)


@pytest.mark.parametrize("place", ["local session", "DuckDB database"])
@pytest.mark.parametrize("cancel_first", [False, True], ids=["while running", "before it starts"])
def test_a_cancel_stops_the_statement_where_it_runs(places, place, cancel_first):
    """The caller's cancel interrupts the engine: the statement ends as cancelled, long before
    its timeout would have ended it."""
    import threading

    from tarvix_cli.engines import drivers, embedded

    target = (
        drivers.LOCAL
        if place == "local session"
        else drivers.Target(
            "duckdb", "duckdb", "lake", {"kind": "duckdb", "database": "lake.duckdb"}
        )
    )
    sql = ENDLESS_SELECT if place == "local session" else f"SELECT {ENDLESS} AS x"
    cancel = embedded.Cancel()
    if cancel_first:
        cancel.cancel()
    timer = threading.Timer(0.3, cancel.cancel)
    timer.start()
    try:
        with pytest.raises(embedded.Cancelled):
            drivers.execute(target, {"sql": sql, "tables": []}, places, 600, 10, cancel=cancel)
    finally:
        timer.cancel()
    assert drivers.execute(target, {"sql": "SELECT 1 AS x", "tables": []}, places, 10, 10).rows == [
        (1,)
    ]


def test_timeouts_cancel_and_row_caps_cut_the_fetch(places):
    for metric, place in (("order_count", ["--setup", f"{places}/setup.sql"]), ("units", [])):
        slow = tarvix_run("query", places, "-m", metric, "-f", ENDLESS, "--timeout", "0.5", *place)
        assert (slow.returncode, slow.stdout) == (2, ""), slow.stderr
        assert "ran past the 0.5 s timeout" in slow.stderr and "cancelled" in slow.stderr

    capped = tarvix_run(
        "query",
        places,
        "-m",
        "order_count",
        "-d",
        "status",
        "--order-by",
        "status",
        "--max-rows",
        "2",
        "--format",
        "json",
    )
    out = json.loads(capped.stdout)
    assert (out["rows"], out["truncated"]) == ([["cancelled", 1], ["paid", 3]], True)
    assert capped.stderr == "2 rows (more exist beyond --max-rows 2)\n"
    whole = tarvix_run(
        "query", places, "-m", "order_count", "-d", "status", "--max-rows", "4", "--format", "json"
    )
    assert json.loads(whole.stdout)["truncated"] is False and whole.stderr == "4 rows\n"
    for bad in (["--max-rows", "0"], ["--timeout", "0"], ["--timeout", "nan"], ["--timeout", "x"]):
        assert tarvix_run("query", places, "-m", "order_count", *bad).returncode == 2, bad


def test_rows_as_json_lines_and_into_a_file(places, tmp_path):
    args = ["query", places, "-m", "order_count", "-d", "status", "--order-by", "status"]
    lines = tarvix_run(*args, "--format", "jsonl")
    assert lines.returncode == 0
    counts = sorted(Counter(row[2] for row in ORDER_ROWS).items())
    assert [json.loads(line) for line in lines.stdout.splitlines()] == [
        {"status": s, "order_count": n} for s, n in counts
    ]
    for output_format in ("table", "csv", "json", "jsonl"):
        target = tmp_path / f"rows.{output_format}"
        written = tarvix_run(*args, "--format", output_format, "--output", str(target))
        printed = tarvix_run(*args, "--format", output_format)
        assert (written.returncode, written.stdout) == (0, ""), written.stderr
        assert written.stderr == printed.stderr == f"{len(counts)} rows\n"
        assert target.read_text(encoding="utf-8") == printed.stdout, output_format
    unwritable = tarvix_run(*args, "--output", str(tmp_path / "no" / "such" / "dir" / "x.csv"))
    assert unwritable.returncode == 2 and unwritable.stderr.startswith("tarvix: cannot write ")


def test_connections_that_cannot_be_reached_from_here_say_what_is_missing(places, tmp_path):
    hidden = tmp_path / "hidden"
    for module in ("psycopg", "pyspark", "snowflake", "mssql_python"):
        (hidden / module).mkdir(parents=True)
        (hidden / module / "__init__.py").write_text(f"raise ImportError('no {module} here')\n")
    without = {"PYTHONPATH": str(hidden)}
    cases = [  # (connection, environment, the message)
        (
            "wh",
            {},
            "connection `wh` needs the environment variable TARVIX_TEST_WH_DSN set to its connection string",
        ),
        (
            "wh",
            {"TARVIX_TEST_WH_DSN": "host=x", **without},
            "connection `wh` (postgres) needs psycopg: pip install 'tarvix[postgres]'",
        ),
        (
            "snow",
            {},
            "connection `snow` needs the environment variable TARVIX_TEST_SNOW set to "
            "`account=...;user=...;password=...` (and warehouse, role, ...)",
        ),
        (
            "snow",
            {"TARVIX_TEST_SNOW": "account=a;user=u;password=hunter2", **without},
            "connection `snow` (snowflake) needs snowflake-connector-python: pip install 'tarvix[snowflake]'",
        ),
        (
            "mssql",
            {},
            "connection `mssql` needs the environment variable TARVIX_TEST_MSSQL set to its ODBC "
            "connection string",
        ),
        (
            "mssql",
            {"TARVIX_TEST_MSSQL": "Server=x;PWD=hunter2", **without},
            "connection `mssql` (sqlserver) needs mssql-python: pip install 'tarvix[sqlserver]'",
        ),
        (
            "bricks",
            {"TARVIX_TEST_BRICKS": "https://not-spark-connect"},
            "connection `bricks` needs the environment variable TARVIX_TEST_BRICKS set to its Spark Connect "
            "address (sc://...)",
        ),
        (
            "bricks",
            {"TARVIX_TEST_BRICKS": "sc://localhost:1/;token=hunter2", **without},
            "connection `bricks` (databricks) needs pyspark's Spark Connect client: pip install 'tarvix[spark]'",
        ),
    ]
    base = {
        k: ""
        for k in (
            "TARVIX_TEST_WH_DSN",
            "TARVIX_TEST_SNOW",
            "TARVIX_TEST_MSSQL",
            "TARVIX_TEST_BRICKS",
        )
    }
    for connection, env, message in cases:
        result = tarvix_run(
            "query",
            places,
            "-m",
            "order_count",
            "--connection",
            connection,
            env=env_with(**{**base, **env}),
        )
        assert (result.returncode, result.stdout, result.stderr) == (
            2,
            "",
            f"tarvix: {message}\n",
        ), connection


def test_version_is_the_installed_package():
    result = tarvix_run("--version")
    assert (result.returncode, result.stdout) == (0, f"tarvix {metadata.version('tarvix')}\n")


def _by_frequency(values):
    """(value, count) pairs, most frequent first, ties by value."""
    return sorted(Counter(values).items(), key=lambda item: (-item[1], item[0]))


def test_values_lists_a_dimension_where_its_table_lives(places):
    region = dict(CUSTOMER_ROWS)
    statuses = _by_frequency(row[2] for row in ORDER_ROWS)
    skus = _by_frequency(sku for sku, _ in STOCK_ROWS)
    setup = ["--setup", f"{places}/setup.sql"]
    cases = [  # (arguments, columns, rows)
        (["status"], ["status", "count"], statuses),
        (["orders.status", "--limit", "2"], ["status", "count"], statuses[:2]),
        (["status", "--like", "%p%"], ["status", "count"], [s for s in statuses if "p" in s[0]]),
        (["sku"], ["sku", "count"], skus),  # on the DuckDB database file of `lake`
        (["customers.region", *setup], ["region", "count"], _by_frequency(region.values())),
        (["customers.region", "--like", "E%", *setup], ["region", "count"], [("EU", 2)]),
    ]
    for args, columns, rows in cases:
        result = tarvix_run("values", args[0], places, *args[1:], "--format", "json")
        assert result.returncode == 0, (args, result.stderr)
        out = json.loads(result.stdout)
        assert (out["columns"], out["rows"]) == (columns, [list(r) for r in rows]), args
    plan = json.loads(
        tarvix_run("values", "region", places, "--dry-run", "--format", "json").stdout
    )
    assert (plan["engine"], plan["connection"], plan["dialect"]) == ("postgres", "wh", "postgres")
    assert plan["sql"] == tarvix.compile_values(places, "region", "postgres")["sql"]
    unknown = tarvix_run("values", "regoin", places)
    assert (unknown.returncode, unknown.stdout) == (
        1,
        "",
    ) and "unknown dimension `regoin`" in unknown.stderr
    assert tarvix_run("values", "status", places, "--limit", "0").returncode == 2


def test_the_mcp_tools_run_where_the_tables_live_read_only(places):
    import sys

    if sys.version_info < (3, 10):
        pytest.skip("the MCP SDK needs Python 3.10 or later")
    from cli_support import COMMAND, mcp_session
    from mcp import StdioServerParameters

    async def body(client):
        tools = {tool.name: tool for tool in (await client.list_tools()).tools}
        for name in ("run_query", "dimension_values"):
            assert tools[name].annotations.read_only_hint is True, name
        values = await client.call_tool("dimension_values", {"dimension": "status", "limit": 2})
        assert not values.is_error, values.content
        out = values.structured_content
        assert (out["columns"], out["rows"]) == (
            ["status", "count"],
            [list(r) for r in _by_frequency(r[2] for r in ORDER_ROWS)[:2]],
        )
        assert (out["engine"], out["connection"]) == ("duckdb", None)
        stock = await client.call_tool("run_query", {"metrics": ["units"]})
        assert stock.structured_content["rows"] == [[sum(n for _, n in STOCK_ROWS)]]
        assert stock.structured_content["connection"] == "lake"
        spans = await client.call_tool(
            "run_query", {"metrics": ["revenue"], "dimensions": ["customers.region"]}
        )
        assert spans.is_error and "different places" in spans.content[0].text
        unset = await client.call_tool("dimension_values", {"dimension": "region"})
        assert unset.is_error and "TARVIX_TEST_WH_DSN" in unset.content[0].text
        unknown = await client.call_tool("dimension_values", {"dimension": "regoin"})
        assert (
            unknown.is_error and json.loads(unknown.content[0].text)["code"] == "unknown_dimension"
        )

    mcp_session(StdioServerParameters(command=str(COMMAND), args=["mcp", places]), body)


def test_scrub_masks_secrets_in_every_form_drivers_echo_them():
    from tarvix_cli.engines.drivers import scrub

    cases = [  # (driver text, secrets known, the secret that must go)
        (
            'missing "=" after "postgresql://ann:s3cr3t-pw@db/x" in connection info string',
            ["postgresql://ann:s3cr3t-pw@db/x"],
            "s3cr3t-pw",
        ),
        ("invalid URI postgresql://ann:s3cr3t-pw@db:x/y", [], "s3cr3t-pw"),
        ("bad option in 'host=db password=s3cr3t-pw dbname'", [], "s3cr3t-pw"),
        ("Server=db;UID=ann;PWD=s3cr3t-pw;Database=x failed", [], "s3cr3t-pw"),
        (
            "sc://host:443/;token=dapi-s3cr3t;x-databricks-cluster-id=1 unreachable",
            [],
            "dapi-s3cr3t",
        ),
        (
            "password authentication failed; the login was tried with s3cr3t-pw",
            ["s3cr3t-pw"],
            "s3cr3t-pw",
        ),
    ]
    for text, secrets, secret in cases:
        assert secret not in scrub(text, secrets), text
    assert scrub("timeout after 5 s", ["", None]) == "timeout after 5 s"


def test_the_http_server_runs_queries_where_the_tables_live(places):
    pytest.importorskip("starlette")
    from test_cli_serve import call, running

    with running(places) as address:
        status, _, answer = call(
            address, "POST", "/v1/query", {"query": {"metrics": ["units"]}, "max_rows": 5}
        )
        assert (status, answer["rows"]) == (200, [[sum(n for _, n in STOCK_ROWS)]])
        assert answer["sql"] == tarvix.generate_sql(places, {"metrics": ["units"]})
        status, _, answer = call(
            address,
            "POST",
            "/v1/query",
            {"query": {"metrics": ["revenue"], "dimensions": ["customers.region"]}},
        )
        assert (status, answer["code"]) == (422, "not_runnable") and "different places" in answer[
            "message"
        ]
        status, _, answer = call(
            address, "POST", "/v1/query", {"query": {"metrics": ["customer_count"]}}
        )
        assert (status, answer["code"]) == (422, "not_runnable")
        assert "TARVIX_TEST_WH_DSN" in answer["message"]
