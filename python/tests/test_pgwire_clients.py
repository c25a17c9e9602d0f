"""Real PostgreSQL clients against `tarvix serve --pg` on the shop example: psql, psycopg 3 in
the simple and the extended protocol, asyncpg (binary results), SQLAlchemy's reflection and
pgjdbc. Each answer is compared with `tarvix query` on the same question and with rows computed
in plain Python from the example's data. The clients are slow to start and are installed with the
engine servers' requirements: these tests run where the engine tests run (TARVIX_ENGINES)."""

import asyncio
import datetime
import decimal
import io
import json
import os
import shutil
import subprocess
from collections import defaultdict

import pytest
from cli_support import tarvix_run
from pg_support import SHOP, SLOW_FILES, endpoint, shop_setup

ENGINES_OFF = os.environ.get("TARVIX_ENGINES", "").lower() in ("0", "off", "no", "false")
pytestmark = pytest.mark.skipif(
    ENGINES_OFF, reason="TARVIX_ENGINES=off: the PostgreSQL clients are not run"
)

duckdb = pytest.importorskip("duckdb")
pytest.importorskip("sqlglot")

JDBC_JAR = "/usr/share/java/postgresql.jar"


@pytest.fixture(scope="module")
def shop_path():
    return SHOP


@pytest.fixture(scope="module")
def address(shop_path):
    with endpoint(shop_path, "--setup", shop_setup()) as where:
        yield where


def dsn(address, **extra):
    parts = {
        "host": address[0],
        "port": address[1],
        "user": "analyst",
        "dbname": "shop",
        "sslmode": "disable",
        **extra,
    }
    return " ".join(f"{k}={v}" for k, v in parts.items())


# --- what the answers must be ----------------------------------------------------------------


@pytest.fixture(scope="module")
def orders(shop_path):
    """The example's orders, read from its file: (status, amount, created_at, customer_id)."""
    path = os.path.join(shop_path, "data", "orders.parquet")
    return duckdb.sql(
        f"SELECT status, amount, created_at, customer_id FROM read_parquet('{path}')"
    ).fetchall()


@pytest.fixture(scope="module")
def regions(shop_path):
    path = os.path.join(shop_path, "data", "warehouse", "crm.dim_customers.parquet")
    return dict(duckdb.sql(f"SELECT customer_id, region FROM read_parquet('{path}')").fetchall())


def revenue_by(orders, key):
    """Revenue (paid and shipped orders) and order count per key(row), computed here."""
    revenue = defaultdict(lambda: None)
    count = defaultdict(set)
    for row in orders:
        status, amount, _, _ = row
        group = key(row)
        count[group].add(id(row))
        if status in ("paid", "shipped") and amount is not None:
            revenue[group] = (revenue[group] or decimal.Decimal(0)) + amount
    return {g: (revenue[g], len(count[g])) for g in count}


def command_rows(shop_path, *args):
    result = tarvix_run("query", shop_path, *args, "--format", "json", "--setup", shop_setup())
    assert result.returncode == 0, result.stderr
    answer = json.loads(result.stdout)
    # Decimals come as strings holding their scale; the metrics here are all decimal or count.
    asked = []
    for arg in args[args.index("-m") + 1 :]:
        if arg.startswith("-"):
            break
        asked.append(arg)
    metrics = {i for i, name in enumerate(answer["columns"]) if name in asked}
    return [
        tuple(float(v) if i in metrics and isinstance(v, str) else v for i, v in enumerate(r))
        for r in answer["rows"]
    ]


def as_numbers(rows):
    return [tuple(float(v) if isinstance(v, decimal.Decimal) else v for v in row) for row in rows]


# --- clients ---------------------------------------------------------------------------------

STATUS_QUESTION = (
    "SELECT status, MEASURE(revenue), MEASURE(order_count) FROM orders GROUP BY 1 ORDER BY 1"
)


