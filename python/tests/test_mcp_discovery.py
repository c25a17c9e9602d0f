"""The MCP server as an agent discovers a project with it, over stdio and over streamable HTTP
(`tarvix mcp PATH --http HOST:PORT`), with the MCP SDK's own client: the read-only tools, the
dimensions that go with metrics, refusals as JSON and argument mistakes in plain words."""

import json
import os
import subprocess
import sys
import urllib.error
import urllib.request

import pytest
from cli_support import mcp_session, mcp_text, sales_files, started

import tarvix

pytestmark = pytest.mark.skipif(
    sys.version_info < (3, 10), reason="the MCP SDK needs Python 3.10 or later"
)

COMMAND = [sys.executable, "-m", "tarvix_cli.main"]


def over_stdio(path, body):
    from mcp import StdioServerParameters

    parameters = StdioServerParameters(
        command=COMMAND[0], args=[*COMMAND[1:], "mcp", path], env=dict(os.environ)
    )
    return mcp_session(parameters, body)


def over_http(path, body):
    with started(
        [*COMMAND, "mcp", path, "--http", "127.0.0.1:0"], r"on (http://\S+/mcp)$"
    ) as address:
        return mcp_session(address.group(1), body)  # on the endpoint itself


TRANSPORTS = {"stdio": over_stdio, "http": over_http}


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
def test_discovery_and_refusals(sales, transport):
    async def body(client):
        tools = (await client.list_tools()).tools
        assert {"list_dimensions", "generate_sql", "describe_project"} <= {
            tool.name for tool in tools
        }
        for tool in tools:
            assert tool.annotations is not None and tool.annotations.read_only_hint is True, (
                tool.name
            )

        listed = await client.call_tool("list_dimensions", {"metrics": ["refund_total"]})
        assert not listed.is_error
        assert listed.structured_content["result"] == tarvix.dimensions(sales, ["refund_total"])

        query = {"metrics": ["revenue"], "dimensions": ["customers.region"], "grain": "month"}
        compiled = await client.call_tool("generate_sql", {**query, "dialect": "postgres"})
        assert compiled.structured_content == tarvix.compile_query(sales, query, "postgres")

        section = await client.call_tool("describe_project", {"table": "refunds"})
        assert mcp_text(section) == [tarvix.table_markdown(sales, "refunds").lstrip("\n")]

        # Refusals: the error's JSON, then its message.
        refusals = [
            (
                "list_dimensions",
                {"metrics": ["revnue"]},
                {"code": "unknown_metric", "name": "revnue", "suggestions": ["revenue"]},
            ),
            (
                "generate_sql",
                {"metrics": ["revenue"], "dimensions": ["refunds.refunded"]},
                {"code": "fan_out_join", "from": "orders", "to": "refunds"},
            ),
            (
                "describe_project",
                {"table": "order"},
                {"code": "unknown_table", "name": "order", "suggestions": ["orders"]},
            ),
            (
                "generate_sql",
                {"metrics": ["revenue"], "dialect": "oracle"},
                {"code": "unknown_dialect", "name": "oracle", "dialects": sorted(tarvix.DIALECTS)},
            ),
        ]
        for tool, arguments, error in refusals:
            refused = await client.call_tool(tool, arguments)
            assert refused.is_error and json.loads(mcp_text(refused)[0]) == error, (tool, arguments)
            assert len(mcp_text(refused)) == 2 and not mcp_text(refused)[1].startswith("{")

        # Arguments that do not fit the tool: plain words, each mistake named by where it is.
        mistakes = [
            ("generate_sql", {"dialect": ["duckdb"]}, ["`dialect` should be a valid string"]),
            ("list_dimensions", {"metrics": "revenue"}, ["`metrics` should be a valid list"]),
        ]
        for tool, arguments, parts in mistakes:
            answer = await client.call_tool(tool, arguments)
            assert answer.is_error, (tool, arguments)
            [said] = mcp_text(answer)
            assert said.startswith(f"the arguments of `{tool}` do not fit: "), said
            assert all(part in said for part in parts), said
            assert "validation error" not in said and "pydantic" not in said, said
        # A query member that does not read is answered as the module reads queries everywhere.
        unread = [
            (
                {"grain": "fortnight"},
                "bad query: unknown variant `fortnight`, expected one of `second`, `minute`, "
                "`hour`, `day`, `week`, `month`, `quarter`, `year`",
            ),
            ({"limit": "ten"}, 'bad query: invalid type: string "ten", expected u64'),
            ({"order_by": [{"desc": True}]}, "bad query: missing field `field`"),
        ]
        for member, said in unread:
            answer = await client.call_tool("run_query", {"metrics": ["revenue"], **member})
            assert answer.is_error and mcp_text(answer) == [said], member

    TRANSPORTS[transport](sales, body)


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
def test_query_tools_take_the_whole_query_and_refuse_arguments_they_do_not_know(sales, transport):
    described = tarvix.query_json_schema()

    async def body(client):
        tools = {tool.name: tool for tool in (await client.list_tools()).tools}
        # The query tools' arguments are the module's description of the query, member for member.
        for name in ("generate_sql", "run_query"):
            published = tools[name].input_schema
            assert published.get("required", []) == described["required"], name
            for member, schema in described["properties"].items():
                assert {
                    k: v for k, v in published["properties"][member].items() if k != "title"
                } == schema, member
        for tool in tools.values():
            assert tool.input_schema["additionalProperties"] is False, tool.name

        # A time range is applied, not dropped: the rows are those of its months only.
        months = {
            "metrics": ["order_count"],
            "grain": "month",
            "order_by": [{"field": "created_at_month"}],
        }
        ranged = {**months, "time_range": {"start": "2024-02-01", "end": "2024-03-01"}}
        whole = (await client.call_tool("run_query", months)).structured_content
        within = await client.call_tool("run_query", ranged)
        assert not within.is_error, mcp_text(within)
        assert [row[1] for row in whole["rows"]] == [2, 2, 3]
        # DuckDB before 2.0 truncates a timestamp to a month as a date.
        assert [(row[0][:10], row[1]) for row in within.structured_content["rows"]] == [
            ("2024-02-01", 2)
        ]
        compiled = await client.call_tool("generate_sql", {**ranged, "dialect": "postgres"})
        assert compiled.structured_content == tarvix.compile_query(sales, ranged, "postgres")

        # An argument a tool does not take is refused, naming every argument it takes.
        unknown = [
            ("run_query", {"metrics": ["revenue"], "group_by": ["status"]}, "group_by"),
            (
                "generate_sql",
                {"metrics": ["revenue"], "time_rnage": {"start": "2024-02-01"}},
                "time_rnage",
            ),
            ("describe_project", {"tabel": "orders"}, "tabel"),
            ("list_metrics", {"table": "orders"}, "table"),
            ("list_dimensions", {"metrics": ["revenue"], "table": "orders"}, "table"),
            ("dimension_values", {"dimension": "status", "like": "p%"}, "like"),
            ("validate", {"strict": True}, "strict"),
        ]
        assert {tool for tool, _, _ in unknown} == set(tools)
        for tool, arguments, wrong in unknown:
            answer = await client.call_tool(tool, arguments)
            taken = (
                ", ".join(f"`{name}`" for name in sorted(tools[tool].input_schema["properties"]))
                or "none"
            )
            assert answer.is_error and mcp_text(answer) == [
                f"the arguments of `{tool}` do not fit: `{wrong}` is not an argument of this tool; it takes {taken}"
            ], tool

    TRANSPORTS[transport](sales, body)


