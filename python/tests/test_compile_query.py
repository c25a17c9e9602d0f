"""compile_query: the same planner as generate_sql with its extensions on, typed errors, and the
names the module exports. Statements run on DuckDB and are compared with rows computed here."""

import csv
import datetime
import json
import os

import pytest
import test_generate_sql as basic

import tarvix


def cases(test):
    """The parameter table of one of generate_sql's tests."""
    return next(mark for mark in test.pytestmark if mark.name == "parametrize").args[1]


# --- One planner, two doors -------------------------------------------------------------------


@pytest.mark.parametrize("query, dialect, expected", cases(basic.test_statements))
def test_both_doors_write_the_same_statements(shop_tables, query, dialect, expected):
    compiled = tarvix.compile_query(shop_tables, query, dialect)
    assert compiled["sql"] == tarvix.generate_sql(shop_tables, query, dialect) == expected
    assert compiled["dialect"] == tarvix.DIALECTS[dialect.lower()]


@pytest.mark.parametrize("query, expected", cases(basic.test_query_errors_are_compact_json))
def test_both_doors_refuse_alike(shop_tables, query, expected):
    code = json.loads(expected)["code"]
    if code == "metrics_span_tables":  # compile_query answers metrics across tables
        assert tarvix.compile_query(shop_tables, query | {"metrics": query["metrics"][:2]})["sql"]
        return
    if code == "unknown_sort_field" and query["order_by"][0]["field"] == "customers.region":
        # compile_query sorts on a dimension named by its table.
        assert '\nORDER BY "region"\n' in tarvix.compile_query(shop_tables, query)["sql"]
        return
    if code == "bad_expression" and query["metrics"] == ["broken"]:
        # A query the doors answer differently: generate_sql does not check the metric's
        # declaration first, compile_query refuses it with where it is declared.
        with pytest.raises(tarvix.QueryError) as info:
            tarvix.compile_query(shop_tables, query)
        assert info.value.code == "invalid_metric"
        assert (info.value.error["rule"], info.value.error["file"]) == (
            "bad-expression",
            "models/orders.yml",
        )
        return
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(shop_tables, query)
    assert info.value.args == (expected,)
    assert info.value.code == code and info.value.error == json.loads(expected)


@pytest.mark.parametrize("query, message", cases(basic.test_queries_that_do_not_read))
def test_both_doors_read_queries_alike(shop_tables, query, message):
    if message == "bad query: missing field `metrics`":
        # This door reads a query without metrics: the combinations of its dimensions.
        assert [c["kind"] for c in tarvix.compile_query(shop_tables, query)["columns"]] == [
            "dimension"
        ] * len(query["dimensions"])
        return
    # This door has more members, which its messages list.
    message = message.replace(
        "`order_by`, `limit`", "`order_by`, `limit`, `time_range`, `having`, `define`"
    )
    message = message.replace("with 6 elements", "with 9 elements")
    # ... and more grains, the two finer than an hour.
    message = message.replace("one of `hour`", "one of `second`, `minute`, `hour`")
    # ... and refuses a limit beyond what engines count as a limit out of range.
    message = message.replace(
        "invalid type: floating point `18446744073709551616.0`, expected u64",
        "invalid value: floating point `18446744073709551616.0`, expected a limit from 0 to 9223372036854775807",
    )
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(shop_tables, query)
    assert info.value.args == (message,)
    assert info.value.code == "bad_query" and info.value.message == message
    assert info.value.error == {"code": "bad_query", "message": message[len("bad query: ") :]}


