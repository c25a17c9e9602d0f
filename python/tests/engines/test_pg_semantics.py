"""The PostgreSQL endpoint answers as PostgreSQL would where engines differ (NULL order, integer
division): the rows are worked out in plain Python as PostgreSQL defines them, a PostgreSQL server
started by the tests gives them for the same question in plain SQL, and so must the endpoint,
whose answers run in the local DuckDB session."""

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("sqlglot")

from pg_support import Client, data_rows, endpoint, errors  # noqa: E402

# (status or None, amount in cents) of each order: NULL statuses, ties, and counts that divide
# with and without a remainder.
ROWS = [
    ("paid", 1250),
    ("paid", 990),
    ("paid", 5000),
    ("shipped", 310),
    ("shipped", None),
    (None, 720),
    (None, 100),
    ("cancelled", 2005),
]


def _groups():
    """(status, orders) of each status, from ROWS."""
    out = {}
    for status, _ in ROWS:
        out[status] = out.get(status, 0) + 1
    return list(out.items())


def _by_status(groups, desc=False, nulls_first=None):
    """Sorted on status as PostgreSQL sorts: NULLs last ascending and first descending unless
    told."""
    nulls_first = desc if nulls_first is None else nulls_first
    present = sorted((g for g in groups if g[0] is not None), key=lambda g: g[0], reverse=desc)
    absent = [g for g in groups if g[0] is None]
    return absent + present if nulls_first else present + absent


def _truncated(a, b):
    """PostgreSQL's division of two integers: the quotient without its remainder."""
    return int(a / b) if a * b >= 0 else -(abs(a) // abs(b))


# (the endpoint's question, the same in plain SQL over pg_semantics_orders, the rows in Python)
CASES = [
    ("GROUP BY 1 ORDER BY 1", "GROUP BY 1 ORDER BY 1", lambda g: _by_status(g)),
    ("GROUP BY 1 ORDER BY 1 DESC", "GROUP BY 1 ORDER BY 1 DESC", lambda g: _by_status(g, True)),
    (
        "GROUP BY 1 ORDER BY 1 DESC NULLS LAST LIMIT 2",
        "GROUP BY 1 ORDER BY 1 DESC NULLS LAST LIMIT 2",
        lambda g: _by_status(g, True, False)[:2],
    ),
    (
        "GROUP BY 1 ORDER BY 1 NULLS FIRST LIMIT 2",
        "GROUP BY 1 ORDER BY 1 NULLS FIRST LIMIT 2",
        lambda g: _by_status(g, False, True)[:2],
    ),
    (
        "GROUP BY 1 ORDER BY 2 DESC, 1",
        "GROUP BY 1 ORDER BY 2 DESC, 1",
        lambda g: sorted(_by_status(g), key=lambda r: -r[1]),
    ),
    (
        "GROUP BY 1 HAVING MEASURE(order_count) / 2 = 1 ORDER BY 1",
        "GROUP BY 1 HAVING COUNT(*) / 2 = 1 ORDER BY 1",
        lambda g: [r for r in _by_status(g) if _truncated(r[1], 2) == 1],
    ),
    (
        "GROUP BY 1 HAVING (MEASURE(order_count) * 3 + 1) / 2 = 3 ORDER BY 1",
        "GROUP BY 1 HAVING (COUNT(*) * 3 + 1) / 2 = 3 ORDER BY 1",
        lambda g: [r for r in _by_status(g) if _truncated(r[1] * 3 + 1, 2) == 3],
    ),
    (
        "GROUP BY 1 HAVING MEASURE(order_count) / 2.0 > 0.5 ORDER BY 1",
        "GROUP BY 1 HAVING COUNT(*) / 2.0 > 0.5 ORDER BY 1",
        lambda g: [r for r in _by_status(g) if r[1] / 2 > 0.5],
    ),
]


@pytest.fixture(scope="module")
def table(postgres):
    conn = postgres.conn
    with conn.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS pg_semantics_orders")
        cur.execute("CREATE TABLE pg_semantics_orders (status text, amount numeric(12,2))")
        cur.executemany("INSERT INTO pg_semantics_orders VALUES (%s, %s::numeric / 100)", ROWS)
    conn.commit()
    return conn


def test_the_endpoint_agrees_with_postgresql(table, make_sales):
    csv = "order_id,customer_id,status,amount,created_at\n" + "".join(
        f"{i},1,{status or ''},{'' if cents is None else f'{cents // 100}.{cents % 100:02d}'},"
        "2024-01-01 00:00:00\n"
        for i, (status, cents) in enumerate(ROWS)
    )
    root = make_sales({"data/orders.csv": csv})
    with endpoint(root) as where:
        client = Client(where)
        try:
            client.start()
            for question, plain, rows in CASES:
                expected = [(status, str(count)) for status, count in rows(_groups())]
                assert expected, question  # each case keeps some rows
                with table.cursor() as cur:
                    cur.execute("SELECT status, COUNT(*) FROM pg_semantics_orders " + plain)
                    answered = [(status, str(count)) for status, count in cur.fetchall()]
                table.rollback()
                assert answered == expected, ("PostgreSQL", plain)
                got = client.query("SELECT status, MEASURE(order_count) FROM orders " + question)
                assert errors(got) == [], question
                assert data_rows(got) == expected, question
        finally:
            client.close()


# (dividend, divisor) pairs with PostgreSQL's quotient: a remainder dropped toward zero on either
# sign, and a dividend past 2^53, which a division through floating point would round.
DIVISIONS = [(7, 2, 3), (-7, 2, -3), (7, -2, -3), (6, 3, 2), (-1, 2, 0), (2**53 + 1, 1, 2**53 + 1)]


@pytest.mark.parametrize(
    "fixture",
    [
        pytest.param("postgres", marks=pytest.mark.engines),
        pytest.param("spark", marks=pytest.mark.engines),
        "duckdb_engine",
    ],
)
def test_each_engine_divides_integers_as_postgresql_in_its_own_words(request, fixture):
    # The endpoint asks each engine for an integer division in that engine's spelling, written
    # as it writes a question's condition; run here on literals.
    from sqlglot import exp

    from tarvix_cli.servers.pgwire import translate

    engine = request.getfixturevalue(fixture)
    spell = translate._DIVISION_SPELLINGS[engine.name]
    for a, b, quotient in DIVISIONS:
        operands = [
            exp.Cast(this=exp.Literal.number(n), to=exp.DataType.build("BIGINT")) for n in (a, b)
        ]
        # A division as the client's PostgreSQL text reads: typed, of integers.
        plain = exp.Div(this=operands[0], expression=operands[1], typed=True)
        written = spell(*operands) if spell else plain
        text = written.sql(dialect="postgres")
        assert engine.scalar("SELECT " + text) == quotient, (engine.name, text)
