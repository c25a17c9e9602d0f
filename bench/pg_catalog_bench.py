"""Measures the PostgreSQL endpoint's catalog on a generated project of many models: how long
psql's first `\\dt` takes (the catalog is built for it), the next catalog reads, `\\d` of one
table (its reached dimensions found then), and the server's resident memory.

    python bench/pg_catalog_bench.py [--models 1000 10000] [--timeout 120] [--before DIR]

For each size it writes the project (bench/project_gen.py) to a temporary directory, starts
`tarvix serve PATH --pg 127.0.0.1:0 --no-watch`, and asks, on one connection, what psql asks
for `\\dt`, `\\dt` again, `\\dt+` (descriptions), `\\d` of a fact table (the lookup of its oid,
then its columns with their descriptions) and information_schema.columns of the same table.
Then one client, and after it `--clients` at once (64 by default), each on its own connection,
ask for `--seconds` what a BI tool asks while it works: a semantic question on the fact table
parsed and described (compiled, not run: the generated project has no data), the table's oid
and its columns from the catalog; their answers per second and latencies (p50, p99) side by
side.
Each answer's time is printed with its row count, and the server's resident memory after each
step and at its peak (VmHWM). With `--before DIR` the server imports the command's package from
DIR (the `python` folder of another tree) instead; a step that does not answer within
`--timeout` seconds ends that size's run.

Bounded: loopback only, at most 256 clients, at most 600 seconds a statement or a phase; the server is stopped at
the end whatever happens. Not part of the test suite.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import List, Optional, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from load_support import Server  # noqa: E402
from pg_load import PgClient, pg_phase  # noqa: E402
from project_gen import prefix_of, write_project  # noqa: E402

MAX_TIMEOUT = 600.0
MAX_CLIENTS = 256

# What psql 16 sends for \dt, \dt+ and \d NAME (the first two of its statements; the others
# read catalogs that are empty here).
DT = (
    "SELECT n.nspname as \"Schema\", c.relname as \"Name\", CASE c.relkind WHEN 'r' THEN 'table' "
    "WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view' WHEN 'i' THEN 'index' "
    "WHEN 'S' THEN 'sequence' WHEN 't' THEN 'TOAST table' WHEN 'f' THEN 'foreign table' "
    "WHEN 'p' THEN 'partitioned table' WHEN 'I' THEN 'partitioned index' END as \"Type\", "
    'pg_catalog.pg_get_userbyid(c.relowner) as "Owner" FROM pg_catalog.pg_class c '
    "LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_am am ON am.oid = c.relam WHERE c.relkind IN ('r','p','') "
    "AND n.nspname <> 'pg_catalog' AND n.nspname !~ '^pg_toast' "
    "AND n.nspname <> 'information_schema' AND pg_catalog.pg_table_is_visible(c.oid) "
    "ORDER BY 1,2;"
)
DT_PLUS = (
    'SELECT n.nspname as "Schema", c.relname as "Name", '
    "CASE c.relkind WHEN 'r' THEN 'table' WHEN 'p' THEN 'partitioned table' END as \"Type\", "
    'pg_catalog.pg_get_userbyid(c.relowner) as "Owner", '
    "CASE c.relpersistence WHEN 'p' THEN 'permanent' WHEN 't' THEN 'temporary' "
    "WHEN 'u' THEN 'unlogged' END as \"Persistence\", am.amname as \"Access method\", "
    'pg_catalog.pg_size_pretty(pg_catalog.pg_table_size(c.oid)) as "Size", '
    "pg_catalog.obj_description(c.oid, 'pg_class') as \"Description\" "
    "FROM pg_catalog.pg_class c LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_am am ON am.oid = c.relam WHERE c.relkind IN ('r','p','') "
    "AND n.nspname <> 'pg_catalog' AND n.nspname !~ '^pg_toast' "
    "AND n.nspname <> 'information_schema' AND pg_catalog.pg_table_is_visible(c.oid) "
    "ORDER BY 1,2;"
)
LOOKUP = (
    "SELECT c.oid, n.nspname, c.relname FROM pg_catalog.pg_class c "
    "LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relname OPERATOR(pg_catalog.~) '^({table})$' COLLATE pg_catalog.default "
    "AND pg_catalog.pg_table_is_visible(c.oid) ORDER BY 2, 3;"
)
ATTRIBUTES = (
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "a.attidentity, a.attgenerated, a.attstorage, "
    "CASE WHEN a.attstattarget=-1 THEN NULL ELSE a.attstattarget END AS attstattarget, "
    "pg_catalog.col_description(a.attrelid, a.attnum) FROM pg_catalog.pg_attribute a "
    "WHERE a.attrelid = '{oid}' AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum;"
)
COLUMNS = (
    "SELECT column_name, data_type FROM information_schema.columns "
    "WHERE table_schema = 'public' AND table_name = '{table}' ORDER BY ordinal_position"
)


def memory(pid: int) -> Tuple[float, float]:
    """The process's resident memory now and at its peak, in MB."""
    found = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(("VmRSS:", "VmHWM:")):
                found[line.split(":")[0]] = int(line.split()[1]) / 1024
    return found.get("VmRSS", float("nan")), found.get("VmHWM", float("nan"))


