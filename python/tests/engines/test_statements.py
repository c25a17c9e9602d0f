"""Whole statements from generate_sql, executed: each engine must return the rows computed in plain
Python from the same data (statements.py), in the promised order where the order is fixed."""

import pytest

import tarvix

from conftest import same_rows, sort_key
from statements import QUERIES

ENGINES = [
    pytest.param("postgres", "postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("spark", "databricks", marks=pytest.mark.engines, id="databricks"),
    pytest.param("duckdb_engine", "duckdb", id="duckdb"),
]


@pytest.mark.parametrize("fixture, dialect", ENGINES)
@pytest.mark.parametrize("query, rows, ordered", [q[1:] for q in QUERIES], ids=[q[0] for q in QUERIES])
def test_statement_returns_the_rows_computed_from_the_data(request, shop_project, fixture, dialect,
                                                           query, rows, ordered):
    engine = request.getfixturevalue(fixture)
    sql = tarvix.generate_sql(shop_project, query, dialect)
    actual = engine.rows(sql)
    if not ordered:
        actual, rows = sorted(actual, key=sort_key), sorted(rows, key=sort_key)
    assert same_rows(actual, rows), "%s\nreturned %r\nexpected %r" % (sql, actual, rows)
