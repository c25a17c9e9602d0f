"""check(): every finding of validate, lint and the rules that read expressions, each at its place."""

import pytest
from cli_support import MANIFEST, manifest

import tarvix

# A valid, lint-clean model; the line numbers below are this text's.
ORDERS = """\
version: 1
source:
  format: parquet
  location: data/orders.parquet
table:
  name: orders
  description: Orders.
  grain: one order
  owner: sales
columns:
  - name: id
    type: int64
    description: Id.
    primary_key: true
  - name: amount
    type: decimal(12,2)
    description: Amount.
  - name: created_at
    type: timestamp
    description: When.
    time_dimension: true
metrics:
  - name: revenue
    expr: SUM(amount)
    description: Revenue.
    context: Paid only.
    example_queries: [revenue?]
"""

# Two roads from orders to customers.
ROADS = """\
relationships:
  - to: customers
    type: many_to_one
    columns: {local: id, remote: customer_id}
  - to: customers
    type: many_to_one
    columns: {local: amount, remote: customer_id}
"""

CUSTOMERS = """\
version: 1
source:
  format: parquet
  location: data/customers.parquet
table:
  name: customers
  description: Customers.
  grain: one customer
  owner: crm
columns:
  - name: customer_id
    type: int64
    description: Id.
    primary_key: true
metrics:
  - name: revenue
    expr: COUNT(*)
    description: Count.
    context: All.
    example_queries: [how many?]
"""


def edit(text, old, new):
    assert text.count(old) == 1, old
    return text.replace(old, new)


def finding(file, line, column, end_line, end_column, rule, severity, message):
    return {
        "file": file,
        "line": line,
        "column": column,
        "end_line": end_line,
        "end_column": end_column,
        "rule": rule,
        "severity": severity,
        "message": message,
    }


ORDERS_FILE = "models/orders.yml"

