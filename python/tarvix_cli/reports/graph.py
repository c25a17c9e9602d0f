"""The relationship graph of a compiled bundle as Mermaid or Graphviz source.

Tables are nodes; each declared relationship is one edge from the declaring table to its target,
labelled with its join columns and cardinality. Both formats mark the ends in crow's-foot
notation: the crow's foot sits on the "many" side, so joining towards it fans out.
"""

from __future__ import annotations

import re
from typing import Any, Iterator, Mapping, NamedTuple, Tuple

# Cardinality -> (is the declaring side "many", is the target side "many").
_MANY = {
    "one_to_one": (False, False),
    "one_to_many": (False, True),
    "many_to_one": (True, False),
    "many_to_many": (True, True),
}


def many_ends(cardinality: str) -> Tuple[bool, bool]:
    """Whether the declaring side and the target side of a relationship are "many"."""
    return _MANY.get(cardinality, (False, False))


class Edge(NamedTuple):
    source: str
    target: str
    join: str
    cardinality: str


def edges(bundle: Mapping[str, Any]) -> Iterator[Edge]:
    """Every relationship, by declaring table name, then in declared order."""
    for table, model in bundle["tables"].items():
        for rel in model["relationships"]:
            if rel.get("on") is not None:
                join = rel["on"]
            elif rel.get("columns") is not None:
                join = f"{rel['columns']['local']} = {rel['columns']['remote']}"
            else:
                join = ""
            yield Edge(table, rel["to"], join, rel["type"])


def _label(edge: Edge) -> str:
    return f"{edge.join} ({edge.cardinality})" if edge.join else edge.cardinality


_MERMAID_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def _mermaid_text(text: str) -> str:
    # Mermaid has no escape inside quotes: a double quote is written as its entity code.
    return '"' + text.replace('"', "#quot;").replace("\n", " ") + '"'


def _mermaid_name(name: str) -> str:
    return name if _MERMAID_NAME.match(name) else _mermaid_text(name)


def mermaid(bundle: Mapping[str, Any]) -> str:
    lines = ["erDiagram"]
    lines.extend(f"    {_mermaid_name(table)}" for table in bundle["tables"])
    for edge in edges(bundle):
        left_many, right_many = _MANY.get(edge.cardinality, (False, False))
        marker = ("}o" if left_many else "||") + "--" + ("o{" if right_many else "||")
        lines.append(
            f"    {_mermaid_name(edge.source)} {marker} {_mermaid_name(edge.target)} : {_mermaid_text(_label(edge))}"
        )
    return "\n".join(lines) + "\n"


def _dot_text(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def dot(bundle: Mapping[str, Any]) -> str:
    lines = [
        f"digraph {_dot_text(bundle['project']['name'])} {{",
        "    rankdir=LR;",
        "    node [shape=box];",
        "    edge [dir=both];",
    ]
    lines.extend(f"    {_dot_text(table)};" for table in bundle["tables"])
    for edge in edges(bundle):
        left_many, right_many = _MANY.get(edge.cardinality, (False, False))
        tail = "crow" if left_many else "tee"
        head = "crow" if right_many else "tee"
        lines.append(
            f"    {_dot_text(edge.source)} -> {_dot_text(edge.target)} "
            f"[label={_dot_text(_label(edge))}, arrowtail={tail}, arrowhead={head}];"
        )
    lines.append("}")
    return "\n".join(lines) + "\n"


FORMATS = {"mermaid": mermaid, "dot": dot}
