"""The engines hold the rows of shop_data exactly: every comparison in this folder rests on it
(a time-zone shift or a rounded decimal here would make every later result wrong)."""

import pytest
import shop_data
from results import same_rows

ENGINES = [
    pytest.param("postgres", marks=pytest.mark.engines),
    pytest.param("spark", marks=pytest.mark.engines),
    "duckdb_engine",
]


@pytest.mark.parametrize("engine_fixture", ENGINES)
@pytest.mark.parametrize("table", shop_data.TABLES, ids=lambda t: t.name)
def test_engine_holds_the_rows_as_written(request, engine_fixture, table):
    engine = request.getfixturevalue(engine_fixture)
    first = engine.quote(table.columns[0][0])
    rows = engine.rows("SELECT * FROM %s ORDER BY %s" % (engine.relation(table), first))
    assert same_rows(rows, [tuple(r) for r in table.rows]), rows
