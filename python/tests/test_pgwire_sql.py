"""The PostgreSQL endpoint's SQL subset: each statement a client may send, sorted into the
semantic query compile_query receives, a catalog read, a session command, or a refusal with its
SQLSTATE (shapes of the shop example's tables)."""

import struct
from decimal import Decimal

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("sqlglot")

from pg_support import SHOP  # noqa: E402

import tarvix  # noqa: E402
from tarvix_cli.servers.pgwire import catalog, translate, types  # noqa: E402


@pytest.fixture(scope="module")
def shapes():
    return catalog.shapes_of(tarvix.Project(SHOP))[0]


def sort(sql, shapes, values=()):
    (tree,) = translate.parse(sql)
    if values:
        tree = translate.bind(tree, values)
    return translate.classify(tree, shapes)


SEMANTIC = [
    (
        "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 ORDER BY 2 DESC LIMIT 5",
        {
            "metrics": ["orders.revenue"],
            "dimensions": ["orders.status"],
            "order_by": [{"field": "orders.revenue", "desc": True, "nulls": "first"}],
            "limit": 5,
        },
        ["status", "revenue"],
    ),
    (
        "SELECT status, revenue FROM public.orders GROUP BY status",
        {"metrics": ["orders.revenue"], "dimensions": ["orders.status"]},
        ["status", "revenue"],
    ),
    (
        'SELECT "customers.region" AS region, SUM(revenue) AS total FROM orders GROUP BY region ORDER BY total',
        {
            "metrics": ["orders.revenue"],
            "dimensions": ["customers.region"],
            "order_by": [{"field": "orders.revenue", "nulls": "last"}],
        },
        ["region", "total"],
    ),
    (
        "SELECT DATE_TRUNC('month', created_at), MEASURE(order_count) FROM orders GROUP BY 1",
        {"metrics": ["orders.order_count"], "grain": "month"},
        ["date_trunc", "order_count"],
    ),
    (
        "SELECT MEASURE(revenue) FROM orders WHERE created_at >= '2025-01-01' AND created_at < DATE '2025-04-01'",
        {"metrics": ["orders.revenue"], "time_range": {"start": "2025-01-01", "end": "2025-04-01"}},
        ["revenue"],
    ),
    (
        "SELECT MEASURE(revenue) FROM orders WHERE status IN ('paid', 'it''s') AND \"customers.region\" = 'EU'",
        {
            "metrics": ["orders.revenue"],
            "filters": ["orders.status IN ('paid', 'it''s')", "customers.region = 'EU'"],
        },
        ["revenue"],
    ),
    (
        "SELECT MEASURE(revenue) FROM orders WHERE created_at > '2025-01-01'",
        {"metrics": ["orders.revenue"], "filters": ["orders.created_at > '2025-01-01'"]},
        ["revenue"],
    ),
    # HAVING: each measure (however the client spelled it) as its metric's name; a condition on
    # grouped columns alone is a filter.
    (
        "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 HAVING MEASURE(revenue) > 10",
        {
            "metrics": ["orders.revenue"],
            "dimensions": ["orders.status"],
            "having": ["orders.revenue > 10"],
        },
        ["status", "revenue"],
    ),
    (
        "SELECT status, SUM(revenue) FROM orders GROUP BY status HAVING SUM(revenue) > 10 AND (order_count >= 2 "
        "AND status <> 'paid')",
        {
            "metrics": ["orders.revenue"],
            "dimensions": ["orders.status"],
            "having": ["orders.revenue > 10", "orders.order_count >= 2"],
            "filters": ["orders.status <> 'paid'"],
        },
        ["status", "sum"],
    ),
    (
        "SELECT MEASURE(revenue) FROM orders HAVING revenue / NULLIF(MEASURE(order_count), 0) > 10 "
        "OR MEASURE(average_order_value) IS NULL",
        {
            "metrics": ["orders.revenue"],
            "having": [
                "orders.revenue / NULLIF(orders.order_count, 0) > 10 OR orders.average_order_value IS NULL"
            ],
        },
        ["revenue"],
    ),
    # What BI tools write: a table alias, a bucket cast to timestamp, times read by a format.
    (
        "SELECT o.status, MEASURE(revenue) FROM public.orders o WHERE o.status = 'paid' "
        "GROUP BY o.status",
        {
            "metrics": ["orders.revenue"],
            "dimensions": ["orders.status"],
            "filters": ["orders.status = 'paid'"],
        },
        ["status", "revenue"],
    ),
    (
        "SELECT CAST(DATE_TRUNC('month', created_at) AS timestamp) AS m, MEASURE(order_count) "
        "FROM orders WHERE created_at >= TO_TIMESTAMP('2025-01-05 10:30', 'YYYY-MM-DD HH24:MI') "
        "AND created_at < TO_DATE('01/04/2025', 'DD/MM/YYYY') GROUP BY 1",
        {
            "metrics": ["orders.order_count"],
            "grain": "month",
            "time_range": {"start": "2025-01-05 10:30:00", "end": "2025-04-01"},
        },
        ["m", "order_count"],
    ),
    (
        "SELECT MEASURE(order_count) FROM orders "
        "WHERE created_at > TO_TIMESTAMP('2025-01-05', 'YYYY-MM-DD')",
        {
            "metrics": ["orders.order_count"],
            "filters": ["orders.created_at > CAST('2025-01-05 00:00:00' AS TIMESTAMP)"],
        },
        ["order_count"],
    ),
    # A synonym names its column (a reached one too), and names the output as written.
    (
        "SELECT market, MEASURE(revenue) FROM orders WHERE state = 'paid' GROUP BY market "
        "ORDER BY market",
        {
            "metrics": ["orders.revenue"],
            "dimensions": ["customers.region"],
            "filters": ["orders.status = 'paid'"],
            "order_by": [{"field": "customers.region", "nulls": "last"}],
        },
        ["market", "revenue"],
    ),
    # PostgreSQL's own meaning, said to an engine that has other defaults: NULLs first when
    # descending unless told otherwise, and integers divided without a remainder.
    (
        "SELECT status, MEASURE(order_count) FROM orders GROUP BY 1 "
        "ORDER BY status NULLS FIRST, 2 DESC NULLS LAST",
        {
            "metrics": ["orders.order_count"],
            "dimensions": ["orders.status"],
            "order_by": [
                {"field": "orders.status", "nulls": "first"},
                {"field": "orders.order_count", "desc": True, "nulls": "last"},
            ],
        },
        ["status", "order_count"],
    ),
    (
        "SELECT status, MEASURE(order_count) FROM orders GROUP BY 1 "
        "HAVING MEASURE(order_count) / 2 > 50 AND (order_count + 1) / (2 * 3) < 9 "
        "AND MEASURE(revenue) / 2 > 1 AND order_count / 2.0 > 1",
        {
            "metrics": ["orders.order_count"],
            "dimensions": ["orders.status"],
            "having": [
                "DIVIDE(orders.order_count, 2) > 50",
                "DIVIDE((orders.order_count + 1), (2 * 3)) < 9",
                "orders.revenue / 2 > 1",
                "orders.order_count / 2.0 > 1",
            ],
        },
        ["status", "order_count"],
    ),
]


