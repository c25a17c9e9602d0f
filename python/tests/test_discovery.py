"""What an agent asks before it queries: the values a dimension takes (compile_values), the
dimensions a metric can go with (dimensions), one table's Markdown section (table_markdown), and
how compile_query names each table it reads. Statements run on DuckDB, compared with rows
computed here."""

import collections
import os

import pytest
import test_compile_query as extended
import test_generate_sql as basic
from test_compile_query import store  # noqa: F401  (a fixture)

import tarvix

# --- compile_values ---------------------------------------------------------------------------

HOSTILE = [
    "it's",
    "''",
    "back\\slash",
    "\\'",
    "'; DROP TABLE t; --",
    "x' OR '1'='1",
    "a\\' OR 1=1 --",
    '"quoted" [bracket] `tick`',
    "line\nbreak",
    "$$dollar$$",
    "café €",
]
STATUSES = ["paid"] * 4 + ["shipped"] * 2 + ["cancelled"] * 2 + [None] * 2 + ["refunded"] + HOSTILE

EVENTS = """\
    version: 1
    source: {format: parquet, location: data/events.parquet}
    table: {name: events}
    columns:
      - {name: event_id, type: int64}
      - {name: status, type: string, synonyms: [state]}
      - {name: count, type: string}
    metrics:
      - {name: event_count, expr: COUNT(*)}
    """


@pytest.fixture
def events(make_project):
    duckdb = pytest.importorskip("duckdb")
    root = make_project({"semantic.yml": basic.MANIFEST, "models/events.yml": EVENTS})
    os.makedirs(os.path.join(root, "data"))
    con = duckdb.connect()
    con.execute("CREATE TABLE events (event_id BIGINT, status VARCHAR, count VARCHAR)")
    con.executemany(
        "INSERT INTO events VALUES (?, ?, ?)",
        [(i, status, str(i % 2)) for i, status in enumerate(STATUSES)],
    )
    con.execute(
        "COPY events TO '"
        + os.path.join(root, "data", "events.parquet").replace("'", "''")
        + "' (FORMAT parquet)"
    )
    return root


def run_values(root, dimension, **options):
    duckdb = pytest.importorskip("duckdb")
    compiled = tarvix.compile_values(root, dimension, **options)
    previous = os.getcwd()
    os.chdir(root)
    try:
        con = duckdb.connect()
        con.execute("CREATE TABLE t AS SELECT 1 AS x")  # what a hostile pattern would try to drop
        rows = con.execute(compiled["sql"]).fetchall()
        assert con.execute("SELECT x FROM t").fetchall() == [(1,)]
    finally:
        os.chdir(previous)
    return compiled, rows


def expected_values(values, limit):
    counts = collections.Counter(values)
    ordered = sorted(counts.items(), key=lambda item: (-item[1], item[0] is None, item[0] or ""))
    return ordered[:limit]


@pytest.mark.parametrize(
    "dimension, limit", [("status", 100), ("events.status", 3), ("state", 1), ("count", 100)]
)
def test_values_by_frequency_then_value(events, dimension, limit):
    compiled, rows = run_values(events, dimension, limit=limit)
    column = "count" if dimension == "count" else "status"
    data = [str(i % 2) for i in range(len(STATUSES))] if column == "count" else STATUSES
    assert rows == expected_values(data, limit)
    assert [c["name"] for c in compiled["columns"]] == [column, "count"]
    assert [c["kind"] for c in compiled["columns"]] == ["dimension", "count"]
    assert (
        compiled["columns"][0]["table"] == "events" and compiled["columns"][0]["type"] == "string"
    )
    assert [t["name"] for t in compiled["tables"]] == ["events"]


