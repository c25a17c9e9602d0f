"""The HTML of the catalog's pages.

Every name and text of the project is escaped where it is written: names and descriptions are
input like any other."""

from __future__ import annotations

import html
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional, Sequence

from ..reports import graph
from . import layout

if TYPE_CHECKING:
    from .site import Catalog

STATUSES = ("certified", "experimental", "deprecated")
# Classifications shown as a warning badge: the data needs care before it is shared.
SENSITIVE = ("pii", "restricted")


def e(text: Any) -> str:
    return html.escape("" if text is None else str(text), quote=True)


def _shell(catalog: "Catalog", depth: int, title: str, body: str) -> str:
    root = "../" * depth
    project = catalog.bundle["project"]["name"]
    heading = title if title == project else f"{title} · {project}"
    return (
        "<!DOCTYPE html>\n"
        f'<html lang="en" data-root="{root}">\n'
        "<head>\n"
        '<meta charset="utf-8">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        f"<title>{e(heading)}</title>\n"
        f'<link rel="stylesheet" href="{root}assets/catalog.css">\n'
        "</head>\n"
        "<body>\n"
        '<a class="skip" href="#main">Skip to content</a>\n'
        '<header class="bar">\n'
        f'<a class="home" href="{root}index.html">{e(project)} <span>catalog</span></a>\n'
        f'<form class="search" role="search" action="{root}index.html">\n'
        '<label for="search">Search</label>\n'
        '<input id="search" name="q" type="search" autocomplete="off" '
        'placeholder="tables, columns, metrics, synonyms" aria-controls="search-results">\n'
        "</form>\n"
        "</header>\n"
        '<div id="search-results" class="results" aria-live="polite" hidden></div>\n'
        f'<main id="main">\n{body}</main>\n'
        "<footer>Written by <code>tarvix docs</code> from the project&#x27;s model files.</footer>\n"
        f'<script src="{root}assets/search-index.js"></script>\n'
        f'<script src="{root}assets/search.js"></script>\n'
        "</body>\n"
        "</html>\n"
    )


def _status(status: str) -> str:
    kind = status if status in STATUSES else "other"
    return f'<span class="badge status-{kind}">{e(status)}</span>'


def _classification(value: str) -> str:
    if value in SENSITIVE:
        return f'<span class="badge sensitive" title="handle with care">{e(value)}</span>'
    return e(value)


def _link(href: Optional[str], text: str) -> str:
    """`text` as code, linked to `href` when there is one."""
    inner = f"<code>{e(text)}</code>"
    return f'<a href="{e(href)}">{inner}</a>' if href else inner


def _deprecation(deprecation: Optional[Mapping[str, Any]], replacement_href: Optional[str]) -> str:
    if not deprecation:
        return ""
    text = f'<p class="deprecated" role="note"><strong>Deprecated.</strong> {e(deprecation.get("note"))}'
    replaced_by = deprecation.get("replaced_by")
    if replaced_by:
        text += f"<br>Replaced by {_link(replacement_href, replaced_by)}."
    return text + "</p>\n"


def _paragraphs(text: Optional[str], css: str = "prose") -> str:
    if not text:
        return ""
    return f'<p class="{css}">{e(text.strip())}</p>\n'


def _list(items: Iterable[str], code: bool = False) -> str:
    wrapped = [
        f"<li><code>{e(item)}</code></li>" if code else f"<li>{e(item)}</li>" for item in items
    ]
    return "<ul>" + "".join(wrapped) + "</ul>" if wrapped else ""


def _facts(rows: Sequence[Sequence[str]]) -> str:
    """A definition list of (term, HTML) pairs, leaving out empty ones."""
    body = "".join(f"<dt>{e(term)}</dt><dd>{value}</dd>\n" for term, value in rows if value)
    return f'<dl class="facts">\n{body}</dl>\n' if body else ""


def _table(
    headers: Sequence[str], rows: Sequence[Sequence[str]], row_ids: Sequence[str] = ()
) -> str:
    """A table of HTML cells, the first of each row its header; each cell carries its column's
    name, shown beside it when narrow screens stack the cells."""
    head = "".join(f'<th scope="col">{e(h)}</th>' for h in headers)
    body = []
    for i, cells in enumerate(rows):
        ident = f' id="{row_ids[i]}"' if i < len(row_ids) else ""
        first, rest = cells[0], cells[1:]
        body.append(
            f'<tr{ident}><th scope="row">{first}</th>'
            + "".join(f'<td data-label="{e(h)}">{c}</td>' for h, c in zip(headers[1:], rest))
            + "</tr>\n"
        )
    return (
        f'<div class="scroll"><table class="stack"><thead><tr>{head}</tr></thead>\n<tbody>\n'
        + "".join(body)
        + "</tbody></table></div>\n"
    )


