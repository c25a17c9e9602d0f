"""generate_sql's DuckDB statements run on real files and give the right numbers.

A small project (sales facts; stores one hop away; regions two hops away through stores;
products, which declares `one_to_many` to sales so that the reverse edge is used) gets data files
in a temporary directory. Each query's SQL runs in DuckDB from the project directory, and its rows
are compared with rows computed here in plain Python from the same data: left joins done by hand,
then one helper that groups, aggregates, orders and limits.
"""

import csv
import datetime
import json
import random
from decimal import Decimal

import duckdb
import pytest
from cli_support import manifest

import tarvix

MANIFEST = manifest("stores")

SALES = """\
version: 1
source:
  format: parquet
  location: data/sales.parquet
table:
  name: sales
columns:
  - {name: sale_id, type: int64, primary_key: true}
  - {name: store_id, type: int64}
  - {name: product_id, type: int64}
  - {name: customer_id, type: int64}
  - {name: channel, type: string}
  - {name: qty, type: int32}
  - {name: price, type: "decimal(10,2)"}
  - {name: sold_at, type: timestamp, time_dimension: true}
metrics:
  - {name: sale_count, expr: COUNT(*)}
  - {name: total_qty, expr: SUM(qty)}
  - {name: revenue, expr: SUM(qty * price)}
  - {name: buyers, expr: COUNT(DISTINCT customer_id)}
  - {name: qty_per_sale, expr: SUM(qty) / COUNT(*)}
  - name: web_revenue
    expr: SUM(qty * price)
    filters: ["channel = 'web'"]
  - name: web_price_per_sale
    expr: SUM(price) / COUNT(*)
    filters: ["channel = 'web'"]
  - name: remote_bulk_qty
    expr: SUM(qty)
    filters: ["channel = 'web' OR channel = 'phone'", "qty >= 3"]
relationships:
  - {to: stores, type: many_to_one, on: store_id}
"""

STORES = """\
version: 1
source:
  format: csv
  location: data/stores.csv
table:
  name: stores
columns:
  - {name: store_id, type: int64, primary_key: true}
  - {name: city, type: string}
  - {name: region_code, type: string}
relationships:
  - to: regions
    type: many_to_one
    columns: {local: region_code, remote: code}
"""

REGIONS = """\
version: 1
source:
  format: json
  location: data/regions.json
table:
  name: regions
columns:
  - {name: code, type: string, primary_key: true}
  - {name: region_name, type: string}
"""

PRODUCTS = """\
version: 1
source:
  format: parquet
  location: data/products.parquet
table:
  name: products
columns:
  - {name: product_id, type: int64, primary_key: true}
  - {name: category, type: string}
relationships:
  - {to: sales, type: one_to_many, on: product_id}
"""

# Region X has no row in regions; store 5 has no region at all.
STORE_ROWS = [
    (1, "Köln", "W"),
    (2, "Zürich", "S"),
    (3, "Århus", "N"),
    (4, "Bonn", "W"),
    (5, "Graz", None),
    (6, "Lille", "X"),
]
REGION_ROWS = [("W", "West"), ("S", "Süd"), ("N", "Nord"), ("E", "East")]
PRODUCT_ROWS = [(1, "tea"), (2, "coffee"), (3, "cocoa"), (4, None)]

# Times on either side of bucket edges: Sunday night and Monday morning across a year end,
# the last second of a quarter, a leap day, the last second of an hour.
EDGE_TIMES = [
    datetime.datetime(2024, 12, 29, 23, 30),
    datetime.datetime(2024, 12, 30, 0, 10),
    datetime.datetime(2024, 3, 31, 23, 59, 59),
    datetime.datetime(2024, 4, 1),
    datetime.datetime(2024, 2, 29, 12),
    datetime.datetime(2025, 6, 15, 10, 59, 59),
    datetime.datetime(2025, 6, 15, 11),
]


def make_sales():
    """Deterministic sales with NULLs in every column but the key, and keys without partners
    (store 99, product 77)."""
    rng = random.Random(7)

    def maybe(value, none_one_in=8):
        return None if rng.randrange(none_one_in) == 0 else value

    rows = []
    for sale_id in range(1, 121):
        if sale_id <= len(EDGE_TIMES):
            sold_at = EDGE_TIMES[sale_id - 1]
        else:
            sold_at = maybe(
                datetime.datetime(2023, 11, 1)
                + datetime.timedelta(minutes=rng.randrange(60 * 24 * 800)),
                15,
            )
        rows.append(
            (
                sale_id,
                maybe(rng.choice([1, 2, 3, 4, 5, 6, 99]), 12),
                maybe(rng.choice([1, 2, 3, 4, 77]), 12),
                maybe(rng.randint(1, 9), 6),
                maybe(rng.choice(["web", "store", "phone"]), 10),
                maybe(rng.randint(1, 5), 10),
                maybe(Decimal(rng.randint(100, 9999)) / 100, 10),
                sold_at,
            )
        )
    return rows


