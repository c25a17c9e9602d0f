"""`tarvix query` and the MCP server on a project whose tables live on a real PostgreSQL server:
results compared with rows computed in plain Python, and the safety cases: statements past the
timeout, filters that try to write or to run a second statement, a huge result under the row
cap, and a wrong password that no message echoes."""

import json
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import time
from collections import Counter, defaultdict
from decimal import Decimal
from pathlib import Path

import pytest
from cli_support import COMMAND, CUSTOMER_ROWS, ORDER_ROWS, env_with, mcp_session, stop, tarvix_run

pytestmark = pytest.mark.engines

SCHEMA = "conn_shop"
PASSWORD = "right-horse-battery-staple"
WRONG = "wrong-horse-9f3c1d"
BIG = 2_000_000  # rows of the generate_series relation

MODELS = {
    "orders.yml": """\
        version: 1
        source: {format: postgres, connection: pg, schema: conn_shop, relation: orders}
        table: {name: orders}
        columns:
          - {name: order_id, type: int64, primary_key: true}
          - {name: customer_id, type: int64}
          - {name: status, type: string}
          - {name: amount, type: "decimal(12,2)"}
          - {name: created_at, type: timestamp, time_dimension: true}
        metrics:
          - {name: revenue, expr: SUM(amount), filters: ["status IN ('paid', 'shipped')"]}
          - {name: order_count, expr: COUNT(*)}
        relationships:
          - {to: customers, type: many_to_one, on: customer_id}
        """,
    "customers.yml": """\
        version: 1
        source: {format: postgres, connection: pg, schema: conn_shop, relation: customers}
        table: {name: customers}
        columns:
          - {name: customer_id, type: int64, primary_key: true}
          - {name: region, type: string}
        """,
    "numbers.yml": """\
        version: 1
        source: {format: postgres, connection: pg, schema: conn_shop, relation: numbers}
        table: {name: numbers}
        columns:
          - {name: n, type: int64}
        metrics:
          - {name: number_count, expr: COUNT(*)}
        """,
}


def manifest(connection):
    return (
        "tarvix: 1\nproject: {name: pg}\nmodels: [models/*.yml]\nconnections:\n  pg: "
        + connection
        + "\n"
    )


@pytest.fixture(scope="module")
def pg(postgres, tmp_path_factory):
    """The tables of the sales rows in their own schema, a function with a side effect, a huge
    relation, a login with a password; the project in a directory; the DSN of the superuser."""
    conn = postgres.conn
    with conn.cursor() as cur:
        cur.execute(f"DROP SCHEMA IF EXISTS {SCHEMA} CASCADE")
        cur.execute(f"CREATE SCHEMA {SCHEMA}")
        cur.execute(
            f"CREATE TABLE {SCHEMA}.orders (order_id bigint, customer_id bigint, status text, "
            "amount numeric(12,2), created_at timestamp)"
        )
        cur.executemany(
            f"INSERT INTO {SCHEMA}.orders VALUES (%s, %s, %s, %s::numeric / 100, %s)", ORDER_ROWS
        )
        cur.execute(f"CREATE TABLE {SCHEMA}.customers (customer_id bigint, region text)")
        cur.executemany(f"INSERT INTO {SCHEMA}.customers VALUES (%s, %s)", CUSTOMER_ROWS)
        cur.execute(
            f"CREATE VIEW {SCHEMA}.numbers AS SELECT g AS n FROM generate_series(1, {BIG}) g"
        )
        cur.execute(f"CREATE TABLE {SCHEMA}.calls (at timestamp)")
        cur.execute(f"""CREATE FUNCTION {SCHEMA}.note_call() RETURNS int LANGUAGE plpgsql AS $$
                        BEGIN INSERT INTO {SCHEMA}.calls VALUES (now()); RETURN 1; END $$""")
        cur.execute("DROP ROLE IF EXISTS tarvix_reader")
        cur.execute(f"CREATE ROLE tarvix_reader LOGIN PASSWORD '{PASSWORD}'")
        cur.execute(f"GRANT USAGE ON SCHEMA {SCHEMA} TO tarvix_reader")
        cur.execute(f"GRANT SELECT ON ALL TABLES IN SCHEMA {SCHEMA} TO tarvix_reader")
        cur.execute("SHOW hba_file")
        hba = Path(cur.fetchone()[0])
    conn.commit()
    # The cluster trusts every local login; the reader must give its password.
    original = hba.read_text()
    hba.write_text("local all tarvix_reader scram-sha-256\n" + original)
    with conn.cursor() as cur:
        cur.execute("SELECT pg_reload_conf()")
    conn.commit()
    root = tmp_path_factory.mktemp("pg-project")
    (root / "models").mkdir()
    for name, text in MODELS.items():
        (root / "models" / name).write_text(textwrap.dedent(text))
    (root / "semantic.yml").write_text(manifest("{kind: postgres, dsn_env: TARVIX_PG_DSN}"))
    host, port = conn.info.host, conn.info.port
    yield {
        "root": str(root),
        "host": host,
        "port": port,
        "conn": conn,
        "dsn": f"host={host} port={port} dbname=postgres user=postgres",
    }
    hba.write_text(original)
    with conn.cursor() as cur:
        cur.execute("SELECT pg_reload_conf()")
        cur.execute(f"DROP SCHEMA {SCHEMA} CASCADE")
        cur.execute("DROP ROLE tarvix_reader")
    conn.commit()


