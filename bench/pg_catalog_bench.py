"""Measures the PostgreSQL endpoint's catalog on a generated project of many models: how long
psql's first `\\dt` takes (the catalog is built for it), the next catalog reads, `\\d` of one
table (its reached dimensions found then), and the server's resident memory.

    python bench/pg_catalog_bench.py [--models 1000 10000] [--timeout 120] [--before DIR]

For each size it writes the project (bench/project_gen.py) to a temporary directory, starts
`tarvix serve PATH --pg 127.0.0.1:0 --no-watch`, and asks, on one connection, what psql asks
for `\\dt`, `\\dt` again, `\\dt+` (descriptions), `\\d` of a fact table (the lookup of its oid,
then its columns with their descriptions) and information_schema.columns of the same table.
Each answer's time is printed with its row count, and the server's resident memory after each
step and at its peak (VmHWM). With `--before DIR` the server imports the command's package from
DIR (the `python` folder of another tree) instead; a step that does not answer within
`--timeout` seconds ends that size's run.

Bounded: loopback only, one client, at most 600 seconds a statement; the server is stopped at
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
from pg_load import PgClient  # noqa: E402
from project_gen import prefix_of, write_project  # noqa: E402

MAX_TIMEOUT = 600.0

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


def run(models: int, timeout: float, before: Optional[str]) -> None:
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
            for line in asyncio.run(steps(server.pg_port, server.process.pid, table, timeout)):
                print(line, flush=True)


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
    arguments = parser.parse_args()
    timeout = min(max(arguments.timeout, 1.0), MAX_TIMEOUT)
    for models in arguments.models:
        run(models, timeout, arguments.before)


if __name__ == "__main__":
    main()