@pytest.mark.parametrize(
    "like, keep",
    [
        ("pa%", lambda s: s.startswith("pa")),
        ("%e%", lambda s: "e" in s),
        ("PA%", lambda s: False),  # case-sensitive
        ("%", lambda s: True),
    ],
)
def test_like_filters_the_values(events, like, keep):
    _, rows = run_values(events, "status", like=like)
    assert rows == expected_values([s for s in STATUSES if s is not None and keep(s)], 100)


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_like_text_stays_one_literal(events, text):
    # None of the hostile texts holds % or _, so as a pattern each matches itself only.
    _, rows = run_values(events, "status", like=text)
    assert rows == [(text, 1)]
    sqlglot = pytest.importorskip("sqlglot")
    for dialect, reader in extended.SQLGLOT.items():
        sql = tarvix.compile_values(events, "status", dialect, like=text)["sql"]
        where = sqlglot.parse_one(sql, read=reader).args["where"].this
        assert isinstance(where, sqlglot.exp.Like), (dialect, sql)
        assert where.expression.this == text, (dialect, sql)


def test_values_errors(events):
    cases = [  # (arguments, exception, code or message)
        (("regoin",), {}, tarvix.QueryError, "unknown_dimension"),
        (("status",), {"like": "a\0' OR 1=1"}, tarvix.QueryError, "bad_expression"),
        (("status", "oracle"), {}, ValueError, "unknown dialect `oracle`"),
        (
            ("status",),
            {"limit": -1},
            ValueError,
            "argument 'limit' must be an int from 0 to 2**64 - 1",
        ),
        (("status",), {"limit": True}, TypeError, "argument 'limit' must be an int"),
        (("status",), {"limit": "5"}, TypeError, "argument 'limit' must be an int"),
        (
            ("status",),
            {"like": 5},
            TypeError,
            "argument 'like': 'int' object cannot be converted to 'str'",
        ),
        ((), {}, TypeError, None),
    ]
    for arguments, options, exception, expected in cases:
        with pytest.raises(exception) as info:
            tarvix.compile_values(events, *arguments, **options)
        if exception is tarvix.QueryError:
            assert info.value.code == expected
        elif expected is not None:
            assert str(info.value) == expected
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_values(events, "stauts")
    assert info.value.error == {
        "code": "unknown_dimension",
        "name": "stauts",
        "suggestions": ["status"],
    }


def test_values_limit_in_every_dialect(events):
    warm = tarvix.Project(events)
    for dialect in extended.SQLGLOT:
        compiled = tarvix.compile_values(events, "status", dialect, limit=7, like="p%")
        assert warm.compile_values("status", dialect, limit=7, like="p%") == compiled
        assert ("SELECT TOP (7)" in compiled["sql"]) == (dialect == "sqlserver")
        assert compiled["sql"].endswith("LIMIT 7") == (dialect != "sqlserver")
        assert compiled["dialect"] == dialect


# --- dimensions -------------------------------------------------------------------------------

METRIC_SETS = [
    ["revenue"],  # SUM on orders: not across the fan-out to items
    ["order_count"],  # COUNT(DISTINCT ...): across it too
    ["revenue", "order_count"],
    ["units"],
    ["customer_count"],
    ["revenue", "ticket_count"],  # reachable from both tables only
    ["tickets.billed"],
]


def all_columns(root):
    bundle = tarvix.compile_bundle(root)
    return [
        f"{table}.{column['name']}"
        for table, model in bundle["tables"].items()
        for column in model["columns"]
    ]


@pytest.mark.parametrize("metrics", METRIC_SETS)
def test_dimensions_are_exactly_what_compile_query_accepts(store, metrics):  # noqa: F811
    listed = tarvix.dimensions(store, metrics)
    names = [d["name"] for d in listed]
    assert len(set(names)) == len(names)
    accepted = []
    for name in all_columns(store):
        try:
            tarvix.compile_query(store, {"metrics": metrics, "dimensions": [name]})
        except tarvix.QueryError as error:
            assert error.code in ("fan_out_join", "no_join_path"), (name, error)
        else:
            accepted.append(name)
    assert sorted(names) == sorted(accepted)