@pytest.mark.parametrize("sql, query, names", SEMANTIC)
def test_a_question_becomes_a_semantic_query(sql, query, names, shapes):
    statement = sort(sql, shapes)
    assert isinstance(statement, translate.Semantic)
    assert statement.query == query
    assert [o.name for o in statement.outputs] == names


def test_parameters_are_bound_as_literals_before_sorting(shapes):
    statement = sort(
        "SELECT status, MEASURE(revenue) FROM orders WHERE status = $1 GROUP BY 1 LIMIT $2",
        shapes,
        ["it's", 3],
    )
    assert statement.query["filters"] == ["orders.status = 'it''s'"]
    assert statement.query["limit"] == 3


REFUSED = [
    ("SELECT * FROM orders LIMIT 10", "0A000", "governed aggregates"),
    ("SELECT status FROM orders", "0A000", "without GROUP BY"),
    ("SELECT status FROM orders GROUP BY 1", "0A000", "at least one measure"),
    ("SELECT statuss, MEASURE(revenue) FROM orders GROUP BY 1", "42703", "statuss"),
    ("SELECT MEASURE(revenue) FROM ordrs", "42P01", "ordrs"),
    ("SELECT SUM(order_count) FROM orders", "0A000", "does not add up"),
    ("SELECT COUNT(*) FROM orders", "0A000", "aggregates over rows"),
    ("SELECT SUM(amount) FROM orders", "0A000", "aggregates over rows"),
    (
        "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 HAVING COUNT(*) > 1",
        "0A000",
        "aggregates over rows",
    ),
    (
        "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 HAVING SUM(average_order_value) > 1",
        "0A000",
        "does not add up",
    ),
    (
        "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 HAVING MEASURE(revenue) > (SELECT 1)",
        "0A000",
        "subqueries",
    ),
    (
        "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 HAVING status = 'paid' OR MEASURE(revenue) > 1",
        "0A000",
        "both measures and dimension columns",
    ),
    (
        "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 HAVING \"customers.region\" = 'EU'",
        "42803",
        'column "customers.region" must appear in the GROUP BY clause',
    ),
    (
        "SELECT DATE_TRUNC('month', created_at), MEASURE(revenue) FROM orders GROUP BY 1 "
        "HAVING DATE_TRUNC('month', created_at) > '2025-01-01'",
        "0A000",
        "time bucket",
    ),
    ("SELECT status, MEASURE(revenue) AS r FROM orders GROUP BY 1 HAVING r > 1", "42703", "r"),
    (
        "SELECT MEASURE(revenue) FROM orders o JOIN customers c ON o.customer_id = c.customer_id",
        "0A000",
        "joins",
    ),
    ("SELECT MEASURE(revenue) FROM orders OFFSET 3", "0A000", "OFFSET"),
    (
        "SELECT DATE_TRUNC('month', status), MEASURE(revenue) FROM orders GROUP BY 1",
        "0A000",
        "time column",
    ),
    (
        "SELECT DATE_TRUNC('fortnight', created_at), MEASURE(revenue) FROM orders GROUP BY 1",
        "22023",
        "fortnight",
    ),
    ("SELECT MEASURE(revenue) FROM orders WHERE revenue > 3", "42803", "WHERE"),
    (
        "SELECT MEASURE(revenue) FROM orders o WHERE orders.status = 'x'",
        "42P01",
        'invalid reference to FROM-clause entry for table "orders"',
    ),
    ("SELECT MEASURE(revenue) FROM orders o WHERE c.status = 'x'", "42P01", "missing FROM"),
    (
        "SELECT MEASURE(revenue) FROM orders WHERE created_at >= TO_DATE('2025-13-01', 'YYYY-MM-DD')",
        "22007",
        "2025-13-01",
    ),
    ("SELECT MEASURE(revenue) FROM orders WHERE markets = 'EU'", "42703", "markets"),
    # A text column compared with a number is PostgreSQL's error, not the engine's conversion.
    ("SELECT MEASURE(revenue) FROM orders WHERE status = 1", "42883", "text = integer"),
    ("SELECT MEASURE(revenue) FROM orders WHERE 1.5 < status", "42883", "text < numeric"),
    (
        "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 HAVING status <> 2",
        "42883",
        "text <> integer",
    ),
    ("SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 ORDER BY 3", "42P10", "position 3"),
    ("DELETE FROM orders", "0A000", "only reads"),
    ("SELECT (", "42601", "syntax"),
    ("SELECT " + "(" * 100 + "1" + ")" * 100, "54001", "nests deeper"),
    ("SELECT " + "(" * 100000 + "1" + ")" * 100000, "54001", "tokens"),
    ("SELECT " + "+".join(["1"] * 100000), "54001", "tokens"),
]