def test_psycopg_in_both_protocols_matches_the_command_and_the_data(address, shop_path, orders):
    psycopg = pytest.importorskip("psycopg")
    expected = revenue_by(orders, lambda row: row[0])
    with psycopg.connect(dsn(address), autocommit=True) as connection:
        plain = connection.execute(STATUS_QUESTION, prepare=False).fetchall()
        prepared = connection.execute(
            "SELECT status, MEASURE(revenue), MEASURE(order_count) FROM orders WHERE status <> %s "
            "GROUP BY 1 ORDER BY 1",
            ["placed"],
            prepare=True,
        ).fetchall()
        having = connection.execute(
            "SELECT status, MEASURE(revenue), MEASURE(order_count) FROM orders GROUP BY 1 "
            "HAVING MEASURE(order_count) > %s ORDER BY 1",
            [60],
            prepare=True,
        ).fetchall()
    assert plain == sorted((s, r, c) for s, (r, c) in expected.items())
    assert prepared == [row for row in plain if row[0] != "placed"]
    assert having == [row for row in plain if row[2] > 60] and 0 < len(having) < len(plain)
    assert as_numbers(plain) == command_rows(
        shop_path, "-m", "revenue", "order_count", "-d", "status", "--order-by", "status"
    )


def test_psycopg_reached_dimension_with_a_transaction(address, shop_path, orders, regions):
    psycopg = pytest.importorskip("psycopg")
    with psycopg.connect(dsn(address)) as connection:  # not autocommit: the driver sends BEGIN
        rows = connection.execute(
            'SELECT "customers.region", MEASURE(revenue) FROM orders '
            "GROUP BY 1 ORDER BY 2 DESC LIMIT 2"
        ).fetchall()
    expected = revenue_by(orders, lambda row: regions.get(row[3]))
    ranked = sorted(
        ((g, r) for g, (r, _) in expected.items()), key=lambda p: p[1] or 0, reverse=True
    )
    assert rows == ranked[:2]


def test_asyncpg_takes_binary_results(address, orders):
    asyncpg = pytest.importorskip("asyncpg")

    async def ask():
        connection = await asyncpg.connect(
            host=address[0], port=address[1], user="analyst", database="shop", ssl=False
        )
        try:
            # Parameters are typed by the columns they are compared with, as PostgreSQL types
            # them, so asyncpg sends a datetime, a Decimal and texts in its binary format.
            return await connection.fetch(
                "SELECT DATE_TRUNC('month', created_at) AS month, MEASURE(revenue), MEASURE(order_count) "
                "FROM orders WHERE created_at >= $1 AND created_at < '2025-04-01' "
                "AND amount > $2 AND status IN ($3, $4) GROUP BY 1 ORDER BY 1",
                datetime.datetime(2025, 2, 1),
                decimal.Decimal("20.50"),
                "paid",
                "shipped",
            )
        finally:
            await connection.close()

    rows = [tuple(r) for r in asyncio.run(ask())]
    start, end = datetime.datetime(2025, 2, 1), datetime.datetime(2025, 4, 1)
    kept = [
        row
        for row in orders
        if start <= row[2] < end
        and row[1] is not None  # NULL > 20.50 is not true
        and row[1] > decimal.Decimal("20.50")
        and row[0] in ("paid", "shipped")
    ]
    expected = revenue_by(
        kept, lambda row: row[2].replace(day=1, hour=0, minute=0, second=0, microsecond=0)
    )
    assert rows == sorted((m, r, c) for m, (r, c) in expected.items())
    assert isinstance(rows[0][0], datetime.datetime) and isinstance(rows[0][1], decimal.Decimal)


def test_sqlalchemy_reflects_tables_columns_and_comments(address):
    sqlalchemy = pytest.importorskip("sqlalchemy")
    pytest.importorskip("psycopg")
    engine = sqlalchemy.create_engine(
        f"postgresql+psycopg://analyst@{address[0]}:{address[1]}/shop"
    )
    try:
        inspector = sqlalchemy.inspect(engine)
        assert sorted(inspector.get_table_names()) == [
            "customers",
            "order_items",
            "orders",
            "products",
        ]
        columns = {c["name"]: c for c in inspector.get_columns("orders")}
    finally:
        engine.dispose()
    assert isinstance(columns["order_id"]["type"], sqlalchemy.BigInteger)
    assert (
        isinstance(columns["amount"]["type"], sqlalchemy.Numeric)
        and columns["amount"]["type"].scale == 2
    )
    assert (
        columns["customers.region"]["comment"]
        == "Sales region (EU, NA, APAC) derived from the billing address."
    )
    assert columns["revenue"]["comment"].startswith("measure: ")


