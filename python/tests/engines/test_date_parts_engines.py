"""Date parts as dimensions (`column:day_of_week` ...) and the minute and second grains,
executed on DuckDB, PostgreSQL and Spark against values computed here with Python's own calendar;
sqlglot reads every statement in all five dialects.

The rows show each wrong shape: a leap day, the days around ISO week 53 of 2020 (2020-12-31 to
2021-01-03, where the ISO week and the calendar year disagree), Sundays (ISO 7, Spark's 1),
23:59:59.999 at the end of a year, and times on either side of a minute's and a second's edge."""

import datetime as dt
from pathlib import Path

import pytest
import sqlglot
from results import same_rows, sort_key
from shop_data import DATE, INT, TS, Table, model_yaml

import tarvix

ENGINES = [
    pytest.param("postgres", "postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("spark", "databricks", marks=pytest.mark.engines, id="databricks"),
    pytest.param("duckdb_engine", "duckdb", id="duckdb"),
]

_TIMES = [
    dt.datetime(2024, 2, 29, 12, 30, 15),
    dt.datetime(2020, 12, 31, 23, 59, 59, 999000),
    dt.datetime(2021, 1, 1, 0, 0, 0),
    dt.datetime(2021, 1, 3, 8, 15, 0),  # a Sunday in ISO week 53 of 2020
    dt.datetime(2021, 1, 4, 0, 0, 1),  # the Monday of ISO week 1
    dt.datetime(2024, 3, 3, 23, 59, 59, 999000),  # a Sunday
    dt.datetime(2024, 3, 4, 10, 14, 59, 999000),
    dt.datetime(2024, 3, 4, 10, 15, 0),
    dt.datetime(2024, 3, 4, 10, 15, 0, 1000),
    dt.datetime(2024, 3, 4, 10, 15, 1),
    dt.datetime(2024, 12, 30, 6, 0, 0),  # ISO week 1 of 2025
]
EVENTS = Table(
    "date_part_events",
    [("id", INT), ("at", TS), ("on day", DATE)],
    [(i, t, t.date()) for i, t in enumerate(_TIMES)] + [(99, None, None)],
)
TABLES = [EVENTS]

PARTS = {
    "day_of_week": lambda t: t.isoweekday(),
    "day_of_month": lambda t: t.day,
    "day_of_year": lambda t: t.timetuple().tm_yday,
    "week_of_year": lambda t: t.isocalendar()[1],
    "month_of_year": lambda t: t.month,
    "quarter_of_year": lambda t: (t.month - 1) // 3 + 1,
    "hour_of_day": lambda t: t.hour,
}
GRAINS = {
    "minute": lambda t: t.replace(second=0, microsecond=0),
    "second": lambda t: t.replace(microsecond=0),
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = Path(tmp_path_factory.mktemp("date-parts"))
    (root / "models").mkdir()
    (root / "semantic.yml").write_text(
        "tarvix: 1\nproject:\n  name: date_parts\nmodels:\n  - models/*.yml\n"
    )
    (root / "models" / "events.yml").write_text(
        model_yaml(EVENTS, [{"name": "event_count", "expr": "COUNT(*)"}], (), "at")
    )
    return str(root)


@pytest.fixture(scope="module")
def loaded():
    return set()


def engine_with_data(request, fixture, loaded):
    engine = request.getfixturevalue(fixture)
    if fixture not in loaded:
        engine.load(TABLES)
        if hasattr(engine, "conn") and hasattr(engine.conn, "commit"):
            engine.conn.commit()
        loaded.add(fixture)
    return engine


def counted(key, column):
    out = {}
    for row in EVENTS.rows:
        value = row[column]
        k = key(value) if value is not None else None
        out[k] = out.get(k, 0) + 1
    return sorted(out.items(), key=sort_key)


def check(engine, project, dialect, query, expected):
    sql = tarvix.compile_query(project, query, dialect)["sql"]
    actual = sorted(engine.rows(sql), key=sort_key)
    assert same_rows(actual, expected), "%s\nreturned %r\nexpected %r" % (sql, actual, expected)
    # Every value an integer, on every engine (PostgreSQL's EXTRACT gives numerics).
    if query["dimensions"][0].split(":")[1] in PARTS:
        assert all(isinstance(r[0], int) for r in actual if r[0] is not None), actual


@pytest.mark.parametrize("part", sorted(PARTS))
@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_date_parts_of_a_timestamp(request, loaded, project, fixture, dialect, part):
    engine = engine_with_data(request, fixture, loaded)
    query = {"metrics": ["event_count"], "dimensions": ["date_part_events.at:" + part]}
    check(engine, project, dialect, query, counted(PARTS[part], 1))


@pytest.mark.parametrize("part", sorted(p for p in PARTS if p != "hour_of_day"))
@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_date_parts_of_a_date(request, loaded, project, fixture, dialect, part):
    engine = engine_with_data(request, fixture, loaded)
    query = {"metrics": ["event_count"], "dimensions": ["on day:" + part]}
    check(engine, project, dialect, query, counted(PARTS[part], 2))


@pytest.mark.parametrize("grain", sorted(GRAINS))
@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_minute_and_second_grains(request, loaded, project, fixture, dialect, grain):
    engine = engine_with_data(request, fixture, loaded)
    # The query's grain and the same grain as a dimension give the same buckets (a row without
    # a time in a bucket of its own, NULL).
    expected = counted(GRAINS[grain], 1)
    check(
        engine,
        project,
        dialect,
        {"metrics": ["event_count"], "dimensions": ["at:" + grain]},
        expected,
    )
    sql = tarvix.compile_query(project, {"metrics": ["event_count"], "grain": grain}, dialect)[
        "sql"
    ]
    actual = sorted(engine.rows(sql), key=sort_key)
    assert same_rows(actual, expected), sql


def test_every_statement_reads_in_every_dialect(project):
    for dialect in ["duckdb", "postgres", "databricks", "snowflake", "tsql"]:
        read = {"tsql": "tsql"}.get(dialect, dialect)
        for suffix in [*PARTS, *GRAINS]:
            query = {"metrics": ["event_count"], "dimensions": ["at:" + suffix]}
            compiled = tarvix.compile_query(project, query, dialect)
            assert compiled["columns"][0]["name"] == "at_" + suffix
            sqlglot.parse_one(compiled["sql"], read=read)


@pytest.mark.parametrize(
    "query, code",
    [
        ({"metrics": ["event_count"], "dimensions": ["on day:hour_of_day"]}, "finer_than_date"),
        ({"metrics": ["event_count"], "dimensions": ["on day:minute"]}, "finer_than_date"),
        ({"metrics": ["event_count"], "dimensions": ["id:day_of_week"]}, "not_a_time_column"),
        ({"metrics": ["event_count"], "dimensions": ["at:weekday"]}, "unknown_grain"),
    ],
)
def test_refusals(project, query, code):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(project, query, "duckdb")
    assert info.value.code == code
    # generate_sql takes neither date parts nor the finer grains.
    with pytest.raises(ValueError):
        tarvix.generate_sql(project, {"metrics": ["event_count"], "grain": "minute"})
