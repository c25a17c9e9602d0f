"""metrics.yml: metrics defined over other metrics, declared once in the project. compile_query
(cold and warm) names them as metrics, `check` reports their faults at their places, the command,
the MCP server and the HTTP server list them beside the model metrics, and the project's
readers of models and the manifest never read the file."""

import json
import os
import textwrap

import pytest
from test_compile_query_metrics import ACCOUNTS, INVOICES, SUBSCRIPTIONS, run, total, write_project

import tarvix

DEFINITIONS = """\
metrics:
  billed_per_account:
    description: Billed value per account.
    expr: billed / NULLIF(account_count, 0)
  net_mrr:
    description: MRR less the MRR that churned.
    expr: mrr - churned_mrr
  net_share:
    description: Share of MRR kept.
    expr: net_mrr / NULLIF(mrr, 0)
    fill_nulls_with: 0
"""


def with_definitions(root, text=DEFINITIONS):
    with open(os.path.join(root, "metrics.yml"), "w", encoding="utf-8") as out:
        out.write(textwrap.dedent(text))
    return root


@pytest.fixture
def subs(make_project):
    return with_definitions(write_project(make_project))


ACCOUNT = {a[0]: a for a in ACCOUNTS}
SUB = {s[0]: s for s in SUBSCRIPTIONS}


def region_of_sub(sub_id):
    return ACCOUNT[SUB[sub_id][1]][1]


def test_a_ratio_across_two_tables_per_region(subs):
    billed = total(INVOICES, lambda i: region_of_sub(i[1]), lambda i: i[2])
    accounts = total(ACCOUNTS, lambda a: a[1], lambda a: 1)
    expected = sorted(
        (
            (r, billed.get(r) / accounts[r] if r in billed else None)
            for r in set(billed) | set(accounts)
        ),
        key=lambda row: (row[0] is None, row[0]),
    )
    rows = run(subs, {"metrics": ["billed_per_account"], "dimensions": ["accounts.region"]})
    assert [(r, None if v is None else round(v, 9)) for r, v in rows] == [
        (r, None if v is None else round(v, 9)) for r, v in expected
    ]


def test_definitions_naming_definitions_with_having_and_a_fill(subs):
    # churned_mrr is bucketed by ended_at: subscriptions that never end land in the NULL bucket,
    # where mrr has no rows, so net_mrr is NULL there and net_share is filled with 0.
    mrr = total(SUBSCRIPTIONS, lambda s: s[4][:7], lambda s: s[3])
    churned = total(SUBSCRIPTIONS, lambda s: s[5] and s[5][:7], lambda s: s[3])
    months = sorted(set(mrr) | set(churned), key=lambda m: (m is None, m))
    net = {m: mrr[m] - churned[m] if m in mrr and m in churned else None for m in months}
    share = {m: net[m] / mrr[m] if net[m] is not None else 0 for m in months}
    rows = run(subs, {"metrics": ["net_share"], "grain": "month"})
    assert [(m and m[:7], round(v, 9)) for m, v in rows] == [
        (m, round(share[m], 9)) for m in months
    ]
    assert None in months and any(net[m] is None for m in months if m is not None)
    # `having` on a definition that is not requested keeps the buckets whose net MRR is positive.
    kept = run(subs, {"metrics": ["mrr"], "grain": "month", "having": ["net_mrr > 0"]})
    assert [m and m[:7] for m, _ in kept] == [
        m for m in months if net[m] is not None and net[m] > 0
    ]


