"""Measures period definitions: what they add to compiling, and how their SQL runs on DuckDB.

    python bench/periods_bench.py [--models 1000,10000] [--rows 1000000] [--rounds 5]

1. Compile time. On a generated project (bench/project_gen.py) of each size, compile_query with
   three definitions (a running total, a trailing window, a year-over-year offset) against
   compile_query on the same metrics without them, grouped the same way: cold (each call reads
   the project, as `tarvix.compile_query(path, ...)` does) and warm (`Project.compile_query`,
   the planner and renderer alone). Interleaved rounds, best round kept.
2. Running the SQL. A table of `--rows` generated rows in DuckDB (three years of timestamps,
   eight regions and NULL, 5,000 customers), and for each of the three definitions by month and
   region the statement compile_query writes against the fastest statement written by hand for
   the same answer (each candidate is timed; the answers are compared row for row first).

Not part of the test suite: it prints numbers and asserts nothing about them.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import project_gen  # noqa: E402

import tarvix  # noqa: E402


def best(rounds: int, run) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


# -- 1. Compile time --------------------------------------------------------------------------------


def compile_queries(models: int) -> tuple[dict, dict]:
    prefix = project_gen.prefix_of(max(0, models // project_gen.BLOCK // 2))
    revenue, count = f"{prefix}_orders_revenue", f"{prefix}_orders_count"
    shared = {"dimensions": [f"{prefix}_customers.segment"], "grain": "month"}
    plain = {"metrics": [revenue, count, revenue], **shared}
    defined = {
        "metrics": ["running", "trailing", "last_year"],
        **shared,
        "define": {
            "running": {"metric": revenue, "cumulative": True},
            "trailing": {"metric": count, "window": "3 months"},
            "last_year": {"metric": revenue, "offset": "1 year", "fill_nulls_with": 0},
        },
    }
    return plain, defined


def measure_compile(models: int, rounds: int, tmp: Path) -> dict:
    root = tmp / f"project-{models}"
    project_gen.write_project(root, models)
    path = str(root)
    plain, defined = compile_queries(models)
    tarvix.compile_query(path, defined)  # refused queries fail here, not in the figures
    cold = {"plain": [], "defined": []}
    for _ in range(rounds):
        for name, query in (("plain", plain), ("defined", defined)):
            cold[name].append(best(1, lambda query=query: tarvix.compile_query(path, query)))
    project = tarvix.Project(path)
    warm = {}
    for name, query in (("plain", plain), ("defined", defined)):
        warm[name] = (
            best(rounds, lambda query=query: [project.compile_query(query) for _ in range(200)])
            / 200
        )
    return {"models": models, "cold": {k: min(v) for k, v in cold.items()}, "warm": warm}


# -- 2. Running the SQL on DuckDB --------------------------------------------------------------------

MODEL = """\
version: 1
source: {format: postgres}
table: {name: events}
columns:
  - {name: id, type: int64}
  - {name: customer_id, type: int64}
  - {name: region, type: string}
  - {name: amount, type: "decimal(12,2)"}
  - {name: happened_at, type: timestamp, time_dimension: true}
metrics:
  - {name: revenue, expr: SUM(amount)}
