"""Which tables a metric's dimensions come from, found for every metric of a project at once.

A query of one metric can group by every column of every table reached from the metric's table
along relationships that do not multiply its rows; a metric whose aggregates all ignore
duplicated rows (COUNT(DISTINCT ...), MIN, MAX) may also cross relationships that do. The module
answers this per metric (with the roads to every table, which is what makes it slow at a
thousand tables); the catalog only needs the tables, the same for every metric of a table with
the same kind of aggregate, so it walks the relationships here once per table and kind. The
tests hold this walk to the module's answer.
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Mapping, Tuple

from ..reports import graph

# Cardinality -> (going from the declaring table to its target fans out, going back fans out).
_FANS_OUT = {
    "one_to_one": (False, False),
    "many_to_one": (False, True),
    "one_to_many": (True, False),
    "many_to_many": (True, True),
}
# Aggregates a query may compute over duplicated rows without changing their answer.
_DUPLICATE_PROOF = frozenset(("min", "max"))
_CALL = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(\s*(distinct\b)?", re.IGNORECASE)
_QUOTED = re.compile(r"'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"")
_AGGREGATES = frozenset(
    (
        "count", "sum", "avg", "min", "max", "median", "mode", "stddev", "stddev_pop",
        "stddev_samp", "variance", "var_pop", "var_samp", "string_agg", "array_agg", "listagg",
        "group_concat", "bool_and", "bool_or", "every", "any_value", "first", "last", "arbitrary",
        "approx_count_distinct", "approx_distinct", "count_if", "countif", "sum_if", "avg_if",
        "percentile_cont", "percentile_disc", "quantile", "quantile_cont", "quantile_disc",
        "corr", "covar_pop", "covar_samp", "bit_and", "bit_or", "bit_xor", "product",
        "arg_min", "arg_max", "min_by", "max_by", "kurtosis", "skewness", "entropy", "histogram",
        "list", "hll_count", "approx_quantile", "regr_slope", "regr_intercept",
    )
)  # fmt: skip


def ignores_duplicate_rows(expr: str) -> bool:
    """Whether every aggregate of a metric's expression is COUNT(DISTINCT ...), MIN or MAX (and it
    has one): such a metric's dimensions may come across relationships that fan out."""
    text = _QUOTED.sub("''", expr)
    if re.search(r"\bselect\b", text, re.IGNORECASE):
        return False
    found = False
    for match in _CALL.finditer(text):
        name = match.group(1).lower()
        if name not in _AGGREGATES:
            continue
        found = True
        if not (name in _DUPLICATE_PROOF or (name == "count" and match.group(2))):
            return False
    return found


class Reach:
    """The tables each table reaches, without fanning out and across fan-out."""

    def __init__(self, bundle: Mapping[str, Any]) -> None:
        tables = bundle["tables"]
        self._next: Dict[bool, Dict[str, List[str]]] = {False: {}, True: {}}
        for edge in graph.edges(bundle):
            if edge.source not in tables or edge.target not in tables:
                continue
            forward, back = _FANS_OUT.get(edge.cardinality, (True, True))
            for fan_out in (False, True):
                if fan_out or not forward:
                    self._next[fan_out].setdefault(edge.source, []).append(edge.target)
                if fan_out or not back:
                    self._next[fan_out].setdefault(edge.target, []).append(edge.source)
        self._found: Dict[Tuple[str, bool], List[str]] = {}
        self._place = {name: i for i, name in enumerate(tables)}
        # Across fan-out every relationship is followed both ways: a table reaches its whole
        # connected part of the project, found once here, named by its first table.
        self._part: Dict[str, str] = {}
        for table in tables:
            if table not in self._part:
                for reached in self.tables(table, True):
                    self._part[reached] = table
        self._listed: Dict[Tuple[str, bool], Tuple[str, ...]] = {}

    def tables(self, base: str, fan_out: bool) -> List[str]:
        """The tables reached from `base`, `base` first, then in the order a breadth-first walk
        finds them."""
        key = (base, fan_out)
        if key not in self._found:
            order = [base]
            seen = {base}
            following = self._next[fan_out]
            for table in order:
                for reached in following.get(table, ()):
                    if reached not in seen:
                        seen.add(reached)
                        order.append(reached)
            self._found[key] = order
        return self._found[key]

    def of_metric(self, table: str, metric: Mapping[str, Any]) -> List[str]:
        return self.tables(table, ignores_duplicate_rows(metric["expr"]))

    def listed(self, table: str, metric: Mapping[str, Any]) -> Tuple[str, ...]:
        """The tables a metric reaches in the project's order; metrics reaching the same tables
        get the same tuple."""
        fan_out = ignores_duplicate_rows(metric["expr"])
        key = (self._part[table], True) if fan_out else (table, False)
        if key not in self._listed:
            self._listed[key] = tuple(
                sorted(self.tables(table, fan_out), key=self._place.__getitem__)
            )
        return self._listed[key]
