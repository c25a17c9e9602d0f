"""`tarvix import cube` and `tarvix import osi`: Cube data models and Open Semantic Interchange
models written as tarvix projects.

The fixtures are read where they are, in the shared import fixtures beside the repository. The
TPC-DS model exists in both formats: the two imports must describe the same tables, keys,
relationships and metrics. A small cube of this file's own is run on a DuckDB database written
here, and its answers are compared with sums computed here.
"""

import csv
import json
from collections import defaultdict
from pathlib import Path

import pytest
import yaml
from import_support import FIXTURES, tarvix_cli  # noqa: E402

import tarvix

CUBE = FIXTURES / "cube"
PR289 = CUBE / "ossie-pr289-fixtures"
UPSTREAM = CUBE / "cube-upstream-fixtures"
TPCDS_CUBE = PR289 / "tpcds_cube" / "model"
TPCDS_OSI = FIXTURES / "ossie" / "apache-ossie" / "examples" / "tpcds_semantic_model.yaml"

needs_fixtures = pytest.mark.skipif(
    not TPCDS_CUBE.is_dir() or not TPCDS_OSI.is_file(),
    reason="the shared import fixtures are absent",
)


def imported(fmt, source, out, *extra):
    done = tarvix_cli("import", fmt, source, "--out", out, "--format", "json", *extra)
    assert "Traceback" not in done.stderr, done.stderr
    assert done.returncode in (0, 1), done.stderr
    return done, json.loads(done.stdout)


def written_files(root):
    return {
        p.relative_to(root).as_posix(): p.read_bytes()
        for p in sorted(Path(root).rglob("*"))
        if p.is_file()
    }


def errors_of(project):
    return [f for f in tarvix.check(str(project)) if f["severity"] == "error"]


def left_out(report):
    return {(e["construct"], e["name"]): (e["file"], e["line"]) for e in report["left_out"]}


# ---------------------------------------------------------------------------------------------
# Every fixture is written as a project that passes check

# (format, source relative to the fixtures, tables written)
SOURCES = [
    ("cube", "cube/ossie-pr289-fixtures/tpcds_cube/model", 5),
    ("cube", "cube/ossie-pr289-fixtures/fixtureA_cube", 2),
    ("cube", "cube/ossie-pr289-fixtures/features/hierarchies_and_segments.yml", 1),
    ("cube", "cube/ossie-pr289-fixtures/features/measure_variants.yml", 1),
    ("cube", "cube/ossie-pr289-fixtures/features/pre_aggregations.yml", 1),
    ("cube", "cube/ossie-pr289-fixtures/features/time_granularities.yml", 1),
    ("cube", "cube/ossie-pr289-fixtures/features/view_curation.yml", 2),
    ("cube", "cube/cube-upstream-fixtures/calendar_orders.yml", 1),
    ("cube", "cube/cube-upstream-fixtures/ecom.yml", 3),
    ("cube", "cube/cube-upstream-fixtures/m2m.yml", 4),
    ("cube", "cube/cube-upstream-fixtures/orders_big.yml", 1),
    ("osi", "ossie/apache-ossie/examples/tpcds_semantic_model.yaml", 5),
]


@needs_fixtures
@pytest.mark.parametrize("fmt,source,tables", SOURCES, ids=[s for _, s, _ in SOURCES])
def test_each_fixture_is_written_as_a_project_that_passes_check(tmp_path, fmt, source, tables):
    out = tmp_path / "project"
    done, report = imported(fmt, FIXTURES / source, out)
    assert len(report["models"]) == tables
    assert [f for f in report["check"] if f["severity"] == "error"] == []
    assert errors_of(out) == []
    # Every fixture holds something tarvix has no counterpart for: the import says so.
    assert done.returncode == 1 and report["left_out"]
    again = tmp_path / "again" / "project"
    imported(fmt, FIXTURES / source, again)
    assert written_files(out) == written_files(again)