def model_keys(shop_path):
    """Each table's primary key columns, read from the example's model files."""
    yaml = pytest.importorskip("yaml")
    keys = {}
    for name in sorted(os.listdir(os.path.join(shop_path, "models"))):
        with open(os.path.join(shop_path, "models", name), encoding="utf-8") as handle:
            model = yaml.safe_load(handle)
        keys[model["table"]["name"]] = [c["name"] for c in model["columns"] if c.get("primary_key")]
    return keys


def test_sqlalchemy_reflects_a_table_with_its_primary_key_and_pandas_reads_it(
    address, shop_path, orders
):
    sqlalchemy = pytest.importorskip("sqlalchemy")
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("psycopg")
    keys = model_keys(shop_path)
    engine = sqlalchemy.create_engine(
        f"postgresql+psycopg://analyst@{address[0]}:{address[1]}/shop"
    )
    try:
        table = sqlalchemy.Table("orders", sqlalchemy.MetaData(), autoload_with=engine)
        inspector = sqlalchemy.inspect(engine)
        constraints = {name: inspector.get_pk_constraint(name) for name in keys}
        indexes = inspector.get_indexes("orders")
        foreign = inspector.get_foreign_keys("orders")
        frame = pandas.read_sql_query(
            "SELECT status, MEASURE(order_count) AS order_count FROM orders GROUP BY 1 ORDER BY 1",
            engine,
        )
    finally:
        engine.dispose()
    assert [c.name for c in table.primary_key.columns] == keys["orders"] == ["order_id"]
    assert {name: c["constrained_columns"] for name, c in constraints.items()} == keys
    assert constraints["orders"]["name"] == "orders_pkey"
    assert "customers.region" in table.columns and "revenue" in table.columns
    assert indexes == [] and foreign == []  # the key's own index is no further index
    expected = revenue_by(orders, lambda row: row[0])
    assert list(frame.itertuples(index=False, name=None)) == sorted(
        (status, count) for status, (_, count) in expected.items()
    )


def psql(address, *commands):
    return subprocess.run(
        [
            "psql",
            "-X",
            "-A",
            "-F",
            "|",
            "-h",
            address[0],
            "-p",
            str(address[1]),
            "-U",
            "analyst",
            "-d",
            "shop",
            *[part for c in commands for part in ("-c", c)],
        ],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, PGSSLMODE="disable"),
    )


@pytest.mark.skipif(shutil.which("psql") is None, reason="psql is not installed")
def test_psql_lists_describes_and_asks(address, orders):
    listed = psql(address, "\\dt")
    assert listed.returncode == 0, listed.stderr
    assert [line.split("|")[1] for line in listed.stdout.splitlines()[2:6]] == [
        "customers",
        "order_items",
        "orders",
        "products",
    ]
    described = psql(address, "\\d orders")
    assert described.returncode == 0, described.stderr
    assert "customers.region|character varying" in described.stdout
    # With + psql reads descriptions, storage and access method; \dt+, \dn and \l read on.
    detailed = psql(address, "\\d+ orders")
    assert detailed.returncode == 0, detailed.stderr
    assert (
        "customers.region|character varying||||plain|||"
        "Sales region (EU, NA, APAC) derived from the billing address."
    ) in detailed.stdout
    assert "Access method: heap" in detailed.stdout
    others = psql(address, "\\dt+", "\\dn", "\\l")
    assert others.returncode == 0, others.stderr
    assert "public|orders|table|analyst|permanent|heap||One row per order" in others.stdout
    assert "public|analyst" in others.stdout and "shop|analyst|UTF8|C|C" in others.stdout
    asked = psql(
        address,
        "SELECT status, MEASURE(order_count) FROM orders GROUP BY 1 ORDER BY 2 DESC LIMIT 1",
    )
    assert asked.returncode == 0, asked.stderr
    expected = max(revenue_by(orders, lambda row: row[0]).items(), key=lambda p: p[1][1])
    assert asked.stdout.splitlines()[1] == f"{expected[0]}|{expected[1][1]}"


