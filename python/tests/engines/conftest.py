"""Engines that run the generated SQL: a throwaway PostgreSQL cluster, a local Spark session and
an in-memory DuckDB, each loaded with the rows of shop_data and started once per test session.

PostgreSQL and Spark are slow to start; their tests carry the `engines` marker so that a quick
run can leave them out (`-m "not engines"`). TARVIX_ENGINES=off turns both off for a run (the test
command runs them under one interpreter only); a session that cannot start skips its tests with a
warning saying why, and the sqlglot checks still cover that dialect.
"""

import glob
import itertools
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import pytest
import shop_data
from results import normalise
from shop_data import BOOL, DATE, DEC, INT, STR, TS

ENGINES_OFF = os.environ.get("TARVIX_ENGINES", "").lower() in ("0", "off", "no", "false")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "engines: runs SQL on a PostgreSQL server or a Spark session (slow to start)"
    )


def quote_with(q_open, q_close):
    def quote(name):
        return q_open + name.replace(q_close, q_close + q_close) + q_close

    return quote


class Engine:
    """An engine loaded with the shop tables: runs SQL text and returns normalised tuples."""

    name = ""  # the dialect name handed to generate_sql
    sqlglot = ""  # sqlglot's name for the same dialect
    quote = staticmethod(quote_with('"', '"'))

    def relation(self, table):
        parts = ([table.schema] if table.schema else []) + [table.physical]
        return ".".join(self.quote(p) for p in parts)

    def rows(self, sql):
        return [tuple(normalise(v) for v in row) for row in self._fetch(sql)]

    def scalar(self, sql):
        rows = self.rows(sql)
        assert len(rows) == 1 and len(rows[0]) == 1, rows
        return rows[0][0]


class Postgres(Engine):
    name, sqlglot = "postgres", "postgres"
    types = {
        INT: "bigint",
        DEC: "numeric(12,2)",
        STR: "text",
        TS: "timestamp",
        DATE: "date",
        BOOL: "boolean",
    }

    def __init__(self, conn):
        self.conn = conn

    def load(self, tables):
        with self.conn.cursor() as cur:
            for table in tables:
                if table.schema:
                    cur.execute("CREATE SCHEMA IF NOT EXISTS " + self.quote(table.schema))
                cols = ", ".join(self.quote(c) + " " + self.types[k] for c, k in table.columns)
                cur.execute("CREATE TABLE %s (%s)" % (self.relation(table), cols))
                marks = ", ".join(["%s"] * len(table.columns))
                cur.executemany(
                    "INSERT INTO %s VALUES (%s)" % (self.relation(table), marks), table.rows
                )

    def _fetch(self, sql):
        # Each statement runs in its own transaction, so that a failed one leaves none open.
        with self.conn.cursor() as cur:
            try:
                cur.execute(sql)
                return cur.fetchall()
            finally:
                self.conn.rollback()


class DuckDb(Engine):
    name, sqlglot = "duckdb", "duckdb"
    types = {
        INT: "BIGINT",
        DEC: "DECIMAL(12,2)",
        STR: "VARCHAR",
        TS: "TIMESTAMP",
        DATE: "DATE",
        BOOL: "BOOLEAN",
    }

    def __init__(self, conn):
        self.conn = conn

    def load(self, tables):
        for table in tables:
            if table.schema:
                self.conn.execute("CREATE SCHEMA IF NOT EXISTS " + self.quote(table.schema))
            cols = ", ".join(self.quote(c) + " " + self.types[k] for c, k in table.columns)
            self.conn.execute("CREATE TABLE %s (%s)" % (self.relation(table), cols))
            marks = ", ".join(["?"] * len(table.columns))
            self.conn.executemany(
                "INSERT INTO %s VALUES (%s)" % (self.relation(table), marks), table.rows
            )

    def _fetch(self, sql):
        return self.conn.execute(sql).fetchall()


class Spark(Engine):
    name, sqlglot = "databricks", "databricks"
    quote = staticmethod(quote_with("`", "`"))
    types = {
        INT: "BIGINT",
        DEC: "DECIMAL(12,2)",
        STR: "STRING",
        TS: "TIMESTAMP",
        DATE: "DATE",
        BOOL: "BOOLEAN",
    }

    def __init__(self, session):
        self.session = session
        self._staging = itertools.count()

    def load(self, tables):
        for table in tables:
            if table.schema:
                self.session.sql("CREATE DATABASE IF NOT EXISTS " + self.quote(table.schema))
            # Column names come from a DDL string so that every character is quoted as Spark
            # reads it. A table in a schema must be a catalogue table (whose names Spark keeps to
            # letters, digits and underscores); the others are temporary views, which take any name.
            ddl = ", ".join(self.quote(c) + " " + self.types[k] for c, k in table.columns)
            # Named once per session: the views above read their staging view when queried, so
            # a later load must not replace it.
            staging = "tarvix_load_%d" % next(self._staging)
            self.session.createDataFrame(table.rows, ddl).createOrReplaceTempView(staging)
            kind = "TABLE" if table.schema else "TEMPORARY VIEW"
            using = " USING parquet" if table.schema else ""
            self.session.sql(
                "CREATE %s %s%s AS SELECT * FROM %s" % (kind, self.relation(table), using, staging)
            )

    def _fetch(self, sql):
        return [tuple(row) for row in self.session.sql(sql).collect()]


def _unavailable(what, reason):
    message = "%s tests skipped: %s" % (what, reason)
    warnings.warn(message, pytest.PytestWarning, stacklevel=2)
    return message


