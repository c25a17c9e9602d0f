"""Puts the PostgreSQL endpoint of `tarvix serve --pg` under load on loopback and prints what it
sustained, beside the HTTP API of the same server (one warm project answers both).

    python bench/pg_load.py [--clients 64] [--seconds 15] [--watch]

It copies examples/shop to a temporary directory, starts `tarvix serve COPY --port 0 --pg
127.0.0.1:0`, and runs N clients at once, each on its own connection, for a
fixed time: against `POST /v1/sql` (compile only), `POST /v1/query` (compile and run), the
PostgreSQL endpoint's Parse and Describe (parse and compile, the extended protocol) and its simple
query protocol (parse, compile and run), with a mix of questions on the orders table (local
Parquet, so both run them in the same embedded DuckDB session). It reports answers per second,
latency (p50, p99, max), errors, and the server's resident memory. A last run rewrites
orders.yml every second (revenue switching between SUM(amount) and SUM(amount * 2), a new file
renamed into place) while the PostgreSQL clients ask for revenue by status, and checks every
answer against the answers of the two versions: no error, no answer of no version.

Bounded: loopback only, at most 512 clients and 300 seconds a phase; the server is stopped at
the end whatever happens. Not part of the test suite.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import struct
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path
from typing import Callable, List, Optional, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from load_support import (  # noqa: E402
    HOST,
    Server,
    read_response,
    request_bytes,
    rss_mb,
    timed_phase,
)

MAX_CLIENTS = 512
MAX_SECONDS = 300
SHOP = HERE.parent / "examples" / "shop"

# The same questions in both forms: (SQL for the PostgreSQL endpoint, the semantic query).
QUESTIONS = [
    (
        "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 ORDER BY 1",
        {"metrics": ["revenue"], "dimensions": ["status"], "order_by": [{"field": "status"}]},
    ),
    (
        "SELECT DATE_TRUNC('month', created_at), MEASURE(order_count) FROM orders GROUP BY 1 ORDER BY 1",
        {"metrics": ["order_count"], "grain": "month", "order_by": [{"field": "created_at_month"}]},
    ),
    (
        "SELECT MEASURE(average_order_value) FROM orders WHERE status IN ('paid', 'shipped')",
        {"metrics": ["average_order_value"], "filters": ["status IN ('paid', 'shipped')"]},
    ),
    (
        "SELECT status, MEASURE(order_count) FROM orders WHERE created_at >= '2025-03-01' GROUP BY 1 "
        "ORDER BY 2 DESC LIMIT 3",
        {
            "metrics": ["order_count"],
            "dimensions": ["status"],
            "time_range": {"start": "2025-03-01"},
            "order_by": [{"field": "order_count", "desc": True}],
            "limit": 3,
        },
    ),
]
REVENUE_BY_STATUS = QUESTIONS[0][0]


# --- a bare PostgreSQL client (the simple query protocol) -------------------------------------


class PgClient:
    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader, self.writer = reader, writer

    @classmethod
    async def connect(cls, port: int) -> "PgClient":
        reader, writer = await asyncio.open_connection(HOST, port)
        body = struct.pack("!i", 196608) + b"user\x00bench\x00database\x00shop\x00\x00"
        writer.write(struct.pack("!i", len(body) + 4) + body)
        client = cls(reader, writer)
        await client.until_ready()
        return client

    async def message(self) -> Tuple[bytes, bytes]:
        head = await self.reader.readexactly(5)
        (length,) = struct.unpack("!i", head[1:])
        return head[:1], await self.reader.readexactly(length - 4)

    async def until_ready(self) -> List[Tuple[bytes, bytes]]:
        out = []
        while True:
            kind, body = await self.message()
            out.append((kind, body))
            if kind == b"Z":
                return out

    async def ask(self, sql: str) -> Tuple[Optional[str], List[Tuple[Optional[str], ...]]]:
        """(the error's SQLSTATE or None, the rows as text)."""
        payload = sql.encode() + b"\x00"
        self.writer.write(b"Q" + struct.pack("!i", len(payload) + 4) + payload)
        rows, error = [], None
        for kind, body in await self.until_ready():
            if kind == b"D":
                rows.append(_row(body))
            elif kind == b"E":
                error = (
                    dict((p[:1], p[1:]) for p in body.split(b"\x00") if p).get(b"C", b"?").decode()
                )
        return error, rows

    async def describe(self, sql: str) -> Tuple[Optional[str], List[Tuple[Optional[str], ...]]]:
        """Parse, Describe and Sync: the statement is compiled, not run (its columns come back)."""
        text = b"\x00" + sql.encode() + b"\x00" + struct.pack("!h", 0)
        self.writer.write(
            b"P"
            + struct.pack("!i", len(text) + 4)
            + text
            + b"D"
            + struct.pack("!i", 6)
            + b"S\x00"
            + b"S"
            + struct.pack("!i", 4)
        )
        error = None
        for kind, body in await self.until_ready():
            if kind == b"E":
                error = (
                    dict((p[:1], p[1:]) for p in body.split(b"\x00") if p).get(b"C", b"?").decode()
                )
        return error, []

    def close(self) -> None:
        self.writer.close()


def _row(body: bytes) -> Tuple[Optional[str], ...]:
    (count,) = struct.unpack("!h", body[:2])
    at, values = 2, []
    for _ in range(count):
        (size,) = struct.unpack("!i", body[at : at + 4])
        at += 4
        values.append(None if size < 0 else body[at : at + size].decode())
        at += max(size, 0)
    return tuple(values)


# --- phases ----------------------------------------------------------------------------------


def run_phase(
    clients: int,
    seconds: float,
    one: Callable[[int, float, List[float], Counter], "asyncio.Future"],
) -> dict:
    result = timed_phase(clients, seconds, one)
    result["outcomes"] = result.pop("counts")
    return result


def http_phase(port: int, clients: int, seconds: float, route: str) -> dict:
    payloads = [
        request_bytes(
            "POST",
            route,
            json.dumps(
                {"query": q, "max_rows": 1000} if route == "/v1/query" else {"query": q}
            ).encode(),
        )
        for _, q in QUESTIONS
    ]

    async def one(index: int, until: float, latencies: List[float], outcomes: Counter) -> None:
        reader, writer = await asyncio.open_connection(HOST, port)
        i = index
        try:
            while time.perf_counter() < until:
                start = time.perf_counter()
                writer.write(payloads[i % len(payloads)])
                i += 1
                status, _ = await read_response(reader)
                latencies.append(time.perf_counter() - start)
                outcomes[status] += 1
        finally:
            writer.close()

    return run_phase(clients, seconds, one)


def pg_phase(
    port: int,
    clients: int,
    seconds: float,
    questions: List[str],
    check: Optional[Callable[[Optional[str], list], Optional[str]]] = None,
    describe: bool = False,
) -> dict:
    async def one(index: int, until: float, latencies: List[float], outcomes: Counter) -> None:
        client = await PgClient.connect(port)
        i = index
        try:
            while time.perf_counter() < until:
                start = time.perf_counter()
                ask = client.describe if describe else client.ask
                error, rows = await ask(questions[i % len(questions)])
                i += 1
                latencies.append(time.perf_counter() - start)
                outcomes[error or "ok"] += 1
                if check is not None:
                    fault = check(error, rows)
                    if fault:
                        outcomes[fault] += 1
        finally:
            client.close()

    return run_phase(clients, seconds, one)


def show(label: str, result: dict) -> None:
    print(
        f"  {label:<34} {result['rps']:>8,.0f} /s   p50 {result['p50_ms']:6.1f} ms   "
        f"p99 {result['p99_ms']:6.1f} ms   max {result['max_ms']:7.1f} ms   {result['outcomes']}"
    )


async def ask_once(port: int, sql: str) -> list:
    client = await PgClient.connect(port)
    try:
        error, rows = await client.ask(sql)
    finally:
        client.close()
    if error:
        raise SystemExit(f"{sql}: error {error}")
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--clients", type=int, default=64, help=f"concurrent clients (at most {MAX_CLIENTS})"
    )
    parser.add_argument(
        "--seconds", type=float, default=15.0, help=f"seconds a phase (at most {MAX_SECONDS})"
    )
    parser.add_argument(
        "--watch",
        action="store_true",
        help="serve with --watch (refresh on file events); else with --no-watch",
    )
    args = parser.parse_args()
    if not 1 <= args.clients <= MAX_CLIENTS or not 0 < args.seconds <= MAX_SECONDS:
        parser.error(f"--clients must be 1..{MAX_CLIENTS} and --seconds within (0, {MAX_SECONDS}]")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "shop"
        shutil.copytree(SHOP, root)
        model = root / "models" / "orders.yml"
        original = model.read_text()
        variant = original.replace("expr: SUM(amount)\n", "expr: SUM(amount * 2)\n", 1)
        assert variant != original

        def save(text: str) -> None:
            saving = model.with_name(model.name + ".saving")
            saving.write_text(text)
            os.replace(saving, model)

        with Server(str(root), args.watch, pg=True) as server:
            assert server.pg_port is not None
            start_mb = rss_mb(server.process.pid)
            print(
                f"examples/shop, {args.clients} clients, {args.seconds:g} s a phase"
                f"{', --watch' if args.watch else ''}"
            )
            show(
                "HTTP POST /v1/sql (compile)",
                http_phase(server.port, args.clients, args.seconds, "/v1/sql"),
            )
            show(
                "HTTP POST /v1/query (compile, run)",
                http_phase(server.port, args.clients, args.seconds, "/v1/query"),
            )
            show(
                "PostgreSQL Parse+Describe (compile)",
                pg_phase(
                    server.pg_port,
                    args.clients,
                    args.seconds,
                    [q for q, _ in QUESTIONS],
                    describe=True,
                ),
            )
            show(
                "PostgreSQL (parse, compile, run)",
                pg_phase(server.pg_port, args.clients, args.seconds, [q for q, _ in QUESTIONS]),
            )
            mid_mb = rss_mb(server.process.pid)

            answers = set()
            for text in (variant, original):
                save(text)
                time.sleep(1.5 if args.watch else 0)
                answers.add(tuple(asyncio.run(ask_once(server.pg_port, REVENUE_BY_STATUS))))

            def check(error: Optional[str], rows: list) -> Optional[str]:
                if error is None and tuple(rows) not in answers:
                    return "answer of no version"
                return None

            stop = threading.Event()
            edits = 0

            def editor() -> None:
                nonlocal edits
                while not stop.wait(1.0):
                    edits += 1
                    save(variant if edits % 2 else original)

            thread = threading.Thread(target=editor)
            thread.start()
            try:
                edited = pg_phase(
                    server.pg_port, args.clients, args.seconds, [REVENUE_BY_STATUS], check
                )
            finally:
                stop.set()
                thread.join()
            end_mb = rss_mb(server.process.pid)
        print(f"  orders.yml rewritten every second ({edits} edits):")
        show("PostgreSQL revenue by status", edited)
        print(
            f"  server memory {start_mb:.0f} MB at start, {mid_mb:.0f} MB after the load, {end_mb:.0f} MB at end"
        )


if __name__ == "__main__":
    main()