def test_same_answer_as_the_query_definition_and_the_query_may_stand_in(subs):
    query = {"metrics": ["net_share"], "grain": "month"}
    inline = {
        **query,
        "define": {
            "net_mrr": {"expr": "mrr - churned_mrr"},
            "net_share": {"expr": "net_mrr / NULLIF(mrr, 0)", "fill_nulls_with": 0},
        },
    }
    from_file = tarvix.compile_query(subs, query)
    warm = tarvix.Project(subs)
    assert warm.compile_query(query) == from_file
    assert warm.place_query(query, local=True)["compiled"] == from_file
    own = {"metrics": ["net_share", "mrr"], "define": {"net_share": {"expr": "mrr * 2"}}}
    with_file = tarvix.compile_query(subs, own)
    os.remove(os.path.join(subs, "metrics.yml"))
    assert tarvix.compile_query(subs, inline) == from_file
    # The query's own definition of a name is the one that query reads.
    assert with_file == tarvix.compile_query(subs, own)
    with pytest.raises(tarvix.QueryError):
        tarvix.compile_query(subs, query)
    # generate_sql never knows them.
    with_definitions(subs)
    with pytest.raises(tarvix.QueryError) as refused:
        tarvix.generate_sql(subs, query)
    assert '"code":"unknown_metric"' in str(refused.value)


def test_the_warm_project_sees_every_edit_of_the_file_without_a_refresh(subs):
    # The warm methods keep the file's definitions between calls and read it again only when it
    # changed: each edit below keeps the file's size, or changes only its text, or removes it.
    warm = tarvix.Project(subs)
    query = {"metrics": ["net_mrr"], "grain": "month"}
    first = warm.compile_query(query)
    assert first == tarvix.compile_query(subs, query)
    steps = [
        DEFINITIONS.replace("mrr - churned_mrr", "churned_mrr - mrr"),  # same size, new text
        DEFINITIONS.replace("mrr - churned_mrr", "mrr + churned_mrr * 2"),
        None,  # removed
        "metrics: [broken]\n",
        DEFINITIONS,
    ]
    for text in steps:
        if text is None:
            os.remove(os.path.join(subs, "metrics.yml"))
        else:
            with_definitions(subs, text)
        if text is None:
            with pytest.raises(tarvix.QueryError):
                warm.compile_query(query)
            continue
        if text.startswith("metrics: ["):
            # The file does not read: a name no model declares may be defined there, and a model
            # metric still answers.
            for call in (warm.compile_query, lambda q: warm.place_query(q, local=True)):
                with pytest.raises(tarvix.QueryError) as refused:
                    call(query)
                assert json.loads(str(refused.value))["code"] == "invalid_definition"
            assert warm.compile_query({"metrics": ["mrr"]}) == tarvix.compile_query(
                subs, {"metrics": ["mrr"]}
            )
            continue
        assert warm.compile_query(query) == tarvix.compile_query(subs, query)
        assert warm.place_query(query, local=True)["compiled"] == tarvix.compile_query(subs, query)
    assert warm.compile_query(query) == first
    # A file whose time of change lies long before the read is kept while it stays as it was,
    # and read again when its size tells it changed, whatever its time of change.
    long_ago = (1_600_000_000, 1_600_000_000)
    os.utime(os.path.join(subs, "metrics.yml"), long_ago)
    assert warm.compile_query(query) == first
    with_definitions(subs, DEFINITIONS.replace("mrr - churned_mrr", "mrr - churned_mrr - 1"))
    os.utime(os.path.join(subs, "metrics.yml"), long_ago)
    changed = warm.compile_query(query)
    assert changed != first and changed == tarvix.compile_query(subs, query)


def test_validate_lint_bundle_markdown_and_generate_sql_answer_as_without_the_file(make_project):
    plain = write_project(make_project)
    outputs = {}
    for name, function in (
        ("validate", tarvix.validate),
        ("lint", tarvix.lint),
        ("bundle", tarvix.compile_bundle),
        ("markdown", tarvix.context_markdown),
        ("sql", lambda p: tarvix.generate_sql(p, {"metrics": ["mrr"], "grain": "month"})),
    ):
        outputs[name] = function(plain)
    for text in (DEFINITIONS, "metrics: [not, a, map]\n", "{{{ not yaml\n"):
        with_definitions(plain, text)
        for name, function in (
            ("validate", tarvix.validate),
            ("lint", tarvix.lint),
            ("bundle", tarvix.compile_bundle),
            ("markdown", tarvix.context_markdown),
            ("sql", lambda p: tarvix.generate_sql(p, {"metrics": ["mrr"], "grain": "month"})),
        ):
            assert function(plain) == outputs[name], (name, text)


