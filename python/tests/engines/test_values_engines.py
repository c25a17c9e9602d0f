"""compile_values' statements executed on DuckDB, PostgreSQL and Spark: every value of a column
with its row count, most frequent first and NULL last among equal counts, capped, and LIKE
patterns whose text holds quotes, each against counts computed here. (Ties between values are
ordered by each engine's own collation, so only the counts' order is compared.)"""

import collections

import pytest
from shop_data import ITEMS

import tarvix

ENGINES = [
    pytest.param("postgres", "postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("spark", "databricks", marks=pytest.mark.engines, id="databricks"),
    pytest.param("duckdb_engine", "duckdb", id="duckdb"),
]

COLUMNS = [name for name, _ in ITEMS.columns]


def counts(column, keep=lambda value: True):
    position = COLUMNS.index(column)
    return collections.Counter(row[position] for row in ITEMS.rows if keep(row[position]))


def in_order(rows):
    """Counts never rise, and a NULL comes after the other values of its count."""
    keys = [(-count, value is None) for value, count in rows]
    return keys == sorted(keys)


@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_values_on_each_engine(request, shop_project, fixture, dialect):
    engine = request.getfixturevalue(fixture)
    table = ITEMS.name
    cases = [  # (dimension, limit, like, which values of the column are counted)
        ("note", 100, None, lambda v: True),
        (f"{table}.status", 100, None, lambda v: True),
        ("note", 100, "O'Brien", lambda v: v == "O'Brien"),
        ("note", 100, "refund 'partial'", lambda v: v == "refund 'partial'"),
        ("note", 100, "%'%", lambda v: v is not None and "'" in v),
        ("note", 100, "Z%", lambda v: v is not None and v.startswith("Z")),
        ("note", 100, "'; DROP TABLE x; --", lambda v: False),
    ]
    for dimension, limit, like, keep in cases:
        compiled = tarvix.compile_values(shop_project, dimension, dialect, limit=limit, like=like)
        rows = engine.rows(compiled["sql"])
        column = dimension.rsplit(".", 1)[-1]
        expected = counts(column, keep)
        assert collections.Counter(dict(rows)) == expected, (compiled["sql"], rows)
        assert len(rows) == len(expected) and in_order(rows), (compiled["sql"], rows)
    # The cap keeps the most frequent values.
    capped = engine.rows(tarvix.compile_values(shop_project, "status", dialect, limit=2)["sql"])
    assert [count for _, count in capped] == sorted(counts("status").values(), reverse=True)[:2]
    assert capped[0] == ("paid", 5)
