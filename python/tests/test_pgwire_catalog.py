"""The catalog PostgreSQL clients read, answered from the project: every catalog query a real
client was seen sending (pgwire_catalog_queries.json, recorded from psql, pgjdbc and SQLAlchemy
against this endpoint) is answered, and what the answers say matches the project."""

import json
import struct
from pathlib import Path

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("sqlglot")

from cli_support import MANIFEST  # noqa: E402
from pg_support import SHOP, Client, cstr, data_rows, endpoint, errors, message, shop_setup  # noqa: E402

RECORDED = json.loads(
    (Path(__file__).parent / "pgwire_catalog_queries.json").read_text(encoding="utf-8")
)


@pytest.fixture(scope="module")
def shop():
    with endpoint(SHOP, "--setup", shop_setup()) as where:
        yield where


@pytest.fixture(scope="module")
def client(shop):
    connection = Client(shop)
    connection.start()
    yield connection
    connection.close()


@pytest.fixture
def session(shop):
    """A connection of its own, for a test that changes its settings."""
    connection = Client(shop)
    connection.start()
    yield connection
    connection.close()


@pytest.mark.parametrize(
    "recorded", RECORDED, ids=[f"{r['client'].split()[0]}-{i}" for i, r in enumerate(RECORDED)]
)
def test_every_recorded_catalog_query_is_answered(recorded, client):
    got = client.query(recorded["query"])
    assert errors(got) == []


def answer(client, sql):
    got = client.query(sql)
    assert errors(got) == [], errors(got)
    return data_rows(got)


def test_the_tables_are_the_projects_in_public(client):
    assert answer(
        client, "SELECT table_schema, table_name FROM information_schema.tables ORDER BY 2"
    ) == [
        ("public", "customers"),
        ("public", "order_items"),
        ("public", "orders"),
        ("public", "products"),
    ]
    assert (
        answer(client, "SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname = 'pgcat'") == []
    )


def test_a_tables_columns_are_its_dimensions_reached_dimensions_and_measures(client):
    rows = answer(
        client,
        "SELECT column_name, data_type FROM information_schema.columns "
        "WHERE table_name = 'orders' ORDER BY ordinal_position",
    )
    names = [r[0] for r in rows]
    assert names[:5] == ["order_id", "customer_id", "status", "amount", "created_at"]
    assert (
        "customers.region" in names and "products.name" not in names
    )  # products only across a fan-out
    assert names[-3:] == ["revenue", "order_count", "average_order_value"]


def test_descriptions_are_comments(client):
    rows = answer(
        client,
        "SELECT obj_description(c.oid, 'pg_class'), col_description(c.oid, 3) "
        "FROM pg_catalog.pg_class c WHERE c.relname = 'orders'",
    )
    assert rows == [
        (
            "One row per order placed in the web shop, including cancelled and refunded ones.",
            "Order lifecycle state: placed, paid, shipped, cancelled or refunded.",
        )
    ]


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT version()", "PostgreSQL 16.0 (tarvix semantic layer)"),
        ("SELECT current_schema()", "public"),
        ("SELECT current_setting('server_version_num')", "160000"),
        ("SHOW standard_conforming_strings", "on"),
        ("SHOW TRANSACTION ISOLATION LEVEL", "read committed"),
    ],
)
def test_session_functions_and_settings(sql, expected, client):
    assert answer(client, sql) == [(expected,)]


def test_set_is_remembered_for_the_session(client):
    assert answer(client, "SELECT current_setting('application_name')") == [(None,)]
    assert errors(client.query("SET application_name = 'dashboards'")) == []
    assert answer(client, "SHOW application_name") == [("dashboards",)]
    assert answer(client, "SELECT current_setting('application_name')") == [("dashboards",)]


CUSTOMERS = """version: 1
source:
  format: parquet
  location: data/customers.parquet
table:
  name: customers
  description: Customers.
columns:
  - name: customer_id
    type: int64
    description: Key.
    primary_key: true
  - name: region
    type: string
    description: Region.
"""


def orders_model(metrics, related=True):
    text = """version: 1
source:
  format: parquet
  location: data/orders.parquet
table:
  name: orders
  description: Orders.
columns:
  - name: order_id
    type: int64
    description: Key.
    primary_key: true
  - name: customer_id
    type: int64
    description: Customer.
  - name: amount
    type: decimal(12,2)
    description: Amount.
metrics:
"""
    text += "".join(
        f"  - name: {name}\n    expr: {expr}\n    description: {name}.\n" for name, expr in metrics
    )
    if related:
        text += "relationships:\n  - to: customers\n    type: many_to_one\n    on: customer_id\n"
    return text


