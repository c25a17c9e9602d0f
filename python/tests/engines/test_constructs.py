"""Every construct of the expression engine, executed: each fragment goes through generate_sql as
a metric (or as a metric filter and a query filter) and the engine's result for our statement must
equal its result for the fragment as written by hand. The engine is the reference: our printed
text has to mean what the author's text means there.

Statements of one engine are run together, each as a scalar sub-query of one SELECT, so that the
slow engines pay their per-query cost once; when that batch fails, each statement runs alone so
the failure is pinned to its fragment.
"""

import constructs
import pytest
import shop_data
from results import same_value

import tarvix

EXECUTED = [
    ("postgres", "postgres", constructs.POSTGRES, [pytest.mark.engines]),
    ("spark", "databricks", constructs.DATABRICKS, [pytest.mark.engines]),
    ("duckdb_engine", "duckdb", constructs.DUCKDB, []),
]

CASES = [
    pytest.param(fixture, dialect, index, marks=marks, id="%s-%s" % (dialect, case[1]))
    for fixture, dialect, cases, marks in EXECUTED
    for index, case in enumerate(cases)
]

_outcomes = {}


def _run_batch(engine, selects):
    """Values of single-value SELECTs, run as one statement; a per-statement exception on failure."""
    try:
        row = engine.rows("SELECT " + ",\n".join("(%s)" % s for s in selects))[0]
        return list(row)
    except Exception:
        values = []
        for select in selects:
            try:
                values.append(engine.scalar(select))
            except Exception as error:  # kept as the outcome of that statement
                values.append(error)
        return values


def outcomes(request, fixture, dialect):
    """Per case: [(statement, value)] for our statements and the engine's value for the hand-written
    fragment. Computed once per engine."""
    if fixture in _outcomes:
        return _outcomes[fixture]
    engine = request.getfixturevalue(fixture)
    cases = dict((d, c) for _, d, c, _ in EXECUTED)[dialect]
    root = request.getfixturevalue("tmp_path_factory").mktemp("constructs-" + dialect)
    project = shop_data.write_project(root, constructs.construct_metrics(cases))
    relation = engine.relation(shop_data.ITEMS)

    ours, references = [], []
    for index, case in enumerate(cases):
        kind, fragment = case
        statements = []
        for query in constructs.queries(index, case):
            try:
                statements.append(tarvix.generate_sql(project, query, dialect))
            except ValueError as error:
                statements.append(error)
        ours.append(statements)
        if kind == constructs.METRIC:
            references.append("SELECT %s FROM %s" % (fragment, relation))
        else:
            references.append("SELECT COUNT(*) FROM %s WHERE %s" % (relation, fragment))

    runnable = [s for statements in ours for s in statements if isinstance(s, str)]
    values = iter(_run_batch(engine, runnable + references))
    ran = {id(s): next(values) for s in runnable}
    result = []
    for statements in ours:
        result.append([(s, ran[id(s)] if isinstance(s, str) else s) for s in statements])
    _outcomes[fixture] = [(r, next(values)) for r in result]
    return _outcomes[fixture]


@pytest.mark.parametrize("fixture, dialect, index", CASES)
def test_fragment_means_on_the_engine_what_the_author_wrote(request, fixture, dialect, index):
    ours, reference = outcomes(request, fixture, dialect)[index]
    if isinstance(reference, Exception):
        # An engine version without the construct rejects our statement and the author's alike:
        # there is nothing to compare. Any other failure of the hand-written text is the table's.
        if all(isinstance(s, str) and isinstance(v, Exception) for s, v in ours):
            pytest.skip(
                "this %s rejects the fragment as written: %s"
                % (dialect, str(reference).splitlines()[0])
            )
        pytest.fail("the hand-written fragment fails: %s" % reference)
    for statement, value in ours:
        assert not isinstance(statement, Exception), "generate_sql refused it: %s" % statement
        assert not isinstance(value, Exception), "%s\nfails on the engine: %s" % (statement, value)
        assert same_value(value, reference), "%s\ngave %r, the hand-written fragment %r" % (
            statement,
            value,
            reference,
        )


