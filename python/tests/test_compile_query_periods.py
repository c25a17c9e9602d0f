"""Period definitions of compile_query: what is refused (from Python and from the command), the
JSON Schema that describes them, and every statement shape read back by sqlglot in all five
dialects. Their values are checked on the engines in engines/test_periods_engines.py."""

import json

import pytest
from test_compile_query_metrics import SQLGLOT, write_project

import tarvix


@pytest.fixture
def subs(make_project):
    return write_project(make_project)


def refused(root, query):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(root, query)
    return info.value


@pytest.mark.parametrize(
    "definition, grain, expected",
    [
        (
            {"metric": "mrr", "cumulative": True},
            None,
            {"code": "definition_needs_grain", "name": "p"},
        ),
        (
            {"metric": "mrr", "offset": "7 days"},
            "month",
            {
                "code": "period_finer_than_grain",
                "name": "p",
                "length": "7 days",
                "grain": "month",
                "grains": ["second", "minute", "hour", "day", "week"],
            },
        ),
        (
            {"metric": "mrr", "window": "6 days"},
            "week",
            {
                "code": "period_finer_than_grain",
                "name": "p",
                "length": "6 days",
                "grain": "week",
                "grains": ["second", "minute", "hour", "day"],
            },
        ),
        (
            {"metric": "mrr", "window": "2 months"},
            "quarter",
            {
                "code": "period_finer_than_grain",
                "name": "p",
                "length": "2 months",
                "grain": "quarter",
                "grains": ["second", "minute", "hour", "day", "week", "month"],
            },
        ),
        (
            {"metric": "mrr", "to_grain": "month"},
            "quarter",
            {
                "code": "to_grain_finer_than_grain",
                "name": "p",
                "to_grain": "month",
                "grain": "quarter",
                "grains": ["second", "minute", "hour", "day", "week", "month"],
            },
        ),
        (
            {"metric": "mrrr", "cumulative": True},
            "month",
            {"code": "unknown_metric", "name": "mrrr", "suggestions": ["mrr"]},
        ),
        (
            {"metric": "ratio", "cumulative": True},
            "month",
            {
                "code": "bad_expression",
                "expr": "ratio",
                "message": "definition `p` takes a model metric over time; `ratio` is a definition: define "
                "the period on the model metrics it reads",
            },
        ),
    ],
)
def test_period_refusals(subs, definition, grain, expected):
    query = {"metrics": ["p"], "define": {"p": definition, "ratio": {"expr": "mrr / billed"}}}
    if grain:
        query["grain"] = grain
    error = refused(subs, query)
    assert error.error == expected and error.message
    # Named only by `having` or by another definition, the same refusal.
    query["metrics"], query["having"] = ["mrr"], ["p > 0"]
    assert refused(subs, query).error == expected


@pytest.mark.parametrize(
    "definition, message",
    [
        (
            {"metric": "mrr", "offset": "1 fortnight"},
            'invalid value: string "1 fortnight", expected a duration: a count from 1 to 99999 and a grain, '
            'e.g. "7 days" or "1 year"',
        ),
        (
            {"metric": "mrr", "window": "0 days"},
            'invalid value: string "0 days", expected a duration',
        ),
        ({"metric": "mrr", "window": "100000 days"}, 'invalid value: string "100000 days"'),
        ({"metric": "mrr", "window": 7}, "invalid type: integer `7`, expected a string"),
        ({"metric": "mrr", "to_grain": "decade"}, "unknown variant `decade`"),
        ({"metric": "mrr", "cumulative": False}, "invalid value: boolean `false`, expected true"),
        (
            {"metric": "mrr", "offset": "1 year", "window": "2 years"},
            "expected a definition with one of `offset`, `window`, `to_grain` and `cumulative`, not both "
            "`offset` and `window`",
        ),
        ({"metric": "mrr"}, "expected a `metric` definition with one of"),
        ({"cumulative": True}, "missing field `metric`"),
        (
            {"expr": "mrr", "metric": "mrr", "cumulative": True},
            "either `expr` or `metric`, not both",
        ),
        (
            {"metric": "mrr", "lag": "1 year"},
            "unknown field `lag`, expected one of `expr`, `fill_nulls_with`, "
            "`metric`, `offset`, `window`, `to_grain`, `cumulative`, `max`, `min`",
        ),
    ],
)
def test_period_definitions_that_do_not_read(subs, definition, message):
    error = refused(subs, {"metrics": ["p"], "grain": "month", "define": {"p": definition}})
    assert error.code == "bad_query" and message in error.message, error.message


def test_durations_read_singular_and_plural(subs):
    sql = {}
    for length in ("1 month", "1 months", "3 month", "3 months"):
        sql[length] = tarvix.compile_query(
            subs,
            {
                "metrics": ["p"],
                "grain": "month",
                "define": {"p": {"metric": "mrr", "window": length}},
            },
        )["sql"]
    assert sql["1 month"] == sql["1 months"] and sql["3 month"] == sql["3 months"] != sql["1 month"]


def test_new_codes_are_listed():
    assert {
        "definition_needs_grain",
        "period_finer_than_grain",
        "to_grain_finer_than_grain",
    } <= set(tarvix.QUERY_ERROR_CODES)