def save(root, relative, text):
    target = Path(root) / relative
    saving = target.with_name(target.name + ".saving")
    saving.write_text(text, encoding="utf-8")
    __import__("os").replace(saving, target)


def described_type(connection, sql):
    """The type OID of the one column Parse and Describe give for `sql`."""
    connection.send(
        message(b"P", cstr("") + cstr(sql) + b"\x00\x00")
        + message(b"D", b"S" + cstr(""))
        + message(b"S")
    )
    got = connection.until_ready()
    assert errors(got) == [], errors(got)
    (body,) = [body for kind, body in got if kind == b"T"]
    return int.from_bytes(body[2:].split(b"\x00", 1)[1][6:10], "big")


def test_the_catalog_follows_the_files(make_project):
    root = make_project(
        {
            "semantic.yml": MANIFEST,
            "models/customers.yml": CUSTOMERS,
            "models/orders.yml": orders_model([("revenue", "SUM(amount)")]),
        }
    )
    columns = (
        "SELECT column_name FROM information_schema.columns WHERE table_name = 'orders' "
        "ORDER BY ordinal_position"
    )
    with endpoint(root, "--no-watch") as where:  # each statement sees the files as they are
        connection = Client(where)
        try:
            connection.start()
            first = [r[0] for r in answer(connection, columns)]
            assert first == [
                "order_id",
                "customer_id",
                "amount",
                "customers.customer_id",
                "customers.region",
                "revenue",
            ]
            assert (
                described_type(connection, "SELECT MEASURE(revenue) FROM orders") == 1700
            )  # numeric
            save(
                root,
                "models/orders.yml",
                orders_model([("revenue", "SUM(amount)"), ("orders_n", "COUNT(*)")]),
            )
            assert [r[0] for r in answer(connection, columns)] == first + ["orders_n"]
            save(root, "models/orders.yml", orders_model([("revenue", "COUNT(*)")]))
            assert described_type(connection, "SELECT MEASURE(revenue) FROM orders") == 20  # bigint
            save(
                root, "models/orders.yml", orders_model([("revenue", "SUM(amount)")], related=False)
            )
            assert [r[0] for r in answer(connection, columns)] == [
                "order_id",
                "customer_id",
                "amount",
                "revenue",
            ]
            got = connection.query(
                'SELECT "customers.region", MEASURE(revenue) FROM orders GROUP BY 1'
            )
            assert errors(got)[0]["C"] == "42703"
        finally:
            connection.close()


# --- what clients read on connecting ---------------------------------------------------------


def column_names(messages):
    for kind, body in messages:
        if kind == b"T":
            (count,) = struct.unpack("!h", body[:2])
            names, at = [], 2
            for _ in range(count):
                end = body.index(b"\x00", at)
                names.append(body[at:end].decode())
                at = end + 1 + 18
            return names
    return None


@pytest.mark.parametrize(
    "sql, expected",
    [
        (
            "SELECT quote_ident('orders'), quote_ident('Order Items'), quote_ident('select'), "
            "quote_ident('a\"b')",
            [("orders", '"Order Items"', '"select"', '"a""b"')],
        ),
        (
            "SELECT format('%I.%I', 'public', 'customers.region'), format('%s|%L|%%', 'x', 'it''s'), "
            "format('%2$s %1$s', 'a', 'b')",
            [('public."customers.region"', "x|'it''s'|%", "b a")],
        ),
        (
            "SELECT array_lower(ARRAY[4, 5, 6], 1), array_upper(ARRAY[4, 5, 6], 1), "
            "array_upper(ARRAY[4], 2)",
            [("1", "3", None)],
        ),
        (
            "SELECT (information_schema._pg_expandarray(ARRAY[30, 10])).x, "
            "(information_schema._pg_expandarray(ARRAY[30, 10])).n",
            [("30", "1"), ("10", "2")],
        ),
        (
            "SELECT e.x, e.n FROM information_schema._pg_expandarray(ARRAY['b', 'a']) AS e",
            [("b", "1"), ("a", "2")],
        ),
        (
            "SELECT word, catcode FROM pg_catalog.pg_get_keywords() "
            "WHERE word IN ('select', 'abort') ORDER BY 1",
            [("abort", "U"), ("select", "R")],
        ),
        ("SELECT parse_ident('public.\"customers.region\"')", [("{public,customers.region}",)]),
        (
            "SELECT t.relname FROM pg_catalog.pg_class t "
            "WHERE t.oid = CAST(format('%I.%I', 'public', 'orders') AS regclass)",
            [("orders",)],
        ),
    ],
)
def test_functions_clients_call(sql, expected, client):
    assert answer(client, sql) == expected