def test_a_member_the_module_adds_to_the_query_reaches_the_tools_whole(sales, monkeypatch):
    # The tools publish and pass on whatever members the module describes: a member described
    # but not (yet) read by this module arrives at the module, which names it.
    from tarvix_cli.servers import mcp_server

    schema = json.loads(json.dumps(tarvix.query_json_schema()))
    schema["properties"]["probe"] = {
        "type": "array",
        "items": {"type": "string"},
        "description": "A new member.",
    }
    monkeypatch.setattr(mcp_server, "QUERY_SCHEMA", schema)

    async def body(client):
        tools = {tool.name: tool for tool in (await client.list_tools()).tools}
        assert (
            tools["run_query"].input_schema["properties"]["probe"]["description"] == "A new member."
        )
        return await client.call_tool("generate_sql", {"metrics": ["revenue"], "probe": ["x"]})

    answer = mcp_session(mcp_server.build(sales), body)
    [said] = mcp_text(answer)
    assert answer.is_error and said.startswith(
        "bad query: unknown field `probe`, expected one of "
    ), said
    assert all(f"`{member}`" in said for member in tarvix.query_json_schema()["properties"]), said


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
def test_a_project_that_does_not_load_is_served(make_project, transport):
    files = sales_files()
    files["models/orders.yml"] = "version: 1\nsource: [\n"
    root = make_project(files, root="broken")

    async def body(client):
        checked = (await client.call_tool("validate", {})).structured_content
        assert checked["valid"] is False
        assert [
            (f["file"], f["line"], f["rule"])
            for f in checked["issues"]
            if f["file"] == "models/orders.yml"
        ] == [("models/orders.yml", 3, "parse-error")]
        # The other tools say what stops them.
        for tool, arguments in (
            ("list_metrics", {}),
            ("list_dimensions", {"metrics": ["revenue"]}),
            ("generate_sql", {"metrics": ["revenue"]}),
        ):
            refused = await client.call_tool(tool, arguments)
            assert refused.is_error and "failed to parse" in mcp_text(refused)[0], tool

    TRANSPORTS[transport](root, body)


def test_http_beyond_loopback_needs_a_token(sales):
    result = subprocess.run(
        [*COMMAND, "mcp", sales, "--http", "0.0.0.0:0"], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 2
    assert "binding to 0.0.0.0 needs a bearer token" in result.stderr
    wrong = subprocess.run(
        [*COMMAND, "mcp", sales, "--http", "localhost"], capture_output=True, text=True, timeout=60
    )
    assert wrong.returncode == 2 and "expected HOST:PORT" in wrong.stderr


def test_http_with_a_token_refuses_requests_without_it(sales):
    env = dict(os.environ, MCP_TEST_TOKEN="s3cret-token")
    with started(
        [*COMMAND, "mcp", sales, "--http", "127.0.0.1:0", "--token-env", "MCP_TEST_TOKEN"],
        r"on (http://\S+)",
        env=env,
    ) as found:
        address = found.group(1)
        request = urllib.request.Request(
            address,
            data=json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}).encode(),
            headers={
                "Content-Type": "application/json",
                "Accept": "application/json, text/event-stream",
            },
        )
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=30)
        body = refused.value.read().decode()
        assert refused.value.code == 401 and json.loads(body)["code"] == "unauthorized"
        assert "s3cret-token" not in body
