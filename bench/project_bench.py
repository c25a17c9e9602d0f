"""Times every project function against baselines measured in the same run, and prints a table.

    python bench/project_bench.py [--models 1000,10000] [--rounds 5] [--yaml-bench PATH]

For each size it writes a generated project (bench/project_gen.py), then measures on the same
files: reading their bytes and libyaml's event parse on one thread (bench/yaml_bench.cpp,
built into build/bench when no --yaml-bench is given), PyYAML's C loader (yaml.CSafeLoader),
and each module function, every call in a fresh process that reports its wall time and the
process's peak resident memory. The measurements run in interleaved rounds and every figure
keeps its best round; ratios are to the libyaml figure of the same size. Not part of the test
suite: it prints numbers and asserts nothing about them.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import project_gen  # noqa: E402

FUNCTIONS = ("validate", "lint", "check", "context_markdown", "compile_bundle")
# Functions that a build to compare with may not have yet.
NEWER_FUNCTIONS = ("check",)


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# -- Child processes: one measurement each, printed as one JSON line --------------------------


def child_function(name: str, path: str, repeat: int, query: str | None) -> dict:
    import tarvix

    function = getattr(tarvix, name)
    args = (path,) if query is None else (path, json.loads(query))
    best = float("inf")
    peak = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
        del result
        if peak is None:
            peak = peak_mb()
    return {"seconds": best, "peak_mb": peak}


def child_pyyaml(path: str, repeat: int) -> dict:
    import yaml

    files = sorted(Path(path).rglob("*.yml"))
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for file in files:
            with open(file, "rb") as handle:
                yaml.load(handle.read(), Loader=yaml.CSafeLoader)
        best = min(best, time.perf_counter() - start)
    return {"seconds": best, "peak_mb": peak_mb()}


def across_tables_query(models: int) -> dict:
    """compile_query's case: two facts' metrics side by side, grouped by a column of the
    customers they share, with a filter on a third fact that each reaches only across a fan-out
    (a correlated EXISTS in each part), by the road through the customers (several lead there)."""
    prefix = project_gen.prefix_of(max(0, models // project_gen.BLOCK // 2))
    return {
        "metrics": [f"{prefix}_orders_revenue", f"{prefix}_invoices_revenue"],
        "dimensions": [f"{prefix}_customers.segment"],
        "filters": [f"{prefix}_customers->{prefix}_shipments.is_test = FALSE"],
    }


def run_child(*args: str, module_dir: str | None = None) -> dict:
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir
    out = subprocess.run(
        [sys.executable, __file__, "--child", *args],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


# -- The libyaml baseline -----------------------------------------------------------------------


def yaml_bench_binary(given: str | None) -> Path:
    if given:
        return Path(given)
    build = ROOT / "build" / "bench"
    binary = build / "bench" / "tarvix_yaml_bench"
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        sys.exit(
            "cmake not found: build tarvix_yaml_bench (-DTARVIX_BENCH=ON) and pass --yaml-bench"
        )
    configure = [
        cmake,
        "-S",
        str(ROOT),
        "-B",
        str(build),
        "-DTARVIX_BENCH=ON",
        "-DTARVIX_PYTHON=OFF",
        "-DCMAKE_BUILD_TYPE=Release",
    ]
    if shutil.which("ninja", path=str(Path(sys.executable).parent)) or shutil.which("ninja"):
        if not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run(
        [cmake, "--build", str(build), "--target", "tarvix_yaml_bench", "-j2"],
        check=True,
        capture_output=True,
    )
    return binary


def libyaml_baseline(binary: Path, path: str, repeat: int) -> dict:
    out = subprocess.run(
        [str(binary), path, str(repeat)], check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout)


# -- The table ----------------------------------------------------------------------------------


def measure(models: int, rounds: int, binary: Path, tmp: Path, before: str | None) -> dict:
    """Every round measures the baselines and then each function once, each function in a fresh
    process; each figure keeps its best round. Interleaving the rounds lets every figure see
    the same changes in the machine's load, which matters on a shared machine."""
    root = tmp / f"project-{models}"
    project_gen.write_project(root, models)
    path = str(root)
    calls = [(name, name, None) for name in FUNCTIONS]
    calls += [
        (f"generate_sql ({label})", "generate_sql", json.dumps(query))
        for label, query in project_gen.queries(models).items()
    ]
    calls += [
        (
            "compile_query (two tables, semi-join filter)",
            "compile_query",
            json.dumps(across_tables_query(models)),
        )
    ]
    # With another build of the module to compare with, each call runs with both, side by side.
    builds = [(None, "")] + ([(before, " [before]")] if before else [])
    calls = [
        (label + suffix, name, query, build)
        for label, name, query in calls
        for build, suffix in builds
        if build is None or name not in NEWER_FUNCTIONS
    ]
    rows = {
        label: {"seconds": float("inf")}
        for label in ["read files (C++)", "libyaml events (C++)"] + [c[0] for c in calls]
    }
    for _ in range(rounds):
        # Three parses per round: the baseline gets more chances at its best than any call.
        base = libyaml_baseline(binary, path, 3)
        rows["read files (C++)"]["seconds"] = min(
            rows["read files (C++)"]["seconds"], base["read_s"]
        )
        rows["libyaml events (C++)"]["seconds"] = min(
            rows["libyaml events (C++)"]["seconds"], base["parse_s"]
        )
        for label, name, query, build in calls:
            args = ("function", name, path, "1") + ((query,) if query else ())
            result = run_child(*args, module_dir=build)
            row = rows[label]
            row["seconds"] = min(row["seconds"], result["seconds"])
            row["peak_mb"] = max(row.get("peak_mb", 0), result["peak_mb"])
    # A reference only, and slow: measured once.
    pyyaml = run_child("pyyaml", path, "1")
    items = list(rows.items())
    rows = {**dict(items[:2]), "PyYAML CSafeLoader": pyyaml, **dict(items[2:])}
    shutil.rmtree(root)
    return {
        "models": models,
        "bytes": base["bytes"],
        "files": base["files"],
        "libyaml": rows["libyaml events (C++)"]["seconds"],
        "rows": rows,
    }


