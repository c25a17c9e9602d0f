"""compile_query's questions without metrics, the smallest and largest value of a dimension, and
quantiles, medians and modes, executed on DuckDB, PostgreSQL and Spark against rows computed
here, and read by sqlglot in all five dialects."""

import datetime as dt
import math

import pytest
import shop_data
from results import same_rows, sort_key
from shop_data import CUSTOMERS, GROUPS, ITEMS

import tarvix

sqlglot = pytest.importorskip("sqlglot")

ENGINES = [
    pytest.param("postgres", "postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("spark", "databricks", marks=pytest.mark.engines, id="databricks"),
    pytest.param("duckdb_engine", "duckdb", id="duckdb"),
]
SQLGLOT = {
    "duckdb": "duckdb",
    "postgres": "postgres",
    "databricks": "databricks",
    "snowflake": "snowflake",
    "sqlserver": "tsql",
}

ITEM_METRICS = [
    {"name": "p50", "expr": "quantile_cont(amount, 0.5)", "filters": ["status = 'paid'"]},
    {"name": "p25", "expr": "quantile_disc(amount, 0.25)"},
    # Over an integer column with NULLs: DuckDB interpolates a DECIMAL at the column's scale.
    {"name": "typical", "expr": 'median("Qty")'},
    {"name": "usual_order", "expr": 'mode("order")'},
    {"name": "p90", "expr": "approx_quantile(amount, 0.9)"},
    # Beside MAX, which repeated rows do not change, the quantile still counts every row.
    {"name": "spread", "expr": "MAX(amount) - quantile_disc(amount, 0.5)"},
]

# Each column as the engines' quoting writes it: the items table's name holds double quotes.
QUOTED = {
    "duckdb": lambda name: '"' + name.replace('"', '""') + '"',
    "postgres": lambda name: '"' + name.replace('"', '""') + '"',
    "databricks": lambda name: "`" + name.replace("`", "``") + "`",
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = shop_data.write_project(tmp_path_factory.mktemp("without-metrics"), ITEM_METRICS)
    # Customers reach their items across a one-to-many road, and have a median of their own.
    customers = shop_data.model_yaml(CUSTOMERS, relationships=[(GROUPS.name, "group", "gid")])
    customers += (
        'metrics:\n  - name: "middle_id"\n    expr: "median(id)"\n'
        "  - to: %s\n    type: one_to_many\n    columns: {local: id, remote: %s}\n"
        % (shop_data._scalar(ITEMS.name), shop_data._scalar("cust]id"))
    )
    # The relationship belongs under `relationships`, which model_yaml wrote before metrics.
    head, rest = customers.split("metrics:\n", 1)
    metric, relationship = rest.split("  - to: ", 1)
    customers = head + "  - to: " + relationship + "metrics:\n" + metric
    with open(root + "/models/customers.yml", "w", encoding="utf-8") as out:
        out.write(customers)
    return root


CUSTOMER = {c[0]: c for c in CUSTOMERS.rows}
GROUP = {g[0]: g for g in GROUPS.rows}


def region_of_item(item):
    customer = CUSTOMER.get(item[7])
    return customer[1] if customer else None


def by_region(rows):
    out = {}
    for item in rows:
        out.setdefault(region_of_item(item), []).append(item)
    return out


def quantile_cont(values, p):
    values = sorted(float(v) for v in values if v is not None)
    if not values:
        return None
    at = p * (len(values) - 1)
    low, high = math.floor(at), math.ceil(at)
    return values[low] + (values[high] - values[low]) * (at - low)


def quantile_disc(values, p):
    values = sorted(float(v) for v in values)
    return values[max(0, math.ceil(len(values) * p) - 1)] if values else None


def mode(values):
    counts = {}
    for v in values:
        counts[v] = counts.get(v, 0) + 1
    best = max(counts.values())
    winners = [v for v, n in counts.items() if n == best]
    assert len(winners) == 1, "the data must not tie, engines break ties their own ways"
    return winners[0]


def compiled(project, query, dialect):
    return tarvix.compile_query(project, query, dialect)["sql"]


def check(engine, project, dialect, query, rows, ordered=False):
    sql = compiled(project, query, dialect)
    actual = engine.rows(sql)
    if not ordered:
        actual, rows = sorted(actual, key=sort_key), sorted(rows, key=sort_key)
    assert same_rows(actual, rows), "%s\nreturned %r\nexpected %r" % (sql, actual, rows)


REGION = CUSTOMERS.name + ".Region"
LABEL = GROUPS.name + '.label "x"'


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_combinations_of_dimensions(request, project, fixture, dialect):
    engine = request.getfixturevalue(fixture)
    quote = QUOTED[dialect]
    # Region beside status is read from the items (the only table reaching both): item 8 has no
    # customer, so a NULL region.
    check(
        engine,
        project,
        dialect,
        {"dimensions": [REGION, "status"]},
        sorted({(region_of_item(i), i[3]) for i in ITEMS.rows}, key=sort_key),
    )
    # Region and group label are read from the customers, so the customer-less item adds no NULL
    # row; the filter across the one-to-many road to the items asks that some item is not paid.
    unpaid = {i[7] for i in ITEMS.rows if i[3] != "paid"}
    check(
        engine,
        project,
        dialect,
        {
            "dimensions": [REGION, LABEL],
            "filters": ["%s.status <> 'paid'" % quote(ITEMS.name)],
        },
        list({(c[1], GROUP[c[2]][1]) for c in CUSTOMERS.rows if c[0] in unpaid}),
    )
    # A month bucket, latest first, bounded.
    months = sorted({dt.datetime(i[5].year, i[5].month, 1) for i in ITEMS.rows}, reverse=True)
    check(
        engine,
        project,
        dialect,
        {
            "dimensions": ["created at:month"],
            "order_by": [{"field": "created at_month", "desc": True}],
            "limit": 2,
        },
        [(m,) for m in months[:2]],
        ordered=True,
    )


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_first_and_last_values(request, project, fixture, dialect):
    engine = request.getfixturevalue(fixture)
    query = {
        "metrics": ["first_seen", "last_seen"],
        "dimensions": [LABEL],
        "define": {"first_seen": {"min": "created at"}, "last_seen": {"max": "created at"}},
    }
    times = {}
    for item in ITEMS.rows:
        customer = CUSTOMER.get(item[7])
        times.setdefault(GROUP[customer[2]][1] if customer else None, []).append(item[5])
    check(engine, project, dialect, query, [(k, min(v), max(v)) for k, v in times.items()])


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_quantiles_medians_and_modes(request, project, fixture, dialect):
    engine = request.getfixturevalue(fixture)
    rows = []
    for region, items in by_region(ITEMS.rows).items():
        paid = [i[1] for i in items if i[3] == "paid"]
        amounts = [i[1] for i in items]
        rows.append(
            (
                region,
                quantile_cont(paid, 0.5),
                quantile_disc(amounts, 0.25),
                quantile_cont([i[2] for i in items], 0.5),
                mode([i[6] for i in items]),
                max(float(a) for a in amounts) - quantile_disc(amounts, 0.5),
            )
        )
    query = {
        "metrics": ["p50", "p25", "typical", "usual_order", "spread"],
        "dimensions": [REGION],
    }
    check(engine, project, dialect, query, rows)


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_a_running_median_reads_every_row_up_to_each_month(request, project, fixture, dialect):
    engine = request.getfixturevalue(fixture)
    query = {
        "metrics": ["so_far"],
        "grain": "month",
        "define": {"so_far": {"metric": "typical", "cumulative": True}},
    }
    months = sorted({dt.datetime(i[5].year, i[5].month, 1) for i in ITEMS.rows})

    def month_after(m):
        return dt.datetime(m.year + m.month // 12, m.month % 12 + 1, 1)

    rows = [
        (m, quantile_cont([i[2] for i in ITEMS.rows if i[5] < month_after(m)], 0.5)) for m in months
    ]
    check(engine, project, dialect, query, rows)


@pytest.mark.parametrize("dialect", sorted(SQLGLOT))
def test_statements_read_in_every_dialect(project, dialect):
    queries = [
        {"dimensions": [REGION, "status"], "order_by": [{"field": "status"}], "limit": 3},
        {"dimensions": [REGION], "filters": ["id > 1"]},
        {
            "metrics": ["first_seen"],
            "dimensions": [LABEL],
            "define": {"first_seen": {"min": "created at"}},
        },
        {"metrics": ["p90"], "dimensions": ["status"]},
    ]
    if dialect != "sqlserver":
        queries.append({"metrics": ["p50", "p25", "typical", "usual_order"]})
    if dialect != "postgres":
        queries.append({"metrics": ["p90"], "dimensions": [REGION]})
    for query in queries:
        if dialect == "postgres" and "p90" in query.get("metrics", []):
            continue
        sql = compiled(project, query, dialect)
        statements = sqlglot.parse(sql, read=SQLGLOT[dialect])
        assert len(statements) == 1 and isinstance(statements[0], sqlglot.exp.Select), sql


@pytest.mark.parametrize(
    "query, dialect, code",
    [
        # The quantile counts each row: a dimension across the items would count customers again.
        ({"metrics": ["middle_id"], "dimensions": ["status"]}, "duckdb", "fan_out_join"),
        ({"metrics": ["p50"]}, "sqlserver", "aggregate_not_in_dialect"),
        ({"metrics": ["usual_order"]}, "sqlserver", "aggregate_not_in_dialect"),
        ({"metrics": ["p90"]}, "postgres", "aggregate_not_in_dialect"),
        ({"dimensions": [LABEL, "status"], "grain": "month"}, "duckdb", "no_metrics"),
    ],
)
def test_refusals(project, query, dialect, code):
    with pytest.raises(tarvix.QueryError) as info:
        compiled(project, query, dialect)
    assert info.value.code == code


def test_generate_sql_still_wants_metrics(project):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.generate_sql(project, {"metrics": [], "dimensions": ["status"]})
    assert info.value.code == "no_metrics"