def _figure(svg_or_note: str, caption: str) -> str:
    return (
        f'<figure class="graph">\n{svg_or_note}<figcaption>{e(caption)}</figcaption>\n</figure>\n'
    )


# Links between pages. `root` is the way from the page to the site's root ("" or "../").
def _table_href(catalog: "Catalog", table: Optional[str], root: str) -> Optional[str]:
    return root + catalog.table_path(table) if table in catalog.tables else None


def _column_href(catalog: "Catalog", table: str, column: str, root: str) -> Optional[str]:
    """A column by its name on `table`, or as `table.column` anywhere."""
    candidates = [(table, column)]
    if "." in column:
        candidates.append(tuple(column.split(".", 1)))  # type: ignore[arg-type]
    for owner, name in candidates:
        model = catalog.tables.get(owner)
        if model is not None and any(c["name"] == name for c in model["columns"]):
            return f"{root}{catalog.table_path(owner)}#{catalog.column_anchor(name)}"
    return None


def _metric_href(catalog: "Catalog", table: str, metric: str, root: str) -> Optional[str]:
    """A metric of `table`, else the only metric of that name, else `table.metric`."""
    if table in catalog.metric_tables(metric):
        return root + catalog.metric_path(table, metric)
    owners = catalog.metric_tables(metric)
    if len(owners) == 1:
        return root + catalog.metric_path(owners[0], metric)
    if "." in metric:
        owner, name = metric.split(".", 1)
        if owner in catalog.metric_tables(name):
            return root + catalog.metric_path(owner, name)
    return None


def _graph(
    catalog: "Catalog", nodes: List[layout.Node], edges: List[layout.Edge], name: str
) -> str:
    if catalog.graphviz is None:
        return f'<p class="note">{e(layout.LEFT_OUT)}</p>\n'
    try:
        return catalog.graphviz.svg(layout.source(name, nodes, edges))
    except layout.LayoutFailed as exc:
        catalog.layout_failures.append(f"{name}: {exc}")
        return f'<p class="note">{e(exc)}</p>\n'


def graph_svg(
    catalog: "Catalog",
    tables: Sequence[str],
    edges: Sequence[graph.Edge],
    root: str,
    name: str,
    current: Optional[str] = None,
) -> str:
    """The picture of `tables` and the relationships `edges` between them; nodes link to the
    tables' pages and edges to the relationships of the declaring table."""
    nodes = []
    for table in tables:
        description = catalog.tables[table]["table"]["description"]
        tooltip = table + (f": {description}" if description else "")
        nodes.append(
            layout.Node(
                catalog.table_slugs[table],
                table,
                root + catalog.table_path(table),
                tooltip,
                table == current,
            )
        )
    pictured = []
    for edge in edges:
        tail, head = graph.many_ends(edge.cardinality)
        label = edge.cardinality + (f"\n{edge.join}" if edge.join else "")
        tooltip = f"{edge.source} to {edge.target}: {edge.cardinality}" + (
            f" on {edge.join}" if edge.join else ""
        )
        pictured.append(
            layout.Edge(
                catalog.table_slugs[edge.source],
                catalog.table_slugs[edge.target],
                label,
                tooltip,
                root + catalog.table_path(edge.source) + "#relationships",
                tail,
                head,
            )
        )
    return _graph(catalog, nodes, pictured, name)


def _tables_of(catalog: "Catalog", tables: Sequence[str]) -> str:
    rows: List[List[str]] = []
    for table in tables:
        info = catalog.tables[table]["table"]
        rows.append(
            [
                _link(_table_href(catalog, table, ""), table),
                _status(info["status"]),
                e(info["description"]),
                e(info["owner"]),
            ]
        )
    return _table(("Table", "Status", "Description", "Owner"), rows)