def query(pg, *args, dsn=None, **env):
    return tarvix_run(
        "query", pg["root"], *args, env=env_with(TARVIX_PG_DSN=dsn or pg["dsn"], **env)
    )


def rows_of(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)["rows"]


def scalar(pg, sql):
    with pg["conn"].cursor() as cur:
        cur.execute(sql)
        value = cur.fetchone()[0]
    pg["conn"].rollback()
    return value


def money(cents):
    # Sums of decimal(12,2) come back as decimals, written with their scale.
    return str(Decimal(cents).scaleb(-2))


def expected(group):
    """[group, revenue, order_count] rows, sorted by group."""
    revenue, count = defaultdict(int), defaultdict(int)
    for row in ORDER_ROWS:
        key = group(row)
        count[key] += 1
        if row[2] in ("paid", "shipped"):
            revenue[key] += row[3]
    return [[k, money(revenue[k]) if k in revenue else None, count[k]] for k in sorted(count)]


def test_queries_run_on_the_connection(pg):
    region = dict(CUSTOMER_ROWS)
    cases = [  # (arguments, rows)
        (
            ["-m", "revenue", "order_count", "-d", "status", "--order-by", "status"],
            expected(lambda r: r[2]),
        ),
        (
            ["-m", "revenue", "order_count", "-d", "customers.region", "--order-by", "region"],
            expected(lambda r: region[r[1]]),
        ),
        (
            ["-m", "revenue", "order_count", "--grain", "month", "--order-by", "created_at_month"],
            expected(lambda r: r[4][:7] + "-01T00:00:00"),
        ),
        (["-m", "order_count", "-f", "amount > 10"], [[sum(1 for r in ORDER_ROWS if r[3] > 1000)]]),
    ]
    for args, rows in cases:
        assert rows_of(query(pg, *args, "--format", "json")) == rows, args

    def by_frequency(values):
        return [
            [v, n] for v, n in sorted(Counter(values).items(), key=lambda item: (-item[1], item[0]))
        ]

    for args, rows in (
        (["status"], by_frequency(r[2] for r in ORDER_ROWS)),
        (["customers.region", "--limit", "1"], by_frequency(region.values())[:1]),
        (["region", "--like", "%A%"], by_frequency(v for v in region.values() if "A" in v)),
    ):
        result = tarvix_run(
            "values",
            args[0],
            pg["root"],
            *args[1:],
            "--format",
            "json",
            env=env_with(TARVIX_PG_DSN=pg["dsn"]),
        )
        assert rows_of(result) == rows, args

    # Without the variable: host, port and database from the manifest, the user from libpq's
    # environment.
    by_parts = Path(pg["root"]) / "by-parts"
    (by_parts / "models").mkdir(parents=True)
    for name, text in MODELS.items():
        (by_parts / "models" / name).write_text(textwrap.dedent(text))
    (by_parts / "semantic.yml").write_text(
        manifest(
            f"{{kind: postgres, host: '{pg['host']}', port: {pg['port']}, database: postgres}}"
        )
    )
    result = tarvix_run(
        "query",
        str(by_parts),
        "-m",
        "order_count",
        "--format",
        "json",
        env=env_with(PGUSER="postgres"),
    )
    assert rows_of(result) == [[len(ORDER_ROWS)]]