@pytest.mark.parametrize("sql, sqlstate, words", REFUSED, ids=[r[0][:40] for r in REFUSED])
def test_what_is_outside_the_subset_is_refused_with_its_sqlstate(sql, sqlstate, words, shapes):
    with pytest.raises(translate.Refusal) as refused:
        sort(sql, shapes)
    assert refused.value.sqlstate == sqlstate
    assert words in refused.value.message + (refused.value.hint or "")


def test_unknown_names_carry_suggestions_in_the_hint(shapes):
    with pytest.raises(translate.Refusal) as refused:
        sort("SELECT statsu, MEASURE(revenu) FROM orders GROUP BY 1", shapes)
    assert refused.value.hint == "did you mean status?"


@pytest.mark.parametrize(
    "sql, kind",
    [
        ("SELECT relname FROM pg_catalog.pg_class", translate.Catalog),
        ("SELECT table_name FROM information_schema.tables", translate.Catalog),
        ("SELECT version()", translate.Catalog),
        ("SET extra_float_digits = 3", translate.Session),
        ("SHOW search_path", translate.Session),
        ("BEGIN", translate.Session),
        ("COMMIT", translate.Session),
    ],
)
def test_catalog_reads_and_session_commands_are_told_apart(sql, kind, shapes):
    assert isinstance(sort(sql, shapes), kind)


def test_a_project_table_beside_a_catalog_table_is_refused(shapes):
    with pytest.raises(translate.Refusal) as refused:
        sort("SELECT MEASURE(revenue) FROM orders, pg_catalog.pg_class", shapes)
    assert refused.value.sqlstate == "0A000"