# One fault planted at a known place per case, and the findings of its rule.
CASES = [
    pytest.param(
        {ORDERS_FILE: edit(ORDERS, "expr: SUM(amount)", "expr: AVG(amout)")},
        [
            finding(
                ORDERS_FILE,
                24,
                15,
                24,
                20,
                "unknown-column",
                "error",
                "metric `revenue` references unknown column `amout` of table `orders`; did you mean `amount`?",
            )
        ],
        id="unknown-column-in-expr",
    ),
    pytest.param(
        {
            ORDERS_FILE: edit(
                ORDERS,
                "    expr: SUM(amount)\n",
                '    expr: SUM(amount)\n    filters: ["amont > 0"]\n',
            )
        },
        [
            finding(
                ORDERS_FILE,
                25,
                16,
                25,
                21,
                "unknown-column",
                "error",
                "metric `revenue` filter references unknown column `amont` of table `orders`; did you mean `amount`?",
            )
        ],
        id="unknown-column-in-filter",
    ),
    pytest.param(
        {
            ORDERS_FILE: edit(
                ORDERS,
                "    expr: SUM(amount)\n",
                "    expr: SUM(amount)\n    time_dimension: created\n",
            )
        },
        [
            finding(
                ORDERS_FILE,
                25,
                21,
                25,
                28,
                "unknown-column",
                "error",
                "metric `revenue` references time_dimension `created` which is not a column",
            )
        ],
        id="unknown-column-time-dimension",
    ),
    pytest.param(
        {
            ORDERS_FILE: ORDERS
            + "relationships:\n  - to: orders\n    type: one_to_one\n    on: nope\n"
        },
        [
            finding(
                ORDERS_FILE,
                29,
                9,
                29,
                15,
                "self-relationship",
                "warning",
                "relationship on `nope` joins table `orders` to itself: a query's `orders.column` is the row's "
                "own, and compile_query reads the related row's as `orders(nope).column` (generate_sql reads "
                "only the row's own)",
            ),
            finding(
                ORDERS_FILE,
                31,
                9,
                31,
                13,
                "unknown-column",
                "error",
                "relationship to `orders` uses local column `nope` which is not defined",
            ),
            finding(
                ORDERS_FILE,
                31,
                9,
                31,
                13,
                "unknown-column",
                "error",
                "relationship to `orders` uses remote column `nope` which `orders` does not define",
            ),
        ],
        id="unknown-column-join",
    ),
    pytest.param(
        {ORDERS_FILE: edit(ORDERS, "expr: SUM(amount)", "expr: amount * 2")},
        [
            finding(
                ORDERS_FILE,
                24,
                11,
                24,
                21,
                "not-aggregate",
                "error",
                "metric `revenue` expression `amount * 2` calls no aggregate, so it would give one value per row",
            )
        ],
        id="not-aggregate",
    ),
    pytest.param(
        {
            ORDERS_FILE: edit(
                ORDERS,
                "    expr: SUM(amount)\n",
                "    expr: SUM(amount)\n    filters: ['SUM(amount) > 0']\n",
            )
        },
        [
            finding(
                ORDERS_FILE,
                25,
                15,
                25,
                32,
                "aggregate-in-filter",
                "error",
                "metric `revenue` filter `SUM(amount) > 0` calls an aggregate; a filter is a condition on each row",
            )
        ],
        id="aggregate-in-filter",
    ),
    pytest.param(
        {"models/customers.yml": CUSTOMERS},
        [
            finding(
                "models/customers.yml",
                16,
                11,
                16,
                18,
                "duplicate-metric-name",
                "warning",
                "metric `revenue` is defined on several tables (`customers`, `orders`); a query naming it alone takes `customers`'s",
            ),
            finding(
                ORDERS_FILE,
                23,
                11,
                23,
                18,
                "duplicate-metric-name",
                "warning",
                "metric `revenue` is defined on several tables (`customers`, `orders`); a query naming it alone takes `customers`'s",
            ),
        ],
        id="duplicate-metric-name",
    ),
    pytest.param(
        {
            ORDERS_FILE: edit(
                ORDERS,
                "    description: Amount.\n",
                "    description: Amount.\n    synonyms: [total, id]\n",
            )
        },
        [
            finding(
                ORDERS_FILE,
                18,
                23,
                18,
                25,
                "synonym-conflict",
                "warning",
                "synonym `id` of column `amount` is the name of column `id`",
            )
        ],
        id="synonym-conflict",
    ),
    pytest.param(
        {
            ORDERS_FILE: edit(
                ORDERS,
                "    description: Amount.\n",
                "    description: Amount.\n    deprecated: {note: Gross of refunds., replaced_by: net}\n",
            )
        },
        [
            finding(
                ORDERS_FILE,
                25,
                15,
                25,
                21,
                "deprecated-reference",
                "warning",
                "metric `revenue` uses deprecated column `amount`: Gross of refunds. (use `net`)",
            )
        ],
        id="deprecated-reference",
    ),
    pytest.param(
        {ORDERS_FILE: edit(ORDERS, "    type: timestamp", "    type: string")},
        [
            finding(
                ORDERS_FILE,
                19,
                11,
                19,
                17,
                "time-dimension-type",
                "warning",
                "column `created_at` is marked time_dimension but its type `string` is not a date or timestamp type",
            )
        ],
        id="time-dimension-type",
    ),
    pytest.param(
        {ORDERS_FILE: ORDERS + ROADS, "models/customers.yml": CUSTOMERS},
        [
            finding(
                ORDERS_FILE,
                29,
                9,
                29,
                18,
                "several-roads",
                "warning",
                "relationship to `customers` on `id` = `customer_id` is one of several roads from `orders` "
                "to `customers` (also on `amount` = `customer_id`): a query names this one as "
                "`customers(id).column`; compile_query refuses a bare `customers.column` as ambiguous in a "
                "metric's expression, and in a query's dimensions and filters unless generate_sql answers "
                "the query, which joins it on `id` = `customer_id`",
            ),
            finding(
                ORDERS_FILE,
                32,
                9,
                32,
                18,
                "several-roads",
                "warning",
                "relationship to `customers` on `amount` = `customer_id` is one of several roads from `orders` "
                "to `customers` (also on `id` = `customer_id`): a query names this one as "
                "`customers(amount).column`; compile_query refuses a bare `customers.column` as ambiguous in a "
                "metric's expression, and in a query's dimensions and filters unless generate_sql answers "
                "the query, which joins it on `id` = `customer_id`",
            ),
        ],
        id="several-roads",
    ),
    pytest.param(
        {
            ORDERS_FILE: ORDERS
            + "relationships:\n  - to: orders\n    type: many_to_one\n    on: id\n"
        },
        [
            finding(
                ORDERS_FILE,
                29,
                9,
                29,
                15,
                "self-relationship",
                "warning",
                "relationship on `id` joins table `orders` to itself: a query's `orders.column` is the row's "
                "own, and compile_query reads the related row's as `orders(id).column` (generate_sql reads "
                "only the row's own)",
            )
        ],
        id="self-relationship",
    ),
    pytest.param(
        {ORDERS_FILE: edit(ORDERS, "    primary_key: true", "    primary_key: maybe")},
        [
            finding(
                ORDERS_FILE,
                14,
                18,
                14,
                18,
                "invalid-model",
                "error",
                'columns[0].primary_key: invalid type: string "maybe", expected a boolean',
            )
        ],
        id="invalid-model",
    ),
    pytest.param(
        {ORDERS_FILE: edit(ORDERS, "    description: Revenue.\n", "")},
        [
            finding(
                ORDERS_FILE,
                23,
                11,
                23,
                18,
                "missing-description",
                "warning",
                "metric `revenue` has no description",
            )
        ],
        id="lint-warning-at-its-entry",
    ),
    pytest.param(
        {ORDERS_FILE: edit(ORDERS, "  - name: created_at\n", "  - name: id\n")},
        [
            finding(
                ORDERS_FILE, 18, 11, 18, 13, "duplicate-column", "error", "duplicate column `id`"
            )
        ],
        id="validate-issue-at-its-entry",
    ),
    pytest.param(
        {"semantic.yml": edit(MANIFEST, "tarvix: 1", "tarvix: 2")},
        [
            finding(
                "semantic.yml",
                1,
                9,
                1,
                10,
                "unsupported-version",
                "error",
                "unsupported spec version 2 (this build supports version 1)",
            )
        ],
        id="unsupported-version",
    ),
]


