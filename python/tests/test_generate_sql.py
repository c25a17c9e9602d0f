"""generate_sql: queries in, one SELECT statement or one JSON-coded error out."""

import json

import pytest
from cli_support import REPO, manifest

import tarvix

MANIFEST = manifest("shop", "'models/*.yml'")

ORDERS = """\
version: 1
source:
  format: parquet
  location: data/orders.parquet
table:
  name: orders
columns:
  - {name: order_id, type: int64}
  - {name: customer_id, type: int64}
  - {name: amount, type: float64}
  - {name: status, type: string}
  - {name: created_at, type: timestamp, time_dimension: true}
metrics:
  - name: revenue
    expr: SUM(amount)
  - name: paid_revenue
    expr: SUM(amount)
    filters: ["status = 'paid'"]
  - name: mrr
    expr: SUM(amount)
    valid_grains: [month, quarter]
  - name: broken
    expr: SUM(amount) AS x
relationships:
  - {to: customers, type: many_to_one, on: customer_id}
  - {to: items, type: one_to_many, on: order_id}
"""

CUSTOMERS = """\
version: 1
source:
  format: parquet
  location: data/customers.parquet
table:
  name: customers
columns:
  - {name: customer_id, type: int64}
  - {name: region, type: string}
  - {name: tier, type: string}
metrics:
  - name: customer_count
    expr: COUNT(*)
"""

ITEMS = """\
version: 1
source:
  format: csv
  location: "data/it's items.csv"
table:
  name: items
columns:
  - {name: item_id, type: int64}
  - {name: order_id, type: int64}
  - {name: sku, type: string}
  - {name: tier, type: string}
"""

WAREHOUSES = """\
version: 1
source:
  format: postgres
  connection: dw
  schema: ops
  relation: dim_warehouses
table:
  name: warehouses
columns:
  - {name: warehouse_id, type: int64}
  - {name: city, type: string}
"""


@pytest.fixture
def shop(make_project):
    return make_project(
        {
            "semantic.yml": MANIFEST,
            "models/customers.yml": CUSTOMERS,
            "models/items.yml": ITEMS,
            "models/orders.yml": ORDERS,
            "models/warehouses.yml": WAREHOUSES,
        }
    )


WORKED = {"metrics": ["revenue"], "dimensions": ["customers.region"], "grain": "day", "limit": 100}


@pytest.mark.parametrize(
    "query, dialect, expected",
    [
        (
            {
                "metrics": ["paid_revenue"],
                "filters": ["status = 'paid' OR amount > 10", "amount < 99"],
            },
            "Spark",
            "SELECT\n"
            "  SUM(`orders`.`amount`) FILTER (WHERE `orders`.`status` = 'paid') AS `paid_revenue`\n"
            "FROM `orders`\n"
            "WHERE (`orders`.`status` = 'paid' OR `orders`.`amount` > 10) AND `orders`.`amount` < 99",
        ),
        (
            {"metrics": ["paid_revenue"], "limit": 0},
            "snowflake",
            "SELECT\n"
            '  SUM(CASE WHEN "orders"."status" = \'paid\' THEN "orders"."amount" END)'
            ' AS "paid_revenue"\n'
            'FROM "orders"\n'
            "LIMIT 0",
        ),
        # Tuples are written as arrays; the item's file location has its quote doubled.
        (
            {"metrics": ("customer_count",), "dimensions": ("tier",)},
            "DuckDB",
            "SELECT\n"
            '  "customers"."tier" AS "tier",\n'
            '  COUNT(*) AS "customer_count"\n'
            "FROM read_parquet('data/customers.parquet') AS \"customers\"\n"
            "GROUP BY 1\n"
            "ORDER BY 1",
        ),
        # The positional form of a query.
        (
            [["revenue"], [], [], None, [["revenue", True]], 5],
            "databricks",
            "SELECT\n  SUM(`orders`.`amount`) AS `revenue`\nFROM `orders`\nORDER BY `revenue` DESC\nLIMIT 5",
        ),
    ],
)
def test_statements(shop, query, dialect, expected):
    assert tarvix.generate_sql(shop, query, dialect) == expected


