"""Filters that read tables across a one-to-many road, run on DuckDB, PostgreSQL and Spark: a base
row is kept when the whole condition holds for it with some row of the outer join along the road
(a row without related rows tested once with their columns NULL), as a hand-written LEFT JOIN and a
distinct count of the base key mean. NONE(...) and EVERY(...) ask about every related row. Each
statement against rows computed here, and read by sqlglot in all five dialects."""

import textwrap
from pathlib import Path

import constructs
import pytest
import shop_data
from results import same_rows, sort_key
from shop_data import INT, STR, Table

import tarvix

ENGINES = [
    pytest.param("postgres", "postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("spark", "databricks", marks=pytest.mark.engines, id="databricks"),
    pytest.param("duckdb_engine", "duckdb", id="duckdb"),
]

# Account 4 has no invoices; 3 has no region.
ACCOUNTS = Table(
    "fo_accounts",
    [("id", INT), ("name", STR), ("region", STR), ("parent", INT)],
    [
        (1, "Acme", "EU", None),
        (2, "Beta", "NA", 1),
        (3, "Core", None, 1),
        (4, "Dune", "EU", 2),
    ],
)
# Invoice 1 has no lines and no payments; 4 has a line with NULL columns; 5 no billed account.
INVOICES = Table(
    "fo_invoices",
    [("id", INT), ("status", STR), ("amount", INT), ("billed_to", INT), ("paid_by", INT)],
    [
        (1, "open", 10, 1, 2),
        (2, "paid", 20, 1, 1),
        (3, "paid", 40, 2, 1),
        (4, "void", 5, 3, None),
        (5, "open", 7, None, 3),
    ],
)
LINES = Table(
    "fo_lines",
    [("id", INT), ("invoice", INT), ("description", STR), ("quantity", INT)],
    [
        (1, 2, "overage", 1),
        (2, 3, "seats", 2),
        (3, 3, "support", 4),
        (4, 4, None, None),
        (5, 4, "overage", 2),
        (6, 5, "seats", 4),
    ],
)
PAYMENTS = Table(
    "fo_payments",
    [("id", INT), ("invoice", INT), ("method", STR)],
    [
        (1, 2, "card"),
        (2, 3, "transfer"),
        (3, 5, "card"),
        (4, 5, "card"),
    ],
)
TABLES = [ACCOUNTS, INVOICES, LINES, PAYMENTS]


def lines_of(invoice):
    return [line for line in LINES.rows if line[1] == invoice[0]]


def payments_of(invoice):
    return [p for p in PAYMENTS.rows if p[1] == invoice[0]]


def outer(rows):
    """The rows an outer join gives: the related rows, or one row of NULLs when there are none."""
    return rows or [None]


def col(row, index):
    return None if row is None else row[index]


def invoices_where(holds):
    """(count, total) of the invoices for which `holds(invoice, line, payment)` is true for some
    row of invoices LEFT JOIN lines LEFT JOIN payments."""
    kept = [
        i
        for i in INVOICES.rows
        if any(holds(i, line, p) for line in outer(lines_of(i)) for p in outer(payments_of(i)))
    ]
    return [(len(kept), sum(i[2] for i in kept))]


def invoices_with(holds):
    kept = [i for i in INVOICES.rows if holds(i)]
    return [(len(kept), sum(i[2] for i in kept))]


def accounts_where(holds):
    """Accounts for which `holds(account, billed, paid, line)` is true for some row of accounts
    LEFT JOIN invoices (billed) LEFT JOIN lines of the billed one LEFT JOIN invoices (paid)."""

    def rows(a):
        billed = outer([i for i in INVOICES.rows if i[3] == a[0]])
        paid = outer([i for i in INVOICES.rows if i[4] == a[0]])
        for b in billed:
            for line in outer(lines_of(b)) if b is not None else [None]:
                for p in paid:
                    yield b, p, line

    return [(sum(1 for a in ACCOUNTS.rows if any(holds(a, b, p, line) for b, p, line in rows(a))),)]


INVOICE_METRICS = ["invoice_count", "total"]

# (query filters, metrics, expected rows).
CASES = {
    "an OR of a base column and a related one keeps invoices without lines": (
        ["status = 'open' OR fo_lines.description = 'overage'"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: i[1] == "open" or col(line, 2) == "overage"),
    ),
    "two filters test the same line": (
        ["fo_lines.description = 'seats'", "fo_lines.quantity > 3"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: col(line, 2) == "seats" and (col(line, 3) or 0) > 3),
    ),
    "the same two conditions in one filter": (
        ["fo_lines.description = 'seats' AND fo_lines.quantity > 3"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: col(line, 2) == "seats" and (col(line, 3) or 0) > 3),
    ),
    "a road named and the same road bare test the same line": (
        ["fo_lines.description = 'seats'", "fo_lines(invoice).quantity > 3"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: col(line, 2) == "seats" and (col(line, 3) or 0) > 3),
    ),
    "a base condition beside a related one in one filter": (
        ["amount > 15 AND fo_lines.quantity > 1"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: i[2] > 15 and (col(line, 3) or 0) > 1),
    ),
    "NOT of a related condition: some line that is not overage": (
        ["NOT (fo_lines.description = 'overage')"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: col(line, 2) is not None and col(line, 2) != "overage"),
    ),
    "IS NULL: no lines, or a line without a description": (
        ["fo_lines.description IS NULL"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: col(line, 2) is None),
    ),
    "CASE over a related column": (
        ["CASE WHEN fo_lines.quantity IS NULL THEN 'none' ELSE 'some' END = 'none' OR amount = 40"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: col(line, 3) is None or i[2] == 40),
    ),
    "COALESCE keeps invoices without lines": (
        ["COALESCE(fo_lines.quantity, 0) < 2"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: (col(line, 3) or 0) < 2),
    ),
    "two one-to-many roads in one condition": (
        ["fo_lines.description = 'overage' OR fo_payments.method = 'card'"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: col(line, 2) == "overage" or col(p, 2) == "card"),
    ),
    "two one-to-many roads, neither present": (
        ["fo_lines.id IS NULL AND fo_payments.id IS NULL"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: line is None and p is None),
    ),
    "two one-to-many roads in separate filters": (
        ["fo_lines.quantity >= 4", "fo_payments.method = 'card'"],
        INVOICE_METRICS,
        invoices_where(lambda i, line, p: (col(line, 3) or 0) >= 4 and col(p, 2) == "card"),
    ),
    "NONE: invoices without an overage line": (
        ["NONE(fo_lines.description = 'overage')"],
        INVOICE_METRICS,
        invoices_with(lambda i: not any(line[2] == "overage" for line in lines_of(i))),
    ),
    "NONE of a table: invoices without lines": (
        ["NONE(fo_lines)"],
        INVOICE_METRICS,
        invoices_with(lambda i: not lines_of(i)),
    ),
    "EVERY: every line has a quantity of at least 2": (
        ["EVERY(fo_lines.quantity >= 2)"],
        INVOICE_METRICS,
        invoices_with(lambda i: all(line[3] is not None and line[3] >= 2 for line in lines_of(i))),
    ),
    "NONE inside an OR, beside a related condition": (
        ["status = 'void' OR (NONE(fo_payments) AND fo_lines.quantity IS NULL)"],
        INVOICE_METRICS,
        invoices_where(
            lambda i, line, p: i[1] == "void" or (not payments_of(i) and col(line, 3) is None)
        ),
    ),
    "NONE mixing a base column": (
        ["NONE(fo_lines.quantity > 1 AND amount > 15)"],
        INVOICE_METRICS,
        invoices_with(lambda i: not any((line[3] or 0) > 1 and i[2] > 15 for line in lines_of(i))),
    ),
    "two roads to one table, in one condition": (
        ["fo_invoices(billed_to).status = 'open' OR fo_invoices(paid_by).amount > 30"],
        ["account_count"],
        accounts_where(lambda a, b, p, line: col(b, 1) == "open" or (col(p, 2) or 0) > 30),
    ),
    "two roads to one table, neither present": (
        ["fo_invoices(billed_to).id IS NULL AND fo_invoices(paid_by).id IS NULL"],
        ["account_count"],
        accounts_where(lambda a, b, p, line: b is None and p is None),
    ),
    "two hops, the related rows of the related rows outer-joined": (
        ["fo_invoices(billed_to)->fo_lines.quantity IS NULL"],
        ["account_count"],
        accounts_where(lambda a, b, p, line: col(line, 3) is None),
    ),
    "two hops and the first hop's column": (
        ["fo_invoices(billed_to).status = 'open' AND fo_invoices(billed_to)->fo_lines.id IS NULL"],
        ["account_count"],
        accounts_where(lambda a, b, p, line: col(b, 1) == "open" and line is None),
    ),
}


# The same questions written by hand: a LEFT JOIN along every road (invoices: i, its lines l and
# payments p; accounts: a, the invoices it is billed b with their lines bl, the invoices it pays p)
# and the base rows whose key is among those the condition keeps.
HAND_WRITTEN = {
    "an OR of a base column and a related one keeps invoices without lines": "i.status = 'open' OR l.description = 'overage'",
    "two filters test the same line": "l.description = 'seats' AND l.quantity > 3",
    "the same two conditions in one filter": "l.description = 'seats' AND l.quantity > 3",
    "a road named and the same road bare test the same line": "l.description = 'seats' AND l.quantity > 3",
    "a base condition beside a related one in one filter": "i.amount > 15 AND l.quantity > 1",
    "NOT of a related condition: some line that is not overage": "NOT (l.description = 'overage')",
    "IS NULL: no lines, or a line without a description": "l.description IS NULL",
    "CASE over a related column": "CASE WHEN l.quantity IS NULL THEN 'none' ELSE 'some' END = 'none' OR i.amount = 40",
    "COALESCE keeps invoices without lines": "COALESCE(l.quantity, 0) < 2",
    "two one-to-many roads in one condition": "l.description = 'overage' OR p.method = 'card'",
    "two one-to-many roads, neither present": "l.id IS NULL AND p.id IS NULL",
    "two one-to-many roads in separate filters": "l.quantity >= 4 AND p.method = 'card'",
    "NONE: invoices without an overage line": "NOT EXISTS (SELECT 1 FROM {lines} x WHERE x.invoice = i.id AND x.description = 'overage')",
    "NONE of a table: invoices without lines": "NOT EXISTS (SELECT 1 FROM {lines} x WHERE x.invoice = i.id)",
    "EVERY: every line has a quantity of at least 2": "NOT EXISTS (SELECT 1 FROM {lines} x WHERE x.invoice = i.id AND (x.quantity < 2 OR x.quantity IS NULL))",
    "NONE inside an OR, beside a related condition": "i.status = 'void' OR (NOT EXISTS (SELECT 1 FROM {payments} x WHERE x.invoice = i.id) AND l.quantity IS NULL)",
    "NONE mixing a base column": "NOT EXISTS (SELECT 1 FROM {lines} x WHERE x.invoice = i.id AND x.quantity > 1 AND i.amount > 15)",
    "two roads to one table, in one condition": "b.status = 'open' OR p.amount > 30",
    "two roads to one table, neither present": "b.id IS NULL AND p.id IS NULL",
    "two hops, the related rows of the related rows outer-joined": "bl.quantity IS NULL",
    "two hops and the first hop's column": "b.status = 'open' AND bl.id IS NULL",
}
INVOICES_BY_HAND = (
    "SELECT COUNT(*), SUM(amount) FROM {invoices} WHERE id IN (SELECT i.id FROM {invoices} AS i "
    "LEFT JOIN {lines} AS l ON l.invoice = i.id LEFT JOIN {payments} AS p ON p.invoice = i.id WHERE %s)"
)
ACCOUNTS_BY_HAND = (
    "SELECT COUNT(*) FROM {accounts} WHERE id IN (SELECT a.id FROM {accounts} AS a "
    "LEFT JOIN {invoices} AS b ON b.billed_to = a.id LEFT JOIN {lines} AS bl ON bl.invoice = b.id "
    "LEFT JOIN {invoices} AS p ON p.paid_by = a.id WHERE %s)"
)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = Path(tmp_path_factory.mktemp("fan_out"))
    (root / "models").mkdir()
    (root / "semantic.yml").write_text(
        textwrap.dedent("""\
        tarvix: 1
        project:
          name: billing
        models:
          - models/*.yml
        """),
        encoding="utf-8",
    )
    models = {
        "accounts.yml": shop_data.model_yaml(
            ACCOUNTS,
            [{"name": "account_count", "expr": "COUNT(*)"}],
            [("fo_accounts", "parent", "id")],
        ),
        "invoices.yml": shop_data.model_yaml(
            INVOICES,
            [
                {"name": "invoice_count", "expr": "COUNT(*)"},
                {"name": "total", "expr": "SUM(amount)"},
            ],
            [("fo_accounts", "billed_to", "id"), ("fo_accounts", "paid_by", "id")],
        ),
        "lines.yml": shop_data.model_yaml(LINES, relationships=[("fo_invoices", "invoice", "id")]),
        "payments.yml": shop_data.model_yaml(
            PAYMENTS, relationships=[("fo_invoices", "invoice", "id")]
        ),
    }
    for name, text in models.items():
        (root / "models" / name).write_text(text, encoding="utf-8")
    return str(root)


def query(case):
    filters, metrics, _ = CASES[case]
    return {"metrics": metrics, "filters": filters}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_filters_across_a_fan_out_mean_the_outer_join(project, loaded, fixture, dialect, case):
    engine = loaded(fixture)
    sql = tarvix.compile_query(project, query(case), dialect)["sql"]
    actual = sorted(engine.rows(sql), key=sort_key)
    expected = sorted(CASES[case][2], key=sort_key)
    assert same_rows(actual, expected), "%s\nreturned %r\nexpected %r" % (sql, actual, expected)


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_hand_written_statements_agree(loaded, fixture, dialect, case):
    # The rows computed above are the ones a hand-written outer join gives on every engine.
    engine = loaded(fixture)
    template = INVOICES_BY_HAND if CASES[case][1] == INVOICE_METRICS else ACCOUNTS_BY_HAND
    relations = {t.name[3:]: engine.relation(t) for t in TABLES}
    sql = (template % HAND_WRITTEN[case]).format(**relations)
    actual = engine.rows(sql)
    assert same_rows(actual, CASES[case][2]), "%s\nreturned %r" % (sql, actual)


@pytest.mark.parametrize(
    "dialect, reader", [(name, reader) for name, reader, _ in constructs.BY_DIALECT]
)
def test_every_statement_reads_in_sqlglot(project, dialect, reader):
    sqlglot = pytest.importorskip("sqlglot")
    for case in CASES:
        sql = tarvix.compile_query(project, query(case), dialect)["sql"]
        statements = sqlglot.parse(sql, read=reader)
        assert len(statements) == 1 and isinstance(statements[0], sqlglot.exp.Select), (case, sql)
