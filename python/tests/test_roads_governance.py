"""Roads on a small billing project: accounts with a parent account (a relationship of the table to
itself), invoices billed to one account and paid by another (two relationships to accounts), and
invoice lines. A metric's grain rules, a metric that names its road or would have to guess one,
and a road taken everywhere a dimension goes: the sort, the values, the listing."""

import json
from pathlib import Path

import duckdb
import pytest
from cli_support import tarvix_run

import tarvix

MANIFEST = """\
    tarvix: 1
    project:
      name: billing
    models:
      - models/*.yml
    """

ACCOUNTS = """\
    version: 1
    source: {format: parquet, location: data/accounts.parquet}
    table: {name: accounts}
    columns:
      - {name: account_id, type: int64, primary_key: true}
      - {name: parent_account_id, type: int64}
      - {name: name, type: string}
      - {name: region, type: string}
      - {name: created_at, type: timestamp}
    metrics:
      - {name: account_count, expr: COUNT(*)}
    relationships:
      - {to: accounts, type: many_to_one, columns: {local: parent_account_id, remote: account_id}}
    """

INVOICES = """\
    version: 1
    source: {format: parquet, location: data/invoices.parquet}
    table: {name: invoices}
    columns:
      - {name: invoice_id, type: int64, primary_key: true}
      - {name: billed_to_account_id, type: int64}
      - {name: paid_by_account_id, type: int64}
      - {name: amount, type: int64}
      - {name: issued_at, type: timestamp, time_dimension: true}
    metrics:
      - {name: billed, expr: SUM(amount), valid_grains: [month, quarter, year]}
      - {name: paid_in_eu, expr: "SUM(CASE WHEN accounts(paid_by_account_id).region = 'EU' THEN amount END)"}
      - {name: paid_in_eu_filtered, expr: SUM(amount), filters: ["accounts(paid_by_account_id).region = 'EU'"]}
    relationships:
      - {to: accounts, type: many_to_one, columns: {local: billed_to_account_id, remote: account_id}}
      - {to: accounts, type: many_to_one, columns: {local: paid_by_account_id, remote: account_id}}
      - {to: invoice_lines, type: one_to_many, columns: {local: invoice_id, remote: invoice_id}}
    """

INVOICE_LINES = """\
    version: 1
    source: {format: parquet, location: data/invoice_lines.parquet}
    table: {name: invoice_lines}
    columns:
      - {name: line_id, type: int64, primary_key: true}
      - {name: invoice_id, type: int64}
      - {name: product, type: string}
    metrics:
      - {name: line_count, expr: COUNT(*)}
    relationships:
      - {to: invoices, type: many_to_one, columns: {local: invoice_id, remote: invoice_id}}
    """

# The billed account and the paying account differ in region on every invoice, so a metric that
# takes the wrong road gives another number: paid in the EU is 40 + 7 = 47, billed in the EU 1100.
ROWS = {
    "accounts": (
        "account_id BIGINT, parent_account_id BIGINT, name VARCHAR, region VARCHAR, created_at TIMESTAMP",
        [
            (1, None, "Acme Group", "EU", "2023-01-01"),
            (2, 1, "Acme France", "EU", "2023-02-01"),
            (3, 1, "Acme US", "US", "2023-03-01"),
            (4, None, "Solo", "US", "2023-04-01"),
        ],
    ),
    "invoices": (
        "invoice_id BIGINT, billed_to_account_id BIGINT, paid_by_account_id BIGINT, amount BIGINT, "
        "issued_at TIMESTAMP",
        [
            (10, 2, 3, 100, "2024-01-05"),
            (11, 3, 2, 40, "2024-01-20"),
            (12, 4, 2, 7, "2024-02-03"),
            (13, 2, 4, 1000, "2024-02-10"),
        ],
    ),
    "invoice_lines": (
        "line_id BIGINT, invoice_id BIGINT, product VARCHAR",
        [(100, 10, "seat"), (101, 10, "seat"), (102, 11, "support")],
    ),
}