@pytest.mark.parametrize("changes, expected", CASES)
def test_each_rule_reports_its_fault_at_its_place(make_project, changes, expected):
    files = {"semantic.yml": MANIFEST, ORDERS_FILE: ORDERS, **changes}
    root = make_project(files)
    rules = {f["rule"] for f in expected}
    found = tarvix.check(root)
    assert [f for f in found if f["rule"] in rules] == expected
    # The valid project has nothing to say; the fault is the only thing new.
    assert all(f["rule"] in rules or f["rule"] == "duplicate-metric-name" for f in found), found


def test_a_valid_project_has_no_findings(make_project, shop):
    assert tarvix.check(make_project({"semantic.yml": MANIFEST, ORDERS_FILE: ORDERS})) == []
    assert tarvix.check(shop) == []


def test_bad_expression_names_the_dialect_and_the_parser(make_project):
    with_wh = manifest(connections="  wh:\n    kind: postgres\n")
    orders = edit(ORDERS, "expr: SUM(amount)", "expr: SUM(amount")
    root = make_project({"semantic.yml": with_wh, ORDERS_FILE: orders})
    found = [f for f in tarvix.check(root) if f["rule"] == "bad-expression"]
    assert [(f["line"], f["column"], f["end_column"]) for f in found] == [(24, 11, 21)]
    assert (
        found[0]["message"]
        == "metric `revenue` does not parse in DuckDB: sql parser error: Expected: ), found: EOF"
    )
    # A dialect-only construct is refused in the dialect that lacks it.
    orders = edit(ORDERS, "expr: SUM(amount)", "expr: SUM(amount::int)")
    root = make_project(
        {"semantic.yml": with_wh.replace("postgres", "sqlserver"), ORDERS_FILE: orders}, "tsql"
    )
    found = [f for f in tarvix.check(root) if f["rule"] == "bad-expression"]
    assert [f["message"][:45] for f in found] == ["metric `revenue` does not parse in SQL Server"]


