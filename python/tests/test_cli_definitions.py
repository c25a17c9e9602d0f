"""The project's metric definitions (metrics.yml) as the servers give them: the HTTP routes, the
MCP tool that lists metrics and the language server, each started as the installed command."""

import os

import pytest
from test_definitions_file import with_definitions

import tarvix


def test_served_to_agents_and_over_http(defined_sales):
    pytest.importorskip("starlette")
    from test_cli_serve import call, running

    with running(defined_sales) as address:
        status, _, body = call(address, "GET", "/v1/metrics")
        assert status == 200
        assert body == {
            "metrics": tarvix.metrics(defined_sales),
            "definitions": tarvix.definitions(defined_sales),
        }
        # /v1/meta stays the bundle, which knows nothing of the file.
        assert call(address, "GET", "/v1/meta")[::2] == (200, tarvix.compile_bundle(defined_sales))
        status, _, answer = call(
            address, "POST", "/v1/sql", {"query": {"metrics": ["average_order"]}}
        )
        assert (status, answer) == (
            200,
            tarvix.compile_query(defined_sales, {"metrics": ["average_order"]}),
        )
        # A definition that does not read refuses the queries that name it, and is listed broken;
        # a file that does not read, the list.
        with_definitions(defined_sales, "metrics:\n  a: {expr: [x]}\n")
        status, _, answer = call(address, "POST", "/v1/sql", {"query": {"metrics": ["revenue"]}})
        assert (status, answer) == (
            200,
            tarvix.compile_query(defined_sales, {"metrics": ["revenue"]}),
        )
        status, _, refused = call(address, "POST", "/v1/sql", {"query": {"metrics": ["a"]}})
        assert status >= 400 and refused["message"].startswith(
            "definition `a` cannot be queried: invalid type"
        )
        status, _, body = call(address, "GET", "/v1/metrics")
        assert status == 200 and body["definitions"][0]["broken"] == refused["message"]
        with_definitions(defined_sales, "metrics: [a]\n")
        status, _, refused = call(address, "GET", "/v1/metrics")
        assert status >= 400 and "metrics.yml" in refused["message"]


@pytest.mark.skipif(
    __import__("sys").version_info < (3, 10), reason="the MCP SDK needs Python 3.10 or later"
)
def test_list_metrics_tool_lists_the_definitions(defined_sales):
    from test_mcp import serve

    async def body(client):
        listed = (await client.call_tool("list_metrics", {})).structured_content["result"]
        return [(m["name"], m["table"], m.get("definition")) for m in listed]

    assert serve(["mcp", defined_sales], body)[-3:] == [
        ("refund_total", "refunds", None),
        ("average_order", None, {"expr": "revenue / NULLIF(order_count, 0)"}),
        ("refund_share", None, {"expr": "refund_total / NULLIF(revenue, 0)"}),
    ]


def test_language_server_completes_and_finds_definitions(defined_sales):
    pytest.importorskip("pygls")
    import asyncio

    from lsprotocol import types
    from pygls.uris import from_fs_path
    from test_lsp import Editor

    path = os.path.join(defined_sales, "metrics.yml")
    text = (
        open(path, encoding="utf-8").read()
        + "  twice:\n    description: Twice the average.\n    expr: average_order * 2\n"
    )
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    lines = text.splitlines()
    uri = from_fs_path(path)
    twice = lines.index("    expr: average_order * 2")
    ratio = lines.index("    expr: refund_total / NULLIF(revenue, 0)")

    async def main():
        editor = Editor()
        await editor.start()
        try:
            editor.client.text_document_did_open(
                types.DidOpenTextDocumentParams(
                    text_document=types.TextDocumentItem(
                        uri=uri, language_id="yaml", version=1, text=text
                    )
                )
            )
            doc = types.TextDocumentIdentifier(uri=uri)
            found = await editor.client.text_document_completion_async(
                types.CompletionParams(text_document=doc, position=types.Position(twice, 12))
            )
            labels = [item.label for item in found.items]
            assert labels == [
                "revenue",
                "order_count",
                "top_order",
                "refund_total",
                "average_order",
                "refund_share",
                "twice",
            ]
            target = await editor.client.text_document_definition_async(
                types.DefinitionParams(text_document=doc, position=types.Position(twice, 14))
            )
            assert (target.uri, target.range.start) == (uri, types.Position(1, 2))
            metric = await editor.client.text_document_definition_async(
                types.DefinitionParams(text_document=doc, position=types.Position(ratio, 13))
            )
            assert metric.uri == from_fs_path(os.path.join(defined_sales, "models", "refunds.yml"))
            # The check's findings on the file arrive as diagnostics with their rule.
            diagnostics = await editor.diagnostics_of(uri, lambda d: bool(d))
            assert [(d.range.start.line, d.code) for d in diagnostics] == [
                (4, "definition-missing-description")
            ]
        finally:
            await editor.stop()

    asyncio.run(main())