def test_the_session_is_read_only_bounded_and_runs_one_statement(pg):
    orders = scalar(pg, f"SELECT count(*) FROM {SCHEMA}.orders")
    cases = [  # (filter, texts of the error)
        # The module reads no function in FROM; the scalar call reaches the server.
        ("(SELECT 1 FROM pg_sleep(30)) = 1", ["failed to parse SQL expression"]),
        ("pg_sleep(30) IS NOT NULL", ["ran past the 1 s timeout on connection `pg`", "cancelled"]),
        (
            "amount > (SELECT count(*) FROM pg_class a, pg_class b, pg_class c, pg_class d)",
            ["ran past the 1 s timeout on connection `pg`"],
        ),
        (f"{SCHEMA}.note_call() = 1", ["read-only transaction"]),
        (f"amount > 0; DELETE FROM {SCHEMA}.orders", [";"]),
        (f"amount > 0); DELETE FROM {SCHEMA}.orders; SELECT (1", [";"]),
    ]
    for condition, texts in cases:
        result = query(pg, "-m", "order_count", "-f", condition, "--timeout", "1")
        assert result.returncode in (1, 2) and result.stdout == "", (condition, result.stderr)
        assert result.stderr.count("\n") >= 1
        for text in texts:
            assert text in result.stderr, (condition, result.stderr)
    assert scalar(pg, f"SELECT count(*) FROM {SCHEMA}.calls") == 0
    assert scalar(pg, f"SELECT count(*) FROM {SCHEMA}.orders") == orders

    # Below the module, the driver too refuses a second statement.
    from tarvix_cli.engines import drivers
    from tarvix_cli.errors import CommandError

    target = drivers.Target(
        "postgres", "postgres", "pg", {"kind": "postgres", "dsn_env": "TARVIX_PG_DSN"}
    )
    os.environ["TARVIX_PG_DSN"] = pg["dsn"]
    try:
        with pytest.raises(CommandError, match="multiple commands"):
            drivers.execute(
                target, {"sql": f"SELECT 1; DELETE FROM {SCHEMA}.orders"}, pg["root"], 5, 10
            )
        one = drivers.execute(target, {"sql": "SELECT 1 AS x"}, pg["root"], 5, 10)
        assert (one.columns, one.rows, one.truncated) == (["x"], [(1,)], False)
    finally:
        del os.environ["TARVIX_PG_DSN"]
    assert scalar(pg, f"SELECT count(*) FROM {SCHEMA}.orders") == orders

    # A huge result comes back as the cap, and says that more exist.
    huge = query(
        pg,
        "-m",
        "number_count",
        "-d",
        "n",
        "--order-by",
        "n",
        "--max-rows",
        "100",
        "--format",
        "json",
    )
    out = json.loads(huge.stdout)
    assert (out["rows"], out["truncated"]) == ([[n, 1] for n in range(1, 101)], True)
    assert huge.stderr == "100 rows (more exist beyond --max-rows 100)\n"