# The cases the C++ renderer's tests read too: a query and the statement each dialect gets.
DIALECT_STATEMENTS = json.loads(
    (REPO / "sql/tests/data/dialect_statements.json").read_text(encoding="utf-8")
)


@pytest.mark.parametrize("case", DIALECT_STATEMENTS["cases"], ids=lambda case: case["name"])
def test_shared_statements_in_each_dialect(shop, case):
    for dialect, lines in case["sql"].items():
        assert tarvix.generate_sql(shop, case["query"], dialect) == "\n".join(lines), dialect


def test_relations_with_schema_and_file_functions(make_project):
    root = make_project(
        {
            "semantic.yml": MANIFEST,
            "models/items.yml": ITEMS + "metrics:\n  - {name: n, expr: COUNT(*)}\n",
            "models/warehouses.yml": WAREHOUSES + "metrics:\n  - {name: w, expr: COUNT(city)}\n",
        }
    )
    assert tarvix.generate_sql(root, {"metrics": ["n"]}) == (
        "SELECT\n  COUNT(*) AS \"n\"\nFROM read_csv_auto('data/it''s items.csv') AS \"items\""
    )
    assert tarvix.generate_sql(root, {"metrics": ["w"]}) == (
        'SELECT\n  COUNT("warehouses"."city") AS "w"\nFROM "ops"."dim_warehouses" AS "warehouses"'
    )


@pytest.mark.parametrize(
    "query, expected",
    [
        ({"metrics": []}, '{"code":"no_metrics"}'),
        (
            {"metrics": ["revnue"]},
            '{"code":"unknown_metric","name":"revnue","suggestions":["revenue"]}',
        ),
        (
            {"metrics": ["nothing_like_it"]},
            '{"code":"unknown_metric","name":"nothing_like_it","suggestions":[]}',
        ),
        (
            {"metrics": ["revenue", "customer_count", "nope"]},
            '{"code":"metrics_span_tables","tables":["orders","customers"]}',
        ),
        (
            {"metrics": ["revenue"], "dimensions": ["custmers.region"]},
            '{"code":"unknown_dimension","name":"custmers.region","suggestions":[]}',
        ),
        (
            {"metrics": ["revenue"], "dimensions": ["customers.regoin"]},
            '{"code":"unknown_dimension","name":"customers.regoin","suggestions":["region"]}',
        ),
        (
            {"metrics": ["revenue"], "dimensions": ["customers.status"]},
            '{"code":"unknown_dimension","name":"customers.status","suggestions":["status"]}',
        ),
        (
            {"metrics": ["revenue"], "dimensions": ["tier"]},
            '{"code":"ambiguous_dimension","name":"tier","candidates":["customers.tier","items.tier"]}',
        ),
        (
            {"metrics": ["revenue"], "dimensions": ["city"]},
            '{"code":"no_join_path","from":"orders","to":"warehouses"}',
        ),
        (
            {"metrics": ["revenue"], "dimensions": ["sku"]},
            '{"code":"fan_out_join","from":"orders","to":"items"}',
        ),
        (
            {"metrics": ["customer_count"], "dimensions": ["status"]},
            '{"code":"fan_out_join","from":"customers","to":"orders"}',
        ),
        (
            {**WORKED, "order_by": [{"field": "customers.region"}]},
            '{"code":"unknown_sort_field","name":"customers.region",'
            '"available":["created_at_day","region","revenue"]}',
        ),
        (
            {"metrics": ["mrr"], "grain": "day", "dimensions": ["nope"]},
            '{"code":"incompatible_grain","metric":"mrr","grain":"day","valid":["month","quarter"]}',
        ),
        (
            {"metrics": ["customer_count"], "grain": "day"},
            '{"code":"no_time_dimension","table":"customers"}',
        ),
        (
            {"metrics": ["broken"], "order_by": [{"field": "x"}]},
            '{"code":"bad_expression","expr":"SUM(amount) AS x",'
            '"message":"unexpected trailing input starting at `AS`; expected a single expression"}',
        ),
        (
            {"metrics": ["revenue"], "filters": ["amount >"]},
            '{"code":"bad_expression","expr":"amount >",'
            '"message":"sql parser error: Expected: an expression, found: EOF"}',
        ),
        (
            {"metrics": ['revenue\u00e9"x']},
            '{"code":"unknown_metric","name":"revenue\u00e9\\"x","suggestions":[]}',
        ),
    ],
)
def test_query_errors_are_compact_json(shop, query, expected):
    with pytest.raises(ValueError) as info:
        tarvix.generate_sql(shop, query)
    assert info.value.args == (expected,)
    assert json.loads(str(info.value))["code"] == json.loads(expected)["code"]


