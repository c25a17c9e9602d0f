"""Period definitions (offset, trailing window, grain-to-date, running total) executed on DuckDB,
PostgreSQL and Spark, each against values computed here over the rows in each bucket's range.

The data shows each wrong shape: a month without orders (2024-04) in which another table has
rows, a leap day, a region that appears only in later months (APAC), a customer without a region,
an order without a time, and customers ordering in several months (COUNT(DISTINCT ...) over a
window is no sum of per-bucket counts)."""

import calendar
import datetime as dt
from decimal import Decimal
from pathlib import Path

import pytest
import statements
from results import same_rows, sort_key
from shop_data import DATE, DEC, INT, STR, TS, Table, model_yaml

import tarvix

ENGINES = [
    pytest.param("postgres", "postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("spark", "databricks", marks=pytest.mark.engines, id="databricks"),
    pytest.param("duckdb_engine", "duckdb", id="duckdb"),
]

CUSTOMERS = Table(
    "period_customers",
    [("id", INT), ("region", STR)],
    [(1, "EU"), (2, "EU"), (3, "NA"), (4, "NA"), (5, None), (6, "APAC"), (7, "APAC")],
)


def _orders():
    rows = []
    for i in range(300):
        day = dt.date(2023, 1, 1) + dt.timedelta(days=(i * 53) % 731)
        customer = i % 7 + 1
        if (day.year, day.month) == (2024, 4) or (customer >= 6 and day < dt.date(2024, 6, 1)):
            continue
        rows.append((i, customer, Decimal((i * 17) % 90 + 1) + Decimal("0.25"), day))
    rows += [
        (1000, 1, Decimal("5.00"), dt.date(2024, 2, 29)),
        (1001, 3, Decimal("7.50"), dt.date(2023, 2, 28)),
        (1002, 2, Decimal("9.00"), dt.date(2024, 3, 31)),
        (1003, 5, Decimal("3.00"), dt.date(2024, 3, 30)),
        (1004, 4, Decimal("60.00"), None),
    ]
    return rows


ORDERS = Table(
    "period_orders",
    [("id", INT), ("customer_id", INT), ("amount", DEC), ("ordered_at", DATE)],
    _orders(),
)
REFUNDS = Table(
    "period_refunds",
    [("id", INT), ("customer_id", INT), ("amount", DEC), ("refunded_at", TS)],
    [
        (1, 1, Decimal("5.00"), dt.datetime(2024, 4, 15, 10)),
        (2, 6, Decimal("2.00"), dt.datetime(2024, 7, 3)),
        (3, 5, Decimal("1.00"), dt.datetime(2023, 6, 30, 23, 59)),
        (4, 3, Decimal("4.00"), dt.datetime(2024, 2, 29, 12)),
    ],
)
TABLES = [CUSTOMERS, ORDERS, REFUNDS]

ORDER_METRICS = [
    {"name": "revenue", "expr": "SUM(amount)"},
    {"name": "order_count", "expr": "COUNT(*)"},
    {"name": "buyers", "expr": "COUNT(DISTINCT customer_id)"},
    {"name": "avg_amount", "expr": "AVG(amount)"},
    {"name": "big_orders", "expr": "COUNT(*)", "filters": ["amount > 50"]},
]
REGION = {c[0]: c[1] for c in CUSTOMERS.rows}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = Path(tmp_path_factory.mktemp("periods"))
    (root / "models").mkdir()
    (root / "semantic.yml").write_text(
        "tarvix: 1\nproject:\n  name: periods\nmodels:\n  - models/*.yml\n"
    )
    link = [(CUSTOMERS.name, "customer_id", "id")]
    (root / "models" / "customers.yml").write_text(model_yaml(CUSTOMERS))
    (root / "models" / "orders.yml").write_text(
        model_yaml(ORDERS, ORDER_METRICS, link, "ordered_at")
    )
    (root / "models" / "refunds.yml").write_text(
        model_yaml(REFUNDS, [{"name": "refunded", "expr": "SUM(amount)"}], link, "refunded_at")
    )
    return str(root)


@pytest.fixture(scope="module")
def loaded():
    return set()


def engine_with_data(request, fixture, loaded):
    engine = request.getfixturevalue(fixture)
    if fixture not in loaded:
        engine.load(TABLES)
        if hasattr(engine, "conn") and hasattr(engine.conn, "commit"):
            engine.conn.commit()
        loaded.add(fixture)
    return engine


# --- The values, computed here --------------------------------------------------------------------


def as_time(value):
    return (
        None
        if value is None
        else dt.datetime(
            value.year,
            value.month,
            value.day,
            getattr(value, "hour", 0),
            getattr(value, "minute", 0),
        )
    )


def add_months(t, n):
    year, month = divmod(t.month - 1 + n, 12)
    year += t.year
    return t.replace(
        year=year, month=month + 1, day=min(t.day, calendar.monthrange(year, month + 1)[1])
    )


def shift(t, count, unit, sign):
    if unit in ("hour", "day", "week"):
        return t + sign * count * dt.timedelta(hours={"hour": 1, "day": 24, "week": 168}[unit])
    return add_months(t, sign * count * {"month": 1, "quarter": 3, "year": 12}[unit])


def bucket(t, grain):
    return None if t is None else statements.bucket(t, grain)


def duration(text):
    count, unit = text.split()
    return int(count), unit.rstrip("s")


def bounds(definition, grain, b):
    end = shift(b, 1, grain, 1)
    if "offset" in definition:
        lo = shift(b, *duration(definition["offset"]), -1)
        return lo, shift(lo, 1, grain, 1)
    if "window" in definition:
        return shift(end, *duration(definition["window"]), -1), end
    if "to_grain" in definition:
        return bucket(b, definition["to_grain"]), end
    return None, end


def aggregate(metric, rows):
    if not rows:
        return None
    amounts = [r[2] for r in rows]
    return {
        "revenue": lambda: sum(amounts),
        "order_count": lambda: len(rows),
        "buyers": lambda: len({r[1] for r in rows}),
        "avg_amount": lambda: sum(amounts) / len(amounts),
        "big_orders": lambda: len([a for a in amounts if a > 50]),
    }[metric]()


def expected_rows(definitions, grain, by_region=False, time_range=None, with_refunds=False):
    """One row per (bucket, region) where orders (or refunds) have rows in the range; each
    definition's value over the orders of that region whose time lies in its range there."""
    start, end = [
        as_time(dt.date.fromisoformat(v)) if v else None for v in (time_range or (None, None))
    ]

    def inside(t):
        return time_range is None or (
            t is not None and (start is None or t >= start) and (end is None or t < end)
        )

    def key(customer, t):
        return (bucket(t, grain),) + ((REGION.get(customer),) if by_region else ())

    orders = [(o[0], o[1], o[2], as_time(o[3])) for o in ORDERS.rows]
    anchors = {key(o[1], o[3]) for o in orders if inside(o[3])}
    if with_refunds:
        anchors |= {key(r[1], as_time(r[3])) for r in REFUNDS.rows if inside(as_time(r[3]))}
    out = []
    for anchor in anchors:
        values = []
        for definition in definitions:
            fill = definition.get("fill_nulls_with")
            if anchor[0] is None:
                values.append(fill)
                continue
            lo, hi = bounds(definition, grain, anchor[0])
            rows = [
                o
                for o in orders
                if o[3] is not None
                and (lo is None or o[3] >= lo)
                and o[3] < hi
                and (not by_region or REGION.get(o[1]) == anchor[1])
            ]
            value = aggregate(definition["metric"], rows)
            values.append(fill if value is None else value)
        out.append((*anchor, *values))
    return out


def check(engine, project, dialect, query, rows):
    sql = tarvix.compile_query(project, query, dialect)["sql"]
    actual = sorted(engine.rows(sql), key=sort_key)
    rows = sorted(rows, key=sort_key)
    assert same_rows(actual, rows), "%s\nreturned %r\nexpected %r" % (sql, actual, rows)


# Each definition with the grains it is asked at: every shape (a window function, whole buckets
# summed or taken, rows joined to each bucket's range) for additive and other aggregates.
CASES = [
    ({"metric": "revenue", "cumulative": True}, "month"),
    ({"metric": "buyers", "cumulative": True}, "quarter"),
    ({"metric": "order_count", "window": "3 months"}, "month"),
    ({"metric": "buyers", "window": "3 months"}, "month"),
    ({"metric": "revenue", "window": "10 days"}, "week"),
    ({"metric": "avg_amount", "window": "2 weeks"}, "week"),
    ({"metric": "revenue", "to_grain": "year"}, "month"),
    ({"metric": "big_orders", "to_grain": "month"}, "week"),
    ({"metric": "buyers", "to_grain": "quarter"}, "month"),
    ({"metric": "revenue", "offset": "1 year"}, "month"),
    ({"metric": "buyers", "offset": "1 year"}, "quarter"),
    ({"metric": "revenue", "offset": "1 month"}, "day"),
    ({"metric": "order_count", "offset": "1 month", "fill_nulls_with": 0}, "week"),
]


@pytest.mark.parametrize("fixture, dialect", ENGINES)
@pytest.mark.parametrize(
    "definition, grain",
    CASES,
    ids=lambda v: str(v) if isinstance(v, str) else "-".join(str(x) for x in v.values()),
)
def test_each_definition_with_and_without_dimensions(
    request, project, loaded, fixture, dialect, definition, grain
):
    engine = engine_with_data(request, fixture, loaded)
    query = {"metrics": ["p"], "grain": grain, "define": {"p": definition}}
    check(engine, project, dialect, query, expected_rows([definition], grain))
    # Per region (NULL and late APAC included), over a range whose windows reach before its start.
    time_range = ("2024-02-01", "2024-11-01")
    query |= {
        "dimensions": [CUSTOMERS.name + ".region"],
        "time_range": {"start": time_range[0], "end": time_range[1]},
    }
    check(engine, project, dialect, query, expected_rows([definition], grain, True, time_range))


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_definitions_beside_another_table_and_each_other(
    request, project, loaded, fixture, dialect
):
    engine = engine_with_data(request, fixture, loaded)
    running = {"metric": "revenue", "cumulative": True}
    last_year = {"metric": "revenue", "offset": "1 year"}
    trailing = {"metric": "buyers", "window": "2 months"}
    # Refunds give output months without orders (April 2024): the running total is still there.
    query = {
        "metrics": ["running", "refunded", "trailing"],
        "grain": "month",
        "dimensions": [CUSTOMERS.name + ".region"],
        "define": {"running": running, "trailing": trailing},
    }
    expected = expected_rows([running, trailing], "month", True, with_refunds=True)
    refunds = {}
    for r in REFUNDS.rows:
        k = (bucket(as_time(r[3]), "month"), REGION.get(r[1]))
        refunds[k] = refunds.get(k, 0) + r[2]
    check(
        engine,
        project,
        dialect,
        query,
        [(*e[:2], e[2], refunds.get(e[:2]), e[3]) for e in expected],
    )
    # A derived definition over two periods, and `having` on one of them.
    query = {
        "metrics": ["growth"],
        "grain": "month",
        "having": ["last_year > 100"],
        "define": {
            "running": running,
            "last_year": last_year,
            "growth": {"expr": "(running - last_year) / NULLIF(last_year, 0)"},
        },
    }
    rows = expected_rows([running, last_year], "month")
    check(
        engine,
        project,
        dialect,
        query,
        [(b, (r - y) / y) for b, r, y in rows if y is not None and y > 100],
    )
    # An offset that replaces NULL reads as its replacement where a derived definition and
    # `having` read it, not only in its own column: the first month's change is its own count.
    this_month = {"metric": "order_count", "to_grain": "month"}
    before = {"metric": "order_count", "offset": "1 month", "fill_nulls_with": 0}
    query = {
        "metrics": ["change"],
        "grain": "month",
        "define": {"before": before, "change": {"expr": "order_count - before"}},
    }
    # Orders without a time fall in the NULL bucket, which has its count but no month before.
    undated = sum(1 for o in ORDERS.rows if o[3] is None)
    rows = [
        (b, undated if b is None else n, f)
        for b, n, f in expected_rows([this_month, before], "month")
    ]
    assert any(f == 0 for b, _, f in rows if b is not None)  # a month after one without orders
    check(engine, project, dialect, query, [(b, n - f) for b, n, f in rows])
    check(
        engine,
        project,
        dialect,
        query | {"having": ["before = 0"]},
        [(b, n - f) for b, n, f in rows if f == 0],
    )