# (source, construct, name, file, line): each place checked against the fixture by hand.
PLACES = [
    (
        "cube/ossie-pr289-fixtures/fixtureA_cube",
        "dimension",
        "orders.is_large",
        "model/cubes/orders.yml",
        49,
    ),
    ("cube/ossie-pr289-fixtures/fixtureA_cube", "cube SQL", "users", "model/cubes/users.yml", 25),
    (
        "cube/ossie-pr289-fixtures/fixtureA_cube",
        "dimension",
        "users.location",
        "model/cubes/users.yml",
        34,
    ),
    (
        "cube/ossie-pr289-fixtures/fixtureA_cube",
        "segment",
        "users.active",
        "model/cubes/users.yml",
        47,
    ),
    ("cube/ossie-pr289-fixtures/fixtureA_cube", "view", "sales", "model/views/sales.yml", 22),
    (
        "cube/ossie-pr289-fixtures/fixtureA_cube",
        "measure property",
        "orders.total_amount.format",
        "model/cubes/orders.yml",
        58,
    ),
    (
        "cube/cube-upstream-fixtures/orders_big.yml",
        "segment",
        "orders.sfUsers",
        "orders_big.yml",
        38,
    ),
    (
        "cube/cube-upstream-fixtures/orders_big.yml",
        "hierarchy",
        "orders.hello",
        "orders_big.yml",
        43,
    ),
    (
        "cube/cube-upstream-fixtures/orders_big.yml",
        "pre-aggregation",
        "orders.countCreatedAt",
        "orders_big.yml",
        48,
    ),
    (
        "cube/cube-upstream-fixtures/orders_big.yml",
        "access policy",
        "orders.admin",
        "orders_big.yml",
        63,
    ),
    (
        "cube/cube-upstream-fixtures/orders_big.yml",
        "join",
        "orders -> order_users",
        "orders_big.yml",
        33,
    ),
    (
        "cube/cube-upstream-fixtures/calendar_orders.yml",
        "measure",
        "calendar_orders.total",
        "calendar_orders.yml",
        68,
    ),
    (
        "cube/cube-upstream-fixtures/calendar_orders.yml",
        "measure",
        "calendar_orders.count_shifted_named",
        "calendar_orders.yml",
        51,
    ),
    ("cube/cube-upstream-fixtures/m2m.yml", "join", "post_topics -> topics", "m2m.yml", 30),
    ("cube/cube-upstream-fixtures/ecom.yml", "view", "orders_view", "ecom.yml", 78),
    (
        "cube/ossie-pr289-fixtures/features/time_granularities.yml",
        "custom granularity",
        "events.occurred_at.fiscal_year",
        "time_granularities.yml",
        31,
    ),
    (
        "cube/ossie-pr289-fixtures/features/measure_variants.yml",
        "measure",
        "sales.revenue_prior_year",
        "measure_variants.yml",
        65,
    ),
    (
        "cube/ossie-pr289-fixtures/features/pre_aggregations.yml",
        "pre-aggregation",
        "orders.rollup_only",
        "pre_aggregations.yml",
        51,
    ),
    (
        "cube/ossie-pr289-fixtures/tpcds_cube/model",
        "dimension",
        "customer.customer_full_name",
        "cubes/customer.yml",
        58,
    ),
    (
        "ossie/apache-ossie/examples/tpcds_semantic_model.yaml",
        "field",
        "customer.customer_full_name",
        "tpcds_semantic_model.yaml",
        289,
    ),
    (
        "ossie/apache-ossie/examples/tpcds_semantic_model.yaml",
        "time field",
        "date_dim.d_year",
        "tpcds_semantic_model.yaml",
        196,
    ),
    (
        "ossie/apache-ossie/examples/tpcds_semantic_model.yaml",
        "unique key",
        "store.s_store_id",
        "tpcds_semantic_model.yaml",
        415,
    ),
    (
        "ossie/apache-ossie/examples/tpcds_semantic_model.yaml",
        "primary key",
        "store_sales.ss_ticket_number",
        "tpcds_semantic_model.yaml",
        35,
    ),
]


