"""The rows and the project that every engine test runs on.

The names are chosen to break careless quoting: each engine's identifier quote character (a
double quote, a backtick, a closing bracket), spaces, upper-case letters and reserved words appear
in table, schema, relation and column names, and the text data holds non-ASCII letters, single
quotes, backslashes and LIKE wildcards.
"""

import datetime as dt
import json
import textwrap
from decimal import Decimal
from pathlib import Path

# Logical column types; each engine maps them to its own type names.
INT, DEC, STR, TS, DATE, BOOL = "int", "dec", "str", "ts", "date", "bool"


class Table:
    def __init__(self, name, columns, rows, schema=None, relation=None):
        self.name = name  # the model's table name
        self.schema = schema
        self.relation = relation  # physical name when it differs from the table name
        self.columns = columns  # list of (name, logical type)
        self.rows = rows  # list of tuples in column order

    @property
    def physical(self):
        return self.relation or self.name

    def dicts(self):
        names = [c for c, _ in self.columns]
        return [dict(zip(names, row)) for row in self.rows]


def _ts(day, hour=0, minute=0):
    return dt.datetime(2024, 1, 1, hour, minute) + dt.timedelta(days=day)


# Base table: its model name holds double quotes, a space and capitals; it lives in schema
# "sales" under the relation line_items (Spark's catalogue takes only plain names for tables in a
# schema, so the adversarial name is the one the statement uses as the alias).
ITEMS = Table(
    'Line "Items"',
    schema="sales",
    relation="line_items",
    columns=[
        ("id", INT),
        ("amount", DEC),
        ("Qty", INT),
        ("status", STR),
        ("note", STR),
        ("created at", TS),
        ("order", STR),
        ("cust]id", INT),
        ("due", DATE),
        ("flag", BOOL),
    ],
    rows=[
        (
            1,
            Decimal("10.50"),
            2,
            "paid",
            "Zürich",
            _ts(0, 9, 30),
            "web",
            1,
            dt.date(2024, 1, 10),
            True,
        ),
        (
            2,
            Decimal("20.00"),
            1,
            "paid",
            "O'Brien",
            _ts(0, 17),
            "shop",
            2,
            dt.date(2024, 1, 5),
            False,
        ),
        (
            3,
            Decimal("5.25"),
            None,
            "shipped",
            "50% off",
            _ts(6, 8),
            "web",
            1,
            dt.date(2024, 1, 20),
            None,
        ),
        (4, Decimal("7.75"), 3, "cancelled", None, _ts(14, 12), "phone", 3, None, True),
        (
            5,
            Decimal("100.00"),
            10,
            "paid",
            "naïve café",
            _ts(31, 23, 59),
            "web",
            2,
            dt.date(2024, 2, 1),
            False,
        ),
        (
            6,
            Decimal("0.99"),
            1,
            "shipped",
            "a_b\\c",
            _ts(40, 6),
            "shop",
            4,
            dt.date(2024, 2, 20),
            True,
        ),
        (7, Decimal("42.00"), 4, "paid", "ÅÄÖ", _ts(59, 10), "web", 3, dt.date(2024, 3, 1), None),
        (
            8,
            Decimal("3.30"),
            None,
            "returned",
            "Zürich",
            _ts(61, 15),
            "phone",
            None,
            dt.date(2024, 3, 15),
            False,
        ),
        (
            9,
            Decimal("-12.00"),
            1,
            "paid",
            "refund 'partial'",
            _ts(95, 11),
            "web",
            2,
            dt.date(2024, 4, 1),
            True,
        ),
        (
            10,
            Decimal("64.00"),
            8,
            "shipped",
            "日本",
            _ts(180, 0, 1),
            "shop",
            5,
            dt.date(2024, 7, 1),
            None,
        ),
    ],
)

# Joined table: a backtick in its name, a capitalised column and a reserved word as a column.
CUSTOMERS = Table(
    "cust`omers",
    columns=[("id", INT), ("Region", STR), ("group", INT)],
    rows=[
        (1, "EU", 10),
        (2, "US", 20),
        (3, "EU", 20),
        (4, "APAC", 10),
        (5, "Süd", 30),
    ],
)

