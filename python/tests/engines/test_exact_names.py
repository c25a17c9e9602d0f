"""Names the engine must read exactly as compile_query meant them: a filter naming a joined table
whose name has capitals (unquoted, PostgreSQL and Snowflake fold it and no longer match the
quoted alias), and two dimensions of one column name reached through two tables (one output
name for both lets the engine sort on the wrong one). Rows are computed here."""

from decimal import Decimal

import pytest
from results import same_rows
from shop_data import DEC, INT, STR, Table, model_yaml, write_project

import tarvix

ENGINES = [
    pytest.param("postgres", "postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("spark", "databricks", marks=pytest.mark.engines, id="databricks"),
    pytest.param("duckdb_engine", "duckdb", id="duckdb"),
]

ACCOUNTS = Table(
    "Accounts",
    columns=[("id", INT), ("segment", STR), ("region", STR)],
    rows=[
        (1, "enterprise", "EU"),
        (2, "smb", "EU"),
        (3, "enterprise", "US"),
        (4, "enterprise", "APAC"),
    ],
)
SELLERS = Table(
    "Sellers", columns=[("id", INT), ("region", STR)], rows=[(1, "US"), (2, "EU"), (3, "APAC")]
)
INVOICES = Table(
    "Invoices",
    columns=[("id", INT), ("account_id", INT), ("seller_id", INT), ("amount", DEC)],
    rows=[
        (i, a, s, Decimal(v))
        for i, a, s, v in [
            (1, 1, 1, "100.00"),
            (2, 1, 2, "50.50"),
            (3, 2, 1, "70.00"),
            (4, 3, 3, "30.25"),
            (5, 4, 2, "20.00"),
            (6, 3, 1, "5.00"),
            (7, 4, 3, "1.00"),
        ]
    ],
)
TABLES = [ACCOUNTS, SELLERS, INVOICES]


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    # The shop's three tables stay beside these, unused.
    root = write_project(tmp_path_factory.mktemp("exact-names"), [])
    models = root + "/models/"
    files = {
        "accounts.yml": model_yaml(ACCOUNTS),
        "sellers.yml": model_yaml(SELLERS),
        "invoices.yml": model_yaml(
            INVOICES,
            [{"name": "billed", "expr": "SUM(amount)"}],
            [(ACCOUNTS.name, "account_id", "id"), (SELLERS.name, "seller_id", "id")],
        ),
    }
    for name, text in files.items():
        with open(models + name, "w", encoding="utf-8") as out:
            out.write(text)
    return root


def expected_billed(segment=None):
    account = {a[0]: a for a in ACCOUNTS.rows}
    seller = {s[0]: s for s in SELLERS.rows}
    totals = {}
    for _, account_id, seller_id, amount in INVOICES.rows:
        if segment is not None and account[account_id][1] != segment:
            continue
        key = (account[account_id][2], seller[seller_id][1])
        totals[key] = totals.get(key, 0) + amount
    return totals


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_two_dimensions_of_one_name_come_out_apart_and_sort_as_asked(
    loaded, project, fixture, dialect
):
    engine = loaded(fixture)
    query = {
        "metrics": ["billed"],
        "dimensions": ["Accounts.region", "Sellers.region"],
        "filters": ["Accounts.segment = 'enterprise'"],
        "order_by": [{"field": "Sellers.region"}, {"field": "Accounts_region", "desc": True}],
    }
    compiled = tarvix.compile_query(project, query, dialect)
    assert [(c["name"], c["table"], c["column"]) for c in compiled["columns"]] == [
        ("Accounts_region", "Accounts", "region"),
        ("Sellers_region", "Sellers", "region"),
        ("billed", "Invoices", None),
    ]
    totals = expected_billed("enterprise")
    rows = sorted(((a, s, t) for (a, s), t in totals.items()), key=lambda r: r[0], reverse=True)
    rows.sort(key=lambda r: r[1])  # stable: seller's region ascending, then account's descending
    actual = engine.rows(compiled["sql"])
    # The order is the point here, so the rows are compared as they come.
    assert same_rows(actual, rows), "%s\nreturned %r\nexpected %r" % (compiled["sql"], actual, rows)


@pytest.mark.parametrize("dialect", ["postgres", "snowflake", "duckdb", "databricks", "sqlserver"])
def test_snowflake_folding_keeps_every_column_on_its_alias(project, dialect):
    """Every column reference names a table alias of the statement, also after the names are
    folded as the dialect folds unquoted ones."""
    sqlglot = pytest.importorskip("sqlglot")
    from sqlglot import exp
    from sqlglot.optimizer.normalize_identifiers import normalize_identifiers

    query = {
        "metrics": ["billed"],
        "dimensions": ["Sellers.region"],
        "filters": ["Accounts.segment = 'enterprise' OR Accounts.region = 'US'"],
    }
    sql = tarvix.compile_query(project, query, dialect)["sql"]
    name = {"sqlserver": "tsql"}.get(dialect, dialect)
    tree = normalize_identifiers(sqlglot.parse_one(sql, read=name), dialect=name)
    aliases = {t.alias_or_name for t in tree.find_all(exp.Table)}
    columns = list(tree.find_all(exp.Column))
    assert columns and {c.table for c in columns} <= aliases, sql