def _metrics_of(catalog: "Catalog", tables: Sequence[str]) -> str:
    rows: List[List[str]] = []
    for table in tables:
        for metric in catalog.tables[table]["metrics"]:
            flag = (
                ' <span class="badge status-deprecated">deprecated</span>'
                if metric["deprecated"]
                else ""
            )
            rows.append(
                [
                    _link(catalog.metric_path(table, metric["name"]), metric["name"]) + flag,
                    _link(catalog.table_path(table), table),
                    e(metric["description"]),
                ]
            )
    return _table(("Metric", "Table", "Description"), rows)


def index(catalog: "Catalog") -> str:
    project = catalog.bundle["project"]
    body = f"<h1>{e(project['name'])}</h1>\n"
    body += _paragraphs(project.get("description"), "lead")
    if project.get("owner"):
        body += f'<p class="owner">Owner: {e(project["owner"])}</p>\n'
    groups = catalog.table_groups()
    if len(groups) == 1:
        body += '<section aria-labelledby="tables-heading">\n<h2 id="tables-heading">Tables</h2>\n'
        body += _tables_of(catalog, groups[0][1]) + "</section>\n"
        body += (
            '<section aria-labelledby="metrics-heading">\n<h2 id="metrics-heading">Metrics</h2>\n'
        )
        body += _metrics_of(catalog, groups[0][1]) + "</section>\n"
    else:
        metric_count = sum(len(model["metrics"]) for model in catalog.tables.values())
        body += (
            '<section aria-labelledby="tables-heading">\n<h2 id="tables-heading">Tables</h2>\n'
            f"<p>{len(catalog.tables)} tables and {metric_count} metrics in {len(groups)} groups; "
            "open a group to see its tables and their metrics, or search above.</p>\n"
        )
        for i, (title, tables) in enumerate(groups):
            metrics = sum(len(catalog.tables[t]["metrics"]) for t in tables)
            body += (
                f'<details class="group" id="group-{i + 1}">\n<summary><code>{e(title)}</code> '
                f"<span>{len(tables)} {'table' if len(tables) == 1 else 'tables'}, {metrics} "
                f"{'metric' if metrics == 1 else 'metrics'}</span></summary>\n"
            )
            body += _tables_of(catalog, tables)
            if metrics:
                body += _metrics_of(catalog, tables)
            body += "</details>\n"
        body += "</section>\n"
    body += '<section aria-labelledby="graph-heading">\n<h2 id="graph-heading">Relationships</h2>\n'
    if catalog.has_full_graph or catalog.graphviz is None:
        body += _figure(
            catalog.full_graph(),
            "Every table and relationship. The crow's foot marks the side with many "
            "rows: joining towards it fans out. Select a table to open its page.",
        )
    else:
        body += (
            f'<p class="note">{len(catalog.tables)} tables and {len(catalog.edges)} relationships '
            "are too many for one readable picture: each table's page pictures the table and the "
            "tables it is related to.</p>\n"
        )
    body += "</section>\n"
    body += '<section aria-labelledby="files-heading">\n<h2 id="files-heading">For agents and tools</h2>\n<ul>\n'
    body += (
        '<li><a href="context.md">context.md</a>: the whole project as Markdown for an agent</li>\n'
    )
    body += '<li><a href="bundle.json">bundle.json</a>: the whole project as JSON</li>\n'
    if catalog.has_full_graph:
        body += '<li><a href="graph.svg">graph.svg</a>: the relationship graph alone</li>\n'
    body += "</ul>\n</section>\n"
    return _shell(catalog, 0, project["name"], body)


def _source(source: Mapping[str, Any]) -> str:
    return _facts(
        [
            ("Format", e(source.get("format"))),
            ("Location", f"<code>{e(source['location'])}</code>" if source.get("location") else ""),
            ("Schema", f"<code>{e(source['schema'])}</code>" if source.get("schema") else ""),
            ("Relation", f"<code>{e(source['relation'])}</code>" if source.get("relation") else ""),
            ("Connection", e(source.get("connection")) if source.get("connection") else ""),
        ]
    )


