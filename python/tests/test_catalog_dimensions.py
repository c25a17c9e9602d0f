"""The dimensions a metric page of the catalog lists: drawn from data files the pages share (each
table's columns, and the tables a metric reaches, which the module's reached_tables gives without
the roads that make dimensions() slow). These tests hold both to the module's dimensions()."""

import json
import sys
from pathlib import Path

import pytest

import tarvix
from tarvix_cli.catalog import site

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import project_gen  # noqa: E402


def script_value(text, name):
    prefix = f"window.{name} = "
    assert text.startswith(prefix) and text.endswith(";\n")
    return json.loads(text[len(prefix) : -2])


def listed_dimensions(catalog, table, metric):
    """What a metric page shows, worked out from the files it loads as its script does."""
    path, _ = catalog.metric_reach(table, metric)
    reached = script_value(catalog.render(path).decode(), "TARVIX_REACH")
    columns = script_value(catalog.render(site.COLUMNS).decode(), "TARVIX_COLUMNS")
    out = {}
    for owner in reached:
        for name, anchor, type_, synonyms, description, time in columns[owner]["columns"]:
            href = f"{columns[owner]['page']}#{anchor}"
            out[f"{owner}.{name}"] = (type_, synonyms, description, time, href)
    return out


def module_dimensions(loaded, catalog, table, metric):
    return {
        d["name"]: (
            d["type"],
            d["synonyms"],
            d["description"] or "",
            d["time"],
            f"{catalog.table_path(d['table'])}#{catalog.column_anchor(d['column'])}",
        )
        for d in loaded.dimensions([f"{table}.{metric}"])
    }


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    root = tmp_path_factory.mktemp("generated")
    project_gen.write_project(root, 2 * project_gen.BLOCK + 7)
    return str(root)


@pytest.mark.parametrize("which", ["shop", "generated"])
def test_every_metric_page_lists_the_dimensions_the_module_gives(which, shop, generated):
    loaded = tarvix.Project(shop if which == "shop" else generated)
    catalog = site.Catalog(loaded)
    metrics = [(t, m["name"]) for t, model in catalog.tables.items() for m in model["metrics"]]
    assert metrics
    for table, metric in metrics:
        got = listed_dimensions(catalog, table, metric)
        assert got == module_dimensions(loaded, catalog, table, metric), (table, metric)


def test_metrics_reaching_the_same_tables_share_one_file(generated):
    catalog = site.Catalog(tarvix.Project(generated))
    files = {
        catalog.metric_reach(t, m["name"])[0]
        for t, model in catalog.tables.items()
        for m in model["metrics"]
    }
    # Distinct-count metrics reach the whole joined project: one file serves all of them.
    distinct = {
        catalog.metric_reach(t, m["name"])[0]
        for t, model in catalog.tables.items()
        for m in model["metrics"]
        if m["expr"].upper().startswith("COUNT(DISTINCT")
    }
    assert len(distinct) == 1 and distinct < files
    assert set(catalog.paths()) >= files


# Tables: facts -> dims (many to one), dims -> facts the other way (one to many): from `facts`
# no fan-out reaches `dims` only; across fan-out `dims` leads on to `others`.
WALK = {
    "semantic.yml": """\
        tarvix: 1
        project:
          name: walk
        models:
          - models/*.yml
        """,
    "models/facts.yml": """\
        version: 1
        source: {format: parquet, location: f.parquet}
        table: {name: facts, description: Facts.}
        columns:
          - {name: id, type: int64, description: Key., primary_key: true}
          - {name: dim_id, type: int64, description: To dims.}
          - {name: x, type: int64, description: A number.}
          - {name: label, type: string, description: A text.}
        metrics:
%s
        relationships:
          - {to: dims, type: many_to_one, on: dim_id}
        """,
    "models/dims.yml": """\
        version: 1
        source: {format: parquet, location: d.parquet}
        table: {name: dims, description: Dims.}
        columns:
          - {name: dim_id, type: int64, description: Key., primary_key: true}
        relationships:
          - to: others
            type: one_to_many
            columns: {local: dim_id, remote: dim_id}
        """,
    "models/others.yml": """\
        version: 1
        source: {format: parquet, location: o.parquet}
        table: {name: others, description: Others.}
        columns:
          - {name: other_id, type: int64, description: Key., primary_key: true}
          - {name: dim_id, type: int64, description: To dims.}
        """,
}
EXPRESSIONS = [
    "COUNT(DISTINCT id)",
    "count ( distinct id )",
    "MIN(x)",
    "MAX(x) - MIN(x)",
    "COUNT(DISTINCT CASE WHEN label = 'sum(x)' THEN id END)",
    "COUNT(*)",
    "COUNT(id)",
    "SUM(x)",
    "AVG(x)",
    "SUM(x) / COUNT(DISTINCT id)",
    "MAX(x) + COUNT(id)",
    "COALESCE(MAX(x), 0)",
    "ROUND(MIN(x), 2)",
    "COUNT(DISTINCT id) * 2",
]


def test_reached_tables_are_the_tables_of_the_dimensions_across_fan_out_or_not(make_project):
    metrics = "\n".join(
        f"          - {{name: m{i}, expr: {json.dumps(expr)}, description: M.}}"
        for i, expr in enumerate(EXPRESSIONS)
    )
    files = dict(WALK, **{"models/facts.yml": WALK["models/facts.yml"] % metrics})
    loaded = tarvix.Project(make_project(files))
    crossing = set()
    for i, expr in enumerate(EXPRESSIONS):
        module = list(dict.fromkeys(d["table"] for d in loaded.dimensions([f"facts.m{i}"])))
        assert loaded.reached_tables([f"facts.m{i}"]) == module, expr
        if "others" in module:
            crossing.add(expr)
    # The fixture tells the two kinds apart: some metrics cross fan-out, others do not.
    assert crossing and crossing != set(EXPRESSIONS)
    with pytest.raises(tarvix.QueryError):
        loaded.reached_tables(["facts.nope"])