@pytest.mark.skipif(shutil.which("psql") is None, reason="psql is not installed")
def test_psql_copies_an_answer_and_reads_descriptions_settings_and_completions(address, orders):
    counts = {status: count for status, (_, count) in revenue_by(orders, lambda r: r[0]).items()}
    revenue = {status: r for status, (r, _) in revenue_by(orders, lambda r: r[0]).items()}
    copied = psql(
        address,
        "\\copy (SELECT status, MEASURE(order_count) FROM orders GROUP BY 1 ORDER BY 1) TO STDOUT",
    )
    assert copied.returncode == 0, copied.stderr
    assert copied.stdout.splitlines() == [f"{s}\t{counts[s]}" for s in sorted(counts)]
    csv = psql(
        address,
        "\\copy (SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 ORDER BY 1) "
        "TO STDOUT WITH (FORMAT csv, HEADER)",
    )
    assert csv.returncode == 0, csv.stderr
    assert csv.stdout.splitlines() == ["status,revenue"] + [
        f"{s},{'' if revenue[s] is None else revenue[s]}" for s in sorted(revenue)
    ]
    described = psql(address, "\\dd", "SHOW ALL")
    assert described.returncode == 0, described.stderr
    assert "Object descriptions" in described.stdout and "(0 rows)" in described.stdout
    assert "server_version|16.0|" in described.stdout.splitlines()
    # What psql asks when a table name is completed after FROM.
    completed = psql(
        address,
        "SELECT c.relname, NULL::pg_catalog.text FROM pg_catalog.pg_class c "
        "WHERE c.relkind IN ('r', 'S', 'v', 'm', 'f', 'p') AND (c.relname) LIKE 'order%' "
        "AND pg_catalog.pg_table_is_visible(c.oid) AND c.relnamespace <> "
        "(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = 'pg_catalog') "
        "UNION ALL SELECT NULL::pg_catalog.text, n.nspname FROM pg_catalog.pg_namespace n "
        "WHERE n.nspname LIKE 'order%' AND n.nspname NOT LIKE E'pg\\\\_%' LIMIT 1000",
    )
    assert completed.returncode == 0, completed.stderr
    assert sorted(completed.stdout.splitlines()[1:-1]) == ["order_items|", "orders|"]


# --- server-side cursors and COPY ----------------------------------------------------------

CURSOR_QUESTION = "SELECT status, MEASURE(order_count) FROM orders GROUP BY 1 ORDER BY 1"


def status_counts(orders):
    return sorted((s, c) for s, (_, c) in revenue_by(orders, lambda row: row[0]).items())


def test_psycopg_named_cursors_and_copy(address, orders):
    psycopg = pytest.importorskip("psycopg")
    expected = status_counts(orders)
    with psycopg.connect(dsn(address)) as connection:  # a transaction, as named cursors need
        with connection.cursor(name="by_status") as cursor:
            cursor.itersize = 2
            cursor.execute(
                "SELECT status, MEASURE(order_count) FROM orders WHERE status <> %s "
                "GROUP BY 1 ORDER BY 1",
                ["placed"],
            )
            assert [d.name for d in cursor.description] == ["status", "order_count"]
            first, some, rest = cursor.fetchone(), cursor.fetchmany(2), cursor.fetchall()
            cursor.scroll(0, mode="absolute")
            again = cursor.fetchone()
        with connection.cursor(name="iterated") as cursor:
            cursor.itersize = 2
            cursor.execute(CURSOR_QUESTION)
            iterated = list(cursor)
        connection.commit()
    kept = [row for row in expected if row[0] != "placed"]
    assert [first, *some, *rest] == kept and again == kept[0]
    assert iterated == expected
    with psycopg.connect(dsn(address), autocommit=True) as connection:
        with connection.cursor(name="held", withhold=True) as cursor:
            cursor.execute(CURSOR_QUESTION)
            assert cursor.fetchall() == expected
        plain = connection.cursor()
        with plain.copy(f"COPY ({CURSOR_QUESTION}) TO STDOUT") as copy:
            copied = list(copy.rows())
        with plain.copy(
            "COPY (SELECT status, MEASURE(order_count) FROM orders WHERE status = %s "
            "GROUP BY 1) TO STDOUT (FORMAT CSV, HEADER)",
            ["paid"],
        ) as copy:
            csv = b"".join(bytes(block) for block in copy).decode()
    assert copied == [(s, str(c)) for s, c in expected]
    assert csv == f"status,order_count\npaid,{dict(expected)['paid']}\n"