def test_dimensions_entries_and_order(store):  # noqa: F811
    listed = tarvix.dimensions(store, ["revenue"])
    assert [d["name"] for d in listed] == [
        "orders.order_id",
        "orders.customer_id",
        "orders.amount",
        "orders.status",
        "orders.created_at",
        "customers.customer_id",
        "customers.region",
        "customers.signed_up_at",
    ]
    assert listed[2] == {
        "name": "orders.amount",
        "table": "orders",
        "column": "amount",
        "type": "int64",
        "description": None,
        "synonyms": ["total"],
        "time": False,
        "takes_grain": False,
        "road": None,
        "roads": [],
        "ambiguous": False,
    }
    assert (listed[6]["road"], listed[6]["roads"]) == ("customers", ["customers.region"])
    assert [d["name"] for d in listed if d["time"]] == [
        "orders.created_at",
        "customers.signed_up_at",
    ]
    # Every date or timestamp column takes a grain as `table.column:grain`, time dimension or not.
    assert [d["name"] for d in listed if d["takes_grain"]] == [
        "orders.created_at",
        "customers.signed_up_at",
    ]
    assert tarvix.Project(store).dimensions(["revenue"]) == listed
    assert tarvix.dimensions(store, ("revenue",)) == listed


def test_dimensions_refuse_metrics_as_compile_query_does(store):  # noqa: F811
    for metrics in (["revnue"], ["billed"], [], ["revenue", "nope.metric"]):
        with pytest.raises(tarvix.QueryError) as expected:
            tarvix.compile_query(store, {"metrics": metrics})
        with pytest.raises(tarvix.QueryError) as info:
            tarvix.dimensions(store, metrics)
        assert info.value.error == expected.value.error
    for wrong in ("revenue", None, [1]):
        with pytest.raises(TypeError):
            tarvix.dimensions(store, wrong)


# --- table_markdown ---------------------------------------------------------------------------


def test_table_sections_are_the_document_cut_at_each_table(shop):
    document = tarvix.context_markdown(shop)
    tables = list(tarvix.compile_bundle(shop)["tables"])
    sections = [tarvix.table_markdown(shop, table) for table in tables]
    # The sections are the document's tail, table by table, in project order.
    assert document.endswith("".join(sections))
    warm = tarvix.Project(shop)
    assert [warm.table_markdown(table) for table in tables] == sections
    for table, section in zip(tables, sections):
        assert section.startswith(f"\n## Table `{table}`"), section[:40]


def test_unknown_table_is_a_query_error_with_suggestions(shop, make_project):
    for call in (lambda t: tarvix.table_markdown(shop, t), tarvix.Project(shop).table_markdown):
        with pytest.raises(tarvix.QueryError) as info:
            call("ordrs")
        assert info.value.error == {
            "code": "unknown_table",
            "name": "ordrs",
            "suggestions": ["orders"],
        }
        assert info.value.message == 'unknown table `ordrs`; did you mean one of ["orders"]'
    broken = make_project(
        {
            "semantic.yml": basic.MANIFEST,
            "models/a.yml": basic.ORDERS.replace("name: revenue", "name: mrr"),
        }
    )
    for call in (lambda t: tarvix.table_markdown(broken, t), tarvix.Project(broken).table_markdown):
        with pytest.raises(tarvix.ValidationError):
            call("orders")


# --- how compile_query names the tables it reads ---------------------------------------------


@pytest.mark.parametrize("dialect", sorted(extended.SQLGLOT))
def test_each_table_read_carries_its_from_text(make_project, dialect):
    root = make_project(
        {
            "semantic.yml": basic.MANIFEST,
            "models/customers.yml": basic.CUSTOMERS,
            "models/items.yml": basic.ITEMS,
            "models/orders.yml": basic.ORDERS,
            "models/warehouses.yml": basic.WAREHOUSES,
        }
    )
    compiled = tarvix.compile_query(
        root,
        {
            "metrics": ["revenue"],
            "dimensions": ["customers.region"],
            "filters": ["items.sku = 'a'"],
        },
        dialect,
    )
    for table in compiled["tables"]:
        assert table["sql"] in compiled["sql"], (table, compiled["sql"])
    assert (
        compiled["tables"][0]["sql"]
        == tarvix.compile_values(root, "orders.status", dialect)["tables"][0]["sql"]
    )
    warehouses = tarvix.compile_values(root, "city", dialect)["tables"][0]
    q = {"databricks": "`{}`", "sqlserver": "[{}]"}.get(dialect, '"{}"')
    assert warehouses["sql"] == (
        f"{q.format('ops')}.{q.format('dim_warehouses')} AS {q.format('warehouses')}"
    )
    assert (warehouses["schema"], warehouses["relation"]) == ("ops", "dim_warehouses")