@pytest.mark.parametrize(
    "query, message",
    [
        ({"dimensions": ["status"]}, "bad query: missing field `metrics`"),
        (
            {"metrics": ["revenue"], "group_by": []},
            "bad query: unknown field `group_by`, expected one of `metrics`, `dimensions`, `filters`, "
            "`grain`, `order_by`, `limit`",
        ),
        (
            {"metrics": ["revenue"], "foo": 1},
            "bad query: unknown field `foo`, expected one of `metrics`, `dimensions`, `filters`, "
            "`grain`, `order_by`, `limit`",
        ),
        # Members are read in name order: `aaa` before `limit`, `limit` before `metrics`.
        (
            {"limit": -1, "aaa": 1, "metrics": ["revenue"]},
            "bad query: unknown field `aaa`, expected one of `metrics`, `dimensions`, `filters`, "
            "`grain`, `order_by`, `limit`",
        ),
        (
            {"metrics": "revenue", "limit": -1},
            "bad query: invalid value: integer `-1`, expected u64",
        ),
        ({"limit": -1}, "bad query: invalid value: integer `-1`, expected u64"),
        (
            {"metrics": ["revenue"], "grain": "daily"},
            "bad query: unknown variant `daily`, expected one of `hour`, `day`, `week`, `month`, `quarter`, `year`",
        ),
        (
            {"metrics": ["revenue"], "dimensions": "day"},
            'bad query: invalid type: string "day", expected a sequence',
        ),
        (
            {"metrics": ["revenue"], "order_by": [{"field": "revenue", "desc": None}]},
            "bad query: invalid type: null, expected a boolean",
        ),
        (
            {"metrics": ["revenue"], "order_by": [{"desc": True}]},
            "bad query: missing field `field`",
        ),
        (
            {"metrics": ["revenue"], "limit": 1.5},
            "bad query: invalid type: floating point `1.5`, expected u64",
        ),
        (
            {"metrics": ["revenue"], "limit": True},
            "bad query: invalid type: boolean `true`, expected u64",
        ),
        (
            {"metrics": ["revenue"], "limit": 2**64},
            "bad query: invalid type: floating point `18446744073709551616.0`, expected u64",
        ),
        ({"metrics": [None]}, "bad query: invalid type: null, expected a string"),
        (
            {1: "a"},
            "bad query: unknown field `1`, expected one of `metrics`, `dimensions`, `filters`, "
            "`grain`, `order_by`, `limit`",
        ),
        ([], "bad query: invalid length 0, expected struct Query with 6 elements"),
        (None, "bad query: invalid type: null, expected struct Query"),
        (5, "bad query: invalid type: integer `5`, expected struct Query"),
        (
            '{"metrics": ["revenue"]}',
            'bad query: invalid type: string "{\\"metrics\\": [\\"revenue\\"]}", expected struct Query',
        ),
    ],
)
def test_queries_that_do_not_read(shop, query, message):
    with pytest.raises(ValueError) as info:
        tarvix.generate_sql(shop, query)
    assert info.value.args == (message,)


