"""The catalog PostgreSQL clients read, answered from the project: every catalog query a real
client was seen sending (pgwire_catalog_queries.json, recorded from psql, pgjdbc and SQLAlchemy
against this endpoint) is answered, and what the answers say matches the project."""

import json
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
def client():
    with endpoint(SHOP, "--setup", shop_setup()) as where:
        connection = Client(where)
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
