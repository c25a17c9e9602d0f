"""`tarvix mcp`: the tools over a real stdio session with the MCP SDK's own client."""

import json
import os
import sys

import pytest
from cli_support import COMMAND, mcp_session, mcp_text, tarvix_run

import tarvix

needs_mcp = pytest.mark.skipif(
    sys.version_info < (3, 10), reason="the MCP SDK needs Python 3.10 or later"
)

TOOLS = {
    "describe_project",
    "list_metrics",
    "validate",
    "generate_sql",
    "run_query",
    "list_dimensions",
    "dimension_values",
}


def serve(args, body, cwd=None):
    """Starts `tarvix ARGS…` as an MCP server subprocess and runs `body(client)` in a session."""
    from mcp import StdioServerParameters

    return mcp_session(StdioServerParameters(command=str(COMMAND), args=args, cwd=cwd), body)


@needs_mcp
def test_tools_describe_list_and_check_the_project(sales):
    async def body(client):
        tools = {tool.name: tool for tool in (await client.list_tools()).tools}
        assert set(tools) == TOOLS
        for tool in tools.values():
            assert tool.description and tool.input_schema["type"] == "object", tool.name
            # The same text under every interpreter: no indentation of the source carried along.
            assert not any(line[:1].isspace() for line in tool.description.splitlines()), tool.name
        # No member is required: a query without metrics lists its dimensions' combinations.
        assert not tools["generate_sql"].input_schema.get("required")
        assert tools["run_query"].input_schema["properties"]["max_rows"]["maximum"] == 10000

        whole = await client.call_tool("describe_project", {})
        assert not whole.is_error and mcp_text(whole) == [tarvix.context_markdown(sales)]
        orders = await client.call_tool("describe_project", {"table": "orders"})
        section = mcp_text(orders)[0]
        assert section.startswith("## Table `orders`\n") and "### Metric `revenue`" in section
        assert "## Table `customers`" not in section and "## Table `refunds`" not in section
        unknown = await client.call_tool("describe_project", {"table": "order"})
        assert unknown.is_error
        assert mcp_text(unknown) == [
            '{"code":"unknown_table","name":"order","suggestions":["orders"]}',
            'unknown table `order`; did you mean one of ["orders"]',
        ]

        # The grains a query may ask for: every grain where none are declared, none on a table
        # without a time dimension (refunds).
        every = list(tarvix.GRAINS)
        metrics = (await client.call_tool("list_metrics", {})).structured_content["result"]
        assert [(m["table"], m["name"], m["valid_grains"], m["filters"]) for m in metrics] == [
            ("orders", "revenue", ["month", "year"], ["status IN ('paid', 'shipped')"]),
            ("orders", "order_count", every, []),
            ("orders", "top_order", every, ["status IN ('paid', 'shipped')"]),
            ("refunds", "refund_total", [], []),
        ]
        checked = await client.call_tool("validate", {})
        warnings = [f for f in tarvix.check(sales) if f["severity"] == "warning"]
        assert checked.structured_content == {"valid": True, "issues": [], "warnings": warnings}
        assert {(w["file"], w["message"]) for w in warnings} >= {
            (w["file"], w["message"]) for w in tarvix.lint(sales)
        }

    serve(["mcp", sales], body)


@needs_mcp
def test_every_call_reads_the_project_afresh(sales, tmp_path):

    async def body(client):
        before = await client.call_tool("list_metrics", {})
        assert "margin" not in [m["name"] for m in before.structured_content["result"]]
        orders = tmp_path / "sales" / "models" / "orders.yml"
        orders.write_text(
            orders.read_text().replace(
                "metrics:\n", "metrics:\n  - name: margin\n    expr: SUM(amount)\n", 1
            )
        )
        after = await client.call_tool("list_metrics", {})
        assert "margin" in [m["name"] for m in after.structured_content["result"]]
        orders.write_text(
            orders.read_text() + "  - to: nowhere\n    type: many_to_one\n    on: x\n"
        )
        checked = await client.call_tool("validate", {})
        assert checked.structured_content["valid"] is False
        assert checked.structured_content["issues"][0]["file"] == "models/orders.yml"
        refused = await client.call_tool("list_metrics", {})
        assert refused.is_error and mcp_text(refused)[0].startswith(
            "project has validation errors: models/orders.yml"
        )
        manifest = (tmp_path / "sales" / "semantic.yml").read_text()
        (tmp_path / "sales" / "semantic.yml").unlink()
        gone = await client.call_tool("validate", {})
        assert gone.is_error and mcp_text(gone) == [
            f"manifest not found at {tmp_path / 'sales' / 'semantic.yml'}"
        ]
        # Back again: the next call answers from the files as they are now.
        (tmp_path / "sales" / "semantic.yml").write_text(manifest)
        back = await client.call_tool("validate", {})
        assert (
            not back.is_error
            and back.structured_content["issues"][0]["file"] == "models/orders.yml"
        )

    # A relative project path, from another directory, keeps naming the same project.
    serve(["mcp", "sales"], body, cwd=tmp_path)


@needs_mcp
def test_generate_sql_and_run_query(sales):
    async def body(client):
        query = {
            "metrics": ["revenue"],
            "dimensions": ["customers.region"],
            "grain": "month",
            "order_by": [{"field": "revenue", "desc": True}],
            "limit": 10,
        }
        sql = await client.call_tool("generate_sql", {**query, "dialect": "postgres"})
        assert not sql.is_error and sql.structured_content == tarvix.compile_query(
            sales, query, "postgres"
        )
        assert sql.structured_content["sql"] == tarvix.generate_sql(sales, query, "postgres")

        refused = await client.call_tool("generate_sql", {"metrics": ["revnue"]})
        assert refused.is_error
        assert json.loads(mcp_text(refused)[0]) == {
            "code": "unknown_metric",
            "name": "revnue",
            "suggestions": ["revenue"],
        }
        assert mcp_text(refused)[1] == 'unknown metric `revnue`; did you mean one of ["revenue"]'
        fan_out = await client.call_tool(
            "generate_sql", {"metrics": ["revenue"], "dimensions": ["refunds.refunded"]}
        )
        assert fan_out.is_error and json.loads(mcp_text(fan_out)[0])["code"] == "fan_out_join"
        bad_grain = await client.call_tool(
            "generate_sql", {"metrics": ["revenue"], "grain": "fortnight"}
        )
        assert bad_grain.is_error

        rows = await client.call_tool(
            "run_query",
            {
                "metrics": ["order_count"],
                "dimensions": ["status"],
                "order_by": [{"field": "status"}],
                "max_rows": 3,
            },
        )
        assert not rows.is_error
        result = rows.structured_content
        assert result["columns"] == ["status", "order_count"]
        assert result["rows"] == [["cancelled", 1], ["paid", 3], ["refunded", 1]]
        assert result["truncated"] is True
        assert result["sql"] == tarvix.generate_sql(
            sales,
            {
                "metrics": ["order_count"],
                "dimensions": ["status"],
                "order_by": [{"field": "status"}],
            },
        )
        remote = await client.call_tool("run_query", {"metrics": ["refund_total"]})
        assert remote.is_error and mcp_text(remote)[0].startswith("connection `wh` needs `dsn_env`")

    # The manifest's path names the project as well as its directory does.
    serve(["mcp", os.path.join(sales, "semantic.yml")], body)


@pytest.mark.skipif(sys.version_info >= (3, 10), reason="Python 3.10 and later run the server")
def test_older_interpreters_are_told_what_the_server_needs(shop):
    result = tarvix_run("mcp", shop)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith("tarvix: the MCP server needs Python 3.10 or later")
