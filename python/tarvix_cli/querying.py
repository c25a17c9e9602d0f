"""Semantic queries from command-line arguments or JSON, and SQL generation with its failures."""
from __future__ import annotations

import json
from typing import Any, Dict, Optional, Sequence

import tarvix

from . import query_errors
from .errors import FINDINGS, CommandError

GRAINS = ("hour", "day", "week", "month", "quarter", "year")


class QueryRefused(CommandError):
    """The engine refused the query: a query error (with its JSON) or a query that does not read."""

    def __init__(self, text: str, error: Optional[query_errors.Error]) -> None:
        super().__init__(query_errors.prose(error) if error is not None else text, FINDINGS)
        self.text = text
        self.error = error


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
    return query


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON value")


def read_query_json(text: str) -> Any:
    """Parses a query given as JSON text. NaN and Infinity are refused here, as the module's
    strict reader would refuse them."""
    try:
        return json.loads(text, parse_constant=_refuse_constant)
    except ValueError as exc:
        raise CommandError(f"--query is not valid JSON: {exc}") from None


def generate(path: str, query: Any, dialect: str, warm: Optional[tarvix.Project] = None) -> str:
    """The SQL of `query` (from the warm project, when one is given); a refused query raises
    QueryRefused, anything else that stops the call (the project does not load, an unknown
    dialect) CommandError."""
    try:
        if warm is not None:
            return warm.generate_sql(query, dialect)
        return tarvix.generate_sql(path, query, dialect)
    except UnicodeEncodeError:
        raise CommandError(f"project path is not valid UTF-8: {path!r}") from None
    except ValueError as exc:
        text = str(exc)
        error = query_errors.parse(text)
        if error is not None or text.startswith("bad query: "):
            raise QueryRefused(text, error) from None
        raise CommandError(text) from None
    except NotImplementedError as exc:
        raise CommandError(str(exc)) from None