def test_files_that_do_not_read_are_findings_and_the_rest_is_still_checked(make_project):
    root = make_project(
        {
            "semantic.yml": MANIFEST,
            "models/a.yml": "version: 1\nsource: [unclosed\n",
            "models/b.yml": edit(ORDERS, "  name: orders", "  name: b").replace(
                "name: revenue", "name: b_revenue"
            ),
            "models/c.yml": edit(ORDERS, "expr: SUM(amount)", "expr: SUM(amout)").replace(
                "  name: orders", "  name: c"
            ),
            "models/d.yml": "version: 1\n",
        }
    )
    found = tarvix.check(root)
    assert [(f["file"], f["rule"]) for f in found] == [
        ("models/a.yml", "parse-error"),
        ("models/c.yml", "unknown-column"),
        ("models/d.yml", "invalid-model"),
    ]
    parse_error = found[0]
    assert (parse_error["line"], parse_error["column"]) == (3, 1)
    assert found[2]["message"] == "missing field `source`"


def test_a_key_that_reads_like_a_place_is_not_taken_for_one(make_project):
    # The finding's place is where the key stands, and its name is quoted whole.
    orders = ORDERS + "x at line 9 column 9: 1\n"
    root = make_project({"semantic.yml": MANIFEST, ORDERS_FILE: orders})
    [found] = tarvix.check(root)
    assert found["rule"] == "invalid-model"
    assert (found["line"], found["column"]) == (orders.count("\n"), 1)
    assert found["message"].startswith("unknown field `x at line 9 column 9`, expected one of")
    assert " at line " + str(orders.count("\n")) not in found["message"]


def test_a_manifest_that_does_not_load_is_one_finding(make_project):
    root = make_project(
        {
            "semantic.yml": "tarvix: 1\nproject: {name: p}\nmodels: [models/*.yml\n",
            ORDERS_FILE: "broken: [",
        }
    )
    found = tarvix.check(root)
    assert [(f["file"], f["rule"]) for f in found] == [("semantic.yml", "parse-error")]
    with pytest.raises(ValueError, match="manifest not found"):
        tarvix.check(make_project({}, "empty"))


def test_validate_and_lint_messages_come_through_check(make_project, shop):
    from test_checks import CUSTOMERS as C2
    from test_checks import MANIFEST as M2
    from test_checks import ORDERS as O2

    projects = [
        make_project(
            {"semantic.yml": M2, "models/orders.yml": O2, "models/customers.yml": C2}, "one"
        ),
        make_project({"semantic.yml": M2, "models/customers.yml": C2}, "two"),
        shop,
    ]
    for root in projects:
        expected = sorted(
            [(i["file"], "error", i["message"]) for i in tarvix.validate(root)]
            + [(i["file"], "warning", i["message"]) for i in tarvix.lint(root)]
        )
        found = tarvix.check(root)
        old_rules = [f for f in found if f["rule"] not in NEW_RULES]
        assert sorted((f["file"], f["severity"], f["message"]) for f in old_rules) == expected
        assert all(f["line"] >= 1 and f["column"] >= 1 for f in found)
        assert found == sorted(found, key=lambda f: (f["file"], f["line"], f["column"]))