def test_fetch_moves_a_cursor_as_postgresql_does(address, orders):
    psycopg = pytest.importorskip("psycopg")
    rows = status_counts(orders)
    last = len(rows)
    steps = [
        ("FETCH 2 FROM c", rows[0:2]),
        ("FETCH NEXT FROM c", rows[2:3]),
        ("FETCH BACKWARD 2 FROM c", [rows[1], rows[0]]),
        ("FETCH PRIOR FROM c", []),
        ("FETCH LAST FROM c", [rows[last - 1]]),
        ("FETCH ABSOLUTE 2 FROM c", [rows[1]]),
        ("FETCH RELATIVE 1 FROM c", [rows[2]]),
        ("MOVE FORWARD ALL IN c", "MOVE 2"),
        ("FETCH BACKWARD 1 FROM c", [rows[last - 1]]),
        ("FETCH ALL FROM c", []),
        ("FETCH FIRST FROM c", [rows[0]]),
        ("FETCH FORWARD ALL FROM c", rows[1:]),
    ]
    with psycopg.connect(dsn(address)) as connection:
        connection.execute(f"DECLARE c CURSOR FOR {CURSOR_QUESTION}")
        for statement, expected in steps:
            cursor = connection.execute(statement)
            if isinstance(expected, str):
                assert cursor.statusmessage == expected, statement
            else:
                assert cursor.fetchall() == expected, statement
                assert cursor.statusmessage == f"FETCH {len(expected)}"
        with pytest.raises(psycopg.errors.DuplicateCursor):
            connection.execute(f"DECLARE c CURSOR FOR {CURSOR_QUESTION}")
    with psycopg.connect(dsn(address)) as connection:
        connection.execute(f"DECLARE gone CURSOR FOR {CURSOR_QUESTION}")
        connection.execute("CLOSE gone")
        with pytest.raises(psycopg.errors.InvalidCursorName):
            connection.execute("FETCH gone")
    with psycopg.connect(dsn(address)) as connection:
        connection.execute(f"DECLARE ended CURSOR FOR {CURSOR_QUESTION}")
        connection.commit()  # a cursor without HOLD ends with its transaction
        with pytest.raises(psycopg.errors.InvalidCursorName):
            connection.execute("FETCH ended")


@pytest.mark.parametrize(
    "statement, sqlstate",
    [
        ("COPY orders TO STDOUT", "0A000"),  # a table's rows
        ("COPY orders FROM STDIN", "0A000"),
        (f"COPY ({CURSOR_QUESTION}) TO STDOUT (FORMAT binary)", "0A000"),
        (f"DECLARE b BINARY CURSOR FOR {CURSOR_QUESTION}", "0A000"),
        ("DECLARE n CURSOR FOR SELECT status FROM orders", "0A000"),  # no measure
        ("FETCH 2 FROM nowhere", "34000"),
        ("CLOSE nowhere", "34000"),
    ],
)
def test_cursor_and_copy_statements_that_are_refused(statement, sqlstate, address):
    psycopg = pytest.importorskip("psycopg")
    with psycopg.connect(dsn(address), autocommit=True) as connection:
        with pytest.raises(psycopg.Error) as failed:
            connection.execute(statement)
        assert failed.value.sqlstate == sqlstate
        # The connection goes on.
        assert connection.execute(
            "SELECT 1 AS one FROM pg_catalog.pg_namespace LIMIT 1"
        ).fetchall() == [(1,)]


