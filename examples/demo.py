"""Runs tarvix on a project directory: validation, lint, the context bundle and the Markdown.
On the example shop it then asks a few business questions: it prints the SQL of each and the
rows `tarvix query` returns for it over the example's data files."""

import json
import subprocess
import sys
import unicodedata
from pathlib import Path

import tarvix

SHOP = Path(__file__).resolve().parent / "shop"

# Each question: a title saying what it shows, and its semantic query.
QUESTIONS = [
    (
        "Revenue per month (a time grain; revenue counts paid and shipped orders only)",
        {"metrics": ["revenue"], "grain": "month"},
    ),
    (
        "Gross sales and units per customer region (two hops: order_items -> orders -> customers)",
        {"metrics": ["gross_sales", "units_sold"], "dimensions": ["customers.region"]},
    ),
    (
        "Orders, revenue and average order value per region (filtered metrics beside an unfiltered one)",
        {"metrics": ["order_count", "revenue", "average_order_value"], "dimensions": ["region"]},
    ),
    (
        "Cancelled or refunded orders above 100 EUR, per status (a query filter with OR)",
        {
            "metrics": ["order_count"],
            "dimensions": ["status"],
            "filters": ["status = 'cancelled' OR status = 'refunded'", "amount > 100"],
        },
    ),
    (
        "The five products that sold the most units (ordering with a limit)",
        {
            "metrics": ["units_sold", "gross_sales"],
            "dimensions": ["products.name"],
            "order_by": [{"field": "units_sold", "desc": True}, {"field": "name"}],
            "limit": 5,
        },
    ),
]


def show_table(columns, rows, metrics):
    """Prints rows under their column names: NULL for None, the metric columns right-aligned
    (decimals arrive as strings holding their scale)."""

    def text(value):
        if value is None:
            return "NULL"
        if isinstance(value, float):
            return f"{value:.2f}"
        return str(value)

    def width(s):  # terminal columns: wide East Asian characters take two
        return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in s)

    def pad(s, w, right):
        fill = " " * (w - width(s))
        return fill + s if right else s + fill

    cells = [[text(value) for value in row] for row in rows]
    widths = [
        max([width(name)] + [width(row[i]) for row in cells]) for i, name in enumerate(columns)
    ]
    numeric = [name in metrics for name in columns]

    def line(values):
        return "  ".join(pad(v, w, right) for v, w, right in zip(values, widths, numeric)).rstrip()

    print("    " + line(columns))
    print("    " + line(["-" * w for w in widths]))
    for row in cells:
        print("    " + line(row))
    print(f"    ({len(rows)} row{'' if len(rows) == 1 else 's'})")


def ask_questions(project):
    """Asks each question with `tarvix query`: its SQL from generate_sql, its rows from the
    command, which runs warehouse.sql first (`--setup`: views standing in for the warehouse
    tables that the SQL names by schema and relation) in a DuckDB session on the data files."""
    setup = str(Path(project) / "warehouse.sql")
    for number, (title, query) in enumerate(QUESTIONS, start=1):
        sql = tarvix.generate_sql(project, query)
        ran = subprocess.run(
            [
                sys.executable,
                "-m",
                "tarvix_cli",
                "query",
                project,
                "--setup",
                setup,
                "--query",
                json.dumps(query),
                "--format",
                "json",
            ],
            capture_output=True,
            encoding="utf-8",
            check=False,
        )
        if ran.returncode != 0:
            sys.exit(ran.stderr)
        result = json.loads(ran.stdout)
        metrics = {
            c["name"]
            for c in tarvix.compile_query(project, query)["columns"]
            if c["kind"] == "metric"
        }
        print(f"{number}. {title}")
        print("   " + json.dumps(query, ensure_ascii=False))
        print()
        print("\n".join("    " + line for line in sql.split("\n")))
        print()
        show_table(result["columns"], result["rows"], metrics)
        print()


path = sys.argv[1] if len(sys.argv) > 1 else "examples/shop"

issues = tarvix.validate(path)
print(f"validate: {len(issues)} issue(s)")
for issue in issues:
    print(f"  {issue['file']}: {issue['message']}")

warnings = tarvix.lint(path)
print(f"lint: {len(warnings)} warning(s)")
for warning in warnings:
    print(f"  {warning['file']}: {warning['message']}")

if not issues:
    bundle = tarvix.compile_bundle(path)
    print("join graph:", json.dumps(bundle["join_graph"]))
    print()
    print(tarvix.context_markdown(path))

    if Path(path).resolve() == SHOP:
        print("Business questions on the shop, answered by `tarvix query --setup warehouse.sql`")
        print()
        ask_questions(path)
