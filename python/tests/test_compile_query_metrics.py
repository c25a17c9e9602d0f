"""compile_query's metric language on a small subscriptions project: each metric bucketed and
ranged on its own time axis, metrics that read columns of related tables, and `having`. The
statements run on DuckDB and are compared with rows computed here from the same data."""

import csv
import datetime
import json
import os

import pytest
from cli_support import manifest

import tarvix

MANIFEST = manifest("subs", "'models/*.yml'")

# The data shows each wrong shape: a month without rows (2024-04), a leap day, a region that
# appears only in later months (APAC), an account without a region, subscriptions that never end.
ACCOUNTS = [  # account_id, region, created_at
    (1, "EU", "2024-01-05"),
    (2, "NA", "2024-01-20"),
    (3, None, "2024-02-29"),
    (4, "APAC", "2024-05-02"),
]
PLANS = [  # plan_id, tier, price
    (1, "basic", 10),
    (2, "pro", 50),
]
SUBSCRIPTIONS = [  # sub_id, account_id, plan_id, mrr, started_at, ended_at
    (1, 1, 1, 10, "2024-01-05", "2024-03-10"),
    (2, 1, 2, 50, "2024-02-01", None),
    (3, 2, 2, 50, "2024-01-20", "2024-02-29"),
    (4, 3, 1, 10, "2024-02-29", None),
    (5, 4, 2, 45, "2024-05-02", "2024-05-30"),
    (6, 2, 1, 12, "2024-03-03", "2024-05-01"),
]
INVOICES = [  # invoice_id, sub_id, amount, billed_at
    (1, 1, 10, "2024-01-31"),
    (2, 2, 50, "2024-02-29"),
    (3, 2, 50, "2024-03-31"),
    (4, 3, 50, "2024-01-31"),
    (5, 4, 10, "2024-03-01"),
    (6, 5, 45, "2024-05-31"),
    (7, 6, 12, "2024-03-31"),
]

MODELS = {
    "accounts": """\
        version: 1
        source: {format: csv, location: data/accounts.csv}
        table: {name: accounts}
        columns:
          - {name: account_id, type: int64}
          - {name: region, type: string}
          - {name: created_at, type: date, time_dimension: true}
        metrics:
          - {name: account_count, expr: COUNT(*)}
        """,
    "plans": """\
        version: 1
        source: {format: csv, location: data/plans.csv}
        table: {name: plans}
        columns:
          - {name: plan_id, type: int64}
          - {name: tier, type: string}
          - {name: price, type: int64}
        """,
    "subscriptions": """\
        version: 1
        source: {format: csv, location: data/subscriptions.csv}
        table: {name: subscriptions}
        columns:
          - {name: sub_id, type: int64}
          - {name: account_id, type: int64}
          - {name: plan_id, type: int64}
          - {name: mrr, type: int64}
          - {name: started_at, type: date, time_dimension: true}
          - {name: ended_at, type: date}
        metrics:
          - {name: mrr, expr: SUM(mrr)}
          - {name: churned, expr: COUNT(*), time_dimension: ended_at, filters: ["ended_at IS NOT NULL"]}
          - {name: churned_mrr, expr: SUM(mrr), time_dimension: ended_at}
          - {name: pro_mrr, expr: "SUM(CASE WHEN plans.tier = 'pro' THEN mrr ELSE 0 END)"}
          - {name: eu_subs, expr: COUNT(*), filters: ["accounts.region = 'EU'"]}
          - {name: list_price, expr: SUM(plans.price)}
        relationships:
          - {to: accounts, type: many_to_one, on: account_id}
          - {to: plans, type: many_to_one, on: plan_id}
          - {to: invoices, type: one_to_many, on: sub_id}
        """,
    "invoices": """\
        version: 1
        source: {format: csv, location: data/invoices.csv}
        table: {name: invoices}
        columns:
          - {name: invoice_id, type: int64}
          - {name: sub_id, type: int64}
          - {name: amount, type: int64}
          - {name: billed_at, type: date, time_dimension: true}
        metrics:
          - {name: billed, expr: SUM(amount)}
        relationships:
          - {to: subscriptions, type: many_to_one, on: sub_id}
        """,
}
DATA = {
    "accounts": (("account_id", "region", "created_at"), ACCOUNTS),
    "plans": (("plan_id", "tier", "price"), PLANS),
    "subscriptions": (
        ("sub_id", "account_id", "plan_id", "mrr", "started_at", "ended_at"),
        SUBSCRIPTIONS,
    ),
    "invoices": (("invoice_id", "sub_id", "amount", "billed_at"), INVOICES),
}