def test_asyncpg_cursor_copy_and_catalog_arrays(address, orders, shop_path):
    asyncpg = pytest.importorskip("asyncpg")
    keys = model_keys(shop_path)

    async def ask():
        connection = await asyncpg.connect(
            host=address[0], port=address[1], user="analyst", database="shop", ssl=False
        )
        try:
            async with connection.transaction():
                fetched = [tuple(r) async for r in connection.cursor(CURSOR_QUESTION, prefetch=2)]
            out = io.BytesIO()
            tag = await connection.copy_from_query(
                "SELECT status, MEASURE(order_count) FROM orders WHERE status <> $1 "
                "GROUP BY 1 ORDER BY 1",
                "placed",
                output=out,
                format="csv",
            )
            arrays = await connection.fetch(
                "SELECT t.relname, c.conkey, array_agg(a.attname) AS names "
                "FROM pg_catalog.pg_constraint c JOIN pg_catalog.pg_class t ON t.oid = c.conrelid "
                "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid "
                "AND a.attnum = ANY(c.conkey) WHERE c.contype = 'p' GROUP BY 1, 2 ORDER BY 1"
            )
            return fetched, tag, out.getvalue().decode(), [tuple(r) for r in arrays]
        finally:
            await connection.close()

    fetched, tag, copied, arrays = asyncio.run(ask())
    expected = status_counts(orders)
    assert fetched == expected
    kept = [row for row in expected if row[0] != "placed"]
    assert tag == f"COPY {len(kept)}"
    assert copied.splitlines() == [f"{s},{c}" for s, c in kept]
    assert [(table, names) for table, _, names in arrays] == sorted(keys.items())
    assert all(isinstance(key, list) and key == [1] for _, key, _ in arrays)


JAVA = """
import java.sql.*;

public class Ask {
    public static void main(String[] args) throws Exception {
        try (Connection c = DriverManager.getConnection(args[0], "analyst", "")) {
            DatabaseMetaData meta = c.getMetaData();
            try (ResultSet r = meta.getTables(null, "public", "%", new String[] {"TABLE"})) {
                while (r.next()) System.out.println("table|" + r.getString("TABLE_NAME") + "|" + r.getString("REMARKS"));
            }
            try (ResultSet r = meta.getPrimaryKeys(null, "public", "orders")) {
                while (r.next()) System.out.println("key|" + r.getString("COLUMN_NAME") + "|" + r.getString("PK_NAME"));
            }
            try (ResultSet r = meta.getColumns(null, "public", "orders", "%")) {
                while (r.next()) System.out.println("column|" + r.getString("COLUMN_NAME") + "|" + r.getInt("DATA_TYPE"));
            }
            try (PreparedStatement s = c.prepareStatement(
                    "SELECT status, MEASURE(revenue) FROM orders WHERE status IN (?, ?) GROUP BY 1 ORDER BY 1")) {
                s.setString(1, "paid");
                s.setString(2, "shipped");
                try (ResultSet r = s.executeQuery()) {
                    while (r.next()) System.out.println("row|" + r.getString(1) + "|" + r.getBigDecimal(2));
                }
            }
        }
    }
}
"""


@pytest.mark.skipif(
    shutil.which("java") is None or not os.path.exists(JDBC_JAR),
    reason="Java or Debian's libpostgresql-jdbc-java is not installed",
)
def test_pgjdbc_reads_metadata_and_runs_a_prepared_query(address, orders, tmp_path):
    source = tmp_path / "Ask.java"
    source.write_text(JAVA, encoding="utf-8")
    url = f"jdbc:postgresql://{address[0]}:{address[1]}/shop?sslmode=disable"
    ran = subprocess.run(
        ["java", "-cp", JDBC_JAR, str(source), url], capture_output=True, text=True, timeout=180
    )
    assert ran.returncode == 0, ran.stderr
    lines = [line.split("|") for line in ran.stdout.splitlines()]
    tables = {t[1]: t[2] for t in lines if t[0] == "table"}
    assert sorted(tables) == ["customers", "order_items", "orders", "products"]
    assert tables["orders"].startswith("One row per order")
    assert [k[1:] for k in lines if k[0] == "key"] == [["order_id", "orders_pkey"]]
    columns = {c[1]: int(c[2]) for c in lines if c[0] == "column"}
    assert (
        columns["order_id"] == -5 and columns["status"] == 12 and columns["amount"] == 2
    )  # BIGINT, VARCHAR, NUMERIC
    expected = revenue_by(orders, lambda row: row[0])
    assert [(r[1], decimal.Decimal(r[2])) for r in lines if r[0] == "row"] == [
        (s, expected[s][0]) for s in ("paid", "shipped")
    ]