@needs_fixtures
@pytest.mark.parametrize("source,construct,name,file,line", PLACES)
def test_report_places_each_construct_left_out(tmp_path, source, construct, name, file, line):
    fmt = "osi" if source.startswith("ossie") else "cube"
    _, report = imported(fmt, FIXTURES / source, tmp_path / "p")
    assert left_out(report)[(construct, name)] == (file, line)
    shown = Path(FIXTURES / source)
    text = (shown if shown.is_file() else shown / file).read_text(encoding="utf-8")
    assert text.splitlines()[line - 1].strip(), "the line named is empty"


@needs_fixtures
def test_fixture_a_measures_filters_and_definitions(tmp_path):
    out = tmp_path / "p"
    imported("cube", PR289 / "fixtureA_cube", out)
    orders = yaml.safe_load((out / "models/orders.yml").read_text())
    assert orders["source"] == {
        "format": "postgres",
        "connection": "warehouse",
        "schema": "public",
        "relation": "orders",
    }
    metrics = {m["name"]: m for m in orders["metrics"]}
    # A bare count counts the primary key, as Cube's does.
    assert metrics["count"]["expr"] == "COUNT(DISTINCT id)"
    assert metrics["completed_amount"] == {
        "name": "completed_amount",
        "expr": "SUM(amount)",
        "filters": ["status = 'completed'"],
    }
    # `amount` is read by measures only: a column all the same.
    assert {"name": "amount", "type": "float64"} in orders["columns"]
    assert orders["relationships"] == [
        {"to": "users", "type": "many_to_one", "columns": {"local": "user_id", "remote": "id"}}
    ]
    users = yaml.safe_load((out / "models/users.yml").read_text())
    assert {m["name"]: m["expr"] for m in users["metrics"]} == {
        "cities": "COUNT(DISTINCT city)",
        "count": "COUNT(DISTINCT id)",
    }
    definitions = yaml.safe_load((out / "metrics.yml").read_text())["metrics"]
    # `count` is a metric of both cubes: the definition names the one it reads.
    assert definitions == {"avg_order_value": {"expr": "total_amount / orders.count"}}


# ---------------------------------------------------------------------------------------------
# The TPC-DS model in both formats


@pytest.fixture(scope="module")
def tpcds(tmp_path_factory):
    if not TPCDS_CUBE.is_dir() or not TPCDS_OSI.is_file():
        pytest.skip("the shared import fixtures are absent")
    root = tmp_path_factory.mktemp("tpcds")
    imported("cube", TPCDS_CUBE, root / "cube")
    imported("osi", TPCDS_OSI, root / "osi")
    return root / "cube", root / "osi"


def shape(project):
    """Tables, key columns, relationships and metric expressions of a project, as loaded."""
    bundle = tarvix.compile_bundle(str(project))
    out = {}
    for name, table in bundle["tables"].items():
        out[name] = {
            "source": table["source"],
            "keys": sorted(c["name"] for c in table["columns"] if c["primary_key"]),
            "time": sorted(c["name"] for c in table["columns"] if c["time_dimension"]),
            "relationships": table["relationships"],
            "metrics": {m["name"]: (m["expr"], m["filters"]) for m in table["metrics"]},
        }
    definitions = {d["name"]: d["definition"] for d in tarvix.definitions(str(project))}
    return out, definitions


def test_tpcds_cube_and_interchange_describe_the_same_model(tpcds):
    cube, osi = tpcds
    cube_tables, cube_definitions = shape(cube)
    osi_tables, osi_definitions = shape(osi)
    assert cube_tables == osi_tables
    assert cube_definitions == osi_definitions
    assert sorted(cube_tables) == ["customer", "date_dim", "item", "store", "store_sales"]
    assert cube_tables["store_sales"]["keys"] == ["ss_item_sk", "ss_ticket_number"]
    assert cube_tables["store_sales"]["metrics"]["customer_lifetime_value_part_1"] == (
        "SUM(ss_ext_sales_price)",
        [],
    )
    assert cube_tables["customer"]["metrics"] == {
        "customer_lifetime_value_part_2": ("COUNT(DISTINCT c_customer_sk)", [])
    }
    assert osi_definitions["store_productivity"]["expr"] == (
        "store_productivity_part_1 / NULLIF(store_productivity_part_2, 0)"
    )


