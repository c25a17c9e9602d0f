"""Times `tarvix docs` and the playground's listing of a metric's dimensions on a generated project.

    python bench/docs_bench.py [--models 1000] [--rounds 3] [--no-docs] [--no-serve]

For each size it writes a generated project (bench/project_gen.py), then:
- runs `tarvix docs` in a fresh process and reports its wall time, its peak resident memory, the
  bytes and files it wrote and the largest file;
- starts `tarvix serve` on loopback and times what the playground asks for when a metric is
  chosen: `POST /v1/dimensions` for a metric reaching few tables (a sum) and for one reaching the
  whole project (a distinct count), and `GET /catalog/search-index.json`, which it loads once at
  start; each with the size of the answer. Every figure keeps its best round.

Not part of the test suite: it prints numbers and asserts nothing about them.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import project_gen  # noqa: E402
from load_support import HOST, Server  # noqa: E402


def run_docs(project: Path, out: Path) -> dict:
    """One `tarvix docs` run in a process of its own: seconds, peak MB, bytes, files, largest."""
    started = time.perf_counter()
    pid = os.spawnv(
        os.P_NOWAIT,
        sys.executable,
        [sys.executable, "-m", "tarvix_cli", "docs", str(project), "--out", str(out)],
    )
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - started
    if status != 0:
        raise SystemExit(f"tarvix docs failed with status {status}")
    sizes = [p.stat().st_size for p in out.rglob("*") if p.is_file()]
    return {
        "seconds": seconds,
        "peak_mb": usage.ru_maxrss / 1024,
        "mb_written": sum(sizes) / 1e6,
        "files": len(sizes),
        "largest_kb": max(sizes) / 1e3,
    }


def timed(port: int, method: str, route: str, body: object = None) -> tuple[float, int]:
    """Seconds until the whole answer is read, and its bytes."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(
        f"http://{HOST}:{port}{route}",
        data=data,
        method=method,
        headers={"Content-Type": "application/json"},
    )
    started = time.perf_counter()
    with urllib.request.urlopen(request, timeout=600) as response:
        size = len(response.read())
    return time.perf_counter() - started, size


def serve_figures(project: Path, models: int, rounds: int) -> dict:
    block = max(0, models // project_gen.BLOCK // 2)
    orders = f"{project_gen.prefix_of(block)}_orders"
    asks = {
        "dimensions of a sum": ("POST", "/v1/dimensions", {"metrics": [f"{orders}_revenue"]}),
        "dimensions of a distinct count": (
            "POST",
            "/v1/dimensions",
            {"metrics": [f"{orders}_count"]},
        ),
        "catalog search index": ("GET", "/catalog/search-index.json", None),
    }
    best: dict = {}
    with Server(str(project), watch=False) as server:
        for _ in range(rounds):
            for name, (method, route, body) in asks.items():
                seconds, size = timed(server.port, method, route, body)
                if name not in best or seconds < best[name][0]:
                    best[name] = (seconds, size)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--models", default="1000", help="comma-separated project sizes")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-docs", action="store_true", help="leave out `tarvix docs`")
    parser.add_argument("--no-serve", action="store_true", help="leave out the playground")
    args = parser.parse_args()
    for models in (int(n) for n in args.models.split(",")):
        with tempfile.TemporaryDirectory(prefix="tarvix-docs-bench-") as directory:
            project = Path(directory) / "project"
            project_gen.write_project(project, models)
            print(f"{models} models")
            if not args.no_docs:
                runs = [run_docs(project, Path(directory) / f"site{i}") for i in range(args.rounds)]
                fastest = min(runs, key=lambda r: r["seconds"])
                print(
                    f"  tarvix docs: {fastest['seconds']:.1f} s, peak "
                    f"{min(r['peak_mb'] for r in runs):.0f} MB, wrote {fastest['mb_written']:.1f} MB "
                    f"in {fastest['files']} files (largest {fastest['largest_kb']:.0f} kB)"
                )
            if not args.no_serve:
                for name, (seconds, size) in serve_figures(project, models, args.rounds).items():
                    print(f"  {name}: {seconds * 1000:.0f} ms, {size / 1e3:.0f} kB")


if __name__ == "__main__":
    main()
