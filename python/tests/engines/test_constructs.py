"""Every construct of the expression engine, executed: each fragment goes through generate_sql as
a metric (or as a metric filter and a query filter) and the engine's result for our statement must
equal its result for the fragment as written by hand. The engine is the reference: our printed
text has to mean what the author's text means there.

Statements of one engine are run together, each as a scalar sub-query of one SELECT, so that the
slow engines pay their per-query cost once; when that batch fails, each statement runs alone so
the failure is pinned to its fragment.
"""

import pytest

import tarvix

import constructs
import shop_data
from results import same_value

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
            pytest.skip("this %s rejects the fragment as written: %s" % (
                dialect, str(reference).splitlines()[0]))
        pytest.fail("the hand-written fragment fails: %s" % reference)
    for statement, value in ours:
        assert not isinstance(statement, Exception), "generate_sql refused it: %s" % statement
        assert not isinstance(value, Exception), "%s\nfails on the engine: %s" % (statement, value)
        assert same_value(value, reference), "%s\ngave %r, the hand-written fragment %r" % (
            statement, value, reference)
