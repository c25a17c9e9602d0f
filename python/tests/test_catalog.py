"""`tarvix docs`: the static catalog, compared with a golden site on the example, on a project whose
names and descriptions are hostile, and the command's handling of its output directory."""

import html
import html.parser
import json
import os
import re
import shutil
import subprocess
import textwrap
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest
from cli_support import tarvix_run

from tarvix_cli.catalog import site

GOLDEN = Path(__file__).resolve().parent / "golden" / "catalog_shop"
# The Graphviz that laid out the golden pictures: another one may place them elsewhere.
GOLDEN_GRAPHVIZ = GOLDEN.parent / "catalog_shop.graphviz"
HAS_DOT = shutil.which("dot") is not None
needs_dot = pytest.mark.skipif(not HAS_DOT, reason="needs Graphviz's dot (Debian package graphviz)")

SVG = re.compile(r"<svg.*?</svg>\n", re.DOTALL)
SVG_NS = "{http://www.w3.org/2000/svg}"
XLINK_HREF = "{http://www.w3.org/1999/xlink}href"

HOSTILE = {
    "semantic.yml": """\
        tarvix: 1
        project:
          name: "<script>alert('p')</script> & co"
          description: "About <b>this</b> & \\"that\\" </script>"
        models:
          - models/*.yml
        """,
    "models/evil.yml": """\
        version: 1
        source:
          format: parquet
          location: "data/a<b>.parquet"
        table:
          name: "Ev<i>l&amp;\\"t"
          description: "<img src=x onerror=alert(1)>"
          owner: "o'wner<>"
          status: deprecated
          deprecation:
            note: "Use <new> & now"
            replaced_by: Orders
        columns:
          - name: "c<o>l"
            type: string
            classification: pii
            synonyms: ["<syn>", "s&amp;"]
            description: "</script><script>alert(2)</script>"
            deprecated:
              note: gone
              replaced_by: amount
          - name: amount
            type: decimal(12,2)
            classification: restricted
          - name: at
            type: timestamp
            time_dimension: true
        metrics:
          - name: "m<1>"
            expr: SUM(amount)
            description: "<b>x</b>"
            filters: ["amount > 0"]
            example_queries: ["What's <this>?"]
            deprecated:
              note: old
              replaced_by: total
          - name: total
            expr: SUM(amount)
        relationships:
          - to: Orders
            type: many_to_one
            on: amount
        """,
    "models/orders_upper.yml": """\
        version: 1
        source:
          format: parquet
          location: data/o.parquet
        table:
          name: Orders
        columns:
          - name: amount
            type: decimal(12,2)
        """,
    "models/orders_lower.yml": """\
        version: 1
        source:
          format: parquet
          location: data/o.parquet
        table:
          name: orders
        columns:
          - name: amount
            type: decimal(12,2)
        relationships:
          - to: Orders
            type: one_to_one
            on: amount
        """,
}
HOSTILE_TABLES = ['Ev<i>l&amp;"t', "Orders", "orders"]


def tree(root):
    """Every file under `root` by its relative path, with its bytes."""
    root = Path(root)
    return {
        p.relative_to(root).as_posix(): p.read_bytes()
        for p in sorted(root.rglob("*"))
        if p.is_file()
    }


def docs(path, out, *args, env=None):
    return tarvix_run("docs", str(path), "--out", str(out), *args, env=env)


def dot_version():
    done = subprocess.run(["dot", "-V"], capture_output=True, text=True)
    return (done.stderr or done.stdout).strip()


