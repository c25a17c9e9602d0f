"""`tarvix serve`: the HTTP API against a running server on loopback, with a real HTTP client."""

import contextlib
import http.client
import importlib.util
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cli_support import COMMAND, MANIFEST, mcp_session, started

import tarvix

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")


def model(table, expr="SUM(amount)"):
    return (
        f"version: 1\nsource:\n  format: parquet\n  location: data/{table}.parquet\ntable:\n  name: {table}\n"
        "  description: A table.\ncolumns:\n  - name: amount\n    type: decimal(12,2)\n    description: An amount.\n"
        f"metrics:\n  - name: {table}_total\n    expr: {expr}\n    description: The total.\n"
    )


def write(root, relative, text):
    target = Path(root) / relative
    saving = target.with_name(target.name + ".saving")
    saving.write_text(text, encoding="utf-8")
    os.replace(saving, target)


@contextlib.contextmanager
def running(path, *args, env=None):
    """Runs `tarvix serve PATH --port 0 ARGS…` and yields (host, port) once it listens."""
    with started(
        [COMMAND, "serve", path, "--port", "0", *args], r"http://([^ ]+):(\d+)$", env=env
    ) as found:
        yield found.group(1), int(found.group(2))


def call(address, method, route, body=None, headers=None):
    """One request; returns (status, headers with lowercase names, the body: JSON when it says so)."""
    connection = http.client.HTTPConnection(*address, timeout=30)
    try:
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        connection.request(method, route, body=data, headers=headers or {})
        response = connection.getresponse()
        raw = response.read()
        headers = {name.lower(): value for name, value in response.getheaders()}
        is_json = headers.get("content-type", "").startswith("application/json")
        return response.status, headers, json.loads(raw) if is_json else raw.decode()
    finally:
        connection.close()


@pytest.fixture
def project_dir(make_project):
    return make_project(
        {"semantic.yml": MANIFEST, "models/a.yml": model("a"), "models/b.yml": model("b")}
    )


def test_routes_answer_as_the_functions(project_dir):
    query = {"metrics": ["a_total"]}
    with running(project_dir) as address:
        assert call(address, "GET", "/healthz")[::2] == (200, {"status": "ok"})
        assert call(address, "GET", "/v1/meta")[::2] == (200, tarvix.compile_bundle(project_dir))
        assert call(address, "GET", "/v1/check")[::2] == (
            200,
            {"findings": tarvix.check(project_dir)},
        )
        status, headers, answer = call(
            address, "POST", "/v1/sql", {"query": query, "dialect": "postgres"}
        )
        assert (status, answer) == (200, tarvix.compile_query(project_dir, query, "postgres"))
        assert headers["tarvix-project-state"] == "current"
        with pytest.raises(tarvix.QueryError) as refused:
            tarvix.generate_sql(project_dir, {"metrics": ["a_totl"]})
        cases = [
            # The query error's JSON with its readable message beside the code.
            (
                {"query": {"metrics": ["a_totl"]}},
                422,
                {
                    **json.loads(str(refused.value)),
                    "message": 'unknown metric `a_totl`; did you mean one of ["a_total", "b_total"]',
                },
            ),
            ({"query": {"metrics": "a_total"}}, 422, "bad_query"),
            ({"query": query, "dialect": "nope"}, 400, "unknown_dialect"),
            ({"query": query, "dialect": 3}, 400, "bad_body"),
            ({"metrics": ["a_total"]}, 400, "bad_body"),
            ([], 400, "bad_body"),
            (b"{", 400, "bad_body"),
            (b'{"query": NaN}', 400, "bad_body"),
            (b"\xff", 400, "bad_body"),
        ]
        for body, status, expected in cases:
            got_status, _, got = call(address, "POST", "/v1/sql", body)
            assert got_status == status, body
            assert got == expected if isinstance(expected, dict) else got["code"] == expected, (
                body,
                got,
            )
        assert call(address, "GET", "/nowhere")[::2] == (
            404,
            {"code": "not_found", "message": "Not Found"},
        )
        assert call(address, "GET", "/v1/sql")[0] == 405