def test_a_password_and_tls_with_psycopg(shop_path, tmp_path):
    psycopg = pytest.importorskip("psycopg")
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-keyout",
            str(key),
            "-out",
            str(cert),
            "-days",
            "1",
            "-subj",
            "/CN=localhost",
        ],
        check=True,
        capture_output=True,
    )
    env = dict(os.environ, TARVIX_PG_SECRET="correct horse")
    with endpoint(
        shop_path,
        "--pg-password-env",
        "TARVIX_PG_SECRET",
        "--pg-cert",
        str(cert),
        "--pg-key",
        str(key),
        env=env,
    ) as where:
        with psycopg.connect(
            dsn(where, sslmode="require", password="'correct horse'")
        ) as connection:
            assert connection.pgconn.ssl_in_use
            assert connection.execute("SELECT MEASURE(order_count) FROM orders").fetchall() == [
                (300,)
            ]
        for wrong in (
            dsn(where, sslmode="require", password="wrong"),
            dsn(where, password="'correct horse'"),
        ):
            with pytest.raises(psycopg.OperationalError) as refused:
                psycopg.connect(wrong)
            assert "correct horse" not in str(refused.value)


@pytest.mark.skipif(shutil.which("psql") is None, reason="psql is not installed")
def test_the_documented_example_runs_as_written():
    """The PostgreSQL protocol page's three lines, on a free port instead of 5433."""
    import socket

    from cli_support import COMMAND, REPO, started

    page = (REPO / "docs" / "postgres.md").read_text(encoding="utf-8")
    block = page.split("```sh\n", 1)[1]
    start, *asks = block.split("\n```", 1)[0].splitlines()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = str(probe.getsockname()[1])
    assert start.startswith("tarvix serve ") and start.endswith(" &") and len(asks) == 2
    arguments = start[len("tarvix ") : -2].replace("5433", port).split()
    with started([COMMAND, *arguments], r":\d+$", cwd=str(REPO)):
        outputs = []
        for line in asks:
            command = ["psql", *__import__("shlex").split(line.replace("5433", port))[1:]]
            ran = subprocess.run(command, capture_output=True, text=True, timeout=60, cwd=str(REPO))
            assert ran.returncode == 0, ran.stderr
            outputs.append(ran.stdout)
    assert "orders" in outputs[0] and "customers" in outputs[0]
    assert "customers.region" in outputs[1] and "(4 rows)" in outputs[1]


def test_psycopg_cancels_a_running_statement(make_project):
    psycopg = pytest.importorskip("psycopg")
    import threading

    root = make_project(SLOW_FILES)
    with endpoint(root, "--setup", os.path.join(root, "setup.sql"), "--timeout", "120") as where:
        with psycopg.connect(dsn(where, dbname="slow"), autocommit=True) as connection:
            timer = threading.Timer(1.0, connection.cancel)
            timer.start()
            try:
                with pytest.raises(psycopg.errors.QueryCanceled) as cancelled:
                    connection.execute("SELECT k, MEASURE(total) FROM slow GROUP BY 1")
            finally:
                timer.cancel()
            assert "user request" in str(cancelled.value)
            # The connection goes on answering, and the engine is free again.
            assert connection.execute(
                "SELECT current_setting('server_version_num')"
            ).fetchall() == [("160000",)]
            assert connection.execute("SELECT MEASURE(total) FROM quick").fetchall() == [(5,)]