# Reached through customers: a reserved word as table name, a double quote in a column name.
GROUPS = Table(
    "group",
    columns=[("gid", INT), ('label "x"', STR)],
    rows=[(10, "retail"), (20, "wholesale"), (30, "ünion")],
)

TABLES = [ITEMS, CUSTOMERS, GROUPS]

# Metrics of the statement project: dialect-neutral fragments over plain column names.
METRICS = [
    {"name": "revenue", "expr": "SUM(amount)"},
    {"name": "line_count", "expr": "COUNT(*)"},
    {"name": "paid_revenue", "expr": "SUM(amount)", "filters": ["status = 'paid'"]},
    {
        "name": "big_settled",
        "expr": "COUNT(*)",
        "filters": ["status = 'paid' OR status = 'shipped'", "amount > 5"],
    },
    {"name": "avg_amount", "expr": "AVG(amount)"},
    {"name": "kept_share", "expr": "SUM(amount) / COUNT(*)", "filters": ["status <> 'cancelled'"]},
    # A share of the total: the window sums the already filtered group sums.
    {
        "name": "paid_share",
        "expr": "SUM(amount) / SUM(SUM(amount)) OVER ()",
        "filters": ["status = 'paid'"],
    },
]


def _scalar(value):
    # JSON strings are YAML double-quoted scalars: every name survives as written.
    return json.dumps(value, ensure_ascii=False)


def model_yaml(table, metrics=(), relationships=(), time_dimension=None, source=None):
    """The model file of `table`; by default a database source with its schema and relation."""
    if source is None:
        source = {"format": "postgres"}
        if table.schema:
            source["schema"] = table.schema
        if table.relation:
            source["relation"] = table.relation
    lines = ["version: 1", "source:"] + ["  %s: %s" % (k, _scalar(v)) for k, v in source.items()]
    lines += ["table:", "  name: " + _scalar(table.name), "columns:"]
    for name, kind in table.columns:
        lines.append("  - name: " + _scalar(name))
        lines.append(
            "    type: "
            + {
                INT: "int64",
                DEC: "decimal(12,2)",
                STR: "string",
                TS: "timestamp",
                DATE: "date",
                BOOL: "bool",
            }[kind]
        )
        if name == time_dimension:
            lines.append("    time_dimension: true")
    if metrics:
        lines.append("metrics:")
        for metric in metrics:
            lines.append("  - name: " + _scalar(metric["name"]))
            lines.append("    expr: " + _scalar(metric["expr"]))
            if metric.get("time_dimension"):
                lines.append("    time_dimension: " + _scalar(metric["time_dimension"]))
            if metric.get("filters"):
                lines.append(
                    "    filters: [" + ", ".join(_scalar(f) for f in metric["filters"]) + "]"
                )
    if relationships:
        lines.append("relationships:")
        for to, local, remote in relationships:
            lines.append("  - to: " + _scalar(to))
            lines.append("    type: many_to_one")
            lines.append("    columns: {local: %s, remote: %s}" % (_scalar(local), _scalar(remote)))
    return "\n".join(lines) + "\n"


def write_project(root, metrics=METRICS):
    """Writes the three-table project with `metrics` on the base table; returns its path."""
    root = Path(root)
    (root / "models").mkdir(parents=True, exist_ok=True)
    (root / "semantic.yml").write_text(
        textwrap.dedent(
            """\
            tarvix: 1
            project:
              name: engines
            models:
              - models/*.yml
            """
        ),
        encoding="utf-8",
    )
    files = {
        "items.yml": model_yaml(ITEMS, metrics, [(CUSTOMERS.name, "cust]id", "id")], "created at"),
        "customers.yml": model_yaml(CUSTOMERS, relationships=[(GROUPS.name, "group", "gid")]),
        "groups.yml": model_yaml(GROUPS),
    }
    for name, text in files.items():
        (root / "models" / name).write_text(text, encoding="utf-8")
    return str(root)
