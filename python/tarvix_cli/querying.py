"""Semantic queries from command-line arguments or JSON, and SQL generation with its failures."""
from __future__ import annotations

import json
from typing import Any, Callable, Dict, Optional, Sequence, TypeVar

import tarvix

from .errors import FINDINGS, CommandError

GRAINS = tarvix.GRAINS


class QueryRefused(CommandError):
    """The engine refused the query: a query error (with its JSON) or a query that does not read.
    The prose is the error's own message, its suggestions included."""

    def __init__(self, refusal: tarvix.QueryError) -> None:
        super().__init__(refusal.message, FINDINGS)
        self.text = str(refusal)
        self.error: Optional[Dict[str, Any]] = None if refusal.code == "bad_query" else refusal.error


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


T = TypeVar("T")


def _answer(function: Callable[[str, Any, str], T], path: str, query: Any, dialect: str) -> T:
    """A refused query raises QueryRefused, anything else that stops the call (the project does
    not load, an unknown dialect) CommandError."""
    try:
        return function(path, query, dialect)
    except UnicodeEncodeError:
        raise CommandError(f"project path is not valid UTF-8: {path!r}") from None
    except tarvix.QueryError as exc:
        raise QueryRefused(exc) from None
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    except NotImplementedError as exc:
        raise CommandError(str(exc)) from None


def compile(path: str, query: Any, dialect: str = "duckdb", warm: Optional[tarvix.Project] = None) -> Dict[str, Any]:
    """compile_query's answer: the statement, its columns and the tables it reads (from the warm
    project, when one is given)."""
    if warm is not None:
        return dict(_answer(lambda _, q, d: warm.compile_query(q, d), path, query, dialect))
    return dict(_answer(tarvix.compile_query, path, query, dialect))


def compile_values(path: str, dimension: str, dialect: str = "duckdb", limit: int = 100,
                   like: Optional[str] = None, warm: Optional[tarvix.Project] = None) -> Dict[str, Any]:
    """compile_values' answer: the statement that counts a dimension's values, in compile_query's
    shape (from the warm project, when one is given)."""
    def values(path: str, _: Any, name: str) -> Any:
        if warm is not None:
            return warm.compile_values(dimension, dialect=name, limit=limit, like=like)
        return tarvix.compile_values(path, dimension, dialect=name, limit=limit, like=like)

    return dict(_answer(values, path, None, dialect))