def test_where_the_doors_differ(make_project):
    # Metrics of one table on two time axes: generate_sql buckets both by the first declaring
    # metric's axis, as its rules fix; compile_query buckets each by its own. And only
    # compile_query joins the tables a metric's expression names.
    orders = basic.ORDERS.replace(
        "  - name: revenue\n",
        "  - name: shipped_count\n    expr: COUNT(*)\n"
        "    time_dimension: shipped_at\n  - name: eu_revenue\n"
        "    expr: SUM(amount)\n    filters: [\"customers.region = 'EU'\"]\n"
        "  - name: revenue\n",
    )
    orders = orders.replace(
        "  - {name: status, type: string}\n",
        "  - {name: status, type: string}\n  - {name: shipped_at, type: timestamp}\n",
    )
    root = make_project(
        {
            "semantic.yml": basic.MANIFEST,
            "models/orders.yml": orders,
            "models/customers.yml": basic.CUSTOMERS,
            "models/items.yml": basic.ITEMS,
            "models/warehouses.yml": basic.WAREHOUSES,
        }
    )
    query = {"metrics": ["revenue", "shipped_count"], "grain": "month"}
    assert (
        'date_trunc(\'month\', "orders"."shipped_at") AS "shipped_at_month"'
        in tarvix.generate_sql(root, query)
    )
    sql = tarvix.compile_query(root, query)["sql"]
    assert "FULL OUTER JOIN" in sql and '"period_month"' in sql
    query = {"metrics": ["eu_revenue"]}
    assert "JOIN" not in tarvix.generate_sql(root, query)
    assert (
        "LEFT JOIN read_parquet('data/customers.parquet') AS \"customers\""
        in tarvix.compile_query(root, query)["sql"]
    )


@pytest.fixture
def shop_tables(make_project):
    return make_project(
        {
            "semantic.yml": basic.MANIFEST,
            "models/customers.yml": basic.CUSTOMERS,
            "models/items.yml": basic.ITEMS,
            "models/orders.yml": basic.ORDERS,
            "models/warehouses.yml": basic.WAREHOUSES,
        }
    )


def test_generate_sql_raises_the_typed_errors_with_todays_texts(shop_tables, tmp_path):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.generate_sql(shop_tables, {"metrics": ["revnue"]})
    assert isinstance(info.value, ValueError)
    assert info.value.code == "unknown_metric"
    assert info.value.message == 'unknown metric `revnue`; did you mean one of ["revenue"]'
    with pytest.raises(tarvix.QueryError, match="^bad query: missing field `metrics`$"):
        tarvix.generate_sql(shop_tables, {})
    missing = str(tmp_path / "nowhere")
    for function in (tarvix.validate, tarvix.lint, tarvix.compile_bundle, tarvix.context_markdown):
        with pytest.raises(tarvix.LoadError) as loading:
            function(missing)
        assert isinstance(loading.value, ValueError) and loading.value.message == str(loading.value)
    with pytest.raises(tarvix.LoadError):
        tarvix.compile_query(missing, {"metrics": ["revenue"]})


def test_validation_errors_carry_the_issues(make_project):
    root = make_project(
        {
            "semantic.yml": basic.MANIFEST,
            "models/a.yml": basic.ORDERS.replace("name: revenue", "name: mrr"),
        }
    )
    issues = tarvix.validate(root)
    assert issues
    for function in (tarvix.compile_bundle, tarvix.context_markdown):
        with pytest.raises(tarvix.ValidationError) as info:
            function(root)
        assert str(info.value).startswith("project has validation errors: ")
        assert info.value.issues == issues


def test_the_names_the_module_exports():
    assert tarvix.GRAINS == ("second", "minute", "hour", "day", "week", "month", "quarter", "year")
    assert tarvix.DATE_PARTS[0] == "day_of_week" and "week_of_year" in tarvix.DATE_PARTS
    assert tarvix.DIALECTS["spark"] == tarvix.DIALECTS["databricks"] == "databricks"
    assert tarvix.DIALECTS["tsql"] == tarvix.DIALECTS["mssql"] == "sqlserver"
    assert set(tarvix.DIALECTS.values()) == {
        "duckdb",
        "postgres",
        "databricks",
        "snowflake",
        "sqlserver",
    }
    assert {"unknown_column", "ambiguous_metric", "bad_query", "fan_out_join"} <= set(
        tarvix.QUERY_ERROR_CODES
    )
    assert len(tarvix.__all__) == 6 and "compile_query" not in tarvix.__all__