def test_unnamed_columns_are_named_as_postgresql_names_them(client):
    got = client.query(
        "SELECT quote_ident('a'), array_upper(ARRAY[1], 1), format('%s', 'x'), "
        "CAST(NULL AS pg_catalog.text), c.relname, c.relname::text, count(*) "
        "FROM pg_catalog.pg_class c WHERE c.relname = 'orders' GROUP BY c.relname"
    )
    assert errors(got) == []
    assert column_names(got) == [
        "quote_ident",
        "array_upper",
        "format",
        "text",
        "relname",
        "relname",
        "count",
    ]


def model_keys():
    """Each table's primary key columns, read from the example's model files."""
    yaml = pytest.importorskip("yaml")
    keys = {}
    for path in sorted((Path(SHOP) / "models").glob("*.yml")):
        model = yaml.safe_load(path.read_text(encoding="utf-8"))
        keys[model["table"]["name"]] = [c["name"] for c in model["columns"] if c.get("primary_key")]
    return keys


def test_a_declared_primary_key_is_a_constraint_with_its_index(client):
    expected = sorted(
        (table, column) for table, columns in model_keys().items() for column in columns
    )
    assert expected  # the example declares keys
    assert (
        answer(
            client,
            "SELECT t.relname, a.attname FROM pg_catalog.pg_constraint c "
            "JOIN pg_catalog.pg_class t ON t.oid = c.conrelid "
            "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = ANY(c.conkey) "
            "WHERE c.contype = 'p' ORDER BY 1, 2",
        )
        == expected
    )
    # pgjdbc's getPrimaryKeys and SQLAlchemy read the key through its index.
    assert answer(
        client,
        "SELECT t.relname, ci.relname, ci.relkind, i.indisprimary, i.indisunique "
        "FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class ci ON ci.oid = i.indexrelid "
        "JOIN pg_catalog.pg_class t ON t.oid = i.indrelid ORDER BY 1",
    ) == [(table, f"{table}_pkey", "i", "t", "t") for table in sorted(model_keys())]
    # information_schema says the same (Metabase reads its columns' keys there).
    assert (
        answer(
            client,
            "SELECT kc.table_name, kc.column_name FROM information_schema.table_constraints tc "
            "JOIN information_schema.key_column_usage kc ON tc.constraint_name = kc.constraint_name "
            "AND tc.table_name = kc.table_name WHERE tc.constraint_type = 'PRIMARY KEY' "
            "AND tc.table_schema = 'public' ORDER BY 1, 2",
        )
        == expected
    )
    # The index is no table: listings of tables leave it out.
    assert answer(
        client,
        "SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename LIKE '%\\_pkey'",
    ) == [("0",)]


def test_table_statistics_are_empty(client):
    got = client.query("SELECT schemaname, relname, n_live_tup FROM pg_stat_user_tables")
    assert errors(got) == [] and data_rows(got) == []
    assert column_names(got) == ["schemaname", "relname", "n_live_tup"]
    # Metabase joins them to its table listing: every table, with no row count.
    assert answer(
        client,
        "SELECT c.relname, stat.n_live_tup FROM pg_catalog.pg_class c "
        "LEFT JOIN pg_stat_user_tables stat ON c.relname = stat.relname "
        "WHERE c.relkind = 'r' AND c.relnamespace = "
        "(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = 'public') ORDER BY 1",
    ) == [(table, None) for table in sorted(model_keys())]


