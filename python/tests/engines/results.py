"""Comparing the rows an engine returns with the rows computed in Python."""

import datetime as dt
import math
from decimal import Decimal


def normalise(value):
    """One comparable form for the values each driver returns."""
    if isinstance(value, Decimal):
        return float(value)
    if isinstance(value, dt.datetime):
        return value.replace(tzinfo=None)
    return value


def _as_time(value):
    return (
        value if isinstance(value, dt.datetime) else dt.datetime(value.year, value.month, value.day)
    )


def same_value(a, b):
    # Some engine versions truncate a timestamp to a month or a year as a date.
    if isinstance(a, dt.date) and isinstance(b, dt.date) and type(a) is not type(b):
        return _as_time(a) == _as_time(b)
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None or isinstance(a, (str, dt.date)) or isinstance(b, (str, dt.date)):
            return False
        return math.isclose(float(a), float(b), rel_tol=1e-9, abs_tol=1e-6)
    return a == b


def same_rows(actual, expected):
    return len(actual) == len(expected) and all(
        len(x) == len(y) and all(same_value(a, b) for a, b in zip(x, y))
        for x, y in zip(actual, expected)
    )


def sort_key(row):
    # Orders rows with NULLs and mixed types for comparisons where the engine's order is free.
    return [(v is None, str(type(v)), v if v is not None else 0) for v in row]