@pytest.mark.parametrize(
    "text, name, place, problem",
    [
        # The file as a whole does not read: any name no model declares is refused with its fault.
        (
            "metrics: [a]\n",
            "a",
            (1, 10),
            "it may be defined in metrics.yml, which does not read: metrics: invalid type: sequence, expected a map",
        ),
        (
            "metrics:\n  a: {expr: mrr}\n" + "  b: {expr: mrr, x: " + "[" * 300 + "]" * 300 + "}\n",
            "a",
            None,
            "nesting exceeds the depth limit",
        ),
        ("metrics: {a: {expr: mrr}}\n\x00", "a", None, "stream did not contain valid UTF-8"),
        # One definition does not read: it is refused alone, at its name.
        (
            "metrics:\n  a: {expr: [mrr]}\n  ok: {expr: mrr * 2}\n",
            "a",
            (2, 3),
            "invalid type: sequence, expected a string",
        ),
        (
            "metrics:\n  a: {expr: mrr, fill_nulls_with: .nan}\n",
            "a",
            (2, 3),
            "invalid value: floating point `NaN`",
        ),
        (
            "metrics:\n  a: {expression: mrr}\n",
            "a",
            (2, 3),
            "unknown field `expression`, expected one of `expr`, `fill_nulls_with`, `metric`",
        ),
        # Its expression does not parse: refused at the expression, saying so.
        (
            "metrics:\n  a: {expr: 'mrr +'}\n",
            "a",
            (2, 13),
            "its expression `mrr +` failed to parse: sql parser error: ",
        ),
        # A definition that reads a broken one, however far down, is broken too.
        (
            "metrics:\n  a: {expression: mrr}\n  b: {expr: a * 2}\n  c: {expr: b + mrr}\n",
            "c",
            (4, 3),
            "it reads definition `b`, which cannot be queried",
        ),
        (
            "metrics:\n  a: {expression: mrr}\n  b: {metric: a, cumulative: true}\n",
            "b",
            (3, 3),
            "it reads definition `a`, which cannot be queried",
        ),
    ],
)
def test_a_broken_definition_fails_only_the_queries_that_name_it(
    make_project, text, name, place, problem
):
    root = write_project(make_project)
    answers = {q: tarvix.compile_query(root, {"metrics": [q]}) for q in ("mrr", "billed")}
    with open(os.path.join(root, "metrics.yml"), "w", encoding="utf-8", newline="") as out:
        out.write(text.replace("\x00", ""))
    if "\x00" in text:
        with open(os.path.join(root, "metrics.yml"), "wb") as raw:
            raw.write(b"metrics: {a: {expr: mrr}}\n\xff")
    warm = tarvix.Project(root)
    for ask in (lambda q: tarvix.compile_query(root, q), warm.compile_query):
        # A query that names no broken definition answers as it did without the file.
        for metric, answer in answers.items():
            assert ask({"metrics": [metric]}) == answer, metric
        for query in (
            {"metrics": [name]},
            {"metrics": ["mrr"], "having": [f"{name} > 0"]},
            {"metrics": ["x"], "define": {"x": {"expr": f"mrr / NULLIF({name}, 0)"}}},
        ):
            with pytest.raises(tarvix.QueryError) as refused:
                ask(query)
            error = json.loads(str(refused.value))
            assert (error["code"], error["name"], error["file"]) == (
                "invalid_definition",
                name,
                "metrics.yml",
            ), query
            assert problem in error["problem"], query
            if place is not None:
                assert (error["line"], error["column"]) == place, query
            assert refused.value.message.startswith(f"definition `{name}` cannot be queried: "), (
                query
            )
    # Only a parse failure is worded as one.
    with pytest.raises(tarvix.QueryError) as refused:
        tarvix.compile_query(root, {"metrics": [name]})
    assert ("failed to parse" in refused.value.error["problem"]) == ("failed to parse" in problem)
    # The model metrics still answer through generate_sql.
    assert tarvix.generate_sql(root, {"metrics": ["mrr"]})