# --- A project with data: rows computed here ----------------------------------------------------

ORDERS = [  # order_id, customer_id, amount, status, created_at
    (1, 1, 10, "paid", "2024-01-05"),
    (2, 1, 20, "paid", "2024-02-10"),
    (3, 2, 5, "cancelled", "2024-02-11"),
    (4, 3, 40, "paid", "2024-03-01"),
    (5, None, 7, "paid", "2024-04-02"),
]
CUSTOMERS = [  # customer_id, region, signed_up_at
    (1, "EU", "2023-12-01"),
    (2, None, "2024-02-03"),
    (3, "NA", "2024-03-15"),
    (4, "APAC", "2024-01-20"),
]
ITEMS = [  # item_id, order_id, sku, qty
    (1, 1, "a", 1),
    (2, 1, "b", 2),
    (3, 2, "a", 5),
    (4, 4, "c", 1),
    (5, 4, "a", 1),
    (6, 4, "a", 3),
]
TICKETS = [  # ticket_id, customer_id, opened_at
    (1, 1, "2024-01-07"),
    (2, 4, "2024-01-09"),
    (3, 4, "2024-03-02"),
]

MODELS = {
    "orders": """\
        version: 1
        source: {format: csv, location: data/orders.csv}
        table: {name: orders}
        columns:
          - {name: order_id, type: int64}
          - {name: customer_id, type: int64}
          - {name: amount, type: int64, synonyms: [total]}
          - {name: status, type: string}
          - {name: created_at, type: date, time_dimension: true}
        metrics:
          - {name: revenue, expr: SUM(amount)}
          - {name: order_count, expr: COUNT(DISTINCT order_id)}
          - {name: billed, expr: SUM(amount)}
        relationships:
          - {to: customers, type: many_to_one, on: customer_id}
          - {to: items, type: one_to_many, on: order_id}
        """,
    "customers": """\
        version: 1
        source: {format: csv, location: data/customers.csv}
        table: {name: customers}
        columns:
          - {name: customer_id, type: int64}
          - {name: region, type: string, synonyms: [market]}
          - {name: signed_up_at, type: date, time_dimension: true}
        metrics:
          - {name: customer_count, expr: COUNT(*)}
        """,
    "items": """\
        version: 1
        source: {format: csv, location: data/items.csv}
        table: {name: items}
        columns:
          - {name: item_id, type: int64}
          - {name: order_id, type: int64}
          - {name: sku, type: string}
          - {name: qty, type: int64}
        metrics:
          - {name: units, expr: SUM(qty)}
        """,
    "tickets": """\
        version: 1
        source: {format: csv, location: data/tickets.csv}
        table: {name: tickets}
        columns:
          - {name: ticket_id, type: int64}
          - {name: customer_id, type: int64}
          - {name: opened_at, type: date, time_dimension: true}
        metrics:
          - {name: ticket_count, expr: COUNT(*)}
          - {name: billed, expr: COUNT(*)}
        relationships:
          - {to: customers, type: many_to_one, on: customer_id}
        """,
}
HEADERS = {
    "orders": ("order_id", "customer_id", "amount", "status", "created_at"),
    "customers": ("customer_id", "region", "signed_up_at"),
    "items": ("item_id", "order_id", "sku", "qty"),
    "tickets": ("ticket_id", "customer_id", "opened_at"),
}


