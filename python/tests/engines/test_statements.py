"""Whole statements from generate_sql, executed: each engine must return the rows computed in plain
Python from the same data (statements.py), in the promised order where the order is fixed."""

import pytest
import shop_data
from results import same_rows, sort_key
from statements import QUERIES, expected

import tarvix

ENGINES = [
    pytest.param("postgres", "postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("spark", "databricks", marks=pytest.mark.engines, id="databricks"),
    pytest.param("duckdb_engine", "duckdb", id="duckdb"),
]


@pytest.mark.parametrize("fixture, dialect", ENGINES)
@pytest.mark.parametrize(
    "query, rows, ordered", [q[1:] for q in QUERIES], ids=[q[0] for q in QUERIES]
)
def test_statement_returns_the_rows_computed_from_the_data(
    request, shop_project, fixture, dialect, query, rows, ordered
):
    engine = request.getfixturevalue(fixture)
    sql = tarvix.generate_sql(shop_project, query, dialect)
    actual = engine.rows(sql)
    if not ordered:
        actual, rows = sorted(actual, key=sort_key), sorted(rows, key=sort_key)
    assert same_rows(actual, rows), "%s\nreturned %r\nexpected %r" % (sql, actual, rows)


def test_file_location_with_single_quotes_is_read_by_duckdb(duckdb_engine, tmp_path):
    """DuckDB reads file sources through table functions: the location goes into a string
    literal, where its single quotes must be doubled."""
    location = tmp_path / "o'brien's data" / "it'ems.parquet"
    location.parent.mkdir()
    duckdb_engine.conn.execute(
        "COPY (SELECT * FROM %s) TO '%s' (FORMAT parquet)"
        % (duckdb_engine.relation(shop_data.ITEMS), str(location).replace("'", "''"))
    )
    (tmp_path / "models").mkdir()
    (tmp_path / "semantic.yml").write_text(
        "tarvix: 1\nproject:\n  name: files\nmodels:\n  - models/*.yml\n"
    )
    (tmp_path / "models" / "items.yml").write_text(
        shop_data.model_yaml(
            shop_data.ITEMS,
            [{"name": "revenue", "expr": "SUM(amount)"}],
            source={"format": "parquet", "location": str(location)},
        ),
        encoding="utf-8",
    )
    query = {"metrics": ["revenue"], "dimensions": ["status"]}
    sql = tarvix.generate_sql(str(tmp_path), query, "duckdb")
    assert same_rows(duckdb_engine.rows(sql), expected(["item.status"], ["revenue"])), sql
