"""The rows of a statement written out: an aligned terminal table, table and CSV cells, and JSON.

A decimal keeps every digit of its scale in each of them."""

from __future__ import annotations

import datetime
import decimal
import unicodedata
from typing import Any, Dict, List

from ..engines.embedded import Rows


def decimal_text(value: decimal.Decimal) -> str:
    """A decimal with every digit of its scale, in positional notation (6630.00, not 6630 or
    6.63E+3)."""
    return format(value, "f") if value.is_finite() else str(value)


def json_value(value: Any) -> Any:
    """A value of a result row as JSON data. A decimal is a string holding its declared scale
    (`"6630.00"`): a JSON number would lose trailing zeros, and past 15 digits the value itself,
    in the readers that take numbers as doubles."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return (
            value if value == value and value not in (float("inf"), float("-inf")) else str(value)
        )
    if isinstance(value, decimal.Decimal):
        return decimal_text(value)
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    if isinstance(value, dict):
        return {str(key): json_value(item) for key, item in value.items()}
    return str(value)  # timedelta, UUID and whatever else the engine returns


def text_value(value: Any) -> str:
    """A value of a result row as the text of a table or CSV cell."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, decimal.Decimal):
        return decimal_text(value)
    return str(value)


def as_json(result: Rows) -> Dict[str, Any]:
    return {
        "columns": result.columns,
        "rows": [[json_value(v) for v in row] for row in result.rows],
        "truncated": result.truncated,
    }


_NUMBERS = (int, float, decimal.Decimal)


def display_width(text: str) -> int:
    """The columns `text` takes on a terminal: two for wide and full-width characters (CJK),
    none for combining marks and other zero-width characters, one for the rest."""
    width = 0
    for char in text:
        if unicodedata.combining(char) or unicodedata.category(char) in ("Mn", "Me", "Cf"):
            continue
        width += 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1
    return width


def as_table(result: Rows) -> str:
    """The rows as an aligned text table, aligned by display width; numbers are right-aligned,
    NULL is shown as NULL."""
    cells = [[("NULL" if v is None else text_value(v)) for v in row] for row in result.rows]
    widths = [display_width(c) for c in result.columns]
    for row in cells:
        widths = [max(w, display_width(c)) for w, c in zip(widths, row)]
    numeric = [
        all(isinstance(v, _NUMBERS) and not isinstance(v, bool) for v in column if v is not None)
        for column in zip(*result.rows)
    ] or [False] * len(widths)

    def line(values: List[str]) -> str:
        padded = []
        for v, w, right in zip(values, widths, numeric):
            fill = " " * (w - display_width(v))
            padded.append(fill + v if right else v + fill)
        return " | ".join(padded).rstrip()

    out = [line(result.columns), "-+-".join("-" * w for w in widths)]
    out.extend(line(row) for row in cells)
    return "\n".join(out) + "\n"
