"""Roads a query names, run on DuckDB, PostgreSQL and Spark: one table under two roles, a table
related to itself and a three-hop road, with NULL keys on one road only, each against rows
computed here; every statement read by sqlglot in all five dialects."""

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

REGIONS = Table("rd_regions", [("id", INT), ("name", STR)], [(1, "North"), (2, "South")])
# Place 5 has no region, place 4 no parent; 2 and 3 lie in 1.
PLACES = Table(
    "rd_places",
    [("id", INT), ("city", STR), ("region_id", INT), ("parent", INT)],
    [
        (1, "Lyon", 2, None),
        (2, "Paris", 1, 1),
        (3, "Lille", 1, 1),
        (4, "Nice", 2, None),
        (5, "Brest", None, 4),
    ],
)
CARRIERS = Table(
    "rd_carriers",
    [("id", INT), ("name", STR), ("home", INT)],
    [
        (1, "Fast", 2),
        (2, "Slow", 5),
        (3, "Homeless", None),
    ],
)
# Destinations are NULL (not yet known) on some shipments, origins never.
SHIPMENTS = Table(
    "rd_shipments",
    [("id", INT), ("origin", INT), ("destination", INT), ("carrier", INT), ("weight", INT)],
    [
        (1, 1, 2, 1, 10),
        (2, 1, 3, 2, 20),
        (3, 2, None, 1, 5),
        (4, 3, 1, 3, 7),
        (5, 5, 4, 2, 11),
        (6, 4, None, None, 3),
        (7, 2, 2, 1, 13),
    ],
)
TABLES = [REGIONS, PLACES, CARRIERS, SHIPMENTS]

REGION = {r[0]: r for r in REGIONS.rows}
PLACE = {p[0]: p for p in PLACES.rows}
CARRIER = {c[0]: c for c in CARRIERS.rows}


def place(key):
    return PLACE.get(key) if key is not None else None


def field(row, index):
    return row[index] if row is not None else None


def city(key):
    return field(place(key), 1)


def region_name(place_row):
    return field(REGION.get(field(place_row, 2)), 1)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = Path(tmp_path_factory.mktemp("roads"))
    (root / "models").mkdir()
    (root / "semantic.yml").write_text(
        textwrap.dedent("""\
        tarvix: 1
        project:
          name: roads
        models:
          - models/*.yml
        """),
        encoding="utf-8",
    )
    models = {
        "regions.yml": shop_data.model_yaml(REGIONS),
        "places.yml": shop_data.model_yaml(
            PLACES,
            [{"name": "place_count", "expr": "COUNT(*)"}],
            [("rd_regions", "region_id", "id"), ("rd_places", "parent", "id")],
        ),
        "carriers.yml": shop_data.model_yaml(CARRIERS, relationships=[("rd_places", "home", "id")]),
        "shipments.yml": shop_data.model_yaml(
            SHIPMENTS,
            [{"name": "weight", "expr": "SUM(weight)"}, {"name": "shipments", "expr": "COUNT(*)"}],
            [
                ("rd_places", "origin", "id"),
                ("rd_places", "destination", "id"),
                ("rd_carriers", "carrier", "id"),
            ],
        ),
    }
    for name, text in models.items():
        (root / "models" / name).write_text(text, encoding="utf-8")
    return str(root)


def grouped(key, rows=SHIPMENTS.rows, value=lambda s: s[4]):
    out = {}
    for row in rows:
        out[key(row)] = out.get(key(row), 0) + value(row)
    return [(*k, v) for k, v in out.items()]


# (query, expected rows): each output column in query order, the metric last.
CASES = {
    "two roles": (
        {
            "metrics": ["weight"],
            "dimensions": ["rd_places(origin).city", "rd_places(destination).city"],
        },
        grouped(lambda s: (city(s[1]), city(s[2]))),
    ),
    "self relationship": (
        {
            "metrics": ["weight"],
            "dimensions": ["rd_places(origin)->rd_places(parent).city", "rd_places(origin).city"],
        },
        grouped(lambda s: (city(field(place(s[1]), 3)), city(s[1]))),
    ),
    "three hops": (
        {"metrics": ["weight"], "dimensions": ["rd_carriers->rd_places->rd_regions.name"]},
        grouped(lambda s: (region_name(place(field(CARRIER.get(s[3]), 2))),)),
    ),
    "two roles to one table at the end of two roads": (
        {
            "metrics": ["shipments"],
            "dimensions": [
                "rd_places(origin)->rd_regions.name",
                "rd_places(destination)->rd_regions.name",
            ],
        },
        grouped(lambda s: (region_name(place(s[1])), region_name(place(s[2]))), value=lambda s: 1),
    ),
    "filter on a named road": (
        {
            "metrics": ["weight"],
            "dimensions": ["rd_places(origin).city"],
            "filters": ["rd_places(destination).city IN ('Paris', 'Lyon')"],
        },
        grouped(
            lambda s: (city(s[1]),), [s for s in SHIPMENTS.rows if city(s[2]) in ("Paris", "Lyon")]
        ),
    ),
    "filter across a fan-out along a named road": (
        {
            "metrics": ["place_count"],
            "dimensions": ["city"],
            "filters": ["rd_shipments(destination).weight > 9"],
        },
        [(p[1], 1) for p in PLACES.rows if any(s[2] == p[0] and s[4] > 9 for s in SHIPMENTS.rows)],
    ),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("fixture, dialect", ENGINES)
def test_named_roads_give_the_rows_of_their_road(project, loaded, fixture, dialect, case):
    engine = loaded(fixture)
    query, expected = CASES[case]
    sql = tarvix.compile_query(project, query, dialect)["sql"]
    actual = sorted(engine.rows(sql), key=sort_key)
    expected = sorted(expected, key=sort_key)
    assert same_rows(actual, expected), "%s\nreturned %r\nexpected %r" % (sql, actual, expected)


@pytest.mark.parametrize(
    "dialect, reader", [(name, reader) for name, reader, _ in constructs.BY_DIALECT]
)
def test_every_statement_reads_in_sqlglot(project, dialect, reader):
    sqlglot = pytest.importorskip("sqlglot")
    for case, (query, _) in CASES.items():
        sql = tarvix.compile_query(project, query, dialect)["sql"]
        statements = sqlglot.parse(sql, read=reader)
        assert len(statements) == 1 and isinstance(statements[0], sqlglot.exp.Select), (case, sql)
        # Each road's table is read under an alias of its own.
        aliases = [t.alias_or_name for t in statements[0].find_all(sqlglot.exp.Table)]
        assert len(aliases) == len(set(aliases)), (case, sql)