@needs_dot
def test_the_example_gives_the_golden_site(shop, tmp_path):
    out = tmp_path / "site"
    result = docs(shop, out)
    assert result.returncode == 0, result.stderr
    made = tree(out)
    if os.environ.get("TARVIX_UPDATE_GOLDEN"):
        shutil.rmtree(GOLDEN, ignore_errors=True)
        shutil.copytree(out, GOLDEN)
        GOLDEN_GRAPHVIZ.write_text(dot_version() + "\n")
    golden = tree(GOLDEN)
    assert sorted(made) == sorted(golden)
    # Pages are compared byte for byte; the pictures too when the golden site's Graphviz made them.
    same_layout = dot_version() == GOLDEN_GRAPHVIZ.read_text().strip()
    for path in golden:
        want, got = golden[path].decode(), made[path].decode()
        if not same_layout:
            want, got = SVG.sub("<svg/>", want), SVG.sub("<svg/>", got)
        assert got == want, (
            f"{path} differs from the golden site (TARVIX_UPDATE_GOLDEN=1 writes it anew)"
        )


class Page(html.parser.HTMLParser):
    """The elements, ids, links and text of one HTML page."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.ids, self.links, self.scripts, self.handlers, self.text = (
            [],
            set(),
            [],
            [],
            [],
            [],
        )
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attributes = dict(attrs)
        if "id" in attributes:
            self.ids.add(attributes["id"])
        for name in ("href", "xlink:href", "src"):
            if attributes.get(name):
                self.links.append(attributes[name])
        if tag == "script":
            self.scripts.append(attributes)
        self.handlers += [name for name in attributes if name.startswith("on")]

    def handle_data(self, data):
        self.text.append(data)


@pytest.fixture(scope="module")
def hostile_site(tmp_path_factory):
    root = tmp_path_factory.mktemp("hostile")
    for relative, text in HOSTILE.items():
        target = root / "project" / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(text), encoding="utf-8")
    out = root / "site"
    args = () if HAS_DOT else ("--no-graph",)
    result = docs(root / "project", out, *args)
    assert result.returncode == 0, result.stderr
    return root / "project", out


# Elements the generator writes; anything else on a page came from the project's text.
ALLOWED_TAGS = {
    "html",
    "head",
    "meta",
    "title",
    "link",
    "body",
    "a",
    "header",
    "form",
    "label",
    "input",
    "div",
    "main",
    "footer",
    "script",
    "h1",
    "h2",
    "h3",
    "p",
    "span",
    "code",
    "strong",
    "br",
    "dl",
    "dt",
    "dd",
    "ul",
    "li",
    "section",
    "nav",
    "table",
    "thead",
    "tbody",
    "tr",
    "th",
    "td",
    "article",
    "q",
    "figure",
    "figcaption",
    "pre",
    # the SVG of dot
    "svg",
    "g",
    "path",
    "polygon",
    "polyline",
    "text",
    "ellipse",
}


def test_hostile_names_are_text_and_every_link_lands(hostile_site):
    project, out = hostile_site
    files = tree(out)
    pages = {path: Page(data.decode()) for path, data in files.items() if path.endswith(".html")}
    assert len(pages) == 1 + len(HOSTILE_TABLES) + 2  # the start page, the tables, the two metrics
    for path, page in pages.items():
        assert set(page.tags) <= ALLOWED_TAGS, (path, set(page.tags) - ALLOWED_TAGS)
        assert not page.handlers, path
        # Scripts are files of the site, never inline: the search on every page, and on metric
        # pages the shared data its dimensions are drawn from.
        want = 5 if path.startswith("metrics/") else 2
        assert [sorted(s) for s in page.scripts] == [["src"]] * want, path
        for link in page.links:
            target, _, fragment = link.partition("#")
            assert "://" not in target, (path, link)  # nothing outside the site
            resolved = os.path.normpath(
                os.path.join(os.path.dirname(path), target or os.path.basename(path))
            )
            resolved = resolved.replace(os.sep, "/")
            assert resolved in files, (path, link)
            if fragment:
                assert fragment in pages[resolved].ids, (path, link)
    text = "".join(pages["index.html"].text)
    assert (
        "<script>alert('p')</script> & co" in text
        and 'About <b>this</b> & "that" </script>' in text
    )
    evil = "".join(pages[f"tables/{site.slug(HOSTILE_TABLES[0])}.html"].text)
    for shown in (
        "<img src=x onerror=alert(1)>",
        "</script><script>alert(2)</script>",
        "o'wner<>",
        "Use <new> & now",
        'Ev<i>l&amp;"t',
        "c<o>l",
        "<syn>",
        "s&amp;",
        "What's <this>?",
    ):
        assert shown in evil, shown
    # Names that differ only by case get their own pages, also on file systems that ignore case.
    table_pages = [p for p in files if p.startswith("tables/") and p.endswith(".html")]
    assert len({p.lower() for p in table_pages}) == len(HOSTILE_TABLES)


def test_search_index_finds_columns_by_synonym(hostile_site):
    _, out = hostile_site
    script = (out / "assets" / "search-index.js").read_text()
    prefix = "window.TARVIX_SEARCH_INDEX = "
    assert script.startswith(prefix) and script.endswith(";\n")
    entries = json.loads(script[len(prefix) : -2])
    column = next(
        entry for entry in entries if entry["kind"] == "column" and "<syn>" in entry["synonyms"]
    )
    assert column["name"] == 'Ev<i>l&amp;"t.c<o>l'
    page, _, anchor = column["url"].partition("#")
    assert f'id="{anchor}"' in (out / page).read_text()
    assert {entry["name"] for entry in entries if entry["kind"] == "table"} == set(HOSTILE_TABLES)
    assert {(e["name"], e["table"]) for e in entries if e["kind"] == "metric"} == {
        ("m<1>", 'Ev<i>l&amp;"t'),
        ("total", 'Ev<i>l&amp;"t'),
    }


def svg_graph(svg_text):
    """(table names, {(from, to): edge label}, {table name: link}) of one of the catalog's SVGs."""
    root = ElementTree.fromstring(svg_text)
    nodes, edges, links = [], {}, {}
    titles = {}
    for group in root.iter(SVG_NS + "g"):
        kind = group.get("class")
        texts = ["".join(t.itertext()) for t in group.iter(SVG_NS + "text")]
        if kind == "node":
            nodes.append(texts[0])
            links[texts[0]] = next(a.get(XLINK_HREF) for a in group.iter(SVG_NS + "a"))
            titles[group.find(SVG_NS + "title").text] = texts[0]
        elif kind == "edge":
            source, target = group.find(SVG_NS + "title").text.split("->")
            edges[(source, target)] = " ".join(texts)
    return nodes, {(titles[s], titles[t]): label for (s, t), label in edges.items()}, links