async def steps(port: int, pid: int, table: str, timeout: float) -> List[str]:
    client = await PgClient.connect(port)
    lines = []
    try:
        oid: Optional[str] = None
        for label, sql in (
            ("first \\dt (the catalog is built)", DT),
            ("\\dt again", DT),
            ("\\dt+ (descriptions)", DT_PLUS),
            (f"\\d {table}: its oid", LOOKUP),
            (f"\\d {table}: its columns", ATTRIBUTES),
            (f"information_schema.columns of {table}", COLUMNS),
        ):
            text = sql.format(table=table, oid=oid)
            started = time.perf_counter()
            try:
                error, rows = await asyncio.wait_for(client.ask(text), timeout)
            except asyncio.TimeoutError:
                now, peak = memory(pid)
                lines.append(
                    f"  {label}: no answer within {timeout:.0f} s; server {now:,.0f} MB "
                    f"(peak {peak:,.0f} MB)"
                )
                break
            took = time.perf_counter() - started
            if sql is LOOKUP and rows:
                oid = rows[0][0]
            now, peak = memory(pid)
            outcome = f"error {error}" if error else f"{len(rows)} rows"
            lines.append(
                f"  {label}: {took * 1000:,.0f} ms, {outcome}; server {now:,.0f} MB "
                f"(peak {peak:,.0f} MB)"
            )
    finally:
        client.close()
    return lines


def run(models: int, timeout: float, before: Optional[str], clients: int, seconds: float) -> None:
    with tempfile.TemporaryDirectory(prefix="tarvix-pgcat-") as folder:
        root = Path(folder) / "project"
        write_project(root, models)
        table = f"{prefix_of(max(0, models // 20 // 2))}_orders"
        saved = os.environ.get("PYTHONPATH")
        if before:
            os.environ["PYTHONPATH"] = before
        try:
            server = Server(str(root), watch=False, pg=True)
        finally:
            if before:
                if saved is None:
                    os.environ.pop("PYTHONPATH", None)
                else:
                    os.environ["PYTHONPATH"] = saved
        with server:
            now, _ = memory(server.process.pid)
            print(f"{models:,} models ({'before: ' + before if before else 'this tree'}):")
            print(f"  server started: {now:,.0f} MB")
            assert server.pg_port is not None
            lines = asyncio.run(steps(server.pg_port, server.process.pid, table, timeout))
            for line in lines:
                print(line, flush=True)
            if clients and not any("no answer" in line for line in lines):
                for line in under_load(server.pg_port, server.process.pid, table, clients, seconds):
                    print(line, flush=True)


def under_load(port: int, pid: int, table: str, clients: int, seconds: float) -> List[str]:
    """One client, then `clients` at once, each asking in turn a semantic question (parsed and
    described), a table's oid and its columns; a line each, and the server's memory after."""
    oid = asyncio.run(_oid(port, table))
    work = [
        f"SELECT status, MEASURE({table}_revenue) FROM {table} GROUP BY 1",
        LOOKUP.format(table=table),
        ATTRIBUTES.format(oid=oid),
    ]
    lines = []
    for count in (1, clients):
        described = pg_phase(port, count, seconds, work[:1], describe=True)
        catalog = pg_phase(port, count, seconds, work[1:])
        now, peak = memory(pid)
        for label, result in (("question described", described), ("catalog reads", catalog)):
            lines.append(
                f"  {count:>3} client{'s' if count > 1 else ' '} {label:<18} "
                f"{result['rps']:>7,.0f} /s  p50 {result['p50_ms']:7.1f} ms  "
                f"p99 {result['p99_ms']:7.1f} ms  {result['outcomes']}"
            )
        lines.append(f"      server {now:,.0f} MB (peak {peak:,.0f} MB)")
    return lines


async def _oid(port: int, table: str) -> Optional[str]:
    client = await PgClient.connect(port)
    try:
        _, rows = await client.ask(LOOKUP.format(table=table))
    finally:
        client.close()
    return rows[0][0] if rows else None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument(
        "--timeout",
        type=float,
        default=120.0,
        help=f"seconds a statement (at most {MAX_TIMEOUT:.0f})",
    )
    parser.add_argument("--before", help="the python folder of another tree, for its server")
    parser.add_argument(
        "--clients",
        type=int,
        default=64,
        help=f"clients at once (0: no load; at most {MAX_CLIENTS})",
    )
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds a load phase")
    arguments = parser.parse_args()
    timeout = min(max(arguments.timeout, 1.0), MAX_TIMEOUT)
    clients = min(max(arguments.clients, 0), MAX_CLIENTS)
    seconds = min(max(arguments.seconds, 1.0), MAX_TIMEOUT)
    for models in arguments.models:
        run(models, timeout, arguments.before, clients, seconds)


if __name__ == "__main__":
    main()