NEW_RULES = {
    "not-aggregate",
    "aggregate-in-filter",
    "bad-expression",
    "duplicate-metric-name",
    "synonym-conflict",
    "deprecated-reference",
    "time-dimension-type",
}


def test_overrides_stand_in_for_files_on_disk(make_project):
    broken = edit(ORDERS, "expr: SUM(amount)", "expr: SUM(amout)")
    root = make_project({"semantic.yml": MANIFEST, ORDERS_FILE: broken})
    assert [f["rule"] for f in tarvix.check(root)] == ["unknown-column"]
    assert tarvix.check(root, {ORDERS_FILE: ORDERS}) == []
    assert tarvix.check(root, overrides={ORDERS_FILE: ORDERS.encode()}) == []
    assert [f["rule"] for f in tarvix.check(root, {ORDERS_FILE: "version: ["})] == ["parse-error"]
    # A path no pattern matches changes nothing.
    assert [f["rule"] for f in tarvix.check(root, {"models/other.yml": "x"})] == ["unknown-column"]


@pytest.mark.parametrize(
    "text, message",
    [
        (b"version: 1\n\xff\n", "override for `models/orders.yml` is not valid UTF-8"),
        ("version: 1\n\ud800\n", "override for `models/orders.yml` is not valid UTF-8"),
        ("version: 1\n\0\n", "override for `models/orders.yml` holds a NUL byte"),
    ],
)
def test_overrides_that_are_not_text_are_refused(make_project, text, message):
    root = make_project({"semantic.yml": MANIFEST, ORDERS_FILE: ORDERS})
    with pytest.raises(ValueError) as info:
        tarvix.check(root, {ORDERS_FILE: text})
    assert str(info.value) == message


def test_overrides_of_the_wrong_shape(make_project):
    root = make_project({"semantic.yml": MANIFEST, ORDERS_FILE: ORDERS})
    with pytest.raises(TypeError):
        tarvix.check(root, [ORDERS_FILE])
    with pytest.raises(TypeError):
        tarvix.check(root, {ORDERS_FILE: 5})


def test_check_is_beside_the_six_functions():
    assert "check" not in tarvix.__all__
    assert callable(tarvix.check)


# What engines say `orders` holds (ORDERS declares id int64, amount decimal(12,2), created_at
# timestamp, their names at lines 11, 15 and 18 and their types a line below): each case one
# fault, or none. A column the model lacks is told at the model's columns (line 11).
DATA_CASES = [
    pytest.param(
        [("id", "BIGINT"), ("amount", "DECIMAL(12,2)"), ("created_at", "TIMESTAMP")],
        [],
        id="duckdb-types-match",
    ),
    pytest.param(
        [("id", "integer"), ("amount", "numeric"), ("created_at", "timestamp with time zone")],
        [],
        id="postgres-types-match",
    ),
    # A whole-number decimal holds an int64; a double holds a decimal.
    pytest.param(
        [
            ("id", "NUMBER(38,0)"),
            ("amount", "DOUBLE"),
            ("created_at", "TIMESTAMP(3) WITH TIME ZONE"),
        ],
        [("data-type-mismatch", 16)],
        id="float-does-not-carry-a-declared-decimal",
    ),
    # Types the check does not know get no verdict.
    pytest.param(
        [("id", "STRUCT(a INTEGER)"), ("amount", "USER-DEFINED"), ("created_at", "TIMESTAMP")],
        [],
        id="unknown-engine-types",
    ),
    pytest.param(
        [("id", "BIGINT"), ("amount", "VARCHAR"), ("created_at", "DATE")],
        [("data-type-mismatch", 16), ("data-type-mismatch", 19)],
        id="mistyped",
    ),
    pytest.param(
        [("id", "BIGINT"), ("created_at", "TIMESTAMP")], [("data-missing-column", 15)], id="missing"
    ),
    # Names are compared exactly, as a quoted name is looked up.
    pytest.param(
        [("ID", "BIGINT"), ("amount", "DECIMAL(12,2)"), ("created_at", "TIMESTAMP")],
        [("data-undeclared-column", 11), ("data-missing-column", 11)],
        id="case-differs",
    ),
    pytest.param(
        [
            ("id", "BIGINT"),
            ("amount", "DECIMAL(12,2)"),
            ("created_at", "TIMESTAMP"),
            ("note", "VARCHAR"),
        ],
        [("data-undeclared-column", 11)],
        id="undeclared",
    ),
    pytest.param(
        "Catalog Error: Table with name orders does not exist!",
        [("data-unreadable", 3)],
        id="unreadable",
    ),
]