def test_tpcds_differs_only_in_column_types_and_text(tpcds):
    """What differs, and why: Cube's `number` has no precision (float64) where the interchange
    says Integer (int64) or Decimal (decimal(38,9)); Cube's `time` is a timestamp where it says
    Date, and the quarter and month names Cube calls `time` are strings there; and the synonyms Cube stashes in `meta` are not read, where the interchange's
    `ai_context` gives column synonyms and table context."""
    cube, osi = tpcds

    def columns(project):
        bundle = tarvix.compile_bundle(str(project))
        return {
            (t, c["name"]): c["type"]
            for t, table in bundle["tables"].items()
            for c in table["columns"]
        }

    cube_columns, osi_columns = columns(cube), columns(osi)
    assert set(cube_columns) == set(osi_columns)
    differing = {k: (cube_columns[k], osi_columns[k]) for k in cube_columns}
    differing = {k: v for k, v in differing.items() if v[0] != v[1]}
    assert set(differing.values()) <= {
        ("float64", "int64"),
        ("float64", "decimal(38,9)"),
        ("timestamp", "date"),
        ("timestamp", "string"),
    }
    assert differing[("date_dim", "d_date")] == ("timestamp", "date")


@pytest.mark.parametrize(
    "query",
    [
        {
            "metrics": ["total_sales", "total_profit"],
            "dimensions": ["store.s_state", "date_dim.d_year"],
        },
        {"metrics": ["store_productivity"], "dimensions": ["store.s_state"]},
        {"metrics": ["customer_lifetime_value"]},
        {"metrics": ["sales_by_brand"], "dimensions": ["item.i_brand"]},
    ],
    ids=["sales-by-state-year", "productivity", "lifetime-value", "brand"],
)
def test_tpcds_compiles_the_same_sql_from_both(tpcds, query):
    cube, osi = tpcds
    for dialect in ("duckdb", "postgres", "snowflake"):
        assert (
            tarvix.compile_query(str(cube), query, dialect)["sql"]
            == tarvix.compile_query(str(osi), query, dialect)["sql"]
        )


# ---------------------------------------------------------------------------------------------
# A small cube of its own, run on data written here

SHOP = """\
cubes:
  - name: orders
    sql_table: shop.orders
    joins:
      - name: customers
        sql: "{CUBE}.customer_id = {customers}.id"
        relationship: belongs_to
    dimensions:
      - name: id
        sql: id
        type: number
        primary_key: true
      - name: customer
        sql: "{CUBE}.customer_id"
        type: number
      - name: status
        sql: "${CUBE}.status"
        type: string
      - name: created_at
        sql: created_at
        type: time
    measures:
      - name: order_count
        type: count
      - name: revenue
        sql: "{CUBE}.amount"
        type: sum
      - name: completed_revenue
        sql: amount
        type: sum
        filters:
          - sql: "{CUBE}.status = 'completed'"
      - name: eu_revenue
        sql: amount
        type: sum
        filters:
          - sql: "{customers.region} = 'EU'"
      - name: largest
        sql: amount
        type: max
      - name: revenue_per_order
        sql: "{revenue} / {CUBE.order_count}"
        type: number
      - name: revenue_per_customer
        sql: "{revenue} / {customers.customer_count}"
        type: number
  - name: customers
    sql_table: shop.customers
    dimensions:
      - name: id
        sql: id
        type: number
        primary_key: true
      - name: region
        sql: region
        type: string
    measures:
      - name: customer_count
        type: count
"""

