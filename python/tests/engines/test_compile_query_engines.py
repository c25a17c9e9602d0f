"""compile_query's statements executed on DuckDB, PostgreSQL and Spark: metrics across two and
three tables, NULL dimension values on one side only, semi-join and joined-table filters, time
ranges, synonyms and COUNT(DISTINCT ...) across a fan-out, each against rows computed here."""

import datetime as dt

import pytest
import shop_data
from results import same_rows, sort_key
from shop_data import CUSTOMERS, GROUPS, ITEMS

import tarvix

ENGINES = [
    pytest.param("postgres", "postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("spark", "databricks", marks=pytest.mark.engines, id="databricks"),
    pytest.param("duckdb_engine", "duckdb", id="duckdb"),
]

ITEM_METRICS = [
    {"name": "revenue", "expr": "SUM(amount)"},
    {"name": "customers_served", "expr": "COUNT(DISTINCT id)"},
    # On a time axis of its own.
    {"name": "due_lines", "expr": "COUNT(*)", "time_dimension": "due"},
    # Reading a column of the joined customers table, written in each engine's quoting.
    {
        "name": "eu_revenue_q",
        "expr": 'SUM(CASE WHEN "cust`omers"."Region" = \'EU\' THEN amount ELSE 0 END)',
    },
    {
        "name": "eu_revenue_b",
        "expr": "SUM(CASE WHEN `cust``omers`.`Region` = 'EU' THEN amount ELSE 0 END)",
    },
]


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = shop_data.write_project(tmp_path_factory.mktemp("compile-query"), ITEM_METRICS)
    models = root + "/models/"
    # Metrics on the other two tables, a synonym, and the way back from customers to their lines.
    customers = shop_data.model_yaml(CUSTOMERS, relationships=[(GROUPS.name, "group", "gid")])
    customers = customers.replace(
        '  - name: "Region"\n    type: string\n',
        '  - name: "Region"\n    type: string\n    synonyms: ["market"]\n',
    )
    customers += (
        'metrics:\n  - name: "customer_count"\n    expr: "COUNT(*)"\n'
        '  - name: "buyers"\n    expr: "COUNT(DISTINCT id)"\n'
    )
    groups = (
        shop_data.model_yaml(GROUPS) + 'metrics:\n  - name: "group_count"\n    expr: "COUNT(*)"\n'
    )
    with open(models + "customers.yml", "w", encoding="utf-8") as out:
        out.write(customers)
    with open(models + "groups.yml", "w", encoding="utf-8") as out:
        out.write(groups)
    return root


CUSTOMER = {c[0]: c for c in CUSTOMERS.rows}
GROUP = {g[0]: g for g in GROUPS.rows}


def region_of_item(item):
    customer = CUSTOMER.get(item[7])
    return customer[1] if customer else None


def grouped(rows, key, value):
    out = {}
    for row in rows:
        out.setdefault(key(row), []).append(value(row))
    return out


def combine(*maps):
    keys = {k for m in maps for k in m}
    return [(k, *(m.get(k) for m in maps)) for k in keys]


def run(engine, project, dialect, query):
    sql = tarvix.compile_query(project, query, dialect)["sql"]
    return sql, engine.rows(sql)


def check(engine, project, dialect, query, rows):
    sql, actual = run(engine, project, dialect, query)
    actual, rows = sorted(actual, key=sort_key), sorted(rows, key=sort_key)
    assert same_rows(actual, rows), "%s\nreturned %r\nexpected %r" % (sql, actual, rows)


REVENUE_BY_REGION = {
    k: sum(v) for k, v in grouped(ITEMS.rows, region_of_item, lambda i: i[1]).items()
}
CUSTOMERS_BY_REGION = {
    k: len(v) for k, v in grouped(CUSTOMERS.rows, lambda c: c[1], lambda c: c).items()
}


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_metrics_across_tables(request, project, fixture, dialect):
    engine = request.getfixturevalue(fixture)
    region = CUSTOMERS.name + ".Region"
    # Items without a customer give a NULL region on the items side only.
    check(
        engine,
        project,
        dialect,
        {"metrics": ["revenue", "customer_count"], "dimensions": [region]},
        combine(REVENUE_BY_REGION, CUSTOMERS_BY_REGION),
    )
    label = GROUPS.name + '.label "x"'

    def label_of_customer(customer):
        return GROUP[customer[2]][1]

    def label_of_item(item):
        customer = CUSTOMER.get(item[7])
        return label_of_customer(customer) if customer else None

    check(
        engine,
        project,
        dialect,
        {"metrics": ["group_count", "revenue", "customer_count"], "dimensions": [label]},
        combine(
            {g[1]: 1 for g in GROUPS.rows},
            {k: sum(v) for k, v in grouped(ITEMS.rows, label_of_item, lambda i: i[1]).items()},
            {k: len(v) for k, v in grouped(CUSTOMERS.rows, label_of_customer, lambda c: c).items()},
        ),
    )
    sql, rows = run(
        engine, project, dialect, {"metrics": ["revenue", "customer_count", "group_count"]}
    )
    assert same_rows(
        rows, [(sum(i[1] for i in ITEMS.rows), len(CUSTOMERS.rows), len(GROUPS.rows))]
    ), sql


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_filters_time_ranges_synonyms_and_fan_out(request, project, fixture, dialect):
    engine = request.getfixturevalue(fixture)
    items = engine.quote(ITEMS.name)
    customers = engine.quote(CUSTOMERS.name)
    # A joined table's column: WHERE on the join.
    eu = [i for i in ITEMS.rows if region_of_item(i) == "EU"]
    check(
        engine,
        project,
        dialect,
        {"metrics": ["revenue"], "filters": [customers + "." + engine.quote("Region") + " = 'EU'"]},
        [(sum(i[1] for i in eu),)],
    )
    # Across the fan-out from customers to their lines: EXISTS, customers counted once each.
    paid = {i[7] for i in ITEMS.rows if i[3] == "paid"}
    check(
        engine,
        project,
        dialect,
        {"metrics": ["customer_count"], "filters": [items + ".status = 'paid'"]},
        [(len([c for c in CUSTOMERS.rows if c[0] in paid]),)],
    )
    # A half-open range on the time dimension, with and without a grain.
    start, end = dt.datetime(2024, 1, 7), dt.datetime(2024, 3, 1, 10)
    inside = [i for i in ITEMS.rows if start <= i[5] < end]
    check(
        engine,
        project,
        dialect,
        {
            "metrics": ["revenue"],
            "time_range": {"start": "2024-01-07", "end": "2024-03-01T10:00:00"},
        },
        [(sum(i[1] for i in inside),)],
    )
    by_month = grouped(inside, lambda i: dt.datetime(i[5].year, i[5].month, 1), lambda i: i[1])
    check(
        engine,
        project,
        dialect,
        {
            "metrics": ["revenue"],
            "grain": "month",
            "time_range": {"start": "2024-01-07", "end": "2024-03-01T10:00:00"},
        },
        [(k, sum(v)) for k, v in by_month.items()],
    )
    # A synonym names the column.
    check(
        engine,
        project,
        dialect,
        {"metrics": ["customer_count"], "dimensions": ["market"]},
        list(CUSTOMERS_BY_REGION.items()),
    )
    # COUNT(DISTINCT ...) cannot be inflated by the join to the lines: allowed across the fan-out.
    buyers = grouped(ITEMS.rows, lambda i: i[3], lambda i: i[7])
    buyers = {k: len({c for c in v if c in CUSTOMER}) for k, v in buyers.items()}
    buyers[None] = len([c for c in CUSTOMERS.rows if c[0] not in {i[7] for i in ITEMS.rows}])
    check(
        engine,
        project,
        dialect,
        {"metrics": ["buyers"], "dimensions": [ITEMS.name + ".status"]},
        [(k, v) for k, v in buyers.items() if v],
    )  # a status whose lines have no customer: no row


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_each_metric_on_its_own_time_axis(request, project, fixture, dialect):
    engine = request.getfixturevalue(fixture)

    def month(day):
        return None if day is None else dt.datetime(day.year, day.month, 1)

    def lines(rows, axis, value):
        return {k: sum(v) for k, v in grouped(rows, lambda i: month(axis(i)), value).items()}

    revenue = lines(ITEMS.rows, lambda i: i[5], lambda i: i[1])
    due = lines(
        ITEMS.rows, lambda i: i[8], lambda i: 1
    )  # lines without a due date: the NULL bucket
    check(
        engine,
        project,
        dialect,
        {"metrics": ["revenue", "due_lines"], "grain": "month"},
        combine(revenue, due),
    )
    # The range applies to each metric's own axis; the EU lines' customer table joined for one metric.
    start, end = dt.datetime(2024, 1, 7), dt.datetime(2024, 3, 10)

    def inside(axis):
        def within(row):
            day = axis(row)
            if day is None:
                return False
            time = (
                day if isinstance(day, dt.datetime) else dt.datetime(day.year, day.month, day.day)
            )
            return start <= time < end

        return [i for i in ITEMS.rows if within(i)]

    eu = "eu_revenue_b" if dialect == "databricks" else "eu_revenue_q"
    created = inside(lambda i: i[5])
    check(
        engine,
        project,
        dialect,
        {
            "metrics": ["revenue", "due_lines", eu],
            "grain": "month",
            "time_range": {"start": "2024-01-07", "end": "2024-03-10"},
        },
        combine(
            lines(created, lambda i: i[5], lambda i: i[1]),
            lines(inside(lambda i: i[8]), lambda i: i[8], lambda i: 1),
            lines(created, lambda i: i[5], lambda i: i[1] if region_of_item(i) == "EU" else 0),
        ),
    )
    # A grain on a date column that is not the time dimension, NULL dates grouped together.
    check(
        engine,
        project,
        dialect,
        {"metrics": ["revenue"], "dimensions": ["due:month"]},
        list(lines(ITEMS.rows, lambda i: i[8], lambda i: i[1]).items()),
    )


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_definitions_and_having_across_tables(request, project, fixture, dialect):
    engine = request.getfixturevalue(fixture)
    region = CUSTOMERS.name + ".Region"
    # Revenue per customer by region: two tables, NULL (lines without a customer) filled with 0.
    ratio = {
        k: float(REVENUE_BY_REGION.get(k) or 0) / CUSTOMERS_BY_REGION[k]
        if CUSTOMERS_BY_REGION.get(k)
        else 0.0
        for k in set(REVENUE_BY_REGION) | set(CUSTOMERS_BY_REGION)
    }
    query = {
        "metrics": ["per_customer", "customer_count"],
        "dimensions": [region],
        "define": {
            "per_customer": {"expr": "revenue / NULLIF(customer_count, 0)", "fill_nulls_with": 0}
        },
    }
    check(
        engine, project, dialect, query, [(k, ratio[k], CUSTOMERS_BY_REGION.get(k)) for k in ratio]
    )
    # having on a metric of each table, one of them not requested.
    check(
        engine,
        project,
        dialect,
        query | {"having": ["per_customer > 10", "revenue > 0"]},
        [
            (k, ratio[k], CUSTOMERS_BY_REGION.get(k))
            for k in ratio
            if ratio[k] > 10 and (REVENUE_BY_REGION.get(k) or 0) > 0
        ],
    )


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_nulls_go_where_the_order_says_on_every_engine(request, project, fixture, dialect):
    # Lines without a customer have no region: a NULL key that PostgreSQL and Spark place at
    # opposite ends by default, so each placement must be written out where it matters.
    engine = request.getfixturevalue(fixture)
    region = CUSTOMERS.name + ".Region"
    assert None in REVENUE_BY_REGION
    known = sorted(k for k in REVENUE_BY_REGION if k is not None)
    for descending in (False, True):
        ordered = known[::-1] if descending else known
        for nulls, expected in (("first", [None, *ordered]), ("last", [*ordered, None])):
            query = {
                "metrics": ["revenue"],
                "dimensions": [region],
                "order_by": [{"field": region, "desc": descending, "nulls": nulls}],
            }
            sql, rows = run(engine, project, dialect, query)
            assert [row[0] for row in rows] == expected, (sql, rows)


@pytest.mark.parametrize("dialect, reader", [("sqlserver", "tsql"), ("snowflake", "snowflake")])
def test_nulls_placement_of_engines_not_run_here_reads_right(
    duckdb_engine, project, dialect, reader
):
    # No SQL Server or Snowflake runs here: sqlglot reads their statement (SQL Server's CASE key
    # included) and writes it for DuckDB, keeping each dialect's default placement of NULLs.
    sqlglot = pytest.importorskip("sqlglot")
    region = CUSTOMERS.name + ".Region"
    known = sorted(k for k in REVENUE_BY_REGION if k is not None)
    for descending, nulls in ((False, "last"), (True, "first"), (False, "first"), (True, "last")):
        query = {
            "metrics": ["revenue"],
            "dimensions": [region],
            "order_by": [{"field": region, "desc": descending, "nulls": nulls}],
        }
        sql = tarvix.compile_query(project, query, dialect)["sql"]
        rows = duckdb_engine.rows(sqlglot.transpile(sql, read=reader, write="duckdb")[0])
        ordered = known[::-1] if descending else known
        expected = [None, *ordered] if nulls == "first" else [*ordered, None]
        assert [row[0] for row in rows] == expected, (sql, rows)
