"""TPC-H's questions of two roles to one table (Q7, Q8, Q9) asked with named roads, on a tiny
database made here, against hand-written SQL for the same question run on the same engine."""

import datetime as dt
import random
import textwrap
from pathlib import Path

import pytest
from results import same_rows, sort_key
from shop_data import DATE, DEC, INT, STR, Table

import tarvix

ENGINES = [
    pytest.param("postgres", marks=pytest.mark.engines, id="postgres"),
    pytest.param("duckdb_engine", id="duckdb"),
]

NATIONS = [  # (name, region) in TPC-H's order of keys
    ("ALGERIA", 0),
    ("ARGENTINA", 1),
    ("BRAZIL", 1),
    ("CANADA", 1),
    ("EGYPT", 4),
    ("ETHIOPIA", 0),
    ("FRANCE", 3),
    ("GERMANY", 3),
    ("INDIA", 2),
    ("INDONESIA", 2),
    ("IRAN", 4),
    ("IRAQ", 4),
    ("JAPAN", 2),
    ("JORDAN", 4),
    ("KENYA", 0),
    ("MOROCCO", 0),
    ("MOZAMBIQUE", 0),
    ("PERU", 1),
    ("CHINA", 2),
    ("ROMANIA", 3),
    ("SAUDI ARABIA", 4),
    ("VIETNAM", 2),
    ("RUSSIA", 3),
    ("UNITED KINGDOM", 3),
    ("UNITED STATES", 1),
]
REGIONS = ["AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"]
TYPES = [
    "ECONOMY ANODIZED STEEL",
    "STANDARD POLISHED TIN",
    "PROMO BRUSHED COPPER",
    "LARGE PLATED BRASS",
]
COLOURS = ["green", "blue", "ivory", "forest", "olive", "lime", "navy"]


def generate(seed=7, suppliers=50, customers=100, parts=40, orders=600):
    """A TPC-H shaped database of a few thousand rows; partsupp and lineitem carry a key of their
    own for the (part, supplier) pair, as the relationships join on one column."""
    rng = random.Random(seed)
    region = [(k, name) for k, name in enumerate(REGIONS)]
    nation = [(k, name, r) for k, (name, r) in enumerate(NATIONS)]
    supplier = [(k, k % len(NATIONS)) for k in range(suppliers)]
    customer = [(k, (k * 7) % len(NATIONS)) for k in range(customers)]
    part = [(k, " ".join(rng.sample(COLOURS, 3)), rng.choice(TYPES)) for k in range(parts)]
    partsupp = []
    for p in range(parts):
        for s in rng.sample(range(suppliers), 4):
            partsupp.append((p * 1000 + s, p, s, round(rng.uniform(1, 100), 2)))
    order_rows, lineitem = [], []
    start = dt.date(1994, 1, 1)
    for o in range(orders):
        day = start + dt.timedelta(days=rng.randrange(4 * 365))
        order_rows.append((o, rng.randrange(customers), day))
        for _ in range(rng.randint(1, 5)):
            pskey, p, s, _cost = rng.choice(partsupp)
            lineitem.append(
                (
                    o,
                    p,
                    s,
                    pskey,
                    rng.randint(1, 50),
                    round(rng.uniform(900, 9000), 2),
                    rng.choice([0, 0.02, 0.05, 0.1]),
                    day + dt.timedelta(days=rng.randint(1, 90)),
                )
            )
    return [
        Table("region", [("r_regionkey", INT), ("r_name", STR)], region),
        Table("nation", [("n_nationkey", INT), ("n_name", STR), ("n_regionkey", INT)], nation),
        Table("supplier", [("s_suppkey", INT), ("s_nationkey", INT)], supplier),
        Table("customer", [("c_custkey", INT), ("c_nationkey", INT)], customer),
        Table("part", [("p_partkey", INT), ("p_name", STR), ("p_type", STR)], part),
        Table(
            "partsupp",
            [("ps_key", INT), ("ps_partkey", INT), ("ps_suppkey", INT), ("ps_supplycost", DEC)],
            partsupp,
        ),
        Table(
            "orders", [("o_orderkey", INT), ("o_custkey", INT), ("o_orderdate", DATE)], order_rows
        ),
        Table(
            "lineitem",
            [
                ("l_orderkey", INT),
                ("l_partkey", INT),
                ("l_suppkey", INT),
                ("l_pskey", INT),
                ("l_quantity", INT),
                ("l_extendedprice", DEC),
                ("l_discount", DEC),
                ("l_shipdate", DATE),
            ],
            lineitem,
        ),
    ]