@needs_dot
def test_the_graph_pictures_every_table_and_relationship(hostile_site):
    _, out = hostile_site
    nodes, edges, links = svg_graph((out / "graph.svg").read_text())
    assert sorted(nodes) == sorted(HOSTILE_TABLES)
    assert edges == {
        ('Ev<i>l&amp;"t', "Orders"): "many_to_one amount",
        ("orders", "Orders"): "one_to_one amount",
    }
    for table, link in links.items():
        page = (out / link).read_text()
        assert f"<h1><code>{html.escape(table)}</code>" in page
    # The same picture stands in the start page; a table's page pictures its neighbourhood.
    index = (out / "index.html").read_text()
    assert SVG.search(index).group() == (out / "graph.svg").read_text()
    for table, neighbours in (("orders", {"orders", "Orders"}), ("Orders", set(HOSTILE_TABLES))):
        page = (out / links[table]).read_text()
        near, near_edges, near_links = svg_graph(SVG.search(page).group())
        assert set(near) == neighbours
        assert all(table in pair for pair in near_edges)
        # Links from a table's page lead to the same pages as the start page's.
        assert {
            n: os.path.normpath(os.path.join("tables", link)) for n, link in near_links.items()
        } == {n: os.path.normpath(links[n]) for n in near}


def test_a_second_run_writes_the_same_bytes_and_replaces_only_its_own_files(hostile_site, tmp_path):
    project, first = hostile_site
    out = tmp_path / "site"
    shutil.copytree(first, out)
    (out / "CNAME").write_text("docs.example.com\n")  # what a publisher adds beside the site
    args = () if HAS_DOT else ("--no-graph",)
    assert docs(project, out, *args).returncode == 0
    again = tree(out)
    assert again.pop("CNAME") == b"docs.example.com\n"
    assert again == tree(first)
    # A table that goes away takes its pages with it.
    moved = tmp_path / "project"
    shutil.copytree(project, moved)
    (moved / "models" / "orders_lower.yml").unlink()
    assert docs(moved, out, *args).returncode == 0
    assert not [p for p in tree(out) if p.startswith("tables/orders.")]
    assert (out / "CNAME").exists()


