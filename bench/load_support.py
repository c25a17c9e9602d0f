"""What the load benchmarks share (serve_load.py, pg_load.py): the server under load, its
resident memory, HTTP requests written and read by hand, and the figures of a phase."""

from __future__ import annotations

import asyncio
import re
import subprocess
import sys
import time
from collections import Counter
from typing import Any, Awaitable, Callable, List

HOST = "127.0.0.1"


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Server:
    """`tarvix serve PATH` on a free loopback port (and, with `pg`, its PostgreSQL endpoint on
    another), stopped when the block ends."""

    def __init__(self, path: str, watch: bool = True, pg: bool = False) -> None:
        self.process = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "tarvix_cli",
                "serve",
                path,
                "--host",
                HOST,
                "--port",
                "0",
                *(["--pg", f"{HOST}:0"] if pg else []),
                "--watch" if watch else "--no-watch",
            ],
            stderr=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            text=True,
            cwd=path,
        )
        lines = [self.process.stderr.readline() for _ in range(2 if pg else 1)]
        found = [re.search(r":(\d+)$", line.strip()) for line in lines]
        if not all(found) or "http://" not in lines[0]:
            self.stop()
            raise SystemExit(f"the server did not start: {lines}")
        self.port = int(found[0].group(1))  # type: ignore[union-attr]
        self.pg_port = int(found[-1].group(1)) if pg else None  # type: ignore[union-attr]

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def request_bytes(method: str, route: str, body: bytes = b"") -> bytes:
    head = f"{method} {route} HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: {len(body)}\r\n"
    if body:
        head += "Content-Type: application/json\r\n"
    return (head + "\r\n").encode() + body


async def read_response(reader: asyncio.StreamReader) -> tuple[int, bytes]:
    status_line = await reader.readline()
    if not status_line:
        raise ConnectionError("closed")
    status = int(status_line.split()[1])
    length = 0
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    return status, await reader.readexactly(length)


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def timed_phase(
    clients: int, seconds: float, one: Callable[[int, float, List[float], Counter], Awaitable[Any]]
) -> dict:
    """Runs `one(index, until, latencies, counts)` for each of `clients` at once until `seconds`
    have passed; the answers per second, the latencies (p50, p99, max) and the counts."""
    latencies: List[float] = []
    counts: Counter = Counter()

    async def everyone() -> None:
        until = time.perf_counter() + seconds
        await asyncio.gather(*(one(i, until, latencies, counts) for i in range(clients)))

    start = time.perf_counter()
    asyncio.run(everyone())
    elapsed = time.perf_counter() - start
    return {
        "rps": len(latencies) / elapsed,
        "p50_ms": percentile(latencies, 0.50) * 1e3,
        "p99_ms": percentile(latencies, 0.99) * 1e3,
        "max_ms": max(latencies, default=float("nan")) * 1e3,
        "counts": dict(sorted(counts.items(), key=str)),
    }