MODELS = {
    "region": "",
    "nation": "relationships:\n  - {to: region, type: many_to_one, columns: {local: n_regionkey, remote: r_regionkey}}\n",
    "supplier": "relationships:\n  - {to: nation, type: many_to_one, columns: {local: s_nationkey, remote: n_nationkey}}\n",
    "customer": "relationships:\n  - {to: nation, type: many_to_one, columns: {local: c_nationkey, remote: n_nationkey}}\n",
    "part": "",
    "partsupp": "",
    "orders": "relationships:\n  - {to: customer, type: many_to_one, columns: {local: o_custkey, remote: c_custkey}}\n",
    "lineitem": textwrap.dedent("""\
        metrics:
          - {name: revenue, expr: "SUM(l_extendedprice * (1 - l_discount))"}
          - name: brazil_volume
            expr: "SUM(CASE WHEN nation.n_name = 'BRAZIL' THEN l_extendedprice * (1 - l_discount) ELSE 0 END)"
          - {name: profit, expr: "SUM(l_extendedprice * (1 - l_discount) - partsupp.ps_supplycost * l_quantity)"}
        relationships:
          - {to: orders, type: many_to_one, columns: {local: l_orderkey, remote: o_orderkey}}
          - {to: supplier, type: many_to_one, columns: {local: l_suppkey, remote: s_suppkey}}
          - {to: part, type: many_to_one, columns: {local: l_partkey, remote: p_partkey}}
          - {to: partsupp, type: many_to_one, columns: {local: l_pskey, remote: ps_key}}
        """),
}
TYPE_NAMES = {INT: "int64", DEC: "decimal(12,2)", STR: "string", DATE: "date"}


@pytest.fixture(scope="module")
def tpch(tmp_path_factory):
    tables = generate()
    root = Path(tmp_path_factory.mktemp("tpch"))
    (root / "models").mkdir()
    (root / "semantic.yml").write_text(
        "tarvix: 1\nproject:\n  name: tpch\nmodels:\n  - models/*.yml\n", encoding="utf-8"
    )
    for table in tables:
        columns = "".join(
            '  - {name: %s, type: "%s"%s}\n'
            % (name, TYPE_NAMES[kind], ", time_dimension: true" if name == "l_shipdate" else "")
            for name, kind in table.columns
        )
        text = "version: 1\nsource: {format: postgres}\ntable: {name: %s}\ncolumns:\n%s%s" % (
            table.name,
            columns,
            MODELS[table.name],
        )
        (root / "models" / (table.name + ".yml")).write_text(text, encoding="utf-8")
    return str(root), tables


@pytest.fixture(scope="module")
def loaded(request, tpch):
    done = {}

    def engine(fixture):
        if fixture not in done:
            done[fixture] = request.getfixturevalue(fixture)
            done[fixture].load(tpch[1])
            if fixture == "postgres":  # its statements each run in a transaction rolled back
                done[fixture].conn.commit()
        return done[fixture]

    return engine