def test_the_output_directory_must_be_new_empty_or_a_catalog(shop, tmp_path):
    occupied = tmp_path / "occupied"
    occupied.mkdir()
    (occupied / "notes.txt").write_text("mine")
    a_file = tmp_path / "file"
    a_file.write_text("mine")
    for out, message in (
        (occupied, "holds no catalog written by `tarvix docs`"),
        (a_file, "is not a directory"),
    ):
        result = docs(shop, out, "--no-graph")
        assert result.returncode == 2 and message in result.stderr, result.stderr
    assert tree(occupied) == {"notes.txt": b"mine"} and a_file.read_text() == "mine"
    empty = tmp_path / "empty"
    empty.mkdir()
    assert docs(shop, empty, "--no-graph").returncode == 0


def test_an_invalid_project_is_refused(make_project, tmp_path):
    broken = make_project(
        {
            "semantic.yml": "tarvix: 1\nproject: {name: p}\nmodels: [models/*.yml]\n",
            "models/t.yml": "version: 1\nsource: {format: csv, location: t.csv}\ntable: {name: t}\ncolumns: []\n"
            "relationships: [{to: nowhere, type: many_to_one, on: id}]\n",
        }
    )
    result = docs(broken, tmp_path / "site", "--no-graph")
    assert result.returncode == 1 and "project has validation errors" in result.stderr
    assert not (tmp_path / "site").exists()


def fake_dot(tmp_path, script):
    """A directory holding only a `dot` that runs `script`, for PATH."""
    folder = tmp_path / "bin"
    folder.mkdir()
    dot = folder / "dot"
    dot.write_text("#!/bin/sh\n" + script)
    dot.chmod(0o755)
    return str(folder)


@pytest.mark.parametrize(
    "script, status, message",
    [
        (None, 2, "install the `graphviz` package"),
        ("echo 'Error: no layout' >&2; exit 3\n", 0, "Graphviz failed: Error: no layout"),
    ],
)
def test_without_a_working_graphviz(shop, tmp_path, script, status, message):
    path = fake_dot(tmp_path, script) if script else str(tmp_path)
    result = docs(shop, tmp_path / "site", env=dict(os.environ, PATH=path))
    assert result.returncode == status and message in result.stderr, result.stderr
    if status == 0:  # the site is written, each picture replaced by why it is missing
        assert message in (tmp_path / "site" / "index.html").read_text()
    result = docs(shop, tmp_path / "plain", "--no-graph", env=dict(os.environ, PATH=path))
    assert result.returncode == 0, result.stderr
    assert "graph.svg" not in tree(tmp_path / "plain")
    assert "<svg" not in (tmp_path / "plain" / "index.html").read_text()


@pytest.mark.parametrize(
    "names",
    [
        ["orders", "Orders", "ORDERS"],
        ["a.b", "a~2eb", "a/b", "a\\b", "..", ".", "~"],
        ["naïve", "nai\u0308ve", "日本", "emoji\U0001f600"],
        ["x" * 300, "x" * 299 + "y", "é" * 200],
    ],
)
def test_slugs_are_distinct_safe_file_names(names):
    slugs = [site.slug(name) for name in names]
    assert len({s.lower() for s in slugs}) == len(names), slugs
    for slug in slugs:
        assert re.fullmatch(r"[a-z0-9_~-]{1,100}", slug), slug