@pytest.mark.parametrize(
    "statements, setting, expected",
    [
        (["SET TIME ZONE 'Europe/Paris'"], "timezone", "Europe/Paris"),
        (["SET TIME ZONE 'Europe/Paris'", "SET SESSION TIME ZONE DEFAULT"], "timezone", "UTC"),
        (["SET LOCAL TIME ZONE INTERVAL '+02:00' HOUR TO MINUTE"], "timezone", "+02:00"),
        (["SET TIME ZONE LOCAL"], "timezone", "UTC"),
        (["SET NAMES 'UTF8'"], "client_encoding", "UTF8"),
        (["SET SCHEMA 'public'"], "search_path", "public"),
        (["SET search_path TO public, pg_catalog"], "search_path", "public, pg_catalog"),
        (['SET search_path = "$user", public'], "search_path", "$user, public"),
        (["SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"], "transaction_read_only", "on"),
        (["SET SESSION AUTHORIZATION DEFAULT", "SET ROLE NONE"], "is_superuser", "off"),
        (
            ["SET extra_float_digits = 3", "SET extra_float_digits TO DEFAULT"],
            "extra_float_digits",
            "1",
        ),
    ],
)
def test_postgresql_spellings_of_set(statements, setting, expected, session):
    for statement in statements:
        got = session.query(statement)
        assert errors(got) == [], statement
        assert (b"C", cstr("SET")) in got
    assert answer(session, f"SHOW {setting}") == [(expected,)]
    assert answer(session, f"SELECT current_setting('{setting}')") == [(expected,)]


def test_pg_settings_and_show_all_list_the_sessions_settings(session):
    assert errors(session.query("SET TIME ZONE 'Europe/Paris'")) == []
    rows = answer(
        session,
        "SELECT name, setting, source, boot_val FROM pg_catalog.pg_settings "
        "WHERE name IN ('server_version', 'timezone', 'standard_conforming_strings') ORDER BY 1",
    )
    assert rows == [
        ("server_version", "16.0", "default", "16.0"),
        ("standard_conforming_strings", "on", "default", "on"),
        ("timezone", "Europe/Paris", "session", "UTC"),
    ]
    listed = answer(session, "SELECT name, setting FROM pg_settings ORDER BY 1")
    shown = answer(session, "SHOW ALL")
    assert [(name, setting) for name, setting, _ in shown] == listed
    assert "user" not in dict(listed) and dict(listed)["timezone"] == "Europe/Paris"


def test_information_schema_names_column_types_as_postgresql_does(client):
    """Grafana shows data_type and Metabase reads udt_name: PostgreSQL's names for the types the
    model files declare."""
    yaml = pytest.importorskip("yaml")
    model = yaml.safe_load((Path(SHOP) / "models" / "orders.yml").read_text(encoding="utf-8"))
    postgres = {
        "int64": ("bigint", "int8"),
        "string": ("character varying", "varchar"),
        "timestamp": ("timestamp without time zone", "timestamp"),
    }
    expected = [
        (c["name"], *postgres.get(c["type"], ("numeric", "numeric")), "pg_catalog")
        for c in model["columns"]
    ]
    assert all(c["type"] in postgres or c["type"].startswith("decimal") for c in model["columns"])
    rows = answer(
        client,
        "SELECT column_name, data_type, udt_name, udt_schema FROM information_schema.columns "
        "WHERE table_name = 'orders' ORDER BY ordinal_position",
    )
    assert rows[: len(expected)] == expected
    assert rows[-3:] == [
        ("revenue", "numeric", "numeric", "pg_catalog"),
        ("order_count", "bigint", "int8", "pg_catalog"),
        ("average_order_value", "numeric", "numeric", "pg_catalog"),
    ]


def test_format_type_names_a_tables_column_types_as_postgresql_does(client):
    """psql's \\d reads each column's type through format_type: PostgreSQL's names, a numeric's
    precision and scale, whatever oids the engine's catalog gives the types."""
    yaml = pytest.importorskip("yaml")
    model = yaml.safe_load((Path(SHOP) / "models" / "orders.yml").read_text(encoding="utf-8"))
    postgres = {
        "int64": "bigint",
        "string": "character varying",
        "timestamp": "timestamp without time zone",
    }

    def named(kind):
        if kind in postgres:
            return postgres[kind]
        assert kind.startswith("decimal("), kind
        return "numeric" + kind[len("decimal") :].replace(" ", "")

    expected = [(c["name"], named(c["type"])) for c in model["columns"]]
    rows = answer(
        client,
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a "
        "WHERE a.attrelid = CAST('orders' AS regclass) AND a.attnum > 0 ORDER BY a.attnum",
    )
    assert rows[: len(expected)] == expected