def cell_ms(row: dict) -> str:
    return f"{row['seconds'] * 1000:,.0f}"


def cell_ratio(row: dict, libyaml: float) -> str:
    return f"{row['seconds'] / libyaml:.2f}×"


def cell_peak(row: dict) -> str:
    return f"{row['peak_mb']:,.0f}" if row.get("peak_mb") is not None else ""


def print_table(results: list[dict]) -> None:
    head = ["function"]
    for r in results:
        size = f"{r['models']:,} models ({r['bytes'] / 1e6:.1f} MB)"
        head += [f"{size}: ms", "× libyaml", "peak MB"]
    if len(results) > 1:
        head.append(f"growth {results[0]['models']:,}→{results[-1]['models']:,}")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for label in results[0]["rows"]:
        cells = [label]
        for r in results:
            row = r["rows"][label]
            cells += [cell_ms(row), cell_ratio(row, r["libyaml"]), cell_peak(row)]
        if len(results) > 1:
            first, last = results[0]["rows"][label], results[-1]["rows"][label]
            cells.append(f"{last['seconds'] / first['seconds']:.1f}×")
        print("| " + " | ".join(cells) + " |")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        kind, *rest = sys.argv[2:]
        if kind == "pyyaml":
            result = child_pyyaml(rest[0], int(rest[1]))
        else:
            name, path, repeat, *query = rest
            result = child_function(name, path, int(repeat), query[0] if query else None)
        print(json.dumps(result))
        return

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--models", default="1000,10000", help="comma-separated project sizes (default 1000,10000)"
    )
    parser.add_argument(
        "--rounds",
        type=int,
        default=5,
        help="rounds of measurements (each figure keeps its best round)",
    )
    parser.add_argument("--yaml-bench", help="path of a built tarvix_yaml_bench")
    parser.add_argument(
        "--before",
        metavar="DIR",
        help="a directory holding another build of the module to compare with; "
        "its calls run in the same rounds",
    )
    options = parser.parse_args()

    import tarvix

    binary = yaml_bench_binary(options.yaml_bench)
    print(f"module: {tarvix.__file__}; {os.cpu_count()} CPUs; best of {options.rounds} rounds\n")
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for models in (int(m) for m in options.models.split(",")):
            results.append(measure(models, options.rounds, binary, Path(tmp), options.before))
    print_table(results)


if __name__ == "__main__":
    main()