def test_edits_are_seen_by_the_next_request_and_a_broken_edit_keeps_sql_answering(project_dir):
    query = {"query": {"metrics": ["a_total"]}}
    with running(project_dir, "--no-watch") as address:
        first = call(address, "POST", "/v1/sql", query)[2]["sql"]
        write(project_dir, "models/a.yml", model("a", "MAX(amount)"))
        edited = call(address, "POST", "/v1/sql", query)[2]["sql"]
        assert edited != first and edited == tarvix.generate_sql(project_dir, query["query"])
        write(project_dir, "models/b.yml", "version: 1\ncolumns: [\n")
        with pytest.raises(ValueError) as broken:
            tarvix.validate(project_dir)
        assert call(address, "GET", "/v1/meta")[::2] == (
            503,
            {"code": "load_error", "message": str(broken.value)},
        )
        # The check reads on past the broken file and says where it is broken.
        status, _, answer = call(address, "GET", "/v1/check")
        assert status == 200
        assert [
            (f["file"], f["line"], f["rule"])
            for f in answer["findings"]
            if f["severity"] == "error"
        ] == [("models/b.yml", 3, "parse-error")]
        status, headers, answer = call(address, "POST", "/v1/sql", query)
        assert (status, headers["tarvix-project-state"]) == (200, "stale")
        assert (answer["sql"], answer["stale"]) == (edited, {"load_error": str(broken.value)})
        write(project_dir, "models/b.yml", model("b"))
        status, headers, answer = call(address, "POST", "/v1/sql", query)
        assert (status, headers["tarvix-project-state"], answer) == (
            200,
            "current",
            tarvix.compile_query(project_dir, query["query"]),
        )
        assert answer["sql"] == edited
        assert call(address, "GET", "/v1/meta")[0] == 200


def test_with_a_watcher_changes_are_seen_soon_after(project_dir):
    pytest.importorskip("watchfiles")
    query = {"query": {"metrics": ["a_total"]}}

    def sql_within(address, seconds, wanted):
        deadline = time.monotonic() + seconds
        while True:
            answer = call(address, "POST", "/v1/sql", query)[2]
            if answer.get("sql") == wanted or time.monotonic() > deadline:
                return answer
            time.sleep(0.02)

    with running(project_dir, "--watch") as address:
        assert call(address, "POST", "/v1/sql", query)[2] == tarvix.compile_query(
            project_dir, query["query"]
        )
        for expr in ("MAX(amount)", "MIN(amount)"):
            write(project_dir, "models/a.yml", model("a", expr))
            wanted = tarvix.generate_sql(project_dir, query["query"])
            assert sql_within(address, 10, wanted)["sql"] == wanted
        write(project_dir, "models/a.yml", "version: 1\ncolumns: [\n")
        deadline = time.monotonic() + 10
        while call(address, "GET", "/v1/meta")[0] != 503 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert call(address, "GET", "/v1/meta")[0] == 503


def test_hostile_bodies_are_refused_and_the_server_keeps_serving(project_dir):
    with running(project_dir, "--body-timeout", "1") as address:
        huge = b'{"query": "' + b"x" * (2 << 20) + b'"}'
        assert call(address, "POST", "/v1/sql", huge)[0] == 413

        # Without a declared length (chunked), the size is counted as the body arrives.
        def chunks():
            for _ in range(40):
                yield b"x" * 65536

        connection = http.client.HTTPConnection(*address, timeout=30)
        connection.request("POST", "/v1/sql", body=chunks(), encode_chunked=True)
        assert connection.getresponse().status == 413
        connection.close()
        deep = b'{"query": ' + b"[" * 100000 + b"]" * 100000 + b"}"
        status, _, answer = call(address, "POST", "/v1/sql", deep)
        assert (status, answer["code"]) == (400, "bad_body")
        # Brackets inside strings do not count.
        status, _, answer = call(address, "POST", "/v1/sql", {"query": {"metrics": ["[" * 1000]}})
        assert (status, answer["code"]) == (422, "unknown_metric")
        # A slow client holds its own request only: others are answered meanwhile, and its body
        # times out.
        slow = socket.create_connection(address, timeout=30)
        slow.sendall(
            b"POST /v1/sql HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b'Content-Length: 100\r\n\r\n{"query"'
        )
        assert call(address, "GET", "/healthz")[0] == 200
        assert call(address, "POST", "/v1/sql", {"query": {"metrics": ["b_total"]}})[0] == 200
        reply = slow.recv(65536)
        assert reply.startswith(b"HTTP/1.1 408"), reply
        slow.close()
        assert call(address, "GET", "/healthz")[0] == 200


def test_query_runs_on_local_files(sales):
    pytest.importorskip("duckdb")
    query = {
        "metrics": ["order_count"],
        "dimensions": ["status"],
        "order_by": [{"field": "status"}],
    }
    with running(sales) as address:
        status, _, answer = call(address, "POST", "/v1/query", {"query": query, "max_rows": 3})
        assert status == 200, answer
        assert answer == {
            "sql": tarvix.generate_sql(sales, query),
            "columns": ["status", "order_count"],
            "rows": [["cancelled", 1], ["paid", 3], ["refunded", 1]],
            "truncated": True,
        }
        status, _, answer = call(
            address, "POST", "/v1/query", {"query": {"metrics": ["refund_total"]}}
        )
        assert (status, answer["code"]) == (422, "not_runnable")
        assert answer["message"].startswith("connection `wh` needs `dsn_env`")
        for max_rows in (0, 10001, "3", True):
            assert (
                call(address, "POST", "/v1/query", {"query": query, "max_rows": max_rows})[0] == 400
            )
        assert call(address, "POST", "/v1/query", {"query": {"metrics": ["nope"]}})[0] == 422