def write_project(make_project, models=MODELS):
    root = make_project(
        {"semantic.yml": MANIFEST, **{f"models/{n}.yml": t for n, t in models.items()}}
    )
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    for name, (header, rows) in DATA.items():
        with open(os.path.join(root, "data", f"{name}.csv"), "w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(header)
            writer.writerows([["" if v is None else v for v in row] for row in rows])
    return root


@pytest.fixture
def subs(make_project):
    return write_project(make_project)


def run(root, query):
    duckdb = pytest.importorskip("duckdb")
    sql = tarvix.compile_query(root, query)["sql"]
    previous = os.getcwd()
    os.chdir(root)
    try:
        rows = duckdb.connect().execute(sql).fetchall()
    finally:
        os.chdir(previous)
    out = [
        tuple(
            v.isoformat()[:10] if isinstance(v, (datetime.date, datetime.datetime)) else v
            for v in row
        )
        for row in rows
    ]
    return sorted(out, key=lambda row: [(v is None, v) for v in row])


def month(text):
    return None if text is None else text[:7] + "-01"


ACCOUNT = {a[0]: a for a in ACCOUNTS}
PLAN = {p[0]: p for p in PLANS}


def total(rows, key, value):
    out = {}
    for row in rows:
        k = key(row)
        out[k] = out.get(k, 0) + value(row)
    return out


def combine(*maps):
    """Rows keyed by the union of the maps' keys (tuples spread), NULL where a map lacks one."""
    keys = sorted(
        {k for m in maps for k in m},
        key=lambda k: [(v is None, v) for v in (k if isinstance(k, tuple) else (k,))],
    )
    return [(*(k if isinstance(k, tuple) else (k,)), *(m.get(k) for m in maps)) for k in keys]


def started(s):
    return s[4]


def ended(s):
    return s[5]


# --- One time axis per metric -----------------------------------------------------------------


def test_each_metric_is_bucketed_by_its_own_axis(subs):
    mrr = total(SUBSCRIPTIONS, lambda s: month(started(s)), lambda s: s[3])
    churned = total(SUBSCRIPTIONS, lambda s: month(ended(s)), lambda s: 1 if ended(s) else 0)
    rows = run(subs, {"metrics": ["mrr", "churned"], "grain": "month"})
    assert rows == combine(mrr, churned)
    # Asked alone each metric gives the same numbers.
    assert run(subs, {"metrics": ["mrr"], "grain": "month"}) == combine(mrr)
    # Two metrics on the second axis share one part; the first axis keeps its own.
    churned_mrr = total(SUBSCRIPTIONS, lambda s: month(ended(s)), lambda s: s[3])
    assert run(subs, {"metrics": ["churned", "mrr", "churned_mrr"], "grain": "month"}) == combine(
        churned, mrr, churned_mrr
    )


def test_each_metric_is_ranged_on_its_own_axis_with_dimensions(subs):
    def inside(day):
        return day is not None and "2024-02-01" <= day < "2024-06-01"

    def region(s):
        return ACCOUNT[s[1]][1]

    # With a grain, a dimension of a joined table (NULL region included) and a range.
    mrr = total(
        [s for s in SUBSCRIPTIONS if inside(started(s))],
        lambda s: (month(started(s)), region(s)),
        lambda s: s[3],
    )
    churned = total(
        [s for s in SUBSCRIPTIONS if inside(ended(s))],
        lambda s: (month(ended(s)), region(s)),
        lambda s: 1,
    )
    query = {
        "metrics": ["mrr", "churned"],
        "dimensions": ["accounts.region"],
        "grain": "month",
        "time_range": {"start": "2024-02-01", "end": "2024-06-01"},
    }
    assert run(subs, query) == combine(mrr, churned)
    # Without a grain the range still applies to each axis: one row per region.
    mrr = total([s for s in SUBSCRIPTIONS if inside(started(s))], region, lambda s: s[3])
    churned = total([s for s in SUBSCRIPTIONS if inside(ended(s))], region, lambda s: 1)
    query = {
        "metrics": ["mrr", "churned"],
        "dimensions": ["region"],
        "time_range": {"start": "2024-02-01", "end": "2024-06-01"},
    }
    assert run(subs, query) == combine(mrr, churned)
    # With metrics of another table too.
    billed = total([i for i in INVOICES if inside(i[3])], lambda i: month(i[3]), lambda i: i[2])
    churned = total(
        [s for s in SUBSCRIPTIONS if inside(ended(s))], lambda s: month(ended(s)), lambda s: 1
    )
    mrr = total(
        [s for s in SUBSCRIPTIONS if inside(started(s))],
        lambda s: month(started(s)),
        lambda s: s[3],
    )
    query = {
        "metrics": ["billed", "churned", "mrr"],
        "grain": "month",
        "time_range": {"start": "2024-02-01", "end": "2024-06-01"},
    }
    assert run(subs, query) == combine(billed, churned, mrr)


def test_columns_name_each_metrics_axis(subs):
    compiled = tarvix.compile_query(
        subs, {"metrics": ["mrr", "churned", "billed"], "grain": "week"}
    )
    assert [
        (c["name"], c["kind"], c["table"], c["column"], c["grain"], c["type"])
        for c in compiled["columns"]
    ] == [
        # Axes differ: the bucket is named after none of them.
        ("period_week", "time_bucket", None, None, "week", "date"),
        ("mrr", "metric", "subscriptions", "started_at", None, None),
        ("churned", "metric", "subscriptions", "ended_at", None, None),
        ("billed", "metric", "invoices", "billed_at", None, None),
    ]
    # One axis: the bucket is named after it.
    compiled = tarvix.compile_query(subs, {"metrics": ["churned", "churned_mrr"], "grain": "week"})
    assert [c["name"] for c in compiled["columns"]] == ["ended_at_week", "churned", "churned_mrr"]
    assert compiled["sql"].count("SELECT") == 1


SQLGLOT = {
    "duckdb": "duckdb",
    "postgres": "postgres",
    "databricks": "databricks",
    "snowflake": "snowflake",
    "sqlserver": "tsql",
}


@pytest.mark.parametrize("dialect", sorted(SQLGLOT))
def test_sqlglot_reads_every_shape_in_every_dialect(subs, dialect):
    sqlglot = pytest.importorskip("sqlglot")
    queries = [
        {
            "metrics": ["mrr", "churned"],
            "dimensions": ["accounts.region"],
            "grain": "month",
            "time_range": {"start": "2024-02-01"},
            "order_by": [{"field": "mrr", "desc": True}],
            "limit": 3,
        },
        {"metrics": ["mrr", "churned"], "time_range": {"end": "2024-02-01"}},
        {"metrics": ["pro_mrr", "eu_subs", "list_price"], "dimensions": ["accounts.region"]},
        {
            "metrics": ["mrr"],
            "dimensions": ["accounts.created_at:week", "ended_at:quarter"],
            "grain": "month",
        },
    ]
    for query in queries:
        sql = tarvix.compile_query(subs, query, dialect)["sql"]
        assert sqlglot.parse_one(sql, read=SQLGLOT[dialect]) is not None, sql


# --- Metrics that read related tables -----------------------------------------------------------


def test_metrics_read_columns_of_related_tables(subs):
    def pro(s):
        return s[3] if PLAN[s[2]][1] == "pro" else 0

    def region(s):
        return ACCOUNT[s[1]][1]

    eu = total(SUBSCRIPTIONS, region, lambda s: 1 if region(s) == "EU" else 0)
    assert run(subs, {"metrics": ["pro_mrr", "eu_subs", "list_price"]}) == [
        (sum(pro(s) for s in SUBSCRIPTIONS), eu["EU"], sum(PLAN[s[2]][2] for s in SUBSCRIPTIONS))
    ]
    # The metric's own join and the dimension's join are one join.
    by_region = run(subs, {"metrics": ["pro_mrr", "eu_subs"], "dimensions": ["accounts.region"]})
    assert by_region == combine(total(SUBSCRIPTIONS, region, pro), eu)
    # With a grain and metrics of another table beside them.
    billed = total(INVOICES, lambda i: month(i[3]), lambda i: i[2])
    assert run(subs, {"metrics": ["pro_mrr", "billed"], "grain": "month"}) == combine(
        total(SUBSCRIPTIONS, lambda s: month(started(s)), pro), billed
    )
    sql = tarvix.compile_query(subs, {"metrics": ["eu_subs"], "dimensions": ["accounts.region"]})[
        "sql"
    ]
    assert sql.count("LEFT JOIN") == 1


def variant(metric):
    """The subscriptions model with one more metric."""
    models = dict(MODELS)
    models["subscriptions"] = MODELS["subscriptions"].replace(
        "        relationships:", "          - " + metric + "\n        relationships:"
    )
    return models


@pytest.mark.parametrize(
    "metric, expected",
    [
        (
            "{name: bad, expr: \"SUM(CASE WHEN plans.teir = 'pro' THEN 1 END)\"}",
            {
                "code": "unknown_column",
                "name": "plans.teir",
                "suggestions": ["plans.tier"],
                "table": "plans",
            },
        ),
        (
            "{name: bad, expr: COUNT(*), filters: [\"acounts.region = 'EU'\"]}",
            {
                "code": "unknown_column",
                "name": "acounts.region",
                "suggestions": ["accounts.region"],
                "table": "acounts",
            },
        ),
        # Invoices repeat each subscription: SUM would count it once per invoice.
        (
            "{name: bad, expr: SUM(invoices.amount)}",
            {"code": "fan_out_join", "from": "subscriptions", "to": "invoices"},
        ),
        (
            "{name: bad, expr: SUM(lonely.x)}",
            {"code": "no_join_path", "from": "subscriptions", "to": "lonely"},
        ),
    ],
)
def test_metric_references_refused(make_project, metric, expected):
    models = variant(metric) | {
        "lonely": "version: 1\nsource: {format: csv, location: data/l.csv}\n"
        "table: {name: lonely}\ncolumns:\n  - {name: x, type: int64}\n"
    }
    root = write_project(make_project, models)
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(root, {"metrics": ["bad"]})
    assert info.value.error == expected
    # Other metrics of the table are unaffected.
    assert tarvix.compile_query(root, {"metrics": ["mrr"]})["sql"]


def test_check_reports_unresolvable_metric_references(make_project):
    models = variant(
        '{name: bad, expr: "SUM(invoices.amount) + SUM(plans.prise)", filters: ["nowhere.x = 1"]}'
    )
    root = write_project(make_project, models)
    findings = [
        (f["line"], f["column"], f["rule"], f["message"])
        for f in tarvix.check(root)
        if f["file"] == "models/subscriptions.yml" and f["severity"] == "error"
    ]
    line = (
        1
        + [i for i, text in enumerate(models["subscriptions"].splitlines()) if "name: bad" in text][
            0
        ]
    )
    assert findings == [
        (
            line,
            28,
            "unreachable-reference",
            "metric `bad` references `invoices.amount`, reached from `subscriptions` only across the fan-out "
            "from `subscriptions` to `invoices`, which would repeat its rows",
        ),
        (
            line,
            51,
            "unknown-column",
            "metric `bad` references unknown column `prise` of table `plans`; did you mean `price`?",
        ),
        (
            line,
            77,
            "unknown-column",
            "metric `bad` filter references `nowhere.x` of unknown table `nowhere`",
        ),
    ]
    # The project's own metrics reading related tables check clean.
    assert [f for f in tarvix.check(write_project(make_project)) if f["severity"] == "error"] == []


# --- having --------------------------------------------------------------------------------------


def region(s):
    return ACCOUNT[s[1]][1]


SUB = {s[0]: s for s in SUBSCRIPTIONS}
MRR_BY_REGION = total(SUBSCRIPTIONS, region, lambda s: s[3])
CHURNED_BY_REGION = total(SUBSCRIPTIONS, region, lambda s: 1 if ended(s) else 0)
BILLED_BY_REGION = total(INVOICES, lambda i: region(SUB[i[1]]), lambda i: i[2])


def test_having_keeps_groups_after_aggregation_and_combining(subs):
    both = combine(MRR_BY_REGION, BILLED_BY_REGION)
    # Across two tables, on a metric of each.
    assert run(
        subs,
        {
            "metrics": ["mrr", "billed"],
            "dimensions": ["accounts.region"],
            "having": ["billed > 50", "mrr < 100"],
        },
    ) == [row for row in both if row[2] is not None and row[2] > 50 and row[1] < 100]
    # An OR beside another condition keeps its parentheses; qualified names.
    assert run(
        subs,
        {
            "metrics": ["mrr", "billed"],
            "dimensions": ["region"],
            "having": ["invoices.billed < 20 OR subscriptions.mrr > 60", "mrr > 0"],
        },
    ) == [
        row for row in both if ((row[2] is not None and row[2] < 20) or row[1] > 60) and row[1] > 0
    ]
    # A metric that is not requested: computed, tested, not output.
    assert run(
        subs, {"metrics": ["mrr"], "dimensions": ["region"], "having": ["churned >= 1"]}
    ) == [(k, v) for k, v in combine(MRR_BY_REGION) if CHURNED_BY_REGION[k] >= 1]
    # On another time axis, with a grain: each metric in its own bucket.
    mrr = total(SUBSCRIPTIONS, lambda s: month(started(s)), lambda s: s[3])
    churned = total(SUBSCRIPTIONS, lambda s: month(ended(s)), lambda s: 1 if ended(s) else 0)
    assert run(subs, {"metrics": ["mrr"], "grain": "month", "having": ["churned > 0"]}) == [
        (k, mrr.get(k)) for k in sorted(churned, key=lambda k: (k is None, k)) if churned[k] > 0
    ]
    # Without dimensions: one row or none.
    assert run(subs, {"metrics": ["mrr"], "having": ["mrr > 1000"]}) == []
    assert run(subs, {"metrics": ["mrr"], "having": ["mrr > 10"]}) == [
        (sum(s[3] for s in SUBSCRIPTIONS),)
    ]


@pytest.mark.parametrize(
    "having, expected",
    [
        (["churnd > 1"], {"code": "unknown_metric", "name": "churnd", "suggestions": ["churned"]}),
        (
            ["invoices.bild > 1"],
            {"code": "unknown_metric", "name": "invoices.bild", "suggestions": ["invoices.billed"]},
        ),
        (
            ["SUM(mrr) > 1"],
            {
                "code": "bad_expression",
                "expr": "SUM(mrr) > 1",
                "message": "an expression over metrics compares and combines their values, which "
                "are aggregated already: name the metrics instead of calling an aggregate",
            },
        ),
        (
            ["mrr >"],
            {
                "code": "bad_expression",
                "expr": "mrr >",
                "message": "sql parser error: Expected: an expression, found: EOF",
            },
        ),
    ],
)
def test_having_refusals(subs, having, expected):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(subs, {"metrics": ["mrr"], "having": having})
    assert info.value.error == expected
    # Only what did not parse is said to have failed to parse.
    parsed = expected.get("message", "").startswith("sql parser error")
    assert ("failed to parse" in info.value.message) == parsed


@pytest.mark.parametrize("dialect", sorted(SQLGLOT))
def test_having_in_every_dialect(subs, dialect):
    sqlglot = pytest.importorskip("sqlglot")
    for query in [
        {
            "metrics": ["mrr", "billed"],
            "dimensions": ["region"],
            "limit": 2,
            "having": ["billed > 1 OR mrr < 2", "churned > 0"],
        },
        {
            "metrics": ["mrr"],
            "grain": "month",
            "having": ["churned > 0"],
            "order_by": [{"field": "mrr"}],
        },
    ]:
        sql = tarvix.compile_query(subs, query, dialect)["sql"]
        assert sqlglot.parse_one(sql, read=SQLGLOT[dialect]) is not None, sql


def test_having_on_the_command(subs):
    from cli_support import tarvix_run

    done = tarvix_run(
        "sql", subs, "-m", "mrr", "-d", "region", "--having", "churned >= 1", "--format", "json"
    )
    assert done.returncode == 0, done.stderr
    assert (
        json.loads(done.stdout)["sql"]
        == tarvix.compile_query(
            subs, {"metrics": ["mrr"], "dimensions": ["region"], "having": ["churned >= 1"]}
        )["sql"]
    )
    done = tarvix_run("sql", subs, "-m", "mrr", "--having", "churnd > 1")
    assert done.returncode == 1 and "churned" in done.stderr


# --- A grain on any time column -------------------------------------------------------------------


def test_a_grain_on_any_time_column(subs):
    # A joined table's column (the leap-day account in February), beside the query's own grain.
    cohort = total(
        SUBSCRIPTIONS, lambda s: (month(started(s)), month(ACCOUNT[s[1]][2])), lambda s: s[3]
    )
    rows = run(
        subs, {"metrics": ["mrr"], "dimensions": ["accounts.created_at:month"], "grain": "month"}
    )
    assert rows == combine(cohort)
    # A bare column of the base table that is not its time dimension; NULL stays its own group.
    assert run(subs, {"metrics": ["mrr"], "dimensions": ["ended_at:year"]}) == combine(
        total(
            SUBSCRIPTIONS,
            lambda s: None if ended(s) is None else ended(s)[:4] + "-01-01",
            lambda s: s[3],
        )
    )
    compiled = tarvix.compile_query(
        subs, {"metrics": ["mrr"], "dimensions": ["accounts.created_at:quarter"]}
    )
    assert [
        (c["name"], c["kind"], c["table"], c["column"], c["grain"]) for c in compiled["columns"]
    ] == [
        ("created_at_quarter", "dimension", "accounts", "created_at", "quarter"),
        ("mrr", "metric", "subscriptions", None, None),
    ]
    # generate_sql has no such dimensions.
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.generate_sql(subs, {"metrics": ["mrr"], "dimensions": ["ended_at:year"]})
    assert info.value.code == "unknown_dimension"


@pytest.mark.parametrize(
    "dimension, expected",
    [
        (
            "created_at:mnth",
            {
                "code": "unknown_grain",
                "name": "created_at:mnth",
                "grain": "mnth",
                "suggestions": ["month"],
            },
        ),
        (
            "created_at:",
            {
                "code": "unknown_grain",
                "name": "created_at:",
                "grain": "",
                "suggestions": [*tarvix.GRAINS, *tarvix.DATE_PARTS],
            },
        ),
        (
            "accounts.region:month",
            {
                "code": "not_a_time_column",
                "name": "accounts.region:month",
                "table": "accounts",
                "column": "region",
                "type": "string",
            },
        ),
        (
            "accounts.createdat:month",
            {
                "code": "unknown_dimension",
                "name": "accounts.createdat",
                "suggestions": ["created_at"],
            },
        ),
        # A time column across a fan-out is refused as any dimension there is.
        (
            "invoices.billed_at:month",
            {"code": "fan_out_join", "from": "subscriptions", "to": "invoices"},
        ),
    ],
)
def test_grain_dimension_refusals(subs, dimension, expected):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(subs, {"metrics": ["mrr"], "dimensions": [dimension]})
    assert info.value.error == expected and info.value.message


# --- Definitions in the query ---------------------------------------------------------------------


def test_definitions_combine_metrics_of_two_tables(subs):
    # A ratio across tables per region; a NULL denominator (no churn) filled, also where `having`
    # reads it; a definition over another one.
    per_churn = {
        k: (BILLED_BY_REGION[k] / CHURNED_BY_REGION[k] if CHURNED_BY_REGION[k] else -1)
        for k in BILLED_BY_REGION
    }
    query = {
        "metrics": ["billed_per_mrr", "per_churn", "mrr", "twice"],
        "dimensions": ["region"],
        "define": {
            "billed_per_mrr": {"expr": "billed * 1.0 / NULLIF(subscriptions.mrr, 0)"},
            "per_churn": {"expr": "billed * 1.0 / NULLIF(churned, 0)", "fill_nulls_with": -1},
            "twice": {"expr": "2 * (per_churn + 1)"},
        },
    }
    rows = run(subs, query)
    expected = [
        (
            k,
            BILLED_BY_REGION[k] / MRR_BY_REGION[k],
            per_churn[k],
            MRR_BY_REGION[k],
            2 * (per_churn[k] + 1),
        )
        for k in sorted(MRR_BY_REGION, key=lambda k: (k is None, k))
    ]
    assert [r[0] for r in rows] == [e[0] for e in expected]
    for row, want in zip(rows, expected):
        assert [float(v) for v in row[1:]] == pytest.approx(list(want[1:])), row
    kept = run(subs, query | {"having": ["per_churn < 0 OR twice > 100"]})
    assert [r[0] for r in kept] == [
        k
        for k in sorted(MRR_BY_REGION, key=lambda k: (k is None, k))
        if per_churn[k] < 0 or 2 * (per_churn[k] + 1) > 100
    ]
    compiled = tarvix.compile_query(subs, query)
    assert [(c["name"], c["kind"], c["table"], c["metric"]) for c in compiled["columns"]][1:3] == [
        ("billed_per_mrr", "metric", None, "billed_per_mrr"),
        ("per_churn", "metric", None, "per_churn"),
    ]


@pytest.mark.parametrize(
    "define, expected",
    [
        (
            {"a": {"expr": "b + 1"}, "b": {"expr": "mrr / a"}},
            {"code": "definition_cycle", "names": ["a", "b", "a"]},
        ),
        (
            {"a": {"expr": "churnd"}},
            {"code": "unknown_metric", "name": "churnd", "suggestions": ["churned"]},
        ),
        (
            {"a": {"expr": "SUM(mrr)"}},
            {
                "code": "bad_expression",
                "expr": "SUM(mrr)",
                "message": "an expression over metrics compares and combines their values, which "
                "are aggregated already: name the metrics instead of calling an aggregate",
            },
        ),
        (
            {"a": {"expr": "1 + 1"}},
            {
                "code": "bad_expression",
                "expr": "1 + 1",
                "message": "a definition must name at least one metric",
            },
        ),
        (
            {"a": {"expr": "mrr"}, "billed": {"expr": "mrr"}},
            {"code": "definition_shadows_metric", "name": "billed", "metric": "invoices.billed"},
        ),
    ],
)
def test_definition_refusals(subs, define, expected):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(subs, {"metrics": ["a"], "define": define})
    assert info.value.error == expected


@pytest.mark.parametrize(
    "define, message",
    [
        (
            {"a": {"expr": "mrr", "lag": 1}},
            "unknown field `lag`, expected one of `expr`, `fill_nulls_with`, `metric`, "
            "`offset`, `window`, `to_grain`, `cumulative`, `max`, `min`",
        ),
        ({"a": {"fill_nulls_with": 0}}, "missing field `expr`"),
        (
            {"a": {"expr": "mrr", "fill_nulls_with": "0"}},
            'invalid type: string "0", expected a number',
        ),
        ({"a": "mrr"}, 'invalid type: string "mrr", expected struct Definition'),
    ],
)
def test_definitions_that_do_not_read(subs, define, message):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(subs, {"metrics": ["a"], "define": define})
    assert info.value.code == "bad_query" and info.value.message == "bad query: " + message


@pytest.mark.parametrize("dialect", sorted(SQLGLOT))
def test_definitions_in_every_dialect(subs, dialect):
    sqlglot = pytest.importorskip("sqlglot")
    query = {
        "metrics": ["ratio", "mrr"],
        "dimensions": ["region"],
        "grain": "quarter",
        "define": {"ratio": {"expr": "billed / NULLIF(churned, 0)", "fill_nulls_with": 0.5}},
        "having": ["ratio > 0"],
        "order_by": [{"field": "ratio", "desc": True}],
        "limit": 4,
    }
    sql = tarvix.compile_query(subs, query, dialect)["sql"]
    assert sqlglot.parse_one(sql, read=SQLGLOT[dialect]) is not None, sql


def test_definitions_on_the_command(subs):
    from cli_support import tarvix_run

    definition = '{"expr": "billed / NULLIF(mrr, 0)", "fill_nulls_with": 0}'
    done = tarvix_run(
        "sql",
        subs,
        "-m",
        "ratio",
        "-d",
        "region",
        "--define",
        "ratio=" + definition,
        "--format",
        "json",
    )
    assert done.returncode == 0, done.stderr
    assert (
        json.loads(done.stdout)["sql"]
        == tarvix.compile_query(
            subs,
            {
                "metrics": ["ratio"],
                "dimensions": ["region"],
                "define": {"ratio": json.loads(definition)},
            },
        )["sql"]
    )
    done = tarvix_run("sql", subs, "-m", "ratio", "--define", "ratio")
    assert done.returncode == 2 and "NAME=JSON" in done.stderr
