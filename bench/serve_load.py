"""Puts `tarvix serve` under load on loopback and prints what it sustained.

    python bench/serve_load.py [--models 1000,10000] [--clients 64] [--seconds 30] [--edits]

For each size it writes a generated project (bench/project_gen.py), starts `tarvix serve` on
127.0.0.1 with a free port (refreshing on file events, or with --no-watch before every
request), and runs N clients, each on its own keep-alive connection, for a fixed
time against the server's constant route (`GET /healthz`, the cost of the HTTP stack itself) and
then against `POST /v1/sql` with a mix of queries. It reports requests per second, latency
(p50, p99, max), answers by status, the ratio of the two rates, and the server's resident memory
at start and end. With --edits a second run rewrites one model file every second during the
load (a new file renamed into place, switching between two versions of a metric) and checks
every answer against the answers of the versions that existed: no 5xx, no answer of no version.

Bounded: loopback only, at most 1,024 clients and 600 seconds a phase; the server is stopped at
the end whatever happens. Not part of the test suite.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import project_gen  # noqa: E402
from load_support import (  # noqa: E402
    HOST,
    Server,
    read_response,
    request_bytes,
    rss_mb,
    timed_phase,
)

MAX_CLIENTS = 1024
MAX_SECONDS = 600


async def client(
    port: int, requests: list[bytes], until: float, latencies: list[float], statuses: Counter, check
) -> None:
    reader, writer = await asyncio.open_connection(HOST, port)
    i = 0
    try:
        while time.perf_counter() < until:
            payload = requests[i % len(requests)]
            i += 1
            start = time.perf_counter()
            writer.write(payload)
            try:
                status, body = await read_response(reader)
            except (ConnectionError, asyncio.IncompleteReadError):
                statuses["closed"] += 1
                writer.close()
                reader, writer = await asyncio.open_connection(HOST, port)
                continue
            latencies.append(time.perf_counter() - start)
            statuses[status] += 1
            if check is not None:
                check(status, body)
    finally:
        writer.close()


def run_phase(port: int, clients: int, seconds: float, requests: list[bytes], check=None) -> dict:
    def one(index: int, until: float, latencies: list[float], statuses: Counter):
        return client(port, requests, until, latencies, statuses, check)

    result = timed_phase(clients, seconds, one)
    result["statuses"] = result.pop("counts")
    return result


def sql_requests(models: int) -> list[bytes]:
    mix = []
    for query in project_gen.queries(models).values():
        for dialect in ("duckdb", "postgres", "snowflake"):
            mix.append(
                request_bytes(
                    "POST", "/v1/sql", json.dumps({"query": query, "dialect": dialect}).encode()
                )
            )
    return mix


def show(label: str, result: dict) -> None:
    print(
        f"  {label:<28} {result['rps']:>8,.0f} req/s   p50 {result['p50_ms']:6.1f} ms   "
        f"p99 {result['p99_ms']:6.1f} ms   max {result['max_ms']:7.1f} ms   {result['statuses']}"
    )


def load_run(root: Path, models: int, clients: int, seconds: float, watch: bool) -> None:
    with Server(str(root), watch) as server:
        start_mb = rss_mb(server.process.pid)
        constant = run_phase(server.port, clients, seconds, [request_bytes("GET", "/healthz")])
        sql = run_phase(server.port, clients, seconds, sql_requests(models))
        end_mb = rss_mb(server.process.pid)
    print(
        f"{models:,} models, {clients} clients, {seconds:g} s a phase{', --watch' if watch else ', --no-watch'}"
    )
    show("GET /healthz (constant)", constant)
    show("POST /v1/sql", sql)
    print(
        f"  /v1/sql rate / constant rate: {sql['rps'] / constant['rps']:.2f}×   "
        f"server memory {start_mb:.0f} MB at start, {end_mb:.0f} MB at end"
    )


def edit_run(root: Path, models: int, clients: int, seconds: float, watch: bool) -> None:
    """Rewrites one model file every second during the load and checks every answer by content."""
    import tarvix

    query = project_gen.queries(models)["grain"]
    metric = query["metrics"][0]
    table = metric[: -len("_revenue")]
    edited = next(p for p in (root / "models").rglob(f"{table}.yml"))
    original = edited.read_text()
    variant = original.replace("expr: SUM(amount)", "expr: SUM(amount * 2)", 1)
    if variant == original:
        raise SystemExit(f"no metric expression to vary in {edited}")

    def save(text: str) -> None:
        saving = edited.with_name(edited.name + ".saving")
        saving.write_text(text)
        os.replace(saving, edited)

    answers = set()
    for text in (variant, original):
        save(text)
        answers.add(json.dumps(tarvix.compile_query(str(root), query), separators=(",", ":")))
    bad: Counter = Counter()

    def check(status: int, body: bytes) -> None:
        if status >= 500:
            bad["5xx"] += 1
        elif status == 200 and json.dumps(json.loads(body), separators=(",", ":")) not in answers:
            bad["answer of no version"] += 1

    stop = threading.Event()
    edits = 0

    def editor() -> None:
        nonlocal edits
        while not stop.wait(1.0):
            edits += 1
            save(variant if edits % 2 else original)

    requests = [request_bytes("POST", "/v1/sql", json.dumps({"query": query}).encode())]
    with Server(str(root), watch) as server:
        start_mb = rss_mb(server.process.pid)
        thread = threading.Thread(target=editor)
        thread.start()
        try:
            result = run_phase(server.port, clients, seconds, requests, check)
        finally:
            stop.set()
            thread.join()
        end_mb = rss_mb(server.process.pid)
    print(
        f"{models:,} models, {clients} clients, {seconds:g} s, one file rewritten every second ({edits} edits)"
        f"{', --watch' if watch else ', --no-watch'}"
    )
    show("POST /v1/sql", result)
    print(
        f"  faults: {dict(bad) or 'none'}   server memory {start_mb:.0f} MB at start, {end_mb:.0f} MB at end"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", default="1000,10000", help="comma-separated project sizes")
    parser.add_argument(
        "--clients", type=int, default=64, help=f"concurrent clients (at most {MAX_CLIENTS})"
    )
    parser.add_argument(
        "--seconds", type=float, default=30.0, help=f"seconds a phase (at most {MAX_SECONDS})"
    )
    parser.add_argument(
        "--edits", action="store_true", help="also the run that rewrites a file every second"
    )
    parser.add_argument(
        "--watch",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="serve with the file watcher (the default), or --no-watch: refresh before "
        "every request",
    )
    args = parser.parse_args()
    if not 1 <= args.clients <= MAX_CLIENTS or not 0 < args.seconds <= MAX_SECONDS:
        parser.error(f"--clients must be 1..{MAX_CLIENTS} and --seconds within (0, {MAX_SECONDS}]")
    with tempfile.TemporaryDirectory() as tmp:
        for models in (int(n) for n in args.models.split(",")):
            root = Path(tmp) / f"p{models}"
            project_gen.write_project(root, models)
            load_run(root, models, args.clients, args.seconds, args.watch)
            if args.edits:
                edit_run(root, models, args.clients, args.seconds, args.watch)


if __name__ == "__main__":
    main()