SALES_COLUMNS = [
    "sale_id",
    "store_id",
    "product_id",
    "customer_id",
    "channel",
    "qty",
    "price",
    "sold_at",
]
SALES_ROWS = make_sales()


def write_data(root):
    data = root / "data"
    data.mkdir()
    with open(data / "stores.csv", "w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out)
        writer.writerow(["store_id", "city", "region_code"])
        writer.writerows([(s, c, "" if r is None else r) for s, c, r in STORE_ROWS])
    with open(data / "regions.json", "w", encoding="utf-8") as out:
        for code, name in REGION_ROWS:
            out.write(json.dumps({"code": code, "region_name": name}, ensure_ascii=False) + "\n")
    con = duckdb.connect()
    con.execute(
        "CREATE TABLE sales (sale_id BIGINT, store_id BIGINT, product_id BIGINT, "
        "customer_id BIGINT, channel VARCHAR, qty INTEGER, price DECIMAL(10,2), "
        "sold_at TIMESTAMP)"
    )
    con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?, ?, ?, ?, ?)", SALES_ROWS)
    con.execute("CREATE TABLE products (product_id BIGINT, category VARCHAR)")
    con.executemany("INSERT INTO products VALUES (?, ?)", PRODUCT_ROWS)
    for table in ("sales", "products"):
        con.execute(f"COPY {table} TO '{(data / table).as_posix()}.parquet' (FORMAT parquet)")
    con.close()


def joined_rows():
    """The sales rows left-joined by hand to their store, the store's region and the product:
    a missing partner gives NULLs."""
    stores = {s: {"city": c, "region_code": r} for s, c, r in STORE_ROWS}
    regions = {code: name for code, name in REGION_ROWS}
    products = {p: c for p, c in PRODUCT_ROWS}
    rows = []
    for values in SALES_ROWS:
        row = dict(zip(SALES_COLUMNS, values))
        store = stores.get(row["store_id"], {"city": None, "region_code": None})
        row.update(store)
        row["region_name"] = regions.get(store["region_code"])
        row["category"] = products.get(row["product_id"])
        rows.append(row)
    return rows


ROWS = joined_rows()


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp("stores")
    for name, text in [
        ("semantic.yml", MANIFEST),
        ("models/sales.yml", SALES),
        ("models/stores.yml", STORES),
        ("models/regions.yml", REGIONS),
        ("models/products.yml", PRODUCTS),
    ]:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    write_data(root)
    assert tarvix.validate(str(root)) == []
    return root


def run(project, monkeypatch, query):
    """Generates the DuckDB SQL and runs it from the project directory, where its relative file
    locations lead. NULLs sort last in both directions, made explicit rather than left to the
    engine's default."""
    monkeypatch.chdir(project)
    sql = tarvix.generate_sql(".", query)
    con = duckdb.connect()
    con.execute("SET default_null_order = 'nulls_last'")
    result = con.execute(sql)
    return sql, [d[0] for d in result.description], result.fetchall()


# Aggregates in plain Python with SQL's NULL rules: each takes a group's rows and gives a value.
def total(value, when=lambda r: True):
    def aggregate(group):
        values = [value(r) for r in group if when(r)]
        values = [v for v in values if v is not None]
        return sum(values) if values else None

    return aggregate


def count(when=lambda r: True):
    return lambda group: sum(1 for r in group if when(r))


def distinct(column):
    return lambda group: len({r[column] for r in group if r[column] is not None})


def ratio(numerator, denominator):
    def aggregate(group):
        n, d = numerator(group), denominator(group)
        return None if n is None or not d else float(n) / float(d)

    return aggregate


def col(name):
    return lambda r: r[name]


def qty_times_price(r):
    return None if r["qty"] is None or r["price"] is None else r["qty"] * r["price"]


