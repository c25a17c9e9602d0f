"""Times the warm project beside the cold functions, on the generated projects, and prints a table.

    python bench/warm_bench.py [--models 1000,10000] [--rounds 5] [--calls 200]

For each size it writes a generated project (bench/project_gen.py) and measures in one process,
in interleaved rounds keeping each figure's best round: the cold `generate_sql` and `validate`
(each reads the whole project), `tarvix.Project(path)` (the first load), the warm
`generate_sql` of the three benchmark queries, the warm `generate_sql`, `compile_query` and
`compile_query_json` of a query as a server is asked it, again and again (the project keeps
its answer), the warm `compile_query` of that query with a limit of its own each call (planned
afresh; each figure the mean of --calls calls), `refresh()` with nothing changed, and
`refresh()` after one model file was rewritten. Not part of the test suite: it prints numbers
and asserts nothing about them.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import project_gen  # noqa: E402


def timed(call, repeat: int = 1) -> float:
    """Seconds per call, the mean of `repeat` calls in a row."""
    start = time.perf_counter()
    for _ in range(repeat):
        call()
    return (time.perf_counter() - start) / repeat


def served_query(models: int) -> dict:
    """What a server route is asked: three metrics of one fact table by a one-hop and a two-hop
    dimension, a month grain, two filters, an order and a limit."""
    block = max(0, models // project_gen.BLOCK // 2)
    prefix = project_gen.prefix_of(block)
    orders = f"{prefix}_orders"
    return {
        "metrics": [f"{orders}_revenue", f"{orders}_count", f"{orders}_units"],
        "dimensions": [f"{prefix}_customers.segment", f"{prefix}_countries.region"],
        "grain": "month",
        "filters": ["amount > 100", "channel_code <> 'test'"],
        "order_by": [{"field": f"{orders}_revenue", "desc": True}],
        "limit": 100,
    }


def measure(tarvix, root: Path, models: int, rounds: int, calls: int) -> dict[str, float]:
    path = str(root)
    queries = project_gen.queries(models)
    served = served_query(models)
    paths = sorted((root / "models").rglob("*.yml"))
    edited = paths[len(paths) // 2]
    original = edited.read_text()
    project = tarvix.Project(path)
    best: dict[str, float] = {}

    def keep(name: str, seconds: float) -> None:
        best[name] = min(best.get(name, float("inf")), seconds)

    for round_ in range(rounds):
        keep("cold validate", timed(lambda: tarvix.validate(path)))
        keep(
            "cold generate_sql (grain)", timed(lambda: tarvix.generate_sql(path, queries["grain"]))
        )
        keep("Project(path)", timed(lambda: tarvix.Project(path)))
        for name, query in queries.items():
            keep(
                f"warm generate_sql ({name})",
                timed(lambda query=query: project.generate_sql(query), calls),
            )
        keep("warm generate_sql (served)", timed(lambda: project.generate_sql(served), calls))
        keep("warm compile_query (served)", timed(lambda: project.compile_query(served), calls))
        keep(
            "warm compile_query_json (served)",
            timed(lambda: project.compile_query_json(served), calls),
        )
        # A query the project has not answered yet: a limit of its own each call, so that no
        # answer kept for the state is given again.
        fresh = iter([{**served, "limit": 1_000_000 * (round_ + 1) + i} for i in range(calls)])
        keep(
            "warm compile_query (served, planned afresh)",
            timed(lambda fresh=fresh: project.compile_query(next(fresh)), calls),
        )
        keep("refresh, nothing changed", timed(project.refresh, 5))
        # A new version of one file, saved as editors save it (a new file renamed into place).
        saving = edited.with_name(edited.name + ".saving")
        saving.write_text(original + f"# round {round_}\n")
        os.replace(saving, edited)
        start = time.perf_counter()
        changes = project.refresh()
        keep("refresh, one file changed", time.perf_counter() - start)
        assert changes["changed"] == [str(edited.relative_to(root))], changes
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", default="1000,10000", help="comma-separated project sizes")
    parser.add_argument(
        "--rounds", type=int, default=5, help="interleaved rounds; the best is kept"
    )
    parser.add_argument(
        "--calls", type=int, default=200, help="warm calls timed together per round"
    )
    args = parser.parse_args()
    import tarvix

    sizes = [int(n) for n in args.models.split(",")]
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for models in sizes:
            root = Path(tmp) / f"p{models}"
            project_gen.write_project(root, models)
            # A refresh reads again every file changed less than 2 s before it was read; the
            # figures are those of files older than that, as a project's files mostly are.
            time.sleep(2.1)
            results[models] = measure(tarvix, root, models, args.rounds, args.calls)
            print(f"measured {models} models", file=sys.stderr)

    names = list(results[sizes[0]])
    print("| | " + " | ".join(f"{n:,} models" for n in sizes) + " |")
    print("|---|" + "---|" * len(sizes))
    for name in names:
        cells = []
        for n in sizes:
            seconds = results[n][name]
            text = f"{seconds * 1e6:,.0f} µs" if seconds < 1e-3 else f"{seconds * 1e3:,.1f} ms"
            if name.startswith("refresh"):
                text += f" ({seconds / results[n]['Project(path)']:.3f}× of Project(path))"
            if name.startswith("warm"):
                text += (
                    f" ({results[n]['cold generate_sql (grain)'] / seconds:,.0f}× faster than cold)"
                )
            cells.append(text)
        print(f"| {name} | " + " | ".join(cells) + " |")
    for n in sizes:
        for name in ("warm compile_query (served)", "warm compile_query (served, planned afresh)"):
            ratio = results[n][name] / results[n]["warm generate_sql (served)"]
            print(f"{name} / warm generate_sql (served), {n:,} models: {ratio:.2f}×")
    if len(sizes) > 1:
        for name in names:
            if name.startswith("warm"):
                growth = results[sizes[-1]][name] / results[sizes[0]][name]
                print(f"{name}: {sizes[-1]:,} / {sizes[0]:,} models = {growth:.2f}×")


if __name__ == "__main__":
    main()
