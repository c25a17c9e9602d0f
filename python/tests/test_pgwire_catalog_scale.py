"""The PostgreSQL endpoint's catalog on a generated project of a few hundred models: listing the
tables finds no table's reached dimensions, and the columns a table gets when a client asks
about it are exactly those of the catalog built all at once (shapes_of)."""

import sys

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("sqlglot")

from cli_support import REPO  # noqa: E402
from pg_support import Client, data_rows, endpoint, errors  # noqa: E402

import tarvix  # noqa: E402
from tarvix_cli.servers.pgwire import catalog, translate  # noqa: E402

sys.path.insert(0, str(REPO / "bench"))
import project_gen  # noqa: E402

MODELS = 200
FACT, DIMENSION, REFERENCE = "retail0_orders", "finance1_customers", "retail0_countries"

# What psql sends for \dt and for \d NAME (the lookup of the oid, then the columns).
LIST_TABLES = (
    "SELECT n.nspname, c.relname FROM pg_catalog.pg_class c "
    "LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind IN ('r','p','') AND n.nspname <> 'pg_catalog' "
    "AND n.nspname <> 'information_schema' AND pg_catalog.pg_table_is_visible(c.oid) "
    "ORDER BY 1, 2"
)
LOOKUP = (
    "SELECT c.oid, n.nspname, c.relname FROM pg_catalog.pg_class c "
    "LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relname OPERATOR(pg_catalog.~) '^({})$' COLLATE pg_catalog.default "
    "AND pg_catalog.pg_table_is_visible(c.oid) ORDER BY 2, 3"
)
ATTRIBUTES = (
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), "
    "pg_catalog.col_description(a.attrelid, a.attnum) FROM pg_catalog.pg_attribute a "
    "WHERE a.attrelid = '{}' AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum"
)
COLUMNS = (
    "SELECT column_name, ordinal_position, column_comment FROM information_schema.columns "
    "WHERE table_name = '{}' ORDER BY ordinal_position"
)


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    root = tmp_path_factory.mktemp("generated")
    project_gen.write_project(root, MODELS)
    return root


@pytest.fixture(scope="module")
def project(generated):
    return tarvix.Project(str(generated))


class Eager:
    """What the catalog built all at once gave a table, from the bundle and Project.dimensions:
    its own columns, the dimensions of other tables its metrics reach, its measures."""

    def __init__(self, project):
        self.project = project
        self.models = project.compile_bundle()["tables"]

    def columns(self, table):
        model = self.models[table]
        own = [
            catalog.Column(c["name"], catalog.catalog_type(c.get("type")), c.get("description"))
            for c in model["columns"]
        ]
        metrics = [f"{table}.{m['name']}" for m in model.get("metrics", [])]
        reached = [
            catalog.Column(d["name"], catalog.catalog_type(d.get("type")), d.get("description"))
            for d in (self.project.dimensions(metrics) if metrics else [])
            if d["table"] != table
        ]
        measures = [
            catalog.Column(
                m["name"],
                "BIGINT" if m["expr"].lower().startswith("count") else "DECIMAL(38,6)",
                "measure: " + (m.get("description") or m["name"]),
            )
            for m in model.get("metrics", [])
        ]
        return own + reached + measures


@pytest.fixture(scope="module")
def eager(project):
    return Eager(project)


@pytest.fixture
def database(project):
    return catalog.CatalogDatabase(project)


def ask(database, sql):
    (tree,) = translate.parse(sql)
    statement = translate.classify(tree, database.shapes)
    assert isinstance(statement, translate.Catalog)
    database.complete(database.about(statement.tree))
    cursor = database.cursor()
    try:
        return cursor.execute(catalog.catalog_sql(statement.tree, {})).fetchall()
    finally:
        cursor.close()


def described(database, table):
    """\\d TABLE as psql asks it: (name, type, description) of each column in order."""
    ((oid, schema, name),) = ask(database, LOOKUP.format(table))
    assert (schema, name) == ("public", table)
    return ask(database, ATTRIBUTES.format(oid))


def test_listing_the_tables_finds_no_reached_dimensions(database, project):
    listed = ask(database, LIST_TABLES)
    assert listed == sorted(("public", name) for name in project.compile_bundle()["tables"])
    # A table not asked about has its own columns and measures only.
    own = len(project.compile_bundle()["tables"][FACT]["columns"])
    measures = len(project.compile_bundle()["tables"][FACT]["metrics"])
    counts = dict(
        ask(
            database,
            "SELECT c.relname, c.relnatts FROM pg_catalog.pg_class c WHERE c.relkind = 'r'",
        )
    )
    assert counts[FACT] == own + measures


def _formatted(type_name):
    """A catalog type as format_type prints it."""
    spelled = {
        "BIGINT": "bigint",
        "VARCHAR": "character varying",
        "DOUBLE": "double precision",
        "TIMESTAMP": "timestamp without time zone",
    }
    if type_name.startswith("DECIMAL"):
        return type_name.replace("DECIMAL", "numeric")
    return spelled.get(type_name, type_name.lower())