def test_a_huge_file_reads(make_project):
    root = write_project(make_project)
    body = "".join(f"  d{i}:\n    description: d\n    expr: mrr + {i}\n" for i in range(20000))
    with_definitions(root, "metrics:\n" + body)
    assert len(tarvix.definitions(root)) == 20000
    assert "19999" in tarvix.compile_query(root, {"metrics": ["d19999"]})["sql"]


CHECKED = """\
metrics:
  net_mrr:
    description: MRR less churn.
    expr: mrr - churned_mrrr
  loop_a:
    description: One half of a circle.
    expr: loop_b + 1
  loop_b:
    expr: loop_a
  mrr:
    description: Named as a model metric.
    expr: billed
  total:
    description: Aggregates again.
    expr: SUM(mrr)
"""


def test_check_reports_each_fault_at_its_line_and_column(make_project):
    root = with_definitions(write_project(make_project), CHECKED)
    found = [
        (f["line"], f["column"], f["rule"], f["severity"])
        for f in tarvix.check(root)
        if f["file"] == "metrics.yml"
    ]
    assert found == [
        (4, 17, "unknown-metric-reference", "error"),
        (8, 3, "definition-missing-description", "warning"),
        (8, 3, "definition-cycle", "error"),
        (10, 3, "definition-shadows-metric", "error"),
        (15, 11, "invalid-definition", "error"),
    ]
    unknown = next(f for f in tarvix.check(root) if f["rule"] == "unknown-metric-reference")
    assert unknown["message"] == (
        "definition `net_mrr` names `churned_mrrr`, which is no metric or definition; "
        "did you mean `churned_mrr`?"
    )
    for rule in (
        "unknown-metric-reference",
        "definition-cycle",
        "definition-shadows-metric",
        "definition-missing-description",
        "invalid-definition",
        "invalid-definitions",
    ):
        assert rule in tarvix.CHECK_RULES
    # An editor's buffer stands in for the file; a file that does not read is one finding.
    broken = tarvix.check(root, {"metrics.yml": "metrics:\n  a: [x]\n"})
    assert [(f["file"], f["line"], f["rule"]) for f in broken if f["file"] == "metrics.yml"] == [
        ("metrics.yml", 2, "invalid-definitions")
    ]
    assert "invalid-definitions" in tarvix.CHECK_LOAD_RULES