Q7 = (
    {
        "metrics": ["revenue"],
        "dimensions": [
            "supplier->nation.n_name",
            "orders->customer->nation.n_name",
            "l_shipdate:year",
        ],
        "filters": [
            "(supplier->nation.n_name = 'FRANCE' AND orders->customer->nation.n_name = 'GERMANY') OR "
            "(supplier->nation.n_name = 'GERMANY' AND orders->customer->nation.n_name = 'FRANCE')",
            "l_shipdate BETWEEN DATE '1995-01-01' AND DATE '1996-12-31'",
        ],
    },
    """SELECT n1.n_name, n2.n_name, EXTRACT(year FROM l_shipdate), SUM(l_extendedprice * (1 - l_discount))
       FROM supplier, lineitem, orders, customer, nation n1, nation n2
       WHERE s_suppkey = l_suppkey AND o_orderkey = l_orderkey AND c_custkey = o_custkey
         AND s_nationkey = n1.n_nationkey AND c_nationkey = n2.n_nationkey
         AND ((n1.n_name = 'FRANCE' AND n2.n_name = 'GERMANY') OR (n1.n_name = 'GERMANY' AND n2.n_name = 'FRANCE'))
         AND l_shipdate BETWEEN DATE '1995-01-01' AND DATE '1996-12-31'
       GROUP BY 1, 2, 3""",
)
Q8 = (
    {
        "metrics": ["mkt_share"],
        "dimensions": ["orders.o_orderdate:year"],
        "define": {"mkt_share": {"expr": "brazil_volume / revenue"}},
        "filters": [
            "orders->customer->nation->region.r_name = 'AMERICA'",
            "part.p_type = 'ECONOMY ANODIZED STEEL'",
            "orders.o_orderdate BETWEEN DATE '1995-01-01' AND DATE '1996-12-31'",
        ],
    },
    """SELECT EXTRACT(year FROM o_orderdate),
              SUM(CASE WHEN n2.n_name = 'BRAZIL' THEN l_extendedprice * (1 - l_discount) ELSE 0 END)
                / SUM(l_extendedprice * (1 - l_discount))
       FROM part, supplier, lineitem, orders, customer, nation n1, nation n2, region
       WHERE p_partkey = l_partkey AND s_suppkey = l_suppkey AND l_orderkey = o_orderkey
         AND o_custkey = c_custkey AND c_nationkey = n1.n_nationkey AND n1.n_regionkey = r_regionkey
         AND r_name = 'AMERICA' AND s_nationkey = n2.n_nationkey
         AND o_orderdate BETWEEN DATE '1995-01-01' AND DATE '1996-12-31'
         AND p_type = 'ECONOMY ANODIZED STEEL'
       GROUP BY 1""",
)
Q9 = (
    {
        "metrics": ["profit"],
        "dimensions": ["supplier->nation.n_name", "orders.o_orderdate:year"],
        "filters": ["part.p_name LIKE '%green%'"],
    },
    """SELECT n_name, EXTRACT(year FROM o_orderdate),
              SUM(l_extendedprice * (1 - l_discount) - ps_supplycost * l_quantity)
       FROM part, supplier, lineitem, partsupp, orders, nation
       WHERE s_suppkey = l_suppkey AND ps_suppkey = l_suppkey AND ps_partkey = l_partkey
         AND p_partkey = l_partkey AND o_orderkey = l_orderkey AND s_nationkey = n_nationkey
         AND p_name LIKE '%green%'
       GROUP BY 1, 2""",
)


def years(rows):
    """A year bucket (a date or timestamp) or an extracted year (a number), as the year."""
    return [
        tuple(
            v.year
            if isinstance(v, dt.date)
            else int(v)
            if isinstance(v, float) and v.is_integer()
            else v
            for v in row
        )
        for row in rows
    ]


@pytest.mark.parametrize("question", [Q7, Q8, Q9], ids=["Q7", "Q8", "Q9"])
@pytest.mark.parametrize("fixture", ENGINES)
def test_tpch_question_with_named_roads(tpch, loaded, fixture, question):
    engine = loaded(fixture)
    query, by_hand = question
    sql = tarvix.compile_query(tpch[0], query, engine.name)["sql"]
    actual = sorted(years(engine.rows(sql)), key=sort_key)
    expected = sorted(years(engine.rows(by_hand)), key=sort_key)
    assert expected, "the generated data answers nothing"
    assert same_rows(actual, expected), "%s\nreturned %r\nexpected %r" % (sql, actual, expected)