def billing_files(**changes):
    files = {
        "semantic.yml": MANIFEST,
        "models/accounts.yml": ACCOUNTS,
        "models/invoices.yml": INVOICES,
        "models/invoice_lines.yml": INVOICE_LINES,
    }
    files.update(changes)
    return files


@pytest.fixture
def billing(make_project):
    root = make_project(billing_files())
    (Path(root) / "data").mkdir()
    con = duckdb.connect()
    for table, (columns, rows) in ROWS.items():
        con.execute(f"CREATE TABLE {table} ({columns})")
        marks = ", ".join("?" * len(rows[0]))
        con.executemany(f"INSERT INTO {table} VALUES ({marks})", rows)
        con.execute(f"COPY {table} TO '{root}/data/{table}.parquet' (FORMAT parquet)")
    return root


def rows(project, monkeypatch, query):
    monkeypatch.chdir(project)
    sql = tarvix.compile_query(".", query)["sql"]
    return duckdb.connect().execute(sql).fetchall()


def refusal(project, query):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(project, query)
    return info.value.error


def with_invoice_metric(make_project, metric):
    """The billing project with one more invoices metric (its YAML flow mapping)."""
    invoices = INVOICES.replace(
        "    relationships:\n", f"      - {metric}\n    relationships:\n", 1
    )
    return make_project(billing_files(**{"models/invoices.yml": invoices}))


# A grain dimension on a metric's own rows is the metric asked at that grain.
GRAINS = [  # (query, the grain refused, or None where the query is answered)
    ({"metrics": ["billed"], "dimensions": ["issued_at:day"]}, "day"),
    ({"metrics": ["billed"], "dimensions": ["invoices.issued_at:week"]}, "week"),
    (
        {
            "metrics": ["per_account"],
            "dimensions": ["issued_at:day"],
            "define": {"per_account": {"expr": "billed / account_count"}},
        },
        "day",
    ),
    ({"metrics": ["billed"], "dimensions": ["issued_at:month"]}, None),
    ({"metrics": ["billed"], "dimensions": ["issued_at:quarter"], "grain": "year"}, None),
    # Another table's time: a cohort of the billed account, not the invoices bucketed.
    (
        {"metrics": ["billed"], "dimensions": ["accounts(billed_to_account_id).created_at:day"]},
        None,
    ),
]


@pytest.mark.parametrize("query, grain", GRAINS)
def test_a_grain_dimension_is_held_to_the_metrics_valid_grains(billing, query, grain):
    if grain is None:
        assert tarvix.compile_query(billing, query)["sql"]
        return
    # Refused as the same grain asked as the query's `grain` is.
    as_grain = dict(query, dimensions=[], grain=grain)
    assert (
        refusal(billing, query)
        == refusal(billing, as_grain)
        == {
            "code": "incompatible_grain",
            "metric": "billed",
            "grain": grain,
            "valid": ["month", "quarter", "year"],
        }
    )


def test_a_metric_reads_along_the_road_it_names(billing, monkeypatch):
    # One question three ways: the road in the metric's expression, in its filter, in the query's
    # filter; each is the paying account's region, never the billed one's.
    paid = [
        rows(billing, monkeypatch, {"metrics": ["paid_in_eu"]}),
        rows(billing, monkeypatch, {"metrics": ["paid_in_eu_filtered"]}),
        rows(
            billing,
            monkeypatch,
            {"metrics": ["billed"], "filters": ["accounts(paid_by_account_id).region = 'EU'"]},
        ),
    ]
    assert paid == [[(47,)]] * 3
    # Beside a dimension along another road, each road joined once under its own alias.
    compiled = tarvix.compile_query(
        billing,
        {
            "metrics": ["paid_in_eu"],
            "dimensions": ["accounts(paid_by_account_id)->accounts(parent_account_id).name"],
        },
    )
    assert compiled["sql"].count("LEFT JOIN") == 2
    assert sorted(
        rows(
            billing,
            monkeypatch,
            {
                "metrics": ["paid_in_eu"],
                "dimensions": ["accounts(paid_by_account_id)->accounts(parent_account_id).name"],
            },
        ),
        key=str,
    ) == [("Acme Group", 47), (None, None)]
    assert [f for f in tarvix.check(billing) if f["severity"] == "error"] == []