@pytest.mark.parametrize("held, expected", DATA_CASES)
def test_data_is_compared_with_the_declared_columns(make_project, held, expected):
    root = make_project({"semantic.yml": MANIFEST, ORDERS_FILE: ORDERS})
    found = tarvix.check(root, data={"orders": held})
    assert [(f["rule"], f["line"]) for f in found] == expected
    severities = {f["rule"]: f["severity"] for f in found}
    assert all(
        severities[rule] == ("warning" if rule == "data-undeclared-column" else "error")
        for rule, _ in expected
    )
    # Tables the data does not name are not compared.
    assert tarvix.check(root, data={}) == tarvix.check(root) == []


def test_data_messages_name_the_column_its_type_and_the_reason(make_project):
    root = make_project({"semantic.yml": MANIFEST, ORDERS_FILE: ORDERS})
    held = [("id", "BIGINT"), ("amount", "VARCHAR"), ("extra", "INTEGER")]
    assert [f["message"] for f in tarvix.check(root, data={"orders": held})] == [
        "table `orders` does not declare column `extra` (INTEGER) of its data",
        "column `amount` of table `orders` is declared `decimal(12,2)` but its data is `VARCHAR`",
        "column `created_at` of table `orders` is not in its data",
    ]
    reason = tarvix.check(root, data={"orders": "permission denied"})[0]["message"]
    assert reason == "the data of table `orders` could not be described: permission denied"


@pytest.mark.parametrize(
    "data",
    [
        ["orders"],
        {"orders": 5},
        {"orders": [("id",)]},
        {"orders": ["id"]},
        {5: []},
        {"orders": [("id", 5)]},
    ],
)
def test_data_of_the_wrong_shape(make_project, data):
    root = make_project({"semantic.yml": MANIFEST, ORDERS_FILE: ORDERS})
    with pytest.raises(TypeError):
        tarvix.check(root, data=data)


def test_every_rule_found_is_described(make_project):
    broken = edit(ORDERS, "expr: SUM(amount)", "expr: amount")
    root = make_project(
        {"semantic.yml": MANIFEST, ORDERS_FILE: broken, "models/x.yml": "version: ["}
    )
    found = tarvix.check(root, data={"orders": [("note", "VARCHAR")]})
    assert {"not-aggregate", "parse-error", "data-missing-column", "data-undeclared-column"} <= {
        f["rule"] for f in found
    }
    assert all(f["rule"] in tarvix.CHECK_RULES for f in found)
    assert set(tarvix.CHECK_LOAD_RULES) <= set(tarvix.CHECK_RULES)


def test_a_warm_project_checks_its_files_as_they_stand(make_project):
    root = make_project({"semantic.yml": MANIFEST, ORDERS_FILE: ORDERS})
    project = tarvix.Project(root)
    assert project.check() == []
    with open(f"{root}/{ORDERS_FILE}", "w", encoding="utf-8") as f:
        f.write(edit(ORDERS, "expr: SUM(amount)", "expr: SUM(amout)"))
    assert project.check() == tarvix.check(root) != []
    assert project.check({ORDERS_FILE: ORDERS}) == []
    assert "data-unreadable" in [f["rule"] for f in project.check(data={"orders": "gone"})]