def bucket(grain):
    """The start of a time bucket; weeks start on Monday."""

    def start(r):
        t = r["sold_at"]
        if t is None:
            return None
        if grain == "hour":
            return t.replace(minute=0, second=0, microsecond=0)
        day = datetime.datetime(t.year, t.month, t.day)
        return {
            "day": day,
            "week": day - datetime.timedelta(days=day.weekday()),
            "month": day.replace(day=1),
            "quarter": day.replace(month=(t.month - 1) // 3 * 3 + 1, day=1),
            "year": day.replace(month=1, day=1),
        }[grain]

    return start


def expected(keys, metrics, where=lambda r: True, order_by=None, limit=None):
    """Groups the joined rows by `keys`, aggregates each group with `metrics` (both lists of
    (output name, function)), then orders — by `order_by` (output name, descending) pairs, else by
    every key ascending — with NULLs last, and cuts at `limit`. Returns the output names and rows."""
    names = [name for name, _ in keys + metrics]
    groups = {}
    for r in ROWS:
        if where(r):
            groups.setdefault(tuple(key(r) for _, key in keys), []).append(r)
    if not keys:
        groups.setdefault((), [])  # no grouping: one row, even over no rows
    rows = [
        key + tuple(aggregate(group) for _, aggregate in metrics) for key, group in groups.items()
    ]
    terms = order_by if order_by is not None else [(name, False) for name, _ in keys]
    for name, descending in reversed(terms):  # stable sorts, last key first
        i = names.index(name)
        present = [row for row in rows if row[i] is not None]
        missing = [row for row in rows if row[i] is None]
        rows = sorted(present, key=lambda row: row[i], reverse=descending) + missing
    return names, rows[:limit]


def comparable(rows):
    """Rounds floating-point results, which DuckDB and Python may differ on in the last bits, and
    reads a date as its midnight: older DuckDB releases truncate a timestamp to a date from the
    day grain up."""

    def value(v):
        if isinstance(v, float):
            return round(v, 9)
        if isinstance(v, datetime.date) and not isinstance(v, datetime.datetime):
            return datetime.datetime(v.year, v.month, v.day)
        return v

    return [tuple(value(v) for v in row) for row in rows]


SALE_COUNT = ("sale_count", count())
TOTAL_QTY = ("total_qty", total(col("qty")))
REVENUE = ("revenue", total(qty_times_price))
BUYERS = ("buyers", distinct("customer_id"))
WEB_REVENUE = ("web_revenue", total(qty_times_price, when=lambda r: r["channel"] == "web"))
CITY = ("city", col("city"))
REGION = ("region_name", col("region_name"))
CATEGORY = ("category", col("category"))

GRAIN_CASES = [
    pytest.param(
        {"metrics": ["sale_count", "total_qty"], "grain": grain},
        expected([(f"sold_at_{grain}", bucket(grain))], [SALE_COUNT, TOTAL_QTY]),
        id=f"grain-{grain}",
    )
    for grain in ["hour", "day", "week", "month", "quarter", "year"]
]

CASES = GRAIN_CASES + [
    pytest.param(
        {"metrics": ["sale_count", "total_qty", "revenue", "buyers"]},
        expected([], [SALE_COUNT, TOTAL_QTY, REVENUE, BUYERS]),
        id="no-grouping",
    ),
    pytest.param(
        {"metrics": ["revenue", "sale_count"], "dimensions": ["stores.city"]},
        expected([CITY], [REVENUE, SALE_COUNT]),
        id="one-hop",
    ),
    pytest.param(
        {"metrics": ["revenue"], "dimensions": ["regions.region_name"]},
        expected([REGION], [REVENUE]),
        id="two-hops",
    ),
    pytest.param(
        {"metrics": ["total_qty"], "dimensions": ["products.category"]},
        expected([CATEGORY], [TOTAL_QTY]),
        id="reverse-edge-of-one-to-many",
    ),
    pytest.param(
        {"metrics": ["sale_count"], "dimensions": ["region_name", "category"], "grain": "quarter"},
        expected([("sold_at_quarter", bucket("quarter")), REGION, CATEGORY], [SALE_COUNT]),
        id="grain-and-both-join-routes",
    ),
    pytest.param(
        {"metrics": ["web_revenue", "revenue"], "dimensions": ["channel", "stores.city"]},
        expected([("channel", col("channel")), CITY], [WEB_REVENUE, REVENUE]),
        id="metric-filter-beside-unfiltered-metric",
    ),
    pytest.param(
        {"metrics": ["web_price_per_sale", "qty_per_sale"], "dimensions": ["stores.city"]},
        expected(
            [CITY],
            [
                (
                    "web_price_per_sale",
                    ratio(
                        total(col("price"), when=lambda r: r["channel"] == "web"),
                        count(when=lambda r: r["channel"] == "web"),
                    ),
                ),
                ("qty_per_sale", ratio(total(col("qty")), count())),
            ],
        ),
        id="metric-filter-on-several-aggregates-and-ratios",
    ),
    pytest.param(
        {"metrics": ["remote_bulk_qty"], "dimensions": ["regions.region_name"]},
        expected(
            [REGION],
            [
                (
                    "remote_bulk_qty",
                    total(
                        col("qty"),
                        when=lambda r: (
                            r["channel"] in ("web", "phone")
                            and r["qty"] is not None
                            and r["qty"] >= 3
                        ),
                    ),
                )
            ],
        ),
        id="metric-filters-or-and-another",
    ),
    pytest.param(
        {"metrics": ["buyers"], "dimensions": ["products.category"], "grain": "year"},
        expected([("sold_at_year", bucket("year")), CATEGORY], [BUYERS]),
        id="count-distinct",
    ),
    pytest.param(
        {
            "metrics": ["sale_count", "total_qty"],
            "dimensions": ["stores.city"],
            "filters": ["channel = 'web' OR channel = 'store'", "qty > 1"],
        },
        expected(
            [CITY],
            [SALE_COUNT, TOTAL_QTY],
            where=lambda r: (
                r["channel"] in ("web", "store") and r["qty"] is not None and r["qty"] > 1
            ),
        ),
        id="query-filter-or-with-another",
    ),
    pytest.param(
        {
            "metrics": ["sale_count"],
            "dimensions": ["category"],
            "filters": ["store_id = 1 OR product_id = 2"],
        },
        expected(
            [CATEGORY], [SALE_COUNT], where=lambda r: r["store_id"] == 1 or r["product_id"] == 2
        ),
        id="query-filter-or-alone",
    ),
    pytest.param(
        {
            "metrics": ["revenue"],
            "dimensions": ["regions.region_name"],
            "filters": ["stores.city <> 'Köln'"],
        },
        expected(
            [REGION], [REVENUE], where=lambda r: r["city"] is not None and r["city"] != "Köln"
        ),
        id="query-filter-on-table-along-the-path",
    ),
    pytest.param(
        {
            "metrics": ["revenue", "sale_count"],
            "dimensions": ["stores.city"],
            "order_by": [{"field": "revenue", "desc": True}, {"field": "city"}],
            "limit": 3,
        },
        expected(
            [CITY], [REVENUE, SALE_COUNT], order_by=[("revenue", True), ("city", False)], limit=3
        ),
        id="order-by-metric-descending-with-limit",
    ),
    pytest.param(
        {
            "metrics": ["sale_count"],
            "dimensions": ["stores.city"],
            "order_by": [{"field": "sale_count"}, {"field": "city", "desc": True}],
        },
        expected([CITY], [SALE_COUNT], order_by=[("sale_count", False), ("city", True)]),
        id="order-by-metric-then-dimension-descending",
    ),
    pytest.param(
        {
            "metrics": ["sale_count"],
            "grain": "month",
            "order_by": [{"field": "sold_at_month", "desc": True}],
            "limit": 4,
        },
        expected(
            [("sold_at_month", bucket("month"))],
            [SALE_COUNT],
            order_by=[("sold_at_month", True)],
            limit=4,
        ),
        id="order-by-time-bucket-with-limit",
    ),
    pytest.param(
        {"metrics": ["sale_count"], "dimensions": ["channel"], "limit": 0},
        expected([("channel", col("channel"))], [SALE_COUNT], limit=0),
        id="limit-zero",
    ),
]


@pytest.mark.parametrize("query, want", CASES)
def test_duckdb_rows_match_plain_python(project, monkeypatch, query, want):
    sql, names, rows = run(project, monkeypatch, query)
    want_names, want_rows = want
    assert names == want_names, sql
    assert comparable(rows) == comparable(want_rows), sql


def test_fixture_data_has_the_cases_that_tell_faults_apart():
    """Guards the data the cases rely on, so that a change of it cannot make them vacuous."""
    assert any(r["store_id"] is None for r in ROWS) and any(r["store_id"] == 99 for r in ROWS)
    assert any(r["city"] is not None and r["region_name"] is None for r in ROWS)
    assert any(r["product_id"] == 77 for r in ROWS)
    # Without parentheses around the OR filter, these rows would be counted.
    assert any(r["channel"] == "web" and r["qty"] is not None and r["qty"] < 3 for r in ROWS)
    assert any(r["channel"] == "store" and r["qty"] == 1 for r in ROWS)
    # A Sunday-started week would put the first two edge times in one bucket.
    assert bucket("week")({"sold_at": EDGE_TIMES[0]}) != bucket("week")({"sold_at": EDGE_TIMES[1]})
    assert any(r["sold_at"] is None for r in ROWS)