"""

# Per month and region; `m` is the month's revenue, computed once.
MONTHLY = (
    "WITH m AS (SELECT date_trunc('month', happened_at) AS b, region, SUM(amount) AS v "
    "FROM events GROUP BY ALL) "
)
HAND = {
    "running total": [
        (
            "one SELECT, SUM(SUM(amount)) OVER (PARTITION BY region ORDER BY month)",
            "SELECT date_trunc('month', happened_at) AS b, region, SUM(SUM(amount)) OVER "
            "(PARTITION BY region ORDER BY date_trunc('month', happened_at)) AS v FROM events GROUP BY 1, 2",
        ),
        (
            "monthly sums, then a window over them",
            MONTHLY + "SELECT b, region, SUM(v) OVER (PARTITION BY region ORDER BY b) FROM m",
        ),
    ],
    "trailing 3 months": [
        (
            "one SELECT, a RANGE frame of 2 months before",
            "SELECT date_trunc('month', happened_at) AS b, region, SUM(SUM(amount)) OVER "
            "(PARTITION BY region ORDER BY date_trunc('month', happened_at) "
            "RANGE BETWEEN INTERVAL 2 MONTH PRECEDING AND CURRENT ROW) AS v FROM events GROUP BY 1, 2",
        ),
        (
            "monthly sums joined to the months in range",
            MONTHLY
            + "SELECT a.b, a.region, SUM(p.v) FROM m a JOIN m p ON p.region IS NOT DISTINCT FROM "
            "a.region AND p.b > a.b - INTERVAL 3 MONTH AND p.b <= a.b GROUP BY ALL",
        ),
    ],
    "year over year": [
        (
            "monthly sums, LEFT JOIN the month a year before",
            MONTHLY
            + "SELECT a.b, a.region, p.v FROM m a LEFT JOIN m p ON p.region IS NOT DISTINCT FROM "
            "a.region AND p.b = a.b - INTERVAL 1 YEAR",
        ),
        (
            "one SELECT, a RANGE frame of exactly 12 months before",
            "SELECT date_trunc('month', happened_at) AS b, region, SUM(SUM(amount)) OVER "
            "(PARTITION BY region ORDER BY date_trunc('month', happened_at) "
            "RANGE BETWEEN INTERVAL 12 MONTH PRECEDING AND INTERVAL 12 MONTH PRECEDING) AS v "
            "FROM events GROUP BY 1, 2",
        ),
    ],
}
DEFINED = {
    "running total": {"metric": "revenue", "cumulative": True},
    "trailing 3 months": {"metric": "revenue", "window": "3 months"},
    "year over year": {"metric": "revenue", "offset": "1 year"},
}


def load_events(conn, rows: int) -> None:
    conn.execute(f"""
        CREATE TABLE events AS
        SELECT i AS id, (i * 7919) % 5000 AS customer_id,
               CASE WHEN i % 9 = 8 THEN NULL ELSE 'region_' || (i % 9) END AS region,
               CAST(((i * 104729) % 100000) / 100.0 AS DECIMAL(12,2)) AS amount,
               TIMESTAMP '2022-01-01' + to_seconds((i * 2654435761) % (3 * 365 * 86400)) AS happened_at
        FROM range({rows}) t(i)""")


def normalised(rows):
    out = []
    for row in rows:
        b = row[0]
        b = None if b is None else (b.date() if hasattr(b, "date") else b)
        out.append((b, row[1], None if row[2] is None else round(float(row[2]), 2)))
    return sorted(out, key=lambda r: [(v is None, str(v)) for v in r])


def measure_duckdb(rows: int, rounds: int, tmp: Path) -> list[dict]:
    import duckdb

    root = tmp / "events"
    (root / "models").mkdir(parents=True)
    (root / "semantic.yml").write_text(
        "tarvix: 1\nproject:\n  name: events\nmodels:\n  - models/*.yml\n"
    )
    (root / "models" / "events.yml").write_text(MODEL)
    conn = duckdb.connect()
    load_events(conn, rows)
    results = []
    for case, definition in DEFINED.items():
        query = {
            "metrics": ["v"],
            "dimensions": ["region"],
            "grain": "month",
            "define": {"v": definition},
        }
        generated = tarvix.compile_query(str(root), query)["sql"]
        answer = normalised(conn.execute(generated).fetchall())
        candidates = []
        for label, sql in HAND[case]:
            got = normalised(conn.execute(sql).fetchall())
            if got != answer:
                print(
                    f"  {case}: hand-written '{label}' gives another answer; left out",
                    file=sys.stderr,
                )
                continue
            candidates.append((best(rounds, lambda sql=sql: conn.execute(sql).fetchall()), label))
        tarvix_time = best(rounds, lambda generated=generated: conn.execute(generated).fetchall())
        fastest = min(candidates)
        results.append(
            {"case": case, "tarvix": tarvix_time, "hand": fastest[0], "label": fastest[1]}
        )
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", default="1000,10000", help="project sizes, comma-separated")
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the DuckDB table")
    parser.add_argument("--rounds", type=int, default=5, help="rounds; each figure keeps its best")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarvix-periods-bench-") as tmp:
        print("compile_query, three definitions against the same metrics without them")
        print("| models | cold plain | cold defined | ratio | warm plain | warm defined | ratio |")
        print("|---|---|---|---|---|---|---|")
        for models in (int(m) for m in args.models.split(",")):
            r = measure_compile(models, args.rounds, Path(tmp))
            c, w = r["cold"], r["warm"]
            print(
                f"| {models:,} | {c['plain'] * 1e3:,.0f} ms | {c['defined'] * 1e3:,.0f} ms | "
                f"{c['defined'] / c['plain']:.2f}× | {w['plain'] * 1e6:,.0f} µs | "
                f"{w['defined'] * 1e6:,.0f} µs | {w['defined'] / w['plain']:.2f}× |"
            )
        print(f"\nDuckDB, {args.rows:,} rows, by month and region")
        print(
            "| definition | compile_query's SQL | fastest by hand | ratio | the hand-written statement |"
        )
        print("|---|---|---|---|---|")
        for r in measure_duckdb(args.rows, args.rounds, Path(tmp)):
            print(
                f"| {r['case']} | {r['tarvix'] * 1e3:,.0f} ms | {r['hand'] * 1e3:,.0f} ms | "
                f"{r['tarvix'] / r['hand']:.2f}× | {r['label']} |"
            )


if __name__ == "__main__":
    main()