def test_routes_refuse_what_they_do_not_take_and_apply_what_they_do(sales):
    pytest.importorskip("duckdb")
    months = {
        "metrics": ["order_count"],
        "grain": "month",
        "order_by": [{"field": "created_at_month"}],
    }
    ranged = {**months, "time_range": {"start": "2024-02-01", "end": "2024-03-01"}}
    with running(sales) as address:
        status, _, whole = call(address, "POST", "/v1/query", {"query": months})
        assert status == 200 and [row[1] for row in whole["rows"]] == [2, 2, 3]
        status, _, within = call(address, "POST", "/v1/query", {"query": ranged})
        # DuckDB before 2.0 truncates a timestamp to a month as a date.
        assert status == 200 and [(row[0][:10], row[1]) for row in within["rows"]] == [
            ("2024-02-01", 2)
        ]
        assert call(address, "POST", "/v1/sql", {"query": ranged})[2] == tarvix.compile_query(
            sales, ranged
        )

        refused = [
            (
                "POST",
                "/v1/sql",
                {"query": months, "dialekt": "postgres"},
                400,
                "unknown_member",
                '/v1/sql does not take "dialekt"; its body takes "query", "dialect"',
            ),
            (
                "POST",
                "/v1/query",
                {"query": months, "dialect": "postgres", "rows": 5},
                400,
                "unknown_member",
                '/v1/query does not take "dialect", "rows"; its body takes "query", "max_rows"',
            ),
            (
                "GET",
                "/v1/meta?table=orders",
                None,
                400,
                "unknown_parameter",
                '/v1/meta takes no query parameter; unknown: "table"',
            ),
            (
                "GET",
                "/v1/check?select=x&ignore=y",
                None,
                400,
                "unknown_parameter",
                '/v1/check takes no query parameter; unknown: "ignore", "select"',
            ),
            (
                "GET",
                "/healthz?verbose=1",
                None,
                400,
                "unknown_parameter",
                '/healthz takes no query parameter; unknown: "verbose"',
            ),
            (
                "POST",
                "/v1/sql?dialect=postgres",
                {"query": months},
                400,
                "unknown_parameter",
                '/v1/sql takes no query parameter; unknown: "dialect"',
            ),
        ]
        for method, route, body, status, code, message in refused:
            assert call(address, method, route, body)[::2] == (
                status,
                {"code": code, "message": message},
            ), route
        # A query member the query does not take is refused by the module, naming every member.
        for route in ("/v1/sql", "/v1/query"):
            status, _, answer = call(
                address, "POST", route, {"query": {**months, "group_by": ["status"]}}
            )
            assert (status, answer["code"]) == (422, "bad_query"), route
            assert answer["message"].startswith(
                "bad query: unknown field `group_by`, expected one of `metrics`"
            )
            assert "`time_range`" in answer["message"]


def test_serve_and_mcp_run_where_setup_and_connection_say(shop):
    pytest.importorskip("duckdb")
    setup = os.path.join(shop, "warehouse.sql")
    headline = {
        "metrics": ["revenue"],
        "dimensions": ["customers.region"],
        "order_by": [{"field": "region"}],
    }
    expected = [["APAC", "16752.49"], ["EU", "16681.96"], ["NA", "16981.34"], [None, "7687.93"]]
    with running(shop) as address:
        status, _, answer = call(address, "POST", "/v1/query", {"query": headline})
        assert (status, answer["code"]) == (422, "not_runnable")
    with running(shop, "--setup", setup) as address:
        status, _, answer = call(address, "POST", "/v1/query", {"query": headline})
        assert (status, answer["rows"]) == (200, expected), answer
    with running(shop, "--connection", "nowhere") as address:
        status, _, answer = call(address, "POST", "/v1/query", {"query": headline})
        assert (status, answer["code"]) == (422, "not_runnable")
        assert answer["message"].startswith("unknown connection `nowhere`")
    if sys.version_info >= (3, 10) and importlib.util.find_spec("mcp") is not None:
        from mcp import StdioServerParameters

        async def body(client):
            return await client.call_tool("run_query", headline)

        parameters = StdioServerParameters(
            command=str(COMMAND), args=["mcp", shop, "--setup", setup]
        )
        assert mcp_session(parameters, body).structured_content["rows"] == expected


