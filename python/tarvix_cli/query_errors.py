"""Prose for the query errors that generate_sql raises as compact JSON objects."""
from __future__ import annotations

import json
from typing import Any, Callable, Dict, List, Optional

Error = Dict[str, Any]

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}


def _quoted(text: str) -> str:
    out = []
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{{{ord(ch):x}}}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def bracketed(items: List[str]) -> str:
    """The bracketed list form: ["a", "b"], each element quoted and escaped."""
    return "[" + ", ".join(_quoted(item) for item in items) + "]"


def _suggestions(items: List[str]) -> str:
    return f"; did you mean one of {bracketed(items)}" if items else ""


_MESSAGES: Dict[str, Callable[[Error], str]] = {
    "no_metrics": lambda e: "no metrics requested",
    "unknown_metric": lambda e: f"unknown metric `{e['name']}`{_suggestions(e['suggestions'])}",
    "metrics_span_tables": lambda e: (
        f"metrics span multiple base tables ({bracketed(e['tables'])}); "
        "query one table's metrics at a time"
    ),
    "unknown_dimension": lambda e: f"unknown dimension `{e['name']}`{_suggestions(e['suggestions'])}",
    "ambiguous_dimension": lambda e: (
        f"dimension `{e['name']}` is ambiguous; qualify it as one of {bracketed(e['candidates'])}"
    ),
    "no_join_path": lambda e: f"no join path from `{e['from']}` to `{e['to']}` in the relationship graph",
    "fan_out_join": lambda e: (
        f"joining `{e['from']}` to `{e['to']}` fans out (one `{e['from']}` row can match many "
        f"`{e['to']}` rows), which would inflate the requested aggregates; define the metric on "
        f"`{e['to']}` instead, or aggregate `{e['to']}` separately"
    ),
    "unknown_sort_field": lambda e: (
        f"unknown sort field `{e['name']}`; sortable fields in this query: {bracketed(e['available'])}"
    ),
    "incompatible_grain": lambda e: (
        f"metric `{e['metric']}` is not valid at grain `{e['grain']}`; valid grains: {', '.join(e['valid'])}"
    ),
    "no_time_dimension": lambda e: (
        f"a time grain was requested but table `{e['table']}` has no time dimension column"
    ),
    "bad_expression": lambda e: f"failed to parse SQL expression `{e['expr']}`: {e['message']}",
}


def parse(text: str) -> Optional[Error]:
    """The query error carried by a ValueError message, or None for any other message."""
    try:
        value = json.loads(text)
    except ValueError:
        return None
    if isinstance(value, dict) and isinstance(value.get("code"), str):
        return value
    return None


def prose(error: Error) -> str:
    """The message of a query error for a person; an error this table does not know (or whose
    fields do not fit) is shown as its JSON."""
    message = _MESSAGES.get(error["code"])
    try:
        if message is not None:
            return message(error)
    except (KeyError, TypeError):
        pass
    return json.dumps(error, ensure_ascii=False)