def test_grain_and_limit_null_are_absent(shop):
    plain = tarvix.generate_sql(shop, {"metrics": ["revenue"]})
    assert (
        tarvix.generate_sql(shop, {"metrics": ["revenue"], "grain": None, "limit": None}) == plain
    )
    assert tarvix.generate_sql(shop, {"metrics": ["revenue"]}, "duckdb") == plain
    assert tarvix.generate_sql(path=shop, query={"metrics": ["revenue"]}, dialect="DUCKDB") == plain


@pytest.mark.parametrize(
    "value",
    [float("nan"), float("inf"), [1, {"a": float("nan")}]],
)
def test_non_finite_numbers_are_not_json(shop, value):
    with pytest.raises(RuntimeError) as info:
        tarvix.generate_sql(shop, {"metrics": ["revenue"], "limit": value})
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("expected value at line 1 column ")


def test_lone_surrogates_are_not_read(shop):
    # json.dumps writes them as \\ud800 escapes, which name no character.
    with pytest.raises(RuntimeError) as info:
        tarvix.generate_sql(shop, {"metrics": ["a\ud800"]})
    assert info.value.args == ("lone leading surrogate in hex escape at line 1 column 21",)


def test_arguments_and_their_order_of_checks(shop, tmp_path):
    with pytest.raises(TypeError) as info:
        tarvix.generate_sql(shop, {"metrics": ["revenue"]}, None)
    assert str(info.value) == "argument 'dialect': 'NoneType' object cannot be converted to 'str'"

    with pytest.raises(TypeError) as info:
        tarvix.generate_sql(shop, {"metrics": {"revenue"}})
    assert "not JSON serializable" in str(info.value)

    with pytest.raises(ValueError) as info:
        tarvix.generate_sql(shop, {"metrics": ["revenue"]}, "nosuch")
    assert info.value.args == ("unknown dialect `nosuch`",)

    with pytest.raises(ValueError) as info:
        tarvix.generate_sql(shop, {"metrics": ["revenue"]}, "duck\0db")
    assert info.value.args == ("unknown dialect `duck\0db`",)

    # The dialect is looked at before the query is written.
    with pytest.raises(ValueError) as info:
        tarvix.generate_sql(shop, {"metrics": {"revenue"}}, " duckdb")
    assert info.value.args == ("unknown dialect ` duckdb`",)

    # Loading comes first of all.
    missing = str(tmp_path / "missing")
    with pytest.raises(ValueError) as info:
        tarvix.generate_sql(missing, {"metrics": {"revenue"}}, "nosuch")
    assert "dialect" not in str(info.value)
    with pytest.raises(ValueError) as load_error:
        tarvix.validate(missing)
    assert info.value.args == load_error.value.args


MANY = 100_000


@pytest.mark.parametrize(
    "levels, exception, message",
    [
        # With the query object, 126 list levels make 127 nested containers: still readable.
        (126, ValueError, "bad query: invalid type: sequence, expected a string"),
        (127, RuntimeError, "recursion limit exceeded at line 1 column 139"),
        (900, RuntimeError, "recursion limit exceeded at line 1 column 139"),
    ],
)
def test_deep_queries_end_in_errors(shop, levels, exception, message):
    deep = []
    for _ in range(levels - 1):
        deep = [deep]
    with pytest.raises(exception) as info:
        tarvix.generate_sql(shop, {"metrics": deep})
    assert info.value.args == (message,)


def test_ten_thousand_levels_deep(shop):
    deep = []
    for _ in range(10_000):
        deep = [deep]
    # json.dumps gives up first, and its error passes through unchanged.
    with pytest.raises(RecursionError):
        tarvix.generate_sql(shop, {"metrics": deep})