def test_a_flood_past_the_limit_is_refused_and_the_server_recovers(project_dir):
    with running(project_dir, "--max-requests", "3", "--body-timeout", "30") as address:
        # Three requests whose bodies are slow to come hold every place.
        slow = []
        for _ in range(3):
            client = socket.create_connection(address, timeout=30)
            client.sendall(b"POST /v1/sql HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
            slow.append(client)
        deadline = time.monotonic() + 10
        status, headers, answer = call(address, "GET", "/healthz")
        while status != 503 and time.monotonic() < deadline:
            time.sleep(0.05)
            status, headers, answer = call(address, "GET", "/healthz")
        assert (status, answer["code"], headers["retry-after"]) == (503, "busy", "1")
        for client in slow:
            client.close()
        deadline = time.monotonic() + 10
        while call(address, "GET", "/healthz")[0] != 200 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert call(address, "POST", "/v1/sql", {"query": {"metrics": ["a_total"]}})[0] == 200


def test_token_and_cors(project_dir):
    env = {**os.environ, "TARVIX_TEST_TOKEN": "s3cret"}
    with running(project_dir, "--token-env", "TARVIX_TEST_TOKEN", env=env) as address:
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "s3cret"}):
            status, sent, answer = call(address, "GET", "/healthz", headers=headers)
            assert (status, answer["code"], sent["www-authenticate"]) == (
                401,
                "unauthorized",
                "Bearer",
            )
        assert call(address, "POST", "/v1/sql", {"query": {"metrics": ["a_total"]}})[0] == 401
        assert (
            call(address, "GET", "/healthz", headers={"Authorization": "Bearer s3cret"})[0] == 200
        )
    # Without --cors no origin is allowed; with it, that origin only.
    with running(project_dir) as address:
        _, headers, _ = call(address, "GET", "/healthz", headers={"Origin": "http://app.example"})
        assert "access-control-allow-origin" not in headers
    with running(project_dir, "--cors", "http://app.example") as address:
        _, headers, _ = call(address, "GET", "/healthz", headers={"Origin": "http://app.example"})
        assert headers["access-control-allow-origin"] == "http://app.example"
        status, headers, _ = call(
            address,
            "OPTIONS",
            "/v1/sql",
            headers={"Origin": "http://app.example", "Access-Control-Request-Method": "POST"},
        )
        assert status == 200 and headers["access-control-allow-origin"] == "http://app.example"
        status, headers, _ = call(
            address,
            "OPTIONS",
            "/v1/sql",
            headers={"Origin": "http://evil.example", "Access-Control-Request-Method": "POST"},
        )
        assert status == 400 and "access-control-allow-origin" not in headers


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["--host", "0.0.0.0"],
            "binding to 0.0.0.0 needs a bearer token: --token-env VAR names a variable that holds it",
        ),
        (
            ["--token-env", "TARVIX_TEST_UNSET"],
            "--token-env TARVIX_TEST_UNSET: the variable is not set or empty",
        ),
    ],
)
def test_refuses_to_start_without_a_token_beyond_loopback(project_dir, args, message):
    env = {k: v for k, v in os.environ.items() if k != "TARVIX_TEST_UNSET"}
    result = subprocess.run(
        [str(COMMAND), "serve", project_dir, "--port", "0", *args],
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )
    assert (result.returncode, result.stderr.strip()) == (2, f"tarvix: {message}")


def test_refuses_a_project_that_does_not_load(tmp_path):
    result = subprocess.run(
        [str(COMMAND), "serve", str(tmp_path), "--port", "0"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (result.returncode, result.stderr.strip()) == (
        2,
        f"tarvix: manifest not found at {tmp_path}/semantic.yml",
    )


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the MCP SDK needs Python 3.10 or later")
def test_mcp_over_http_shares_the_warm_project(project_dir):
    pytest.importorskip("mcp")

    async def body(client):
        first = await client.call_tool("generate_sql", {"metrics": ["a_total"]})
        write(project_dir, "models/a.yml", model("a", "MIN(amount)"))
        second = await client.call_tool("generate_sql", {"metrics": ["a_total"]})
        # generate_sql answers compile_query's dict; its statement is generate_sql's here.
        return [first.structured_content["sql"]], [second.structured_content["sql"]]

    with running(project_dir) as (host, port):
        before = tarvix.generate_sql(project_dir, {"metrics": ["a_total"]})
        first, second = mcp_session(f"http://{host}:{port}/mcp", body)
        assert first == [before]
        assert second == [tarvix.generate_sql(project_dir, {"metrics": ["a_total"]})] != first
        # The HTTP API answers from the same project.
        assert (
            call((host, port), "POST", "/v1/sql", {"query": {"metrics": ["a_total"]}})[2]["sql"]
            == second[0]
        )