def test_listed_beside_the_model_metrics(defined_sales, capsys):
    from tarvix_cli import main

    assert main.main(["list", "metrics", defined_sales, "--format", "json"]) == 0
    listed = json.loads(capsys.readouterr().out)
    assert [(m["name"], m["table"]) for m in listed] == [
        ("revenue", "orders"),
        ("order_count", "orders"),
        ("top_order", "orders"),
        ("refund_total", "refunds"),
        ("average_order", None),
        ("refund_share", None),
    ]
    assert listed[-2]["definition"] == {"expr": "revenue / NULLIF(order_count, 0)"}
    assert listed[-1]["description"] is None
    assert main.main(["list", "metrics", defined_sales]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert [c.strip() for c in lines[-2].split("|")] == [
        "average_order",
        "(definition)",
        "",
        "Revenue per order.",
    ]
    assert tarvix.Project(defined_sales).definitions() == tarvix.definitions(defined_sales)
    assert tarvix.definitions(defined_sales)[0] == {
        "name": "average_order",
        "description": "Revenue per order.",
        "definition": {"expr": "revenue / NULLIF(order_count, 0)"},
        "file": "metrics.yml",
        "line": 2,
        "column": 3,
        "broken": None,
    }


def test_a_broken_definition_is_listed_as_broken(defined_sales, capsys):
    from tarvix_cli import main

    with_definitions(
        defined_sales,
        """\
        metrics:
          average_order: {description: Revenue per order., expr: 'revenue / NULLIF(order_count, 0)'}
          unfinished: {description: Half written., expr: 'revenue +'}
          twice: {description: Reads it., expr: unfinished * 2}
        """,
    )
    broken = {d["name"]: d["broken"] for d in tarvix.definitions(defined_sales)}
    assert broken["average_order"] is None
    for name in ("unfinished", "twice"):
        # The listing says what a query naming it is told.
        with pytest.raises(tarvix.QueryError) as refused:
            tarvix.compile_query(defined_sales, {"metrics": [name]})
        assert broken[name] == refused.value.message
    assert main.main(["list", "metrics", defined_sales, "--format", "json"]) == 0
    listed = {m["name"]: m for m in json.loads(capsys.readouterr().out)}
    assert (
        listed["twice"]["broken"] == broken["twice"] and listed["average_order"]["broken"] is None
    )
    assert main.main(["list", "metrics", defined_sales]) == 0
    rows = {
        line.split("|")[0].strip(): [c.strip() for c in line.split("|")]
        for line in capsys.readouterr().out.splitlines()
    }
    assert rows["average_order"][1] == "(definition)"
    assert rows["twice"][1] == "(broken definition)" and rows["twice"][3] == broken["twice"]
    assert rows["unfinished"][3].endswith("(metrics.yml:3:50)")


def test_the_schema_describes_the_file():
    jsonschema = pytest.importorskip("jsonschema")
    import yaml

    schema = tarvix.definitions_json_schema()
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    assert not list(validator.iter_errors(yaml.safe_load(DEFINITIONS)))
    for bad in (
        {"metric": {}},
        {"metrics": {"a": {"expression": "x"}}},
        {"metrics": {"a": {"description": "d"}}},
        {"metrics": {"a": {"expr": "x", "fill_nulls_with": "zero"}}},
    ):
        assert list(validator.iter_errors(bad)), bad
    # The definition's members are the query's `define` entries, described once.
    define = tarvix.query_json_schema()["properties"]["define"]["additionalProperties"]
    entry = schema["properties"]["metrics"]["additionalProperties"]
    assert [
        {k: v for k, v in kind["properties"].items() if k != "description"}
        for kind in entry["oneOf"]
    ] == [kind["properties"] for kind in define["oneOf"]]


def test_the_schema_command(capsys):
    from tarvix_cli import main

    assert main.main(["schema", "--definitions"]) == 0
    assert json.loads(capsys.readouterr().out) == tarvix.definitions_json_schema()


@pytest.mark.parametrize(
    "query, name, suggested",
    [
        ({"metrics": ["net_mr"]}, "net_mr", "net_mrr"),  # the project's definition
        ({"metrics": ["mrr"], "having": ["net_mr > 0"]}, "net_mr", "net_mrr"),
        (
            {"metrics": ["ratoi"], "define": {"ratio": {"expr": "mrr / 2"}}},
            "ratoi",
            "ratio",
        ),  # the query's
        (
            {
                "metrics": ["twice"],
                "define": {"twice": {"expr": "ratoi * 2"}, "ratio": {"expr": "mrr / 2"}},
            },
            "ratoi",
            "ratio",
        ),
    ],
)
def test_an_unknown_name_is_suggested_the_definitions_near_it(subs, query, name, suggested):
    with pytest.raises(tarvix.QueryError) as refused:
        tarvix.compile_query(subs, query)
    error = json.loads(str(refused.value))
    assert error["code"] == "unknown_metric" and error["name"] == name
    assert suggested in error["suggestions"]


def test_smallest_and_largest_values_declared_once(make_project):
    # A `min` or `max` definition in the file is a metric of its column's table, as in a query;
    # it reads no other definition, so nothing it names can break it.
    root = with_definitions(
        write_project(make_project),
        """\
        metrics:
          first_bill:
            description: The first invoice date.
            min: invoices.billed_at
          largest_bill:
            description: The largest invoice.
            max: invoices.amount
        """,
    )
    largest = {}
    for invoice in INVOICES:
        region = region_of_sub(invoice[1])
        largest[region] = max(largest.get(region, invoice[2]), invoice[2])
    rows = run(root, {"metrics": ["largest_bill"], "dimensions": ["accounts.region"]})
    assert sorted(rows, key=lambda r: (r[0] is None, r[0])) == sorted(
        largest.items(), key=lambda r: (r[0] is None, r[0])
    )
    [(first,)] = run(root, {"metrics": ["first_bill"]})
    assert str(first)[:10] == min(i[3] for i in INVOICES)
    assert [d["broken"] for d in tarvix.definitions(root)] == [None, None]