@pytest.fixture
def store(make_project):
    root = make_project(
        {
            "semantic.yml": basic.MANIFEST,
            **{f"models/{name}.yml": text for name, text in MODELS.items()},
        }
    )
    os.makedirs(os.path.join(root, "data"))
    for name, rows in (
        ("orders", ORDERS),
        ("customers", CUSTOMERS),
        ("items", ITEMS),
        ("tickets", TICKETS),
    ):
        with open(os.path.join(root, "data", f"{name}.csv"), "w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(HEADERS[name])
            writer.writerows([["" if v is None else v for v in row] for row in rows])
    return root


def run(root, query):
    duckdb = pytest.importorskip("duckdb")
    compiled = tarvix.compile_query(root, query)
    previous = os.getcwd()
    os.chdir(root)
    try:
        rows = duckdb.connect().execute(compiled["sql"]).fetchall()
    finally:
        os.chdir(previous)
    return [
        tuple(
            v.isoformat()[:10] if isinstance(v, (datetime.date, datetime.datetime)) else v
            for v in row
        )
        for row in rows
    ]


REGION = {c[0]: c[1] for c in CUSTOMERS}


def by(key, rows, value):
    out = {}
    for row in rows:
        out.setdefault(key(row), []).append(value(row))
    return out


def month(text):
    return text[:7] + "-01"


def order_revenue_by_region():
    return {k: sum(v) for k, v in by(lambda o: REGION.get(o[1]), ORDERS, lambda o: o[2]).items()}


def customers_by_region():
    return {k: len(v) for k, v in by(lambda c: c[1], CUSTOMERS, lambda c: c).items()}


def tickets_by_region():
    return {k: len(v) for k, v in by(lambda t: REGION[t[1]], TICKETS, lambda t: t).items()}


def combine(*maps):
    keys = sorted({k for m in maps for k in m}, key=lambda k: (k is None, k))
    return [(k, *(m.get(k) for m in maps)) for k in keys]


def test_metrics_across_two_and_three_tables(store):
    # NULL regions meet their partners; APAC has customers and tickets but no orders: NULL, not 0.
    assert run(
        store, {"metrics": ["revenue", "customer_count"], "dimensions": ["customers.region"]}
    ) == combine(order_revenue_by_region(), customers_by_region())
    assert run(
        store, {"metrics": ["ticket_count", "revenue", "customer_count"], "dimensions": ["region"]}
    ) == combine(tickets_by_region(), order_revenue_by_region(), customers_by_region())
    assert run(store, {"metrics": ["revenue", "customer_count", "revenue"]}) == [
        (sum(o[2] for o in ORDERS), len(CUSTOMERS), sum(o[2] for o in ORDERS))
    ]


def test_metrics_across_tables_with_a_grain(store):
    revenue = {k: sum(v) for k, v in by(lambda o: month(o[4]), ORDERS, lambda o: o[2]).items()}
    signups = {k: len(v) for k, v in by(lambda c: month(c[2]), CUSTOMERS, lambda c: c).items()}
    rows = run(
        store,
        {
            "metrics": ["revenue", "customer_count"],
            "grain": "month",
            "order_by": [{"field": "created_at_month", "desc": True}],
            "limit": 3,
        },
    )
    assert rows == combine(revenue, signups)[::-1][:3]


def test_filters_on_joined_tables_and_across_fan_out(store):
    # customers is joined: WHERE. items fans out: EXISTS, so orders are not multiplied.
    eu = [o for o in ORDERS if REGION.get(o[1]) == "EU"]
    assert run(store, {"metrics": ["revenue"], "filters": ["customers.region = 'EU'"]}) == [
        (sum(o[2] for o in eu),)
    ]
    with_a = {i[1] for i in ITEMS if i[2] == "a"}
    assert run(store, {"metrics": ["revenue", "order_count"], "filters": ["items.sku = 'a'"]}) == [
        (sum(o[2] for o in ORDERS if o[0] in with_a), len(with_a))
    ]
    # Two edges away, the first of them fanning out: customers with an order holding sku a.
    buyers = {o[1] for o in ORDERS if o[0] in with_a}
    assert run(store, {"metrics": ["customer_count"], "filters": ["items.sku = 'a'"]}) == [
        (len(buyers),)
    ]
    sql = tarvix.compile_query(store, {"metrics": ["revenue"], "filters": ["items.sku = 'a'"]})[
        "sql"
    ]
    assert "EXISTS (SELECT 1 FROM" in sql and "LEFT JOIN" not in sql


def test_time_range_with_and_without_a_grain(store):
    inside = [o for o in ORDERS if "2024-02-01" <= o[4] < "2024-04-01"]
    assert run(
        store, {"metrics": ["revenue"], "time_range": {"start": "2024-02-01", "end": "2024-04-01"}}
    ) == [(sum(o[2] for o in inside),)]
    later = [o for o in ORDERS if o[4] >= "2024-03-01"]
    assert run(
        store,
        {"metrics": ["revenue"], "grain": "month", "time_range": {"start": "2024-03-01T00:00:00"}},
    ) == [(month(o[4]), o[2]) for o in later]


def test_synonyms_and_fan_out_insensitive_metrics(store):
    assert run(store, {"metrics": ["customer_count"], "dimensions": ["market"]}) == combine(
        customers_by_region()
    )
    assert run(store, {"metrics": ["revenue"], "filters": ["total > 15"]}) == [
        (sum(o[2] for o in ORDERS if o[2] > 15),)
    ]
    # A lambda's parameter is no column reference, however it is named.
    assert run(
        store,
        {
            "metrics": ["revenue"],
            "filters": ["len(list_filter([amount], lambda status: status > 15)) > 0"],
        },
    ) == [(sum(o[2] for o in ORDERS if o[2] > 15),)]
    orders_per_sku = {k: len(set(v)) for k, v in by(lambda i: i[2], ITEMS, lambda i: i[1]).items()}
    orders_per_sku[None] = len({o[0] for o in ORDERS} - {i[1] for i in ITEMS})  # LEFT JOIN
    assert run(store, {"metrics": ["order_count"], "dimensions": ["items.sku"]}) == combine(
        orders_per_sku
    )


@pytest.mark.parametrize(
    "query, expected",
    [
        (
            {"metrics": ["revenue"], "filters": ["amuont > 5"]},
            {
                "code": "unknown_column",
                "name": "amuont",
                "suggestions": ["amount"],
                "table": "orders",
            },
        ),
        (
            {"metrics": ["revenue"], "filters": ["customers.regoin = 'EU'"]},
            {
                "code": "unknown_column",
                "name": "customers.regoin",
                "suggestions": ["customers.region"],
                "table": "customers",
            },
        ),
        # Each base table must resolve each filter; a suggestion is written as it must be typed.
        (
            {"metrics": ["revenue", "customer_count"], "filters": ["status = 'paid'"]},
            {
                "code": "unknown_column",
                "name": "status",
                "suggestions": ["orders.status"],
                "table": "customers",
            },
        ),
        (
            {"metrics": ["billed"]},
            {
                "code": "ambiguous_metric",
                "name": "billed",
                "candidates": ["orders.billed", "tickets.billed"],
            },
        ),
        (
            {"metrics": ["orders.billd"]},
            {"code": "unknown_metric", "name": "orders.billd", "suggestions": ["orders.billed"]},
        ),
        # SUM is inflated by the items join: still refused.
        (
            {"metrics": ["revenue"], "dimensions": ["items.sku"]},
            {"code": "fan_out_join", "from": "orders", "to": "items"},
        ),
        # Every dimension must be reachable from every base table.
        (
            {"metrics": ["order_count", "ticket_count"], "dimensions": ["items.sku"]},
            {"code": "fan_out_join", "from": "customers", "to": "orders"},
        ),
        (
            {"metrics": ["revenue"], "filters": ["nowhere.x = 1"]},
            {"code": "unknown_column", "name": "nowhere.x", "suggestions": [], "table": "nowhere"},
        ),
    ],
)
def test_new_errors(store, query, expected):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(store, query)
    assert json.loads(str(info.value)) == info.value.error == expected
    assert info.value.code == expected["code"] and info.value.message


def test_qualified_metric_names(store):
    assert run(store, {"metrics": ["orders.billed", "tickets.billed"]}) == [
        (sum(o[2] for o in ORDERS), len(TICKETS))
    ]


def test_metrics_of_one_name_keep_a_column_each(store, tmp_path):
    """A reader taking the columns by name (JSON lines, the servers) must not lose one of two
    metrics that share a name on two tables."""
    query = {
        "metrics": ["orders.billed", "tickets.billed"],
        "order_by": [{"field": "tickets.billed"}],
    }
    compiled = tarvix.compile_query(store, query)
    assert [(c["name"], c["table"], c["metric"]) for c in compiled["columns"]] == [
        ("orders_billed", "orders", "billed"),
        ("tickets_billed", "tickets", "billed"),
    ]
    assert tarvix.generate_sql(store, {"metrics": ["billed"]})  # the bare name: the first table's
    from cli_support import tarvix_run

    result = tarvix_run(
        "query", store, "-m", "orders.billed", "tickets.billed", "--format", "jsonl"
    )
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == [
        {"orders_billed": sum(o[2] for o in ORDERS), "tickets_billed": len(TICKETS)}
    ]


@pytest.mark.parametrize(
    "bound, message",
    [
        (
            "2024-02-30",
            'bad query: invalid value: string "2024-02-30", expected an ISO 8601 date or timestamp',
        ),
        (
            "yesterday",
            'bad query: invalid value: string "yesterday", expected an ISO 8601 date or timestamp',
        ),
        (20240101, "bad query: invalid type: integer `20240101`, expected a string"),
    ],
)
def test_malformed_time_ranges(store, bound, message):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(store, {"metrics": ["revenue"], "time_range": {"start": bound}})
    assert str(info.value) == message


def test_columns_and_tables(store):
    compiled = tarvix.compile_query(
        store,
        {
            "metrics": ["revenue", "customer_count"],
            "dimensions": ["region"],
            "grain": "month",
            "filters": ["items.sku = 'a'"],
        },
        "postgresql",
    )
    assert compiled["dialect"] == "postgres"
    assert [
        (c["name"], c["kind"], c["table"], c["column"], c["metric"], c["grain"], c["type"])
        for c in compiled["columns"]
    ] == [
        ("created_at_month", "time_bucket", "orders", "created_at", None, "month", "date"),
        ("region", "dimension", "customers", "region", None, None, "string"),
        # Each metric names the time column it was bucketed by.
        ("revenue", "metric", "orders", "created_at", "revenue", None, None),
        ("customer_count", "metric", "customers", "signed_up_at", "customer_count", None, None),
    ]
    compiled = tarvix.compile_query(
        store, {"metrics": ["revenue"], "dimensions": ["region"], "filters": ["items.sku = 'a'"]}
    )
    assert [t["name"] for t in compiled["tables"]] == ["orders", "customers", "items"]
    assert compiled["tables"][2] == {
        "name": "items",
        "format": "csv",
        "location": "data/items.csv",
        "schema": None,
        "relation": None,
        "connection": None,
        "sql": "read_csv_auto('data/items.csv') AS \"items\"",
    }


SQLGLOT = {
    "duckdb": "duckdb",
    "postgres": "postgres",
    "databricks": "databricks",
    "snowflake": "snowflake",
    "sqlserver": "tsql",
}


@pytest.mark.parametrize("dialect", sorted(SQLGLOT))
def test_sqlglot_reads_every_shape_in_every_dialect(store, dialect):
    sqlglot = pytest.importorskip("sqlglot")
    queries = [
        {
            "metrics": ["revenue", "customer_count", "ticket_count"],
            "dimensions": ["region"],
            "grain": "month",
            "order_by": [{"field": "revenue", "desc": True}],
            "limit": 5,
        },
        {"metrics": ["revenue", "customer_count"]},
        {
            "metrics": ["revenue"],
            "filters": ["items.sku = 'a' OR items.qty > 2", "customers.region = 'EU'"],
            "time_range": {"start": "2024-01-01", "end": "2024-03-01T12:30:00"},
        },
        {"metrics": ["order_count"], "dimensions": ["items.sku", "market"]},
    ]
    for query in queries:
        sql = tarvix.compile_query(store, query, dialect)["sql"]
        assert sqlglot.parse_one(sql, read=SQLGLOT[dialect]) is not None, sql