# (statement, what each parameter is compared with: number -> (table, column))
COMPARED = [
    ("SELECT MEASURE(revenue) FROM orders WHERE created_at >= $1", {1: ("orders", "created_at")}),
    (
        "SELECT MEASURE(revenue) FROM orders WHERE $2 < amount AND status IN ($1, $3)",
        {2: ("orders", "amount"), 1: ("orders", "status"), 3: ("orders", "status")},
    ),
    (
        "SELECT MEASURE(revenue) FROM orders o WHERE o.amount BETWEEN $1 AND $2 LIMIT $3",
        {1: ("orders", "amount"), 2: ("orders", "amount")},
    ),
    ("SELECT MEASURE(revenue) FROM orders WHERE $1 = $2", {}),
    ("SELECT 1 FROM orders, customers WHERE region = $1", {}),
]


@pytest.mark.parametrize("sql, expected", COMPARED)
def test_parameters_are_typed_by_the_column_they_are_compared_with(sql, expected):
    (tree,) = translate.parse(sql)
    assert translate.parameter_columns(tree) == expected


def _numeric(digits, weight, sign, scale):
    return struct.pack(f"!hhHH{len(digits)}h", len(digits), weight, sign, scale, *digits)


# (binary numeric as PostgreSQL sends it, the value, or None where it is refused)
NUMERICS = [
    (_numeric([20, 5000], 0, 0, 2), Decimal("20.50")),
    (_numeric([1, 2345, 6789], 1, 0x4000, 4), Decimal("-12345.6789")),
    (_numeric([1], -1, 0, 4), Decimal("0.0001")),
    (
        _numeric([12, 3456, 7890, 1234, 5678, 9012, 3456, 7890], 7, 0, 0),
        Decimal("123456789012345678901234567890"),
    ),
    (_numeric([], 0, 0, 3), Decimal("0")),
    (_numeric([], 0, 0xC000, 0), None),  # NaN: read, and compared as no number
    (_numeric([10000], 0, 0, 0), "refused"),
    (_numeric([1], 0, 0x1234, 0), "refused"),
    (_numeric([1, 2], 0, 0, 0)[:-2], "refused"),
]


@pytest.mark.parametrize("data, value", NUMERICS)
def test_binary_numeric_parameters(data, value):
    if value == "refused":
        with pytest.raises(ValueError):
            types.decode_binary_parameter(data, types.NUMERIC.oid)
        return
    read = types.decode_binary_parameter(data, types.NUMERIC.oid)
    if value is None:
        assert read.is_nan()
    else:
        assert read == value and str(read) == str(value)


def test_a_synonym_two_columns_share_is_ambiguous():
    shape = translate.TableShape(
        "visits",
        {"city": "visits.city", "shops.city": "shops.city"},
        {"visit_count": "visits.visit_count"},
        frozenset({"visit_count"}),
        None,
        synonyms={"town": None, "place": "city"},
    )
    tables = {"visits": shape}
    query = sort("SELECT place, MEASURE(visit_count) FROM visits GROUP BY 1", tables).query
    assert query["dimensions"] == ["visits.city"]
    with pytest.raises(translate.Refusal) as refused:
        sort("SELECT town, MEASURE(visit_count) FROM visits GROUP BY 1", tables)
    assert refused.value.sqlstate == "42702"


def test_each_engine_is_asked_to_divide_integers_in_its_own_words(shapes):
    # The local session's spelling is the question's own; every other engine gets the question
    # with its own spelling of an integer division, which the module writes in that dialect.
    statement = sort(
        "SELECT status, MEASURE(order_count) FROM orders GROUP BY 1 "
        "HAVING MEASURE(order_count) / 2 = 1 AND MEASURE(revenue) / 2 > 1",
        shapes,
    )
    written = {  # how each dialect's question holds the division of two integers
        "duckdb": "DIVIDE(orders.order_count, 2) = 1",
        "postgres": "orders.order_count / 2 = 1",
        "sqlserver": "orders.order_count / 2 = 1",
        "databricks": "DIV(orders.order_count, 2) = 1",
        "snowflake": "TRUNC(orders.order_count / 2) = 1",
    }
    for dialect, condition in written.items():
        question = statement.spellings.get(dialect, statement.query)
        assert question["having"] == [condition, "orders.revenue / 2 > 1"], dialect
        tarvix.compile_query(SHOP, question, dialect)  # the module takes it in that dialect
    assert "duckdb" not in statement.spellings
    # Without a division there is nothing to spell otherwise.
    assert sort("SELECT MEASURE(order_count) FROM orders", shapes).spellings == {}
