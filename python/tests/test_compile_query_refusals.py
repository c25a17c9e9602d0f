"""What compile_query refuses before any SQL runs, because an engine would reject the statement or
answer another question: a metric whose declaration the check reports as an error, a query filter
that calls an aggregate, a limit beyond what engines count. From Python and from the command."""

import json

import pytest
from cli_support import ORDERS, SALES_MANIFEST, sales_files, tarvix_run

import tarvix


def with_metric(make_project, lines):
    """The sales project with one more metric on orders, given as its YAML lines."""
    files = sales_files()
    files["models/orders.yml"] = ORDERS.replace("relationships:", lines + "relationships:")
    return make_project(files, root="broken")


BROKEN = [  # (metric lines, rule, what the problem names)
    ("  - name: broken\n    expr: SUM(amuont)\n", "unknown-column", "unknown column `amuont`"),
    ("  - name: broken\n    expr: amount * 2\n", "not-aggregate", "calls no aggregate"),
    (
        "  - name: broken\n    expr: SUM(amount) AS x\n",
        "bad-expression",
        "does not parse in DuckDB",
    ),
    (
        '  - name: broken\n    expr: SUM(amount)\n    filters: ["amount > AVG(amount)"]\n',
        "aggregate-in-filter",
        "calls an aggregate",
    ),
    (
        "  - name: broken\n    expr: COUNT(*)\n    filters: [\"stauts = 'paid'\"]\n",
        "unknown-column",
        "unknown column `stauts`",
    ),
]


@pytest.mark.parametrize("lines, rule, problem", BROKEN)
def test_a_metric_the_check_finds_broken_is_refused_at_its_place(
    make_project, lines, rule, problem
):
    root = with_metric(make_project, lines)
    [finding] = [f for f in tarvix.check(root) if f["rule"] == rule]
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(root, {"metrics": ["revenue", "broken"], "dimensions": ["status"]})
    error = info.value.error
    assert info.value.code == error["code"] == "invalid_metric"
    assert (error["metric"], error["table"], error["rule"]) == ("broken", "orders", rule)
    assert problem in error["problem"] and error["problem"] == finding["message"]
    assert (error["file"], error["line"], error["column"]) == (
        finding["file"],
        finding["line"],
        finding["column"],
    )
    assert f"models/orders.yml:{finding['line']}:{finding['column']}" in info.value.message
    # The other metrics of the table are still answered, and generate_sql does not check first.
    assert tarvix.compile_query(root, {"metrics": ["revenue"]})["sql"]
    if rule != "bad-expression":
        assert tarvix.generate_sql(root, {"metrics": ["broken"]})


def test_the_command_refuses_a_broken_metric_before_running_it(make_project):
    root = with_metric(make_project, BROKEN[0][0])
    result = tarvix_run("query", root, "-m", "broken")
    assert result.returncode == 1 and result.stdout == ""
    assert "unknown column `amuont`" in result.stderr and "models/orders.yml:" in result.stderr


@pytest.mark.parametrize(
    "condition",
    [
        "SUM(amount) > 3500",
        "amount < 0.2 * AVG(amount)",  # a per-row threshold from an aggregate
        "status = 'paid' AND COUNT(*) OVER () > 1",
        "customers.region = 'EU' OR MAX(amount) > 1",
    ],
)
def test_a_query_filter_with_an_aggregate_points_to_having(sales, condition):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(sales, {"metrics": ["revenue"], "filters": [condition]})
    assert info.value.error == {"code": "aggregate_in_filter", "filter": condition}
    assert "`having`" in info.value.message
    assert "aggregate_in_filter" in tarvix.QUERY_ERROR_CODES
    result = tarvix_run("query", sales, "-m", "revenue", "-f", condition)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"tarvix: {info.value.message}\n"


def test_an_aggregate_in_a_sub_query_of_its_own_is_a_row_condition(sales):
    sql = tarvix.compile_query(
        sales,
        {"metrics": ["order_count"], "filters": ["amount > (SELECT AVG(amount) FROM orders)"]},
    )["sql"]
    assert '"orders"."amount" > (SELECT AVG(amount) FROM orders)' in sql


LIMIT_OUT_OF_RANGE = "bad query: invalid value: {}, expected a limit from 0 to 9223372036854775807"


@pytest.mark.parametrize(
    "limit, message",
    [
        (2**63 - 1, None),
        (2**63, LIMIT_OUT_OF_RANGE.format("integer `9223372036854775808`")),
        (2**64 - 1, LIMIT_OUT_OF_RANGE.format("integer `18446744073709551615`")),
        (10**20, LIMIT_OUT_OF_RANGE.format("floating point `100000000000000000000.0`")),
        (-1, "bad query: invalid value: integer `-1`, expected u64"),
        (1.5, "bad query: invalid type: floating point `1.5`, expected u64"),
    ],
)
def test_a_limit_beyond_what_engines_count_is_refused(sales, limit, message):
    query = {"metrics": ["revenue"], "limit": limit}
    if message is None:
        assert tarvix.compile_query(sales, query)["sql"].endswith(f"LIMIT {limit}")
        return
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(sales, query)
    assert info.value.args == (message,) and info.value.code == "bad_query"


@pytest.mark.parametrize("limit", ["9223372036854775808", "99999999999999999999"])
def test_the_command_says_a_limit_is_out_of_range_as_written(sales, limit):
    # A usage error, as a negative limit is, quoting the number as given (JSON would read the
    # larger one as the float 1e20).
    for command in ("query", "sql"):
        result = tarvix_run(command, sales, "-m", "revenue", "--limit", limit)
        assert (result.returncode, result.stdout) == (2, ""), command
        assert (
            f"argument --limit: expected a limit from 0 to 9223372036854775807, got '{limit}'"
            in result.stderr
        )


def test_a_model_pattern_that_matches_no_file_is_a_warning_at_its_line(make_project):
    manifest = SALES_MANIFEST.replace("  - models/*.yml\n", "  - models/*.yml\n  - model/*.yaml\n")
    root = make_project({**sales_files(), "semantic.yml": manifest}, root="unmatched")
    findings = [f for f in tarvix.check(root) if f["rule"] == "unmatched-pattern"]
    assert [(f["file"], f["line"], f["severity"], f["message"]) for f in findings] == [
        ("semantic.yml", 6, "warning", "model pattern `model/*.yaml` matches no file")
    ]
    assert "unmatched-pattern" in tarvix.CHECK_RULES
    assert tarvix.validate(root) == []  # the project itself is valid
    result = tarvix_run("check", root, "--format", "json")
    assert result.returncode == 0, result.stderr
    assert any(f["rule"] == "unmatched-pattern" for f in json.loads(result.stdout))


@pytest.mark.parametrize(
    "condition, quantifier",
    [
        ("NONE(status = 'paid')", "NONE"),
        ("status = 'paid' OR EVERY(customers.region = 'EU')", "EVERY"),  # joined, no fan-out
    ],
)
def test_none_and_every_need_a_table_across_a_one_to_many_road(sales, condition, quantifier):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(sales, {"metrics": ["revenue"], "filters": [condition]})
    assert info.value.error == {
        "code": "quantifier_without_fan_out",
        "filter": condition,
        "quantifier": quantifier,
    }
    assert "quantifier_without_fan_out" in tarvix.QUERY_ERROR_CODES