def _pg_binaries():
    found = sorted(
        glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"), key=lambda p: int(p.split("/")[4])
    )
    if found:
        return Path(found[-1]).parent
    pg_ctl = shutil.which("pg_ctl")
    return Path(pg_ctl).parent if pg_ctl else None


@pytest.fixture(scope="session")
def postgres(request):
    """A PostgreSQL cluster in a temporary directory, reached over a unix socket there, loaded with
    the shop tables; stopped and removed at the end of the session whatever happened."""
    if ENGINES_OFF:
        pytest.skip("engine servers are off in this run (TARVIX_ENGINES=off)")
    try:
        import psycopg
    except ImportError as error:
        pytest.skip(_unavailable("PostgreSQL", "psycopg is not installed (%s)" % error))
    bindir = _pg_binaries()
    if bindir is None:
        pytest.skip(_unavailable("PostgreSQL", "no pg_ctl found; tools/setup installs postgresql"))

    base = tempfile.mkdtemp(prefix="tarvix-pg-")
    # The server refuses to run as root: under root the cluster belongs to `nobody`.
    as_user = {}
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        os.chown(base, nobody.pw_uid, nobody.pw_gid)
        as_user = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
    data, log = os.path.join(base, "data"), os.path.join(base, "server.log")

    def run(*args):
        subprocess.run(args, cwd=base, check=True, capture_output=True, timeout=120, **as_user)

    def stop():
        if os.path.isdir(data):
            try:
                run(str(bindir / "pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop")
            except (subprocess.SubprocessError, OSError):
                pass
        shutil.rmtree(base, ignore_errors=True)

    request.addfinalizer(stop)
    try:
        run(
            str(bindir / "initdb"),
            "-D",
            data,
            "-U",
            "postgres",
            "--auth=trust",
            "--no-locale",
            "-E",
            "UTF8",
            "--no-sync",
        )
        run(
            str(bindir / "pg_ctl"),
            "-D",
            data,
            "-l",
            log,
            "-w",
            "-t",
            "60",
            "-o",
            "-k %s -c listen_addresses='' -c fsync=off -c full_page_writes=off -c TimeZone=UTC"
            % base,
            "start",
        )
    except subprocess.CalledProcessError as error:
        server_log = Path(log).read_text() if os.path.exists(log) else ""
        pytest.fail(
            "PostgreSQL did not start: %s\n%s\n%s"
            % (error, error.stderr.decode(errors="replace"), server_log)
        )

    conn = psycopg.connect(host=base, user="postgres", dbname="postgres", autocommit=False)
    request.addfinalizer(conn.close)
    engine = Postgres(conn)
    engine.load(shop_data.TABLES)
    conn.commit()
    return engine


@pytest.fixture(scope="session")
def spark(request):
    """One local Spark session for the whole run, loaded with the shop tables."""
    if ENGINES_OFF:
        pytest.skip("engine servers are off in this run (TARVIX_ENGINES=off)")
    try:
        from pyspark.sql import SparkSession
    except ImportError as error:
        pytest.skip(
            _unavailable(
                "Spark",
                "pyspark is not installed (%s); the sqlglot checks "
                "still parse the Databricks SQL" % error,
            )
        )
    warehouse = tempfile.mkdtemp(prefix="tarvix-spark-")
    request.addfinalizer(lambda: shutil.rmtree(warehouse, ignore_errors=True))
    # Spark's Python workers (they turn the rows into a frame) must run this interpreter: one of
    # another version, the first python3 on PATH by default, is refused.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    try:
        session = (
            SparkSession.builder.master("local[1]")
            .appName("tarvix-engine-tests")
            .config("spark.ui.enabled", "false")
            .config("spark.ui.showConsoleProgress", "false")
            .config("spark.sql.shuffle.partitions", "1")
            .config("spark.default.parallelism", "1")
            .config("spark.sql.session.timeZone", "UTC")
            .config("spark.driver.extraJavaOptions", "-Duser.timezone=UTC")
            .config("spark.sql.warehouse.dir", warehouse)
            # A run sends Spark over a thousand statements: the default 1 GiB heap of the driver,
            # which keeps every execution's plan for its status listeners, runs out before the end.
            .config("spark.driver.memory", "3g")
            .config("spark.sql.ui.retainedExecutions", "50")
            .getOrCreate()
        )
    except Exception as error:  # any failure to start (no Java, no memory) means no Spark here
        pytest.skip(
            _unavailable(
                "Spark",
                "the session did not start (%s: %s); the sqlglot "
                "checks still parse the Databricks SQL"
                % (type(error).__name__, str(error).splitlines()[0][:300]),
            )
        )
    request.addfinalizer(session.stop)
    session.sparkContext.setLogLevel("ERROR")
    engine = Spark(session)
    engine.load(shop_data.TABLES)
    return engine


@pytest.fixture(scope="session")
def duckdb_engine():
    duckdb = pytest.importorskip("duckdb")
    conn = duckdb.connect(":memory:")
    conn.execute("SET TimeZone = 'UTC'")
    engine = DuckDb(conn)
    engine.load(shop_data.TABLES)
    yield engine
    conn.close()


@pytest.fixture(scope="session")
def shop_project(tmp_path_factory):
    return shop_data.write_project(tmp_path_factory.mktemp("engines-shop"))


@pytest.fixture(scope="module")
def loaded(request):
    """The engine fixture's name -> the engine, with the test module's TABLES loaded once."""
    done = {}

    def get(fixture):
        if fixture not in done:
            engine = request.getfixturevalue(fixture)
            engine.load(request.module.TABLES)
            if fixture == "postgres":  # its statements each run in a transaction rolled back
                engine.conn.commit()
            done[fixture] = engine
        return done[fixture]

    return get
