"""The servers under concurrent load: a model file saved again and again while clients of both
doors ask, the project served by a relative and by an absolute path, and a slow statement beside
quick ones on other connections."""

import http.client
import json
import os
import re
import select
import subprocess
import threading
from collections import Counter

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("sqlglot")
pytest.importorskip("uvicorn")

from cli_support import COMMAND, ORDER_ROWS, ORDERS, stop  # noqa: E402
from pg_support import (  # noqa: E402
    SLOW_FILES,
    Client,
    cstr,
    data_rows,
    endpoint,
    errors,
    message,
)

# The edit saved back and forth: order_count counts paid orders only.
PAID_ONLY = ORDERS.replace(
    "  - name: order_count\n    expr: COUNT(*)\n",
    "  - name: order_count\n    expr: COUNT(*)\n    filters: [\"status = 'paid'\"]\n",
)
COUNTS = {len(ORDER_ROWS), Counter(row[2] for row in ORDER_ROWS)["paid"]}


def _save(path, text):
    saving = path + ".saving"
    with open(saving, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(saving, path)


class _Served:
    """`tarvix serve PATH --port 0 --pg 127.0.0.1:0` run from `cwd`: both addresses."""

    def __init__(self, path, cwd):
        self.process = subprocess.Popen(
            [str(COMMAND), "serve", path, "--port", "0", "--pg", "127.0.0.1:0"],
            stderr=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            text=True,
            cwd=cwd,
        )
        self.http = self.pg = None
        try:
            for _ in range(2):
                line = self.process.stderr.readline().strip()
                if found := re.search(r"http://([^ ]+):(\d+)$", line):
                    self.http = (found.group(1), int(found.group(2)))
                elif found := re.search(r"PostgreSQL endpoint for .* on ([^ ]+):(\d+)$", line):
                    self.pg = (found.group(1), int(found.group(2)))
            assert self.http and self.pg, line
        except BaseException:
            self.close()
            raise

    def close(self):
        stop(self.process, 15)
        self.process.stderr.close()


def _ask_http(address):
    connection = http.client.HTTPConnection(*address, timeout=60)
    try:
        body = json.dumps({"query": {"metrics": ["order_count"]}}).encode()
        connection.request("POST", "/v1/query", body=body)
        response = connection.getresponse()
        answer = json.loads(response.read())
        if response.status != 200:
            return f"HTTP {response.status}: {answer}"
        return answer["rows"][0][0]
    finally:
        connection.close()


def _ask_pg(client):
    got = client.query("SELECT MEASURE(order_count) FROM orders")
    if errors(got):
        return f"PostgreSQL error: {errors(got)}"
    return int(data_rows(got)[0][0])


@pytest.mark.parametrize("relative", [True, False], ids=["relative path", "absolute path"])
def test_answers_hold_while_a_model_file_is_saved_again_and_again(make_sales, tmp_path, relative):
    root = make_sales()
    # The working directory holds data/orders.csv too, with other rows: a statement that read it
    # instead of the project's would count 1.
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "orders.csv").write_text(
        "order_id,customer_id,status,amount,created_at\n9,9,paid,1,2024-01-01 00:00:00\n"
    )
    served = _Served(os.path.basename(root) if relative else root, cwd=str(tmp_path))
    answers, failures = [], []
    done = threading.Event()

    def keep_asking(ask):
        while not done.is_set():
            try:
                answer = ask()
            except Exception as exc:  # noqa: BLE001 (every failure is reported by the test)
                answer = f"{type(exc).__name__}: {exc}"
            (answers if isinstance(answer, int) else failures).append(answer)

    clients = []
    try:
        threads = [
            threading.Thread(target=keep_asking, args=(lambda: _ask_http(served.http),))
            for _ in range(8)
        ]
        for _ in range(8):
            client = Client(served.pg, timeout=60)
            client.start()
            clients.append(client)
            threads.append(
                threading.Thread(target=keep_asking, args=(lambda c=client: _ask_pg(c),))
            )
        for thread in threads:
            thread.start()
        orders = os.path.join(root, "models", "orders.yml")
        for turn in range(20):
            _save(orders, PAID_ONLY if turn % 2 == 0 else ORDERS)
            done.wait(0.1)
        done.set()
        for thread in threads:
            thread.join(120)
    finally:
        done.set()
        for client in clients:
            client.close()
        served.close()
    assert failures == []
    assert answers and set(answers) <= COUNTS


def test_a_slow_statement_does_not_hold_up_quick_ones_on_other_connections(make_project):
    root = make_project(SLOW_FILES)
    with endpoint(root, "--setup", f"{root}/setup.sql", "--timeout", "600") as where:
        slow, quick = Client(where, timeout=60), Client(where, timeout=60)
        try:
            key = [body for kind, body in slow.start() if kind == b"K"][0]
            quick.start()
            slow.send(message(b"Q", cstr("SELECT k, MEASURE(total) FROM slow GROUP BY 1")))
            for _ in range(3):
                assert data_rows(quick.query("SELECT MEASURE(total) FROM quick")) == [("5",)]
            # The slow statement is still running: its connection has had no answer.
            assert select.select([slow.sock], [], [], 0)[0] == []
            slow.cancel_until_answered(where, key)
            slow.sock.settimeout(60)
            assert [e["C"] for e in errors(slow.until_ready())] == ["57014"]
        finally:
            slow.close()
            quick.close()