def test_a_cancel_stops_the_statement_on_the_server(pg):
    """The caller's cancel reaches PostgreSQL (the driver's cancel), below the module and through
    the PostgreSQL endpoint: the statement ends as cancelled long before its timeout, and the
    endpoint's connection goes on answering from the same server."""
    import threading

    from pg_support import Client, cstr, data_rows, endpoint, errors, message

    from tarvix_cli.engines import drivers, embedded

    target = drivers.Target(
        "postgres", "postgres", "pg", {"kind": "postgres", "dsn_env": "TARVIX_PG_DSN"}
    )
    os.environ["TARVIX_PG_DSN"] = pg["dsn"]
    cancel = embedded.Cancel()
    timer = threading.Timer(0.3, cancel.cancel)
    timer.start()
    try:
        with pytest.raises(embedded.Cancelled):
            drivers.execute(
                target, {"sql": "SELECT pg_sleep(600) AS x"}, pg["root"], 600, 10, cancel=cancel
            )
    finally:
        timer.cancel()
        del os.environ["TARVIX_PG_DSN"]

    with endpoint(pg["root"], "--timeout", "600", env=env_with(TARVIX_PG_DSN=pg["dsn"])) as where:
        connection = Client(where, timeout=60)
        try:
            key = [body for kind, body in connection.start() if kind == b"K"][0]
            connection.send(
                message(
                    b"Q",
                    cstr("SELECT MEASURE(order_count) FROM orders WHERE pg_sleep(600) IS NOT NULL"),
                )
            )
            connection.cancel_until_answered(where, key)
            connection.sock.settimeout(60)
            assert [e["C"] for e in errors(connection.until_ready())] == ["57014"]
            answered = connection.query("SELECT MEASURE(order_count) FROM orders")
            assert data_rows(answered) == [(str(len(ORDER_ROWS)),)]
        finally:
            connection.close()
    assert (
        scalar(
            pg,
            "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
            "AND query LIKE '%pg_sleep(600)%' AND pid <> pg_backend_pid()",
        )
        == 0
    )