CUSTOMERS = [(1, "EU"), (2, "US"), (3, "EU"), (4, "APAC")]
ORDERS = [
    (1, 1, "completed", 10.5, "2024-01-03 10:00:00"),
    (2, 1, "pending", 20.0, "2024-01-09 11:00:00"),
    (3, 2, "completed", 7.25, "2024-02-01 09:30:00"),
    (4, 3, "completed", 100.0, "2024-02-11 12:00:00"),
    (5, 2, "cancelled", 3.0, "2024-03-05 08:00:00"),
    (6, 3, "pending", 41.75, "2024-03-20 17:45:00"),
]


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    duckdb = pytest.importorskip("duckdb")
    root = tmp_path_factory.mktemp("shop")
    (root / "src").mkdir()
    (root / "src" / "shop.yml").write_text(SHOP, encoding="utf-8")
    with open(root / "orders.csv", "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([("id", "customer_id", "status", "amount", "created_at")] + ORDERS)
    with open(root / "customers.csv", "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([("id", "region")] + CUSTOMERS)
    database = root / "warehouse.duckdb"
    with duckdb.connect(str(database)) as con:
        con.execute("CREATE SCHEMA shop")
        for name in ("orders", "customers"):
            con.execute(f"CREATE TABLE shop.{name} AS SELECT * FROM read_csv('{root / name}.csv')")
    out = root / "project"
    done, report = imported("cube", root / "src", out, "--warehouse", "duckdb")
    assert done.returncode == 0, report["left_out"]
    return out, {"TARVIX_WAREHOUSE_DSN": str(database)}, report


def run(project, env, *args):
    done = tarvix_cli("query", project, *args, "--format", "json", env=env)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    return [dict(zip(result["columns"], row)) for row in result["rows"]]


def test_small_cube_is_carried_over_whole(shop):
    out, _, report = shop
    assert report["left_out"] == []
    assert errors_of(out) == []
    orders = yaml.safe_load((out / "models/orders.yml").read_text())
    columns = {c["name"]: c for c in orders["columns"]}
    # A dimension named apart from its column keeps its name as a synonym.
    assert columns["customer_id"]["synonyms"] == ["customer"]
    assert columns["created_at"] == {
        "name": "created_at",
        "type": "timestamp",
        "time_dimension": True,
    }
    definitions = yaml.safe_load((out / "metrics.yml").read_text())["metrics"]
    assert definitions == {
        "revenue_per_customer": {"expr": "revenue / customer_count"},
        "revenue_per_order": {"expr": "revenue / order_count"},
    }


def test_small_cube_answers_are_those_of_its_rows(shop):
    out, env, _ = shop
    region = dict(CUSTOMERS)
    expected = defaultdict(lambda: {"revenue": 0.0, "completed": 0.0, "count": 0, "largest": None})
    for _, customer, status, amount, _ in ORDERS:
        row = expected[region[customer]]
        row["revenue"] += amount
        row["completed"] += amount if status == "completed" else 0.0
        row["count"] += 1
        row["largest"] = amount if row["largest"] is None else max(row["largest"], amount)
    rows = run(
        out,
        env,
        "-m",
        "revenue",
        "completed_revenue",
        "order_count",
        "largest",
        "revenue_per_order",
        "-d",
        "customers.region",
    )
    got = {r["region"]: r for r in rows}
    assert set(got) == set(expected)
    for name, want in expected.items():
        assert got[name]["revenue"] == pytest.approx(want["revenue"])
        assert got[name]["completed_revenue"] == pytest.approx(want["completed"])
        assert got[name]["order_count"] == want["count"]
        assert got[name]["largest"] == want["largest"]
        assert got[name]["revenue_per_order"] == pytest.approx(want["revenue"] / want["count"])
    # Across the two tables: the filter on the customer's region, and a definition over a
    # metric of each.
    [total] = run(out, env, "-m", "eu_revenue", "revenue_per_customer")
    eu = sum(amount for _, c, _, amount, _ in ORDERS if region[c] == "EU")
    assert total["eu_revenue"] == pytest.approx(eu)
    everything = sum(amount for *_, amount, _ in ORDERS)
    assert total["revenue_per_customer"] == pytest.approx(everything / len(CUSTOMERS))


# ---------------------------------------------------------------------------------------------
# Joins, measures and sources of small sources of this file's own

JOINS = """\
cubes:
  - name: a
    sql: SELECT * FROM raw.a WHERE NOT deleted
    joins:
      - name: b
        sql: "{CUBE}.b_id = {b.id}"
        relationship: has_many
      - name: c
        sql: "{a}.c_id = {c}.id AND {CUBE}.kind = {c}.kind"
        relationship: many_to_one
      - name: d
        sql: "{CUBE}.id = {d}.a_id"
        relationship: many_to_many
      - name: e
        sql: "{e}.e_id = {CUBE}.e_id"
        relationship: hasOne
    dimensions:
      - name: id
        sql: id
        type: number
        primary_key: true
      - name: size
        type: string
        case:
          when:
            - sql: "{CUBE}.id > 10"
              label: big
    measures:
      - name: approx
        sql: id
        type: count_distinct_approx
      - name: scoped
        sql: id
        type: count
        filters:
          - sql: "{FILTER_PARAMS.a.id.filter('id')}"
      - name: over_other
        sql: "{b.total} + 1"
        type: sum
      - name: ratio
        sql: "{missing} / 2"
        type: number
      - name: runs
        sql: id
        type: running_total
  - name: b
    sql_table: "{COMPILE_CONTEXT.schema}.b"
    dimensions:
      - name: id
        sql: id
        type: string
        primary_key: true
    measures:
      - name: total
        sql: amount
        type: sum
  - name: c
    sql_table: c
    dimensions:
      - name: id
        sql: id
        type: number
  - name: d
    sql_table: d
  - name: e
    sql_table: e
"""


def test_joins_measures_and_sources_not_carried_exactly(tmp_path):
    (tmp_path / "joins.yml").write_text(JOINS, encoding="utf-8")
    out = tmp_path / "out"
    _, report = imported("cube", tmp_path / "joins.yml", out)
    assert errors_of(out) == []
    places = left_out(report)
    lines = {
        ("cube SQL", "a"): 3,
        ("join", "a -> c"): 9,
        ("join", "a -> d"): 13,
        ("dimension", "a.size"): 22,
        ("measure", "a.approx"): 31,
        ("measure", "a.scoped"): 36,
        ("measure", "a.over_other"): 38,
        ("measure", "a.ratio"): 41,
        ("measure", "a.runs"): 45,
        ("cube table", "b"): 47,
    }
    assert {k: places[k] for k in lines} == {k: ("joins.yml", v) for k, v in lines.items()}
    a = yaml.safe_load((out / "models/a.yml").read_text())
    # A query that is no plain `SELECT *` leaves the table named after the cube.
    assert a["source"]["relation"] == "a"
    assert a["relationships"] == [
        {"to": "b", "type": "one_to_many", "columns": {"local": "b_id", "remote": "id"}},
        {"to": "e", "type": "one_to_one", "on": "e_id"},
    ]
    # The approximate count is written exact, and says so.
    assert {"name": "approx", "expr": "COUNT(DISTINCT id)"} in a["metrics"]
    assert {m["name"] for m in a["metrics"]} == {"approx"}
    assert not (out / "metrics.yml").exists()


def test_a_jinja_template_is_reported_not_read(tmp_path):
    (tmp_path / "a.yml").write_text(
        "cubes:\n  - name: a\n    sql_table: a\n    dimensions:\n      - name: id\n"
        "        sql: id\n        type: number\n        primary_key: true\n",
        encoding="utf-8",
    )
    (tmp_path / "b.yml").write_text(
        "cubes:\n{% for t in tables() %}\n  - name: {{ t }}\n    sql_table: {{ t }}\n"
        "{% endfor %}\n",
        encoding="utf-8",
    )
    done, report = imported("cube", tmp_path, tmp_path / "out")
    assert done.returncode == 1
    assert report["models"] == ["a"]
    assert left_out(report) == {("Jinja template", "b.yml"): ("b.yml", 2)}


def test_a_plain_select_star_is_a_relation(tmp_path):
    (tmp_path / "s.yml").write_text(
        "cubes:\n  - name: s\n    sql: select * from raw.sales\n"
        "    dimensions:\n      - name: id\n        sql: id\n        type: number\n"
        "        primary_key: true\n",
        encoding="utf-8",
    )
    done, report = imported("cube", tmp_path / "s.yml", tmp_path / "out")
    assert done.returncode == 0 and report["left_out"] == []
    s = yaml.safe_load((tmp_path / "out/models/s.yml").read_text())
    assert (s["source"]["schema"], s["source"]["relation"]) == ("raw", "sales")


OSI = """\
version: "0.2.0.dev0"
semantic_model:
  - name: m
    datasets:
      - name: orders
        source: shop.orders
        primary_key: [id]
        fields:
          - name: id
            expression: {dialects: [{dialect: ANSI_SQL, expression: id}]}
            datatype: Integer
          - name: placed
            expression:
              dialects:
                - {dialect: SNOWFLAKE, expression: placed_ts}
                - {dialect: ANSI_SQL, expression: placed_at}
            datatype: DateTimeTz
            dimension: {is_time: true}
          - name: cust
            expression: {dialects: [{dialect: ANSI_SQL, expression: customer_id}]}
            datatype: Integer
          - name: amount
            expression: {dialects: [{dialect: ANSI_SQL, expression: amount}]}
            datatype: Float
          - name: shipped
            expression: {dialects: [{dialect: ANSI_SQL, expression: shipped_on}]}
            datatype: Date
            dimension: {is_time: true}
      - name: customers
        source: SELECT * FROM shop.customers WHERE active
        primary_key: [id, region]
        fields:
          - name: id
            expression: {dialects: [{dialect: ANSI_SQL, expression: id}]}
            datatype: Integer
          - name: region
            expression: {dialects: [{dialect: ANSI_SQL, expression: region}]}
            datatype: String
    relationships:
      - name: orders_customers
        from: orders
        to: customers
        from_columns: [cust]
        to_columns: [id]
      - name: composite
        from: orders
        to: customers
        from_columns: [cust, cust]
        to_columns: [id, region]
    metrics:
      - name: revenue
        expression: {dialects: [{dialect: ANSI_SQL, expression: SUM(orders.amount)}]}
      - name: per_customer
        expression:
          dialects:
            - dialect: ANSI_SQL
              expression: SUM(orders.amount) * 1.0 / NULLIF(COUNT(DISTINCT customers.id), 0)
      - name: mixed
        expression: {dialects: [{dialect: ANSI_SQL, expression: SUM(orders.amount * customers.id)}]}
      - name: nested
        expression: {dialects: [{dialect: ANSI_SQL, expression: SUM(MAX(orders.amount))}]}
      - name: bare
        expression: {dialects: [{dialect: ANSI_SQL, expression: SUM(orders.amount) + orders.id}]}
"""


def test_interchange_fields_keys_relationships_and_metrics(tmp_path):
    (tmp_path / "m.yaml").write_text(OSI, encoding="utf-8")
    out = tmp_path / "out"
    _, report = imported("osi", tmp_path / "m.yaml", out)
    assert errors_of(out) == []
    orders = yaml.safe_load((out / "models/orders.yml").read_text())
    columns = {c["name"]: c for c in orders["columns"]}
    # The ANSI_SQL expression is read, whatever the order of the dialects.
    assert columns["placed_at"] == {
        "name": "placed_at",
        "type": "timestamp",
        "time_dimension": True,
        "synonyms": ["placed"],
    }
    assert columns["customer_id"]["synonyms"] == ["cust"]
    # One time axis per table: the first time field's.
    assert columns["shipped_on"] == {"name": "shipped_on", "type": "date", "synonyms": ["shipped"]}
    assert orders["relationships"] == [
        {
            "to": "customers",
            "type": "many_to_one",
            "columns": {"local": "customer_id", "remote": "id"},
        }
    ]
    assert orders["metrics"] == [
        {"name": "per_customer_part_1", "expr": "SUM(amount)"},
        {"name": "revenue", "expr": "SUM(amount)"},
    ]
    customers = yaml.safe_load((out / "models/customers.yml").read_text())
    assert [c["name"] for c in customers["columns"] if c.get("primary_key")] == ["id", "region"]
    assert customers["metrics"] == [{"name": "per_customer_part_2", "expr": "COUNT(DISTINCT id)"}]
    definitions = yaml.safe_load((out / "metrics.yml").read_text())["metrics"]
    assert definitions == {
        "per_customer": {"expr": "per_customer_part_1 * 1.0 / NULLIF(per_customer_part_2, 0)"}
    }
    places = left_out(report)
    lines = {
        ("time field", "orders.shipped"): 28,
        ("dataset source", "customers"): 30,
        ("relationship", "composite"): 48,
        ("metric", "mixed"): 59,
        ("metric", "nested"): 61,
        ("metric", "bare"): 63,
    }
    assert {k: places[k] for k in lines} == {k: ("m.yaml", v) for k, v in lines.items()}


# ---------------------------------------------------------------------------------------------
# The command's discipline, for both formats


@pytest.mark.parametrize(
    "fmt,files,message",
    [
        ("cube", {"a.yml": "cubes:\n  - name: a\n    sql_table: [\n"}, "a.yml:4"),
        ("cube", {"a.yml": "cubes: 3\n"}, "a.yml:1: `cubes` must be a list"),
        (
            "cube",
            {"a.yml": "cubes:\n  - sql_table: t\n"},
            "a.yml:1: each of `cubes` needs a `name`",
        ),
        ("cube", {"a.yml": "views: []\n"}, "no cubes found"),
        (
            "cube",
            {"a.yml": "cubes:\n  - name: a\n    sql_table: t\n  - name: a\n    sql_table: u\n"},
            "a.yml:4: cube `a` is declared twice",
        ),
        (
            "cube",
            {"a.yml": "cubes:\n  - name: a\n"},
            "a.yml:2: cube `a` has no `sql_table` or `sql`",
        ),
        (
            "cube",
            {
                "a.yml": "cubes:\n  - name: a\n    sql_table: t\n    joins:\n      - name: a\n"
                "        relationship: sideways\n        sql: x = y\n"
            },
            "a.yml:6: join `a` has relationship `sideways`",
        ),
        ("osi", {"m.yaml": "version: 1\n"}, "no semantic model found"),
        (
            "osi",
            {"m.yaml": "semantic_model:\n  - name: m\n"},
            "m.yaml:2: semantic model `m` has no `datasets`",
        ),
        (
            "osi",
            {
                "m.yaml": "semantic_model:\n  - name: m\n    datasets:\n      - name: d\n"
                "        source: t\n    relationships:\n      - name: r\n        from: d\n"
                "        to: nowhere\n        from_columns: [a]\n        to_columns: [b]\n"
            },
            "m.yaml:7: relationship `r` names no dataset `nowhere`",
        ),
        ("osi", {"m.yaml": "semantic_model: [\n"}, "m.yaml:2"),
        (
            "osi",
            {
                "m.yaml": "semantic_model:\n  - name: m\n    datasets:\n      - name: d\n"
                "        source: t\n    metrics:\n      - name: x\n        expression: SUM(d.a)\n"
                "      - name: x\n        expression: SUM(d.b)\n"
            },
            "m.yaml:9: metric `x` is declared twice",
        ),
    ],
    ids=lambda v: None,
)
def test_a_source_that_does_not_read_is_a_clear_error(tmp_path, fmt, files, message):
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    done = tarvix_cli("import", fmt, tmp_path, "--out", tmp_path / "out")
    assert done.returncode == 2
    assert "Traceback" not in done.stderr
    assert message in done.stderr


@pytest.mark.parametrize("fmt,text", [("cube", SHOP), ("osi", OSI)])
def test_non_empty_out_is_refused_without_force(tmp_path, fmt, text):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "model.yml").write_text(text, encoding="utf-8")
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("mine", encoding="utf-8")
    (out / "models").mkdir()
    (out / "models" / "stale.yml").write_text("stale", encoding="utf-8")
    done = tarvix_cli("import", fmt, tmp_path / "src", "--out", out)
    assert done.returncode == 2 and "--force" in done.stderr
    assert not (out / "semantic.yml").exists()
    imported(fmt, tmp_path / "src", out, "--force")
    assert (out / "notes.txt").read_text() == "mine"
    assert not (out / "models" / "stale.yml").exists()
    assert errors_of(out) == []