# Column names holding spaces, named in double quotes as an author writes them for any engine.
# Databricks reads "text" as a string, so there a double-quoted text is the column only when it
# names one exactly; any other stays a string.
TICKETS = shop_data.Table(
    "tickets",
    columns=[
        ("id", shop_data.INT),
        ("Is Escalated", shop_data.BOOL),
        ("Promo Code", shop_data.STR),
    ],
    rows=[
        (1, True, None),
        (2, True, "SPRING"),
        (3, False, None),
        (4, None, None),
        (5, True, None),
        (6, False, "SPRING"),
        (7, True, "Promo Code"),
    ],
)
TICKET_METRICS = [
    {"name": "tickets", "expr": "COUNT(*)"},
    {"name": "escalated", "expr": "COUNT(*)", "filters": ['"Is Escalated"']},
]


def _count(predicate):
    return sum(1 for row in TICKETS.dicts() if predicate(row))


def _escalated(row):
    return row["Is Escalated"] is True


def _no_code(row):
    return row["Promo Code"] is None


EVERY_ENGINE = [
    ("postgres", "postgres", [pytest.mark.engines]),
    ("spark", "databricks", [pytest.mark.engines]),
    ("duckdb_engine", "duckdb", []),
]
QUOTED_NAMES = [
    # (id, query, expected rows)
    ("metric-filter", {"metrics": ["escalated"]}, [(_count(_escalated),)]),
    (
        "query-filter",
        {"metrics": ["tickets"], "filters": ['"Promo Code" IS NULL']},
        [(_count(_no_code),)],
    ),
    (
        "both",
        {"metrics": ["escalated"], "filters": ['"Promo Code" IS NULL']},
        [(_count(lambda r: _escalated(r) and _no_code(r)),)],
    ),
    (
        "dimension",
        {
            "metrics": ["escalated"],
            "dimensions": ["Promo Code"],
            "filters": ['"Promo Code" IS NOT NULL'],
            "order_by": [{"field": "Promo Code"}],
        },
        [
            (code, _count(lambda r, c=code: _escalated(r) and r["Promo Code"] == c))
            for code in sorted({r["Promo Code"] for r in TICKETS.dicts()} - {None})
        ],
    ),
]
# Only where double quotes make a string: text naming no column stays a literal.
STRING_LITERALS = [
    (
        "literal",
        {"metrics": ["tickets"], "filters": ['"Promo Code" = "SPRING"']},
        [(_count(lambda r: r["Promo Code"] == "SPRING"),)],
    ),
    (
        "literal-is-a-column-name",
        {"metrics": ["tickets"], "filters": ['"Promo Code" = "Promo code"']},
        [(0,)],
    ),
]

_tickets = {}


def tickets_project(request, fixture):
    """The tickets project, and the engine with the table loaded; both made once per engine."""
    if fixture not in _tickets:
        engine = request.getfixturevalue(fixture)
        engine.load([TICKETS])
        if fixture == "postgres":
            engine.conn.commit()  # each statement the engine runs ends in a rollback
        root = request.getfixturevalue("tmp_path_factory").mktemp("tickets")
        (root / "models").mkdir()
        (root / "semantic.yml").write_text(
            "tarvix: 1\nproject:\n  name: tickets\nmodels:\n  - models/*.yml\n", encoding="utf-8"
        )
        (root / "models" / "tickets.yml").write_text(
            shop_data.model_yaml(TICKETS, TICKET_METRICS), encoding="utf-8"
        )
        _tickets[fixture] = (engine, str(root))
    return _tickets[fixture]


@pytest.mark.parametrize(
    "fixture, dialect, query, expected",
    [
        pytest.param(fixture, dialect, query, expected, marks=marks, id="%s-%s" % (dialect, name))
        for fixture, dialect, marks in EVERY_ENGINE
        for name, query, expected in QUOTED_NAMES
    ]
    + [
        pytest.param(
            "spark",
            "databricks",
            query,
            expected,
            marks=[pytest.mark.engines],
            id="databricks-" + name,
        )
        for name, query, expected in STRING_LITERALS
    ],
)
def test_double_quoted_column_names_select_the_right_rows(
    request, fixture, dialect, query, expected
):
    engine, project = tickets_project(request, fixture)
    sql = tarvix.generate_sql(project, query, dialect)
    assert engine.rows(sql) == expected, sql
