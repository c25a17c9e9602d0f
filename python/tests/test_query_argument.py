"""A query is read straight from its Python objects, mapped onto the JSON value kinds, with the
answers and messages of the JSON text json.dumps writes for it: each kind of value in each
member, and the values only the text answers (a subclass of dict or list reads as text)."""

import pytest

import tarvix


class AsText(dict):
    """Read as the JSON text json.dumps writes for it."""


class ListAsText(list):
    pass


VALUES = [
    1,
    -5,
    0,
    "x",
    None,
    True,
    False,
    1.5,
    -0.0,
    1e300,
    float("nan"),
    float("inf"),
    2**64 - 1,
    2**64,
    2**63,
    -(2**63),
    -(2**63) - 1,
    [1],
    [None],
    ["a", 2],
    [],
    {},
    {"a": 1},
    {1: "a"},
    "\udcff",
    "é\x00",
    ("revenue",),
    [[[[]]]],
    {"field": "revenue"},
]
MEMBERS = ["metrics", "dimensions", "filters", "grain", "order_by", "limit", "time_range", "bogus"]


def _nested(depth):
    out = []
    inner = out
    for _ in range(depth):
        inner.append([])
        inner = inner[0]
    return out


def _answer(call, query):
    try:
        return "ok", call(query)
    except (ValueError, TypeError, RuntimeError) as exc:
        return type(exc), str(exc)


def _calls(shop):
    project = tarvix.Project(shop)
    return [
        lambda q: tarvix.generate_sql(shop, q),
        lambda q: tarvix.compile_query(shop, q),
        project.generate_sql,
        project.compile_query,
        lambda q: project.place_query(q, local=True)["compiled"],
    ]


def test_every_kind_in_every_member_answers_as_its_text(shop):
    queries = [{"metrics": ["revenue"], member: value} for member in MEMBERS for value in VALUES]
    queries += [
        {"metrics": ["revenue"], "order_by": [{"field": "revenue", "desc": "yes"}]},
        {"metrics": ["revenue"], "order_by": [{"field": 1}]},
        {"metrics": ["revenue"], "time_range": {"start": 5}},
        {
            "metrics": ["revenue"],
            "dimensions": ["customers.region"],
            "grain": "month",
            "limit": 3,
            "order_by": [{"field": "revenue", "desc": True}],
            "time_range": {"start": "2024-01-01"},
        },
        {"metrics": [_nested(150)]},
    ]
    for call in _calls(shop):
        for query in queries:
            assert _answer(call, query) == _answer(call, AsText(query)), query
        for value in VALUES + [["revenue"], [["revenue"], ["customers.region"]]]:
            text = ListAsText(value) if isinstance(value, list) else value
            assert _answer(call, value) == _answer(call, text), value


def test_the_messages_name_the_json_kinds(shop):
    cases = [  # (query, exception, message)
        (
            {"metrics": 1},
            tarvix.QueryError,
            "bad query: invalid type: integer `1`, expected a sequence",
        ),
        (
            {"metrics": "x"},
            tarvix.QueryError,
            'bad query: invalid type: string "x", expected a sequence',
        ),
        (
            {"metrics": None},
            tarvix.QueryError,
            "bad query: invalid type: null, expected a sequence",
        ),
        (
            {"metrics": True},
            tarvix.QueryError,
            "bad query: invalid type: boolean `true`, expected a sequence",
        ),
        (
            {"metrics": 1.5},
            tarvix.QueryError,
            "bad query: invalid type: floating point `1.5`, expected a sequence",
        ),
        ({"metrics": {}}, tarvix.QueryError, "bad query: invalid type: map, expected a sequence"),
        (
            {"metrics": ["revenue"], "limit": -1},
            tarvix.QueryError,
            "bad query: invalid value: integer `-1`, expected u64",
        ),
        (
            {"metrics": ["revenue"], "limit": 2**64},
            tarvix.QueryError,
            "bad query: invalid type: floating point `18446744073709551616.0`, expected u64",
        ),
        ({"metrics": [float("nan")]}, RuntimeError, "expected value at line 1 column 14"),
        (None, tarvix.QueryError, "bad query: invalid type: null, expected struct Query"),
        (
            {1: "a"},
            tarvix.QueryError,
            "bad query: unknown field `1`, expected one of `metrics`, `dimensions`, "
            "`filters`, `grain`, `order_by`, `limit`",
        ),
        ({"metrics": [{1, 2}]}, TypeError, "Object of type set is not JSON serializable"),
    ]
    for query, exception, message in cases:
        with pytest.raises(exception) as raised:
            tarvix.generate_sql(shop, query)
        assert str(raised.value) == message, query
    cycle = {"metrics": []}
    cycle["metrics"].append(cycle)
    with pytest.raises(ValueError, match="Circular reference detected"):
        tarvix.compile_query(shop, cycle)