def test_many_metrics_and_dimensions(shop):
    sql = tarvix.generate_sql(shop, {"metrics": ["revenue"] * MANY})
    assert sql.count('SUM("orders"."amount") AS "revenue"') == MANY

    sql = tarvix.generate_sql(
        shop, {"metrics": ["revenue"], "dimensions": ["customers.region"] * MANY}
    )
    assert sql.count("LEFT JOIN") == 1
    positions = ", ".join(str(i) for i in range(1, MANY + 1))
    assert sql.endswith(f"\nGROUP BY {positions}\nORDER BY {positions}")

    with pytest.raises(ValueError) as info:
        tarvix.generate_sql(shop, {"metrics": [f"m{i}" for i in range(MANY)]})
    assert json.loads(str(info.value))["name"] == "m0"

    with pytest.raises(ValueError) as info:
        tarvix.generate_sql(
            shop,
            {"metrics": ["revenue"], "order_by": [{"field": "revenue"}] * MANY + [{"field": "x"}]},
        )
    assert json.loads(str(info.value))["code"] == "unknown_sort_field"


def levenshtein(a, b):
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def expected_suggestions(name, candidates):
    close = sorted((levenshtein(name, c), c.encode()) for c in candidates)
    return [c.decode() for d, c in close if d < 3][:3]


@pytest.fixture
def many_metrics(make_project):
    names = [f"metric_{i:04d}" for i in range(2000)] + ["caf\u00e9", "\U0001f600ab"]
    metrics = "".join(f"  - {{name: '{n}', expr: COUNT(*)}}\n" for n in names)
    model = CUSTOMERS.replace(
        "metrics:\n  - name: customer_count\n    expr: COUNT(*)\n", "metrics:\n" + metrics
    )
    return make_project({"semantic.yml": MANIFEST, "models/customers.yml": model}), names


@pytest.mark.parametrize(
    "name", ["metric_0001x", "metric_12", "metrik_1999", "cafe", "\U0001f601a", "m" * (4 << 20)]
)
def test_suggestions_among_two_thousand_metrics(many_metrics, name):
    root, names = many_metrics
    with pytest.raises(ValueError) as info:
        tarvix.generate_sql(root, {"metrics": [name]})
    expected = expected_suggestions(name, names) if len(name) < 100 else []
    assert json.loads(str(info.value)) == {
        "code": "unknown_metric",
        "name": name,
        "suggestions": expected,
    }


def test_the_largest_limit(shop):
    sql = tarvix.generate_sql(shop, {"metrics": ["revenue"], "limit": 2**64 - 1})
    assert sql.endswith("\nLIMIT 18446744073709551615")
    sql = tarvix.generate_sql(shop, {"metrics": ["revenue"], "limit": 2**64 - 1}, "sqlserver")
    assert sql.startswith("SELECT TOP (18446744073709551615)\n")


def test_three_thousand_hop_join_path(make_project):
    hops = 3000
    files = {"semantic.yml": MANIFEST}
    for i in range(hops + 1):
        text = f"version: 1\nsource:\n  format: parquet\n  location: t{i}.parquet\ntable:\n  name: t{i}\n"
        text += "columns:\n  - {name: k, type: int64}\n"
        if i == hops:
            text += "  - {name: last, type: string}\n"
        if i == 0:
            text += "metrics:\n  - {name: m, expr: COUNT(*)}\n"
        if i < hops:
            text += f"relationships:\n  - {{to: t{i + 1}, type: many_to_one, on: k}}\n"
        files[f"models/t{i:05d}.yml"] = text
    root = make_project(files)
    sql = tarvix.generate_sql(root, {"metrics": ["m"], "dimensions": ["last"]})
    assert sql.count("\nLEFT JOIN ") == hops
    assert f'"t{hops}"."last" AS "last"' in sql