def _columns(catalog: "Catalog", table: str, columns: Sequence[Mapping[str, Any]]) -> str:
    rows: List[List[str]] = []
    ids: List[str] = []
    for column in columns:
        notes = []
        if column["primary_key"]:
            notes.append("primary key")
        if column["time_dimension"]:
            notes.append("time dimension")
        if column["synonyms"]:
            notes.append("also called " + ", ".join(f"<q>{e(s)}</q>" for s in column["synonyms"]))
        deprecated = column["deprecated"]
        replaced = (
            _column_href(catalog, table, deprecated["replaced_by"], "../")
            if deprecated and deprecated.get("replaced_by")
            else None
        )
        flag = ' <span class="badge status-deprecated">deprecated</span>' if deprecated else ""
        rows.append(
            [
                f"<code>{e(column['name'])}</code>{flag}",
                f"<code>{e(column['type'])}</code>",
                _classification(column["classification"]),
                e(column["description"]) + _deprecation(deprecated, replaced),
                "; ".join(notes),
            ]
        )
        ids.append(catalog.column_anchor(column["name"]))
    return _table(("Column", "Type", "Classification", "Description", "Notes"), rows, ids)


def _metric_facts(catalog: "Catalog", table: str, metric: Mapping[str, Any], root: str) -> str:
    grains = catalog.grains.get((table, metric["name"]), [])
    time_dimension = metric.get("time_dimension")
    return _facts(
        [
            ("Expression", f"<code>{e(metric['expr'])}</code>"),
            ("Always-applied filters", _list(metric["filters"], code=True)),
            (
                "Time grains",
                e(", ".join(grains)) if grains else "none: the table has no time dimension",
            ),
            (
                "Time dimension",
                _link(_column_href(catalog, table, time_dimension, root), time_dimension)
                if time_dimension
                else "",
            ),
            ("Context", e(metric["context"].strip()) if metric.get("context") else ""),
            ("Questions it answers", _list(metric["example_queries"])),
        ]
    )


def _metrics(catalog: "Catalog", table: str, metrics: Sequence[Mapping[str, Any]]) -> str:
    out = []
    for metric in metrics:
        deprecated = metric["deprecated"]
        replaced = (
            _metric_href(catalog, table, deprecated["replaced_by"], "../")
            if deprecated and deprecated.get("replaced_by")
            else None
        )
        flag = ' <span class="badge status-deprecated">deprecated</span>' if deprecated else ""
        out.append(
            f'<article class="metric" id="{catalog.metric_anchor(metric["name"])}">\n'
            f"<h3>{_link('../' + catalog.metric_path(table, metric['name']), metric['name'])}{flag}</h3>\n"
            + _paragraphs(metric["description"])
            + _deprecation(deprecated, replaced)
            + _metric_facts(catalog, table, metric, "../")
            + "</article>\n"
        )
    return "".join(out)


def _relationships(catalog: "Catalog", table: str) -> str:
    rows: List[List[str]] = []
    for edge in catalog.edges:
        if table not in (edge.source, edge.target):
            continue
        rows.append(
            [
                _link(_table_href(catalog, edge.source, "../"), edge.source),
                _link(_table_href(catalog, edge.target, "../"), edge.target),
                e(edge.cardinality),
                f"<code>{e(edge.join)}</code>",
            ]
        )
    if not rows:
        return "<p>No relationships.</p>\n"
    return _table(("Declared on", "To", "Cardinality", "Join"), rows)


