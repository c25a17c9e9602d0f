"""Semantic queries from command-line arguments or JSON, and SQL generation with its failures."""

from __future__ import annotations

import json
from typing import Any, Dict, Optional, Sequence

import tarvix

from .errors import CommandError, answered
from .errors import QueryRefused as QueryRefused  # the services catch it from here

# The dialect of a query that names none.
DEFAULT_DIALECT = next(d["name"] for d in tarvix.DIALECT_TABLE if d["default"])


def order_item(term: str) -> Dict[str, Any]:
    """`field` sorts ascending, `-field` descending."""
    if term.startswith("-"):
        return {"field": term[1:], "desc": True}
    return {"field": term}


def build_query(
    metrics: Sequence[str],
    dimensions: Sequence[str] = (),
    filters: Sequence[str] = (),
    grain: Optional[str] = None,
    order_by: Sequence[Dict[str, Any]] = (),
    limit: Optional[int] = None,
    having: Sequence[str] = (),
    define: Optional[Dict[str, Any]] = None,
    time_range: Optional[Dict[str, str]] = None,
) -> Dict[str, Any]:
    """A query dict holding only the members that were given."""
    query: Dict[str, Any] = {"metrics": list(metrics)}
    if dimensions:
        query["dimensions"] = list(dimensions)
    if filters:
        query["filters"] = list(filters)
    if grain is not None:
        query["grain"] = grain
    if order_by:
        query["order_by"] = list(order_by)
    if limit is not None:
        query["limit"] = limit
    if having:
        query["having"] = list(having)
    if define:
        query["define"] = dict(define)
    if time_range:
        query["time_range"] = dict(time_range)
    return query


def refuse_constant(name: str) -> Any:
    """json's parse_constant for every reader of a query: NaN and Infinity are not JSON."""
    raise ValueError(f"{name} is not a JSON value")


def read_query_json(text: str) -> Any:
    """Parses a query given as JSON text. NaN and Infinity are refused here, as the module's
    strict reader would refuse them."""
    try:
        return json.loads(text, parse_constant=refuse_constant)
    except ValueError as exc:
        raise CommandError(f"--query is not valid JSON: {exc}") from None


def compile_query(
    path: str, query: Any, dialect: str = "duckdb", warm: Optional[tarvix.Project] = None
) -> Dict[str, Any]:
    """compile_query's answer: the statement, its columns and the tables it reads (from the warm
    project, when one is given). A refused query raises QueryRefused, anything else that stops
    the call (the project does not load, an unknown dialect) CommandError."""
    if warm is not None:
        return dict(answered(lambda: warm.compile_query(query, dialect), path))
    return dict(answered(lambda: tarvix.compile_query(path, query, dialect), path))


def compile_values(
    path: str,
    dimension: str,
    dialect: str = "duckdb",
    limit: int = 100,
    like: Optional[str] = None,
    warm: Optional[tarvix.Project] = None,
) -> Dict[str, Any]:
    """compile_values' answer: the statement that counts a dimension's values, in compile_query's
    shape (from the warm project, when one is given)."""
    if warm is not None:
        return dict(
            answered(
                lambda: warm.compile_values(dimension, dialect=dialect, limit=limit, like=like),
                path,
            )
        )
    return dict(
        answered(
            lambda: tarvix.compile_values(path, dimension, dialect=dialect, limit=limit, like=like),
            path,
        )
    )
