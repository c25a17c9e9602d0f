"""The catalog of a large project: the start page groups its tables, the relationship picture
is drawn per table instead of once for everything."""

import html
import re
import sys
from pathlib import Path

import pytest
from test_catalog import SVG, needs_dot, svg_graph

import tarvix
from tarvix_cli.catalog import layout, site

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import project_gen  # noqa: E402


def flat_project(make_project, names):
    """A project whose model files all sit in one folder, a table per name."""
    files = {"semantic.yml": "tarvix: 1\nproject:\n  name: flat\nmodels:\n  - models/*.yml\n"}
    for name in names:
        files[f"models/{name}.yml"] = (
            "version: 1\nsource: {format: parquet, location: x.parquet}\n"
            f"table: {{name: {name}, description: T.}}\n"
            "columns:\n  - {name: id, type: int64, description: Key.}\n"
        )
    return make_project(files)


GROUPS = re.compile(r'<details class="group" id="group-\d+">\n<summary><code>([^<]*)</code>')


def start_page_groups(catalog):
    """(title, tables linked in that group) of the start page, in order."""
    text = catalog.render("index.html").decode()
    parts = GROUPS.split(text)
    return [
        (title, re.findall(r'<a href="tables/[^"]+\.html"><code>([^<]*)</code>', part))
        for title, part in zip(parts[1::2], parts[2::2])
    ]


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    root = tmp_path_factory.mktemp("generated")
    project_gen.write_project(root, 3 * project_gen.BLOCK + 7)  # more than FULL_GRAPH_TABLES
    return root


def test_a_large_project_groups_its_tables_by_the_folder_of_their_model_files(generated):
    catalog = site.Catalog(tarvix.Project(str(generated)))
    groups = start_page_groups(catalog)
    folders = {p.stem: p.parent.relative_to(generated).as_posix() for p in generated.rglob("*.yml")}
    assert [title for title, _ in groups] == sorted(set(folders[t] for t in catalog.tables))
    seen = []
    for title, linked in groups:
        # A group lists its tables (each once, as a link) and then its metrics' tables.
        tables = list(dict.fromkeys(linked))
        assert tables and all(folders[t] == title for t in tables), title
        seen += tables
    assert sorted(seen) == sorted(catalog.tables)


@pytest.mark.parametrize(
    "names, want",
    [
        # One folder: by first letter, names not starting with a letter together under "#".
        (
            [f"alpha_{i}" for i in range(20)] + [f"beta_{i}" for i in range(10)] + ["_x", "9y"],
            ["#", "A", "B"],
        ),
        # Few tables: one list, no groups.
        (["alpha", "beta", "gamma"], []),
    ],
)
def test_without_folders_tables_are_grouped_by_first_letter(make_project, names, want):
    catalog = site.Catalog(tarvix.Project(flat_project(make_project, names)))
    groups = start_page_groups(catalog)
    assert [title for title, _ in groups] == want
    if want:
        assert sorted(t for _, linked in groups for t in linked) == sorted(names)
    else:
        assert (
            'id="tables-heading">Tables</h2>\n<div class="scroll">'
            in catalog.render("index.html").decode()
        )


@needs_dot
def test_a_large_project_is_pictured_table_by_table(generated):
    with layout.Graphviz.find() as graphviz:
        catalog = site.Catalog(tarvix.Project(str(generated)), graphviz)
        assert len(catalog.tables) > site.FULL_GRAPH_TABLES
        assert "graph.svg" not in catalog.paths() and catalog.render("graph.svg") is None
        index = catalog.render("index.html").decode()
        assert "<svg" not in index and "too many for one readable picture" in index
        catalog.NEIGHBOURS = 3
        for table in catalog.tables:
            related = {
                other
                for edge in catalog.edges
                if table in (edge.source, edge.target)
                for other in (edge.source, edge.target)
            } - {table}
            page = catalog.render(catalog.table_path(table)).decode()
            nodes, edges, _ = svg_graph(SVG.search(page).group())
            # The table and at most NEIGHBOURS of the tables it is related to, with every
            # relationship between the table and them; the table of relationships lists them all.
            assert table in nodes and set(nodes) - {table} <= related
            assert len(nodes) == 1 + min(len(related), 3), table
            assert all(table in pair for pair in edges) and len(edges) >= len(nodes) - 1
            assert ("first 3 of the" in page) == (len(related) > 3)
            for other in related:
                assert f"<code>{html.escape(other)}</code>" in page.split('id="relationships"')[1]
        assert not catalog.layout_failures