def table(catalog: "Catalog", name: str) -> str:
    model = catalog.tables[name]
    info = model["table"]
    deprecation = info.get("deprecation")
    replaced = _table_href(catalog, deprecation.get("replaced_by"), "../") if deprecation else None
    body = f'<nav class="crumbs"><a href="../index.html">{e(catalog.bundle["project"]["name"])}</a> › table</nav>\n'
    body += f"<h1><code>{e(name)}</code> {_status(info['status'])}</h1>\n"
    body += _deprecation(deprecation, replaced)
    body += _paragraphs(info["description"], "lead")
    body += _facts(
        [
            ("Grain", e(info["grain"]) if info.get("grain") else ""),
            ("Owner", e(info["owner"]) if info.get("owner") else ""),
            ("Tags", " ".join(f'<span class="tag">{e(t)}</span>' for t in info["tags"])),
        ]
    )
    body += '<section id="source" aria-labelledby="source-heading">\n<h2 id="source-heading">Source</h2>\n'
    body += _source(model["source"]) + "</section>\n"
    if model.get("context"):
        body += '<section id="notes" aria-labelledby="notes-heading">\n<h2 id="notes-heading">Notes</h2>\n'
        body += _paragraphs(model["context"]) + "</section>\n"
    body += '<section id="columns" aria-labelledby="columns-heading">\n<h2 id="columns-heading">Columns</h2>\n'
    body += _columns(catalog, name, model["columns"]) + "</section>\n"
    if model["metrics"]:
        body += '<section id="metrics" aria-labelledby="metrics-heading">\n<h2 id="metrics-heading">Metrics</h2>\n'
        body += _metrics(catalog, name, model["metrics"]) + "</section>\n"
    body += (
        '<section id="relationships" aria-labelledby="relationships-heading">\n'
        '<h2 id="relationships-heading">Relationships</h2>\n'
    )
    body += _relationships(catalog, name)
    touching = [edge for edge in catalog.edges if name in (edge.source, edge.target)]
    related = list(
        dict.fromkeys(
            other for edge in touching for other in (edge.source, edge.target) if other != name
        )
    )
    # A table related to very many others is pictured with the first of them only (in the order
    # the table above lists them): a picture of hundreds of boxes is unreadable.
    pictured = set(related[: catalog.NEIGHBOURS]) | {name}
    neighbours = [t for t in catalog.tables if t in pictured]
    caption = "This table and the tables it is related to. Select a table to open its page."
    if len(related) > catalog.NEIGHBOURS:
        caption = (
            f"This table and the first {catalog.NEIGHBOURS} of the {len(related)} tables it is "
            "related to (the table above lists every relationship). Select a table to open its page."
        )
    body += _figure(
        graph_svg(
            catalog,
            neighbours,
            [edge for edge in touching if edge.source in pictured and edge.target in pictured],
            "../",
            name,
            current=name,
        ),
        caption,
    )
    body += "</section>\n"
    if model["views"]:
        body += '<section id="views" aria-labelledby="views-heading">\n<h2 id="views-heading">Views</h2>\n'
        for view in model["views"]:
            body += f"<h3><code>{e(view['name'])}</code></h3>\n" + _paragraphs(
                view.get("description")
            )
            body += f'<pre class="sql"><code>{e(view["sql"])}</code></pre>\n'
        body += "</section>\n"
    body += (
        f'<p class="files">For agents: <a href="{e(catalog.table_slugs[name])}.md">this table as Markdown</a>'
        "</p>\n"
    )
    return _shell(catalog, 1, name, body)


def metric(catalog: "Catalog", table: str, metric: Dict[str, Any]) -> str:
    name = metric["name"]
    deprecated = metric["deprecated"]
    replaced = (
        _metric_href(catalog, table, deprecated["replaced_by"], "../")
        if deprecated and deprecated.get("replaced_by")
        else None
    )
    body = f'<nav class="crumbs"><a href="../index.html">{e(catalog.bundle["project"]["name"])}</a> › metric</nav>\n'
    flag = ' <span class="badge status-deprecated">deprecated</span>' if deprecated else ""
    body += f"<h1><code>{e(name)}</code>{flag}</h1>\n"
    body += f'<p class="owner">A metric of {_link(_table_href(catalog, table, "../"), table)}</p>\n'
    body += _deprecation(deprecated, replaced)
    body += _paragraphs(metric["description"], "lead")
    body += _metric_facts(catalog, table, metric, "../")
    body += (
        '<section id="dimensions" aria-labelledby="dimensions-heading">\n'
        '<h2 id="dimensions-heading">Dimensions to group it by</h2>\n'
    )
    reach_file, reached = catalog.metric_reach(table, name)
    columns = sum(len(catalog.tables[t]["columns"]) for t in reached)
    body += (
        "<p>Every column a query of this metric can group by, joined without multiplying its rows: "
        f"{columns} {'column' if columns == 1 else 'columns'} of "
        f"{len(reached)} {'table' if len(reached) == 1 else 'tables'}.</p>\n"
    )
    # The list is drawn from files every metric page shares (each table's columns, and the
    # tables a metric reaches), so that a large project's pages do not each repeat it.
    body += (
        '<p class="filter"><label for="dimension-filter">Filter dimensions</label> '
        '<input id="dimension-filter" type="search" autocomplete="off" '
        'placeholder="name, synonym or description"></p>\n'
        f'<div id="dimension-list" data-table="{e(table)}">'
        '<p class="note">The list of dimensions is drawn by JavaScript.</p></div>\n'
        f'<script src="../{e(reach_file)}"></script>\n'
        '<script src="../assets/columns.js"></script>\n'
        '<script src="../assets/dimensions.js"></script>\n'
    )
    body += "</section>\n"
    return _shell(catalog, 1, name, body)