def test_schema_describes_every_kind():
    jsonschema = pytest.importorskip("jsonschema")
    schema = tarvix.query_json_schema()
    valid = [
        {"expr": "a / b"},
        {"metric": "m", "offset": "1 year", "fill_nulls_with": 0},
        {"metric": "m", "window": "7 days"},
        {"metric": "m", "to_grain": "quarter"},
        {"metric": "m", "cumulative": True},
    ]
    invalid = [
        {"metric": "m"},
        {"metric": "m", "cumulative": False},
        {"metric": "m", "window": "7 fortnights"},
        {"metric": "m", "offset": "1 year", "window": "7 days"},
        {"expr": "a", "metric": "m"},
        {"metric": "m", "to_grain": "decade"},
    ]
    for definition in valid:
        jsonschema.validate({"metrics": ["x"], "define": {"x": definition}}, schema)
    for definition in invalid:
        with pytest.raises(jsonschema.ValidationError):
            jsonschema.validate({"metrics": ["x"], "define": {"x": definition}}, schema)


# Every shape: a window function (one table, additive), whole buckets summed (another table's
# rows in the output) or taken (an offset that keeps bucket starts), rows joined to each range
# (COUNT(DISTINCT), a range starting inside a bucket), and periods inside `expr` and `having`.
SHAPES = [
    {"metrics": ["p"], "grain": "month", "define": {"p": {"metric": "mrr", "cumulative": True}}},
    {
        "metrics": ["p", "billed"],
        "grain": "month",
        "dimensions": ["accounts.region"],
        "define": {"p": {"metric": "mrr", "cumulative": True, "fill_nulls_with": 0}},
    },
    {
        "metrics": ["p"],
        "grain": "week",
        "dimensions": ["region"],
        "define": {"p": {"metric": "mrr", "to_grain": "week"}},
    },
    {"metrics": ["p"], "grain": "week", "define": {"p": {"metric": "mrr", "to_grain": "year"}}},
    {
        "metrics": ["p"],
        "grain": "day",
        "time_range": {"start": "2024-02-01"},
        "define": {"p": {"metric": "churned", "offset": "1 month"}},
    },
    {"metrics": ["p"], "grain": "week", "define": {"p": {"metric": "mrr", "offset": "1 quarter"}}},
    {"metrics": ["p"], "grain": "hour", "define": {"p": {"metric": "mrr", "window": "36 hours"}}},
    {
        "metrics": ["p", "q"],
        "grain": "quarter",
        "dimensions": ["accounts.created_at:month"],
        "define": {
            "p": {"metric": "billed", "window": "1 year"},
            "q": {"metric": "subscriptions.mrr", "offset": "1 year"},
        },
    },
    {
        "metrics": ["g"],
        "grain": "month",
        "having": ["last > 0"],
        "order_by": [{"field": "g", "desc": True}],
        "limit": 3,
        "define": {
            "g": {"expr": "(mrr - last) / NULLIF(last, 0)"},
            "last": {"metric": "mrr", "offset": "12 months"},
        },
    },
]


@pytest.mark.parametrize("dialect", sorted(SQLGLOT))
def test_sqlglot_reads_every_period_shape(subs, dialect):
    sqlglot = pytest.importorskip("sqlglot")
    for query in SHAPES:
        sql = tarvix.compile_query(subs, query, dialect)["sql"]
        assert sqlglot.parse_one(sql, read=SQLGLOT[dialect]) is not None, sql
        # The same query compiles to the same bytes.
        assert tarvix.compile_query(subs, query, dialect)["sql"] == sql


def test_periods_on_the_command(subs):
    from cli_support import tarvix_run

    definition = '{"metric": "mrr", "offset": "1 year", "fill_nulls_with": 0}'
    done = tarvix_run(
        "sql",
        subs,
        "-m",
        "last_year",
        "--grain",
        "month",
        "--define",
        "last_year=" + definition,
        "--format",
        "json",
    )
    assert done.returncode == 0, done.stderr
    assert (
        json.loads(done.stdout)["sql"]
        == tarvix.compile_query(
            subs,
            {
                "metrics": ["last_year"],
                "grain": "month",
                "define": {"last_year": json.loads(definition)},
            },
        )["sql"]
    )
    done = tarvix_run("sql", subs, "-m", "last_year", "--define", "last_year=" + definition)
    assert (
        done.returncode == 1
        and "definition `last_year`" in done.stderr
        and "`grain`" in done.stderr
    )
    done = tarvix_run(
        "sql",
        subs,
        "-m",
        "p",
        "--grain",
        "month",
        "--define",
        'p={"metric": "mrr", "window": "7 days"}',
    )
    assert done.returncode == 1 and "less than one bucket of grain `month`" in done.stderr


def test_periods_declared_in_the_project(subs):
    import os

    with open(os.path.join(subs, "metrics.yml"), "w", encoding="utf-8") as out:
        out.write(
            "metrics:\n  running:\n    description: MRR started so far.\n    metric: mrr\n    cumulative: true\n"
            "  last_year:\n    description: MRR a year before.\n    metric: mrr\n    offset: 1 year\n"
            "    fill_nulls_with: 0\n"
        )
    query = {"metrics": ["running", "last_year"], "grain": "month"}
    declared = tarvix.compile_query(subs, query)["sql"]
    asked = tarvix.compile_query(
        subs,
        query
        | {
            "define": {
                "running": {"metric": "mrr", "cumulative": True},
                "last_year": {"metric": "mrr", "offset": "1 year", "fill_nulls_with": 0},
            }
        },
    )["sql"]
    assert declared == asked
    assert refused(subs, {"metrics": ["running"]}).error == {
        "code": "definition_needs_grain",
        "name": "running",
    }
