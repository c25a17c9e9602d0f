"""`tarvix list`: the project's metrics, the dimensions that go with given metrics, its tables."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple

import tarvix

from .. import project
from ..engines.embedded import Rows
from .tables import as_table


def metrics(path: str) -> List[Dict[str, Any]]:
    """Every metric with its table, description and the grains a query of it may ask for, as the
    module's planner allows them; then the project's definitions (metrics.yml), which have no
    table of their own and carry their `definition` instead, and `broken`: why a query cannot
    name one, or None."""
    declared = [
        {
            "name": m["name"],
            "table": m["table"],
            "description": m["description"],
            "grains": m["grains"],
        }
        for m in project.call(tarvix.metrics, path)
    ]
    return declared + [
        {
            "name": d["name"],
            "table": None,
            "description": d["description"],
            "grains": [],
            "definition": d["definition"],
            "broken": d["broken"],
        }
        for d in project.call(tarvix.definitions, path)
    ]


def dimensions(path: str, names: Sequence[str]) -> List[Dict[str, Any]]:
    """The dimensions a query with these metrics can use, as the module finds them; metrics it
    refuses end the command as a refused query. Without metrics, every column of every table."""
    if not names:
        bundle = project.call(tarvix.compile_bundle, path)
        return [
            {
                "name": f"{table}.{column['name']}",
                "table": table,
                "column": column["name"],
                "type": column["type"],
                "description": column["description"],
                "synonyms": column["synonyms"],
                "time": column["time_dimension"],
                "takes_grain": tarvix.takes_grain(column["type"]),
                # Roads start at a metric's table: none without metrics.
                "road": None,
                "roads": [],
                "ambiguous": False,
            }
            for table, model in bundle["tables"].items()
            for column in model["columns"]
        ]
    return [
        dict(entry) for entry in project.call(lambda at: tarvix.dimensions(at, list(names)), path)
    ]


def _source(table: str, source: Dict[str, Any]) -> str:
    """Where a table's rows live, in a few words: a file's location, or the (schema-qualified)
    relation, which is the table's own name unless the model names another."""
    if source.get("location"):
        where = f"{source['format']} {source['location']}"
    else:
        relation = source.get("relation") or table
        where = f"{source['format']} " + ".".join(p for p in (source.get("schema"), relation) if p)
    connection: Optional[str] = source.get("connection")
    return f"{where} (connection {connection})" if connection else where


def tables(path: str) -> List[Dict[str, Any]]:
    """Every table with its description and its source as declared."""
    bundle = project.call(tarvix.compile_bundle, path)
    return [
        {"name": table, "description": model["table"]["description"], "source": model["source"]}
        for table, model in bundle["tables"].items()
    ]


def _named(entry: Dict[str, Any]) -> List[str]:
    """The names a dimension is listed under: `table.column` where one road reaches its table;
    otherwise the column along each road, as a query names it, the road a bare name takes marked
    with that name (a bare name is refused where two roads are equally short)."""
    roads: List[str] = entry.get("roads") or []
    if len(roads) <= 1:
        return [entry["name"]]
    first, *others = roads
    return [first if entry.get("ambiguous") else f"{first} (= {entry['name']})", *others]


def as_text(kind: str, entries: List[Dict[str, Any]]) -> str:
    """An aligned table of the entries, one line each (line breaks in descriptions folded)."""
    rows: List[Tuple[Any, ...]]
    if kind == "metrics":
        columns = ["metric", "table", "grains", "description"]
        rows = [
            (
                e["name"],
                e["table"] or ("(broken definition)" if e.get("broken") else "(definition)"),
                ", ".join(e["grains"]),
                e.get("broken") or e["description"] or "",
            )
            for e in entries
        ]
    elif kind == "dimensions":
        columns = ["dimension", "type", "grain", "synonyms", "description"]
        rows = [
            (
                name + (" (time)" if e["time"] else ""),
                e["type"],
                ":grain, :date_part" if e["takes_grain"] else "",
                ", ".join(e["synonyms"]),
                e["description"] or "",
            )
            for e in entries
            for name in _named(e)
        ]
    else:
        columns = ["table", "source", "description"]
        rows = [
            (e["name"], _source(e["name"], e["source"]), e["description"] or "") for e in entries
        ]
    folded = [tuple(" ".join(str(v).split()) for v in row) for row in rows]
    return as_table(Rows(columns, folded, False))