def test_the_endpoint_leaves_integer_division_to_postgresql_itself(pg):
    """On a PostgreSQL connection the question runs as the client wrote it: PostgreSQL divides
    integers without a remainder by itself (the local session's spelling is not PostgreSQL's)."""
    from pg_support import Client, data_rows, endpoint, errors

    counts = Counter(row[2] for row in ORDER_ROWS)
    expected = sorted((s, str(c)) for s, c in counts.items() if c // 2 == 1)
    assert expected and any(c % 2 for s, c in counts.items() if c // 2 == 1)  # a remainder drops
    with endpoint(pg["root"], env=env_with(TARVIX_PG_DSN=pg["dsn"])) as where:
        connection = Client(where, timeout=60)
        try:
            connection.start()
            got = connection.query(
                "SELECT status, MEASURE(order_count) FROM orders GROUP BY 1 "
                "HAVING MEASURE(order_count) / 2 = 1 ORDER BY 1"
            )
            assert errors(got) == []
            assert data_rows(got) == expected
        finally:
            connection.close()


def test_no_message_shows_the_connection_string_or_a_password(pg):
    host, port = pg["host"], pg["port"]
    good = f"host={host} port={port} dbname=postgres user=tarvix_reader password={PASSWORD}"
    assert rows_of(query(pg, "-m", "order_count", "--format", "json", dsn=good)) == [
        [len(ORDER_ROWS)]
    ]
    cases = [  # (DSN, secrets that must not show, a text the message holds)
        (
            f"host={host} port={port} dbname=postgres user=tarvix_reader password={WRONG}",
            [WRONG],
            "password authentication failed",
        ),
        (
            f"postgresql://tarvix_reader:{WRONG}@/postgres?host={host}&port={port}",
            [WRONG],
            "password authentication failed",
        ),
        (
            f"host={host} port={port} user=tarvix_reader password={WRONG} dbname",
            [WRONG],
            "could not connect",
        ),
        (
            f"postgresql://tarvix_reader:{WRONG}@localhost:notaport/postgres",
            [WRONG],
            "could not connect",
        ),
    ]
    for dsn, secrets, text in cases:
        for extra in ([], ["--dry-run"]):
            result = query(pg, "-m", "order_count", *extra, dsn=dsn)
            shown = result.stdout + result.stderr
            for secret in secrets + [dsn]:
                assert secret not in shown, (dsn, shown)
            if not extra:
                assert result.returncode == 2 and text in result.stderr, (dsn, result.stderr)


def test_the_mcp_server_runs_queries_on_the_connection(pg):
    if sys.version_info < (3, 10):
        pytest.skip("the MCP SDK needs Python 3.10 or later")
    from mcp import StdioServerParameters

    async def body(client):
        tools = {tool.name: tool for tool in (await client.list_tools()).tools}
        assert tools["run_query"].annotations.read_only_hint is True
        rows = await client.call_tool(
            "run_query",
            {
                "metrics": ["revenue", "order_count"],
                "dimensions": ["status"],
                "order_by": [{"field": "status"}],
            },
        )
        assert not rows.is_error, rows.content
        assert rows.structured_content["rows"] == expected(lambda r: r[2])
        assert (rows.structured_content["engine"], rows.structured_content["connection"]) == (
            "postgres",
            "pg",
        )
        capped = await client.call_tool(
            "run_query",
            {
                "metrics": ["number_count"],
                "dimensions": ["n"],
                "order_by": [{"field": "n"}],
                "max_rows": 5,
            },
        )
        assert capped.structured_content["rows"] == [[n, 1] for n in range(1, 6)]
        assert capped.structured_content["truncated"] is True
        values = await client.call_tool(
            "dimension_values", {"dimension": "customers.region", "limit": 2}
        )
        assert values.structured_content["rows"] == [["EU", 2], ["APAC", 1]]
        assert tools["dimension_values"].annotations.read_only_hint is True
        writes = await client.call_tool(
            "run_query", {"metrics": ["order_count"], "filters": [f"{SCHEMA}.note_call() = 1"]}
        )
        assert writes.is_error and "read-only transaction" in writes.content[0].text
        assert pg["dsn"] not in json.dumps([c.text for c in writes.content])

    server = StdioServerParameters(
        command=str(COMMAND), args=["mcp", pg["root"]], env=env_with(TARVIX_PG_DSN=pg["dsn"])
    )
    mcp_session(server, body)
    assert scalar(pg, f"SELECT count(*) FROM {SCHEMA}.calls") == 0


# Loads the tables into the Spark Connect server at argv[1], from a process of its own: the
# client marks the interpreter it runs in as a Spark Connect one, which the local Spark session
# of the other engine tests must not inherit.
SPARK_LOAD = """
import sys
from pyspark.sql import SparkSession
orders, customers = eval(sys.argv[2]), eval(sys.argv[3])
s = SparkSession.builder.remote(sys.argv[1]).create()
s.sql("CREATE DATABASE conn_shop")
s.sql("CREATE TABLE conn_shop.orders (order_id BIGINT, customer_id BIGINT, status STRING, "
      "amount DECIMAL(12,2), created_at TIMESTAMP) USING parquet")
s.sql("INSERT INTO conn_shop.orders VALUES " + ", ".join(
    "(%d, %d, '%s', %d.%02d, TIMESTAMP '%s')" % (o, c, st, a // 100, a % 100, t) for o, c, st, a, t in orders))
s.sql("CREATE TABLE conn_shop.customers (customer_id BIGINT, region STRING) USING parquet")
s.sql("INSERT INTO conn_shop.customers VALUES " + ", ".join("(%d, '%s')" % row for row in customers))
s.sql("CREATE VIEW conn_shop.numbers AS SELECT id AS n FROM range(100000)")
s.sql("CREATE VIEW conn_shop.endless AS SELECT id AS n FROM range(100000000000)")
s.stop()
"""

SPARK_MODELS = {
    name: text.replace("format: postgres, connection: pg", "format: databricks, connection: bricks")
    for name, text in MODELS.items()
}
SPARK_MODELS["endless.yml"] = """\
    version: 1
    source: {format: databricks, connection: bricks, schema: conn_shop, relation: endless}
    table: {name: endless}
    columns:
      - {name: n, type: int64}
    metrics:
      - {name: hashed_zero, expr: "SUM(CASE WHEN hash(n) = 0 THEN 1 ELSE 0 END)"}
    """


@pytest.fixture(scope="module")
def spark_connect(tmp_path_factory):
    """A Spark Connect server (the protocol Databricks Connect speaks) started from pyspark's own
    jars, loaded with the sales rows; its sc:// address and the project."""
    if os.environ.get("TARVIX_ENGINES", "").lower() in ("0", "off", "no", "false"):
        pytest.skip("engine servers are off in this run (TARVIX_ENGINES=off)")
    try:
        import pyspark
        import pyspark.sql.connect.session  # noqa: F401  (the client's own dependencies)
    except ImportError as error:
        pytest.skip("Spark Connect tests skipped: the client is not installed (%s)" % error)
    home = Path(pyspark.__file__).parent
    if shutil.which("java") is None or not list((home / "jars").glob("spark-connect_*.jar")):
        pytest.skip(
            "Spark Connect tests skipped: no java, or pyspark ships no Spark Connect server"
        )
    base = tmp_path_factory.mktemp("spark-connect")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    log = open(base / "server.log", "w")
    server = subprocess.Popen(
        [
            str(home / "bin" / "spark-submit"),
            "--class",
            "org.apache.spark.sql.connect.service.SparkConnectServer",
            "--master",
            "local[1]",
            "--conf",
            f"spark.connect.grpc.binding.port={port}",
            "--conf",
            "spark.connect.grpc.binding.address=127.0.0.1",
            "--conf",
            f"spark.sql.warehouse.dir={base / 'warehouse'}",
            "--conf",
            "spark.ui.enabled=false",
            "--conf",
            "spark.sql.session.timeZone=UTC",
            "--conf",
            "spark.sql.shuffle.partitions=1",
            "--conf",
            "spark.driver.extraJavaOptions=-Duser.timezone=UTC",
        ],
        cwd=base,
        stdout=log,
        stderr=subprocess.STDOUT,
        env=dict(os.environ, SPARK_HOME=str(home)),
    )
    try:
        deadline = time.monotonic() + 300
        while True:
            if server.poll() is not None:
                pytest.fail(
                    "the Spark Connect server stopped:\n"
                    + (base / "server.log").read_text()[-3000:]
                )
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    pytest.fail("the Spark Connect server did not start within 300 s")
                time.sleep(1)
        address = f"sc://127.0.0.1:{port}"
        subprocess.run(
            [sys.executable, "-c", SPARK_LOAD, address, repr(ORDER_ROWS), repr(CUSTOMER_ROWS)],
            check=True,
            capture_output=True,
            timeout=600,
        )
        root = base / "project"
        (root / "models").mkdir(parents=True)
        for name, text in SPARK_MODELS.items():
            (root / "models" / name).write_text(textwrap.dedent(text))
        (root / "semantic.yml").write_text(
            manifest("{kind: databricks, dsn_env: TARVIX_SPARK}").replace("  pg: ", "  bricks: ")
        )
        yield {"address": address, "root": str(root)}
    finally:
        stop(server, 30)
        log.close()


def test_queries_run_on_spark_connect(spark_connect):
    root = spark_connect["root"]

    def spark(*args, **env):
        return tarvix_run(
            "query", root, *args, env=env_with(**{"TARVIX_SPARK": spark_connect["address"], **env})
        )

    region = dict(CUSTOMER_ROWS)
    cases = [  # (arguments, rows)
        (
            ["-m", "revenue", "order_count", "-d", "status", "--order-by", "status"],
            expected(lambda r: r[2]),
        ),
        (
            ["-m", "revenue", "order_count", "-d", "customers.region", "--order-by", "region"],
            expected(lambda r: region[r[1]]),
        ),
        (["-m", "order_count", "-f", "amount > 10"], [[sum(1 for r in ORDER_ROWS if r[3] > 1000)]]),
    ]
    for args, rows in cases:
        assert rows_of(spark(*args, "--format", "json")) == rows, args
    plan = json.loads(spark("-m", "order_count", "--dry-run", "--format", "json").stdout)
    assert (plan["engine"], plan["connection"], plan["dialect"]) == (
        "databricks",
        "bricks",
        "databricks",
    )

    capped = spark(
        "-m", "number_count", "-d", "n", "--order-by", "n", "--max-rows", "10", "--format", "json"
    )
    out = json.loads(capped.stdout)
    assert (out["rows"], out["truncated"]) == ([[n, 1] for n in range(10)], True)

    slow = spark("-m", "hashed_zero", "--timeout", "3")
    assert (slow.returncode, slow.stdout) == (2, ""), slow.stderr
    assert "ran past the 3 s timeout on connection `bricks`" in slow.stderr

    # A caller's cancel interrupts the statement on the server: the next one (one core there) runs.
    import threading

    from tarvix_cli.engines import drivers, embedded

    statement = json.loads(spark("-m", "hashed_zero", "--dry-run", "--format", "json").stdout)[
        "sql"
    ]
    target = drivers.Target(
        "databricks", "databricks", "bricks", {"kind": "databricks", "dsn_env": "TARVIX_SPARK"}
    )
    cancel = embedded.Cancel()
    timer = threading.Timer(3, cancel.cancel)
    os.environ["TARVIX_SPARK"] = spark_connect["address"]
    timer.start()
    try:
        with pytest.raises(embedded.Cancelled):
            drivers.execute(target, {"sql": statement}, root, 600, 10, cancel=cancel)
    finally:
        timer.cancel()
        del os.environ["TARVIX_SPARK"]
    after = spark("-m", "order_count", "--timeout", "60", "--format", "json")
    assert rows_of(after) == [[len(ORDER_ROWS)]]

    # An address where nothing answers ends at the timeout too, and the token in it is never shown.
    unreachable = spark(
        "-m", "order_count", "--timeout", "3", TARVIX_SPARK="sc://127.0.0.1:9/;user_id=ann"
    )
    assert (unreachable.returncode, unreachable.stdout) == (2, ""), unreachable.stderr
    assert "ran past the 3 s timeout" in unreachable.stderr or "could not run" in unreachable.stderr
    assert "user_id=ann" not in unreachable.stderr


def test_check_data_compares_the_declared_columns_with_the_tables(pg, tmp_path):
    root = tmp_path / "project"
    shutil.copytree(pg["root"], root)
    customers = root / "models" / "customers.yml"
    customers.write_text(
        customers.read_text().replace("{name: region, type: string}", "{name: region, type: int64}")
        + "  - {name: segment, type: string}\n"
    )
    result = tarvix_run(
        "check",
        str(root),
        "--data",
        "--format",
        "json",
        "--select",
        "data-missing-column",
        "data-type-mismatch",
        "data-undeclared-column",
        "data-unreadable",
        env=env_with(TARVIX_PG_DSN=pg["dsn"]),
    )
    assert result.returncode == 1, result.stderr
    found = [(f["file"], f["line"], f["rule"], f["message"]) for f in json.loads(result.stdout)]
    models = os.path.join(str(root), "models")
    assert found == [
        (
            os.path.relpath(os.path.join(models, "customers.yml")),
            6,
            "data-type-mismatch",
            "column `region` of table `customers` is declared `int64` but its data is `text`",
        ),
        (
            os.path.relpath(os.path.join(models, "customers.yml")),
            7,
            "data-missing-column",
            "column `segment` of table `customers` is not in its data",
        ),
    ]
    # Without the connection's variable no table can be described, and the check says so for each.
    without = {k: v for k, v in os.environ.items() if k != "TARVIX_PG_DSN"}
    unset = tarvix_run("check", pg["root"], "--data", "--format", "json", env=without)
    assert {f["rule"] for f in json.loads(unset.stdout) if f["rule"].startswith("data-")} == {
        "data-unreadable"
    }
    assert (
        tarvix_run("check", pg["root"], "--data", env=env_with(TARVIX_PG_DSN=pg["dsn"])).returncode
        == 0
    )