@pytest.mark.parametrize(
    "table, reaches",
    [(FACT, True), (DIMENSION, True), (REFERENCE, False)],  # a reference table has no metrics
)
def test_a_described_table_has_the_columns_the_eager_catalog_gave(table, reaches, database, eager):
    expected = eager.columns(table)
    assert any("." in c.name for c in expected) == reaches
    got = described(database, table)
    assert [row[0] for row in got] == [c.name for c in expected]
    assert [row[2] for row in got] == [c.description or None for c in expected]
    assert [row[1] for row in got] == [_formatted(c.type_name) for c in expected]
    positions = ask(database, COLUMNS.format(table))
    assert [row[:2] for row in positions] == [
        (c.name, number) for number, c in enumerate(expected, 1)
    ]


def test_tables_described_one_after_another_keep_their_own_columns(database, eager):
    first = described(database, FACT)
    second = described(database, DIMENSION)
    assert described(database, FACT) == first  # describing another table changed nothing
    assert [row[0] for row in second] == [c.name for c in eager.columns(DIMENSION)]
    relnatts = dict(
        ask(database, f"SELECT relname, relnatts FROM pg_class WHERE relname IN ('{FACT}')")
    )
    assert relnatts[FACT] == len(first)


def test_a_question_on_a_table_not_yet_described_reads_its_reached_dimensions(database, eager):
    reached = next(c.name for c in eager.columns(FACT) if "." in c.name)
    (tree,) = translate.parse(f'SELECT "{reached}", MEASURE({FACT}_count) FROM {FACT} GROUP BY 1')
    statement = translate.classify(tree, database.shapes)
    assert statement.query["dimensions"] == [reached]
    own = {c["name"] for c in eager.models[FACT]["columns"]}
    assert sorted(database.shapes[FACT].dimensions) == sorted(
        c.name for c in eager.columns(FACT) if c.name in own or "." in c.name
    )


def test_columns_of_every_table_are_listed_whole_in_a_small_project(tmp_path):
    project_gen.write_project(tmp_path, 40)
    small = tarvix.Project(str(tmp_path))
    rows = ask(
        catalog.CatalogDatabase(small),
        "SELECT table_name, count(*) FROM information_schema.columns "
        "WHERE table_schema = 'public' GROUP BY 1",
    )
    expected = Eager(small)
    assert dict(rows) == {name: len(expected.columns(name)) for name in expected.models}


def test_a_listing_of_every_tables_columns_is_bounded_in_a_large_project(
    database, eager, monkeypatch
):
    monkeypatch.setattr(catalog, "FULL_LISTING_TABLES", 10)
    described(database, FACT)
    rows = dict(
        ask(
            database,
            "SELECT table_name, count(*) FROM information_schema.columns GROUP BY 1",
        )
    )
    assert rows[FACT] == len(eager.columns(FACT))  # asked about before: whole
    other = eager.columns(DIMENSION)
    assert rows[DIMENSION] == len([c for c in other if "." not in c.name])  # own and measures
    # Naming a few tables still finds theirs.
    named = ask(database, COLUMNS.format(DIMENSION))
    assert len(named) == len(other)


@pytest.mark.parametrize(
    "text, matches, misses",
    [
        ("^(retail0_orders)$", ["retail0_orders"], ["retail0_orders_x", "xretail0_orders"]),
        ("^(retail0_.*)$", ["retail0_orders", "retail0_countries"], ["finance1_orders"]),
        ("retail0\\_orders", ["retail0_orders"], ["retail0Xorders"]),
        ("retail0_orders", ["retail0_orders", "retail0Xorders"], ["retail0_order"]),
        ("RETAIL%", ["retail0_orders"], ["finance1_orders"]),
        ("plain", None, None),
        ("^(unclosed$", None, None),
    ],
)
def test_strings_name_tables_as_patterns(text, matches, misses):
    pattern = catalog._name_pattern(text)
    if matches is None:
        assert pattern is None
        return
    assert all(pattern.fullmatch(name) for name in matches)
    assert not any(pattern.fullmatch(name) for name in misses)


def test_psql_lists_and_describes_a_generated_project(generated, eager):
    with endpoint(str(generated), "--no-watch") as where:
        client = Client(where)
        try:
            client.start()
            got = client.query(LIST_TABLES)
            assert errors(got) == []
            assert len(data_rows(got)) == MODELS
            got = client.query(LOOKUP.format(FACT))
            ((oid, _, _),) = data_rows(got)
            got = client.query(ATTRIBUTES.format(oid))
            assert errors(got) == []
            assert [row[0] for row in data_rows(got)] == [c.name for c in eager.columns(FACT)]
            got = client.query(f"SELECT MEASURE({FACT}_count) FROM {FACT} LIMIT 1")
            assert not errors(got) or errors(got)[0]["C"] != "42703"
        finally:
            client.close()
