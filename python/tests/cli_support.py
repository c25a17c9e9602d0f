"""Runs the installed `tarvix` command (once, or as a server until the test is done) and talks
to its MCP server, and small projects with data for it."""

import asyncio
import contextlib
import os
import re
import subprocess
import sysconfig
from pathlib import Path

import pytest

SCRIPTS = Path(sysconfig.get_path("scripts"))
COMMAND = SCRIPTS / "tarvix"
REPO = Path(__file__).resolve().parents[2]


def tarvix_run(*args, cwd=None, input=None, env=None):
    """Runs `tarvix ARGS…` as a subprocess and returns the CompletedProcess (text output). Where
    the command is not installed (the sanitized run calls the module built in place), the test
    is skipped from here on; the installed environments run it whole."""
    if not COMMAND.exists():
        pytest.skip("the tarvix command is not installed in this environment")
    return subprocess.run(
        [str(COMMAND), *args],
        cwd=cwd,
        input=input,
        env=env,
        capture_output=True,
        encoding="utf-8",
        errors="replace",
        timeout=120,
    )


@contextlib.contextmanager
def started(command, pattern, env=None, cwd=None):
    """Runs `command` (a list) as a server and yields the match of `pattern` on the first line it
    writes to standard error, the address it listens on; the server is stopped when the block
    ends, whatever happens."""
    process = subprocess.Popen(
        [str(part) for part in command],
        stderr=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
        text=True,
        env=env,
        cwd=cwd,
    )
    try:
        line = process.stderr.readline()
        found = re.search(pattern, line.strip())
        assert found, line + process.stderr.read()
        yield found
    finally:
        stop(process, 15)
        process.stderr.close()


def stop(process, seconds):
    """Ends a process started for a test: asked to stop, then killed if it has not within `seconds`."""
    process.terminate()
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def mcp_session(server, body):
    """Runs `body(client)` in a session with the MCP SDK's own client and returns what it returns:
    `server` is the StdioServerParameters of a server to start, the address of one serving HTTP,
    or a server object to talk to in this process."""
    from mcp import Client

    async def session():
        async with Client(server) as client:
            return await body(client)

    return asyncio.run(session())


def mcp_text(result):
    """The text blocks of a tool's result."""
    return [block.text for block in result.content]


def manifest(name="p", models="models/*.yml", connections=""):
    """A project manifest's text: the project's name, one model pattern and, where given, the
    lines of its `connections` mapping."""
    text = f"tarvix: 1\nproject:\n  name: {name}\nmodels:\n  - {models}\n"
    return (text + "connections:\n" + connections) if connections else text


MANIFEST = manifest()
SALES_MANIFEST = manifest("sales", connections="  wh:\n    kind: postgres\n")

ORDERS = """\
version: 1
source:
  format: csv
  location: data/orders.csv
table:
  name: orders
  description: One row per order.
columns:
  - name: order_id
    type: int64
    primary_key: true
  - name: customer_id
    type: int64
  - name: status
    type: string
  - name: amount
    type: decimal(12,2)
  - name: created_at
    type: timestamp
    time_dimension: true
metrics:
  - name: revenue
    expr: SUM(amount)
    description: Paid and shipped order value.
    filters: ["status IN ('paid', 'shipped')"]
    valid_grains: [month, year]
  - name: order_count
    expr: COUNT(*)
    description: Orders in any state.
  - name: top_order
    expr: MAX(order_id)
    description: The highest paid or shipped order number.
    filters: ["status IN ('paid', 'shipped')"]
relationships:
  - to: customers
    type: many_to_one
    on: customer_id
"""

CUSTOMERS = """\
version: 1
source:
  format: csv
  location: data/customers.csv
table:
  name: customers
  description: Registered customers.
columns:
  - name: customer_id
    type: int64
    primary_key: true
  - name: region
    type: string
"""

REFUNDS = """\
version: 1
source:
  format: postgres
  connection: wh
  schema: finance
  relation: fct_refunds
table:
  name: refunds
  description: Refunds booked in the warehouse.
columns:
  - name: order_id
    type: int64
  - name: refunded
    type: decimal(12,2)
metrics:
  - name: refund_total
    expr: SUM(refunded)
    description: Refunded value.
relationships:
  - to: orders
    type: many_to_one
    on: order_id
"""

# (order_id, customer_id, status, amount, created_at); amounts in cents to sum exactly.
ORDER_ROWS = [
    (1, 1, "paid", 1250, "2024-01-05 10:00:00"),
    (2, 1, "shipped", 990, "2024-01-20 12:30:00"),
    (3, 2, "cancelled", 5000, "2024-02-01 09:00:00"),
    (4, 3, "paid", 310, "2024-02-14 18:45:00"),
    (5, 2, "paid", 2005, "2024-03-03 08:15:00"),
    (6, 4, "refunded", 720, "2024-03-09 11:11:00"),
    (7, 3, "shipped", 100, "2024-03-31 23:59:00"),
]
CUSTOMER_ROWS = [(1, "EU"), (2, "NA"), (3, "EU"), (4, "APAC")]


def sales_files():
    """The files of a project with two local CSV tables and one warehouse table."""
    orders = "order_id,customer_id,status,amount,created_at\n" + "".join(
        f"{o},{c},{s},{a // 100}.{a % 100:02d},{t}\n" for o, c, s, a, t in ORDER_ROWS
    )
    customers = "customer_id,region\n" + "".join(f"{c},{r}\n" for c, r in CUSTOMER_ROWS)
    return {
        "semantic.yml": SALES_MANIFEST,
        "models/orders.yml": ORDERS,
        "models/customers.yml": CUSTOMERS,
        "models/refunds.yml": REFUNDS,
        "data/orders.csv": orders,
        "data/customers.csv": customers,
    }


def env_with(**extra):
    env = dict(os.environ)
    env.update(extra)
    return env