def test_a_metric_reading_a_table_two_roads_reach_is_refused_and_reported(
    make_project, monkeypatch
):
    project = with_invoice_metric(
        make_project,
        "{name: regional, expr: \"SUM(CASE WHEN accounts.region = 'EU' THEN amount END)\"}",
    )
    roads = ["accounts(billed_to_account_id).region", "accounts(paid_by_account_id).region"]
    query = {"metrics": ["regional"]}
    # Refused even though generate_sql writes the query (without the join, as its rules fix).
    assert tarvix.generate_sql(project, query)
    assert refusal(project, query) == {
        "code": "ambiguous_road",
        "name": "accounts.region",
        "roads": roads,
    }
    reported = [
        (f["rule"], f["severity"], f["line"], f["column"], f["end_column"], f["message"])
        for f in tarvix.check(project)
        if f["severity"] == "error"
    ]
    text = (Path(project) / "models/invoices.yml").read_text().splitlines()
    line = [n for n, written in enumerate(text, 1) if "regional" in written][0]
    column = text[line - 1].index("accounts.region") + 1
    assert reported == [
        (
            "ambiguous-road",
            "error",
            line,
            column,
            column + len("accounts.region"),
            "metric `regional` references `accounts.region`, but several roads of the same length "
            "lead from `invoices` to `accounts`; name the road: `%s` or `%s`" % tuple(roads),
        )
    ]
    # Each road listed, written into the metric, answers the query.
    for road in roads:
        named = with_invoice_metric(
            make_project,
            "{name: regional, expr: \"SUM(CASE WHEN %s = 'EU' THEN amount END)\"}" % road,
        )
        assert [f for f in tarvix.check(named) if f["severity"] == "error"] == []
        assert tarvix.compile_query(named, query)["sql"]


# A road in a metric that cannot be followed: what check reports at its place, and what
# compile_query refuses the metric with.
BROKEN = [  # (expression, check rule, query error code)
    (
        "SUM(CASE WHEN accounts(paid).region = 'EU' THEN amount END)",
        "unreachable-reference",
        "unknown_road",
    ),
    (
        "SUM(CASE WHEN accounts(paid_by_account_id).regoin = 'EU' THEN amount END)",
        "unknown-column",
        "unknown_column",
    ),
    (
        "SUM(CASE WHEN invoice_lines(invoice_id).product = 'seat' THEN amount END)",
        "unreachable-reference",
        "fan_out_join",
    ),
    (
        "SUM(CASE WHEN accounts(paid_by_account_id)->accounts(account_id).name = 'x' THEN amount END)",
        "unreachable-reference",
        "fan_out_join",
    ),
]


@pytest.mark.parametrize("expr, rule, code", BROKEN)
def test_a_road_a_metric_cannot_follow_is_reported_and_refused(make_project, expr, rule, code):
    project = with_invoice_metric(make_project, '{name: broken, expr: "%s"}' % expr)
    errors = [f for f in tarvix.check(project) if f["severity"] == "error"]
    assert [f["rule"] for f in errors] == [rule]
    # At the road, not at the whole expression.
    assert errors[0]["end_column"] - errors[0]["column"] == len(
        expr.split(" WHEN ")[1].split(" ")[0]
    )
    assert refusal(project, {"metrics": ["broken"]})["code"] == code


@pytest.mark.parametrize("field", ["accounts(paid_by_account_id).region", "issued_at:month"])
def test_order_by_takes_a_dimension_as_the_query_writes_it(billing, monkeypatch, field):
    dimensions = [
        "accounts(billed_to_account_id).region",
        "accounts(paid_by_account_id).region",
        "issued_at:month",
    ]
    query = {
        "metrics": ["billed"],
        "dimensions": dimensions,
        "order_by": [{"field": field, "desc": True}],
    }
    got = rows(billing, monkeypatch, query)
    at = dimensions.index(field)
    assert [row[at] for row in got] == sorted((row[at] for row in got), reverse=True)
    assert len(got) == 4


def test_values_take_a_road_as_the_listing_prints_it(billing):
    plain = tarvix.compile_values(billing, "accounts.name")
    for road in [
        "accounts(parent_account_id).name",
        "accounts(paid_by_account_id)->accounts(parent_account_id).name",
    ]:
        assert tarvix.compile_values(billing, road) == plain
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_values(billing, "accounts(parent).name")
    error = info.value.error
    assert (error["code"], error["hop"]) == ("unknown_road", "accounts(parent)")
    assert error["suggestions"] == ["accounts(parent_account_id)", "accounts(account_id)"]
    for hop in error["suggestions"]:
        assert (
            tarvix.compile_values(billing, "accounts(parent).name".replace("accounts(parent)", hop))
            == plain
        )
    refused = tarvix_run("values", billing, "accounts(parent_account_id).nmae", "--dry-run")
    assert refused.returncode == 1 and "accounts(parent_account_id).name" in refused.stderr
    answered = tarvix_run("values", billing, "accounts(parent_account_id).name", "--dry-run")
    assert answered.returncode == 0 and plain["sql"] in answered.stdout


def test_the_parent_roads_are_listed_by_the_module_and_the_command(billing):
    listed = tarvix.dimensions(billing, ["account_count"])
    name = [d for d in listed if d["name"] == "accounts.name"][0]
    assert (name["road"], name["roads"], name["ambiguous"]) == (
        None,
        ["name", "accounts(parent_account_id).name"],
        False,
    )
    # Each road listed is a dimension a query can take, and they read different rows.
    columns = [
        tarvix.compile_query(billing, {"metrics": ["account_count"], "dimensions": [road]})[
            "columns"
        ][0]
        for road in name["roads"]
    ]
    assert [c["path"] for c in columns] == ["", "accounts(parent_account_id)"]
    # The command shows what the module returns.
    shown = tarvix_run("list", "dimensions", billing, "-m", "account_count", "--format", "json")
    assert shown.returncode == 0, shown.stderr
    assert json.loads(shown.stdout) == listed
    text = tarvix_run("list", "dimensions", billing, "-m", "account_count")
    assert "accounts(parent_account_id).name" in text.stdout.split()


NOT_METRICS = [  # (query, error)
    (
        {"metrics": ["twice"], "define": {"twice": {"expr": "amount * 2"}}},
        {
            "code": "column_not_metric",
            "name": "amount",
            "table": "invoices",
            "suggestions": ["billed", "paid_in_eu", "paid_in_eu_filtered"],
        },
    ),
    (
        {"metrics": ["share"], "define": {"share": {"expr": "billed / invoices.amount"}}},
        {
            "code": "column_not_metric",
            "name": "invoices.amount",
            "table": "invoices",
            "suggestions": ["billed", "paid_in_eu", "paid_in_eu_filtered"],
        },
    ),
    (
        {"metrics": ["billed"], "having": ["region = 'EU'"]},
        {"code": "column_not_metric", "name": "region", "table": "accounts", "suggestions": []},
    ),
    # A name that is neither keeps its suggestions of metrics.
    (
        {"metrics": ["twice"], "define": {"twice": {"expr": "biled * 2"}}},
        {"code": "unknown_metric", "name": "biled", "suggestions": ["billed"]},
    ),
]


@pytest.mark.parametrize("query, error", NOT_METRICS)
def test_definitions_combine_metrics_not_columns(billing, query, error):
    assert refusal(billing, query) == error
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(billing, query)
    if error["code"] == "column_not_metric":
        assert "definitions and `having` combine metric names, not columns" in info.value.message
