"""`tarvix lsp` driven by pygls' own client over stdio, as an editor drives it."""

import asyncio
from pathlib import Path

import pytest

pytest.importorskip("pygls")

from cli_support import COMMAND  # noqa: E402
from lsprotocol import types  # noqa: E402
from pygls.lsp.client import LanguageClient  # noqa: E402
from pygls.uris import from_fs_path  # noqa: E402

import tarvix  # noqa: E402

SHOP = Path(__file__).resolve().parents[2] / "examples" / "shop"
ORDERS = SHOP / "models" / "orders.yml"


class Editor:
    """A client that keeps the last diagnostics published for each document."""

    def __init__(self) -> None:
        self.client = LanguageClient("test-editor", "1")
        self.diagnostics: dict = {}
        self.published = asyncio.Queue()

        @self.client.feature(types.TEXT_DOCUMENT_PUBLISH_DIAGNOSTICS)
        def on_diagnostics(params: types.PublishDiagnosticsParams) -> None:
            self.diagnostics[params.uri] = list(params.diagnostics)
            self.published.put_nowait(params.uri)

    async def start(self) -> None:
        await self.client.start_io(str(COMMAND), "lsp")
        await self.client.initialize_async(
            types.InitializeParams(
                capabilities=types.ClientCapabilities(), root_uri=from_fs_path(str(SHOP))
            )
        )
        self.client.initialized(types.InitializedParams())

    async def diagnostics_of(self, uri: str, settled=lambda d: True) -> list:
        """Waits until diagnostics for `uri` arrive that `settled` accepts."""

        async def wait():
            while True:
                got = await self.published.get()
                if got == uri and settled(self.diagnostics[uri]):
                    return self.diagnostics[uri]

        return await asyncio.wait_for(wait(), 30)

    async def stop(self) -> None:
        await self.client.shutdown_async(None)
        self.client.exit(None)
        await self.client.stop()


def run(body):
    async def main():
        editor = Editor()
        await editor.start()
        try:
            await body(editor)
        finally:
            await editor.stop()

    asyncio.run(main())


def change(editor: Editor, uri: str, version: int, text: str) -> None:
    editor.client.text_document_did_change(
        types.DidChangeTextDocumentParams(
            text_document=types.VersionedTextDocumentIdentifier(uri=uri, version=version),
            content_changes=[types.TextDocumentContentChangeWholeDocument(text=text)],
        )
    )


def test_a_typo_is_diagnosed_at_its_range_and_cleared_when_fixed():
    uri = from_fs_path(str(ORDERS))
    original = ORDERS.read_text(encoding="utf-8")

    async def body(editor: Editor) -> None:
        editor.client.text_document_did_open(
            types.DidOpenTextDocumentParams(
                text_document=types.TextDocumentItem(
                    uri=uri, language_id="yaml", version=1, text=original
                )
            )
        )
        assert await editor.diagnostics_of(uri) == []
        # Typed, never saved: the buffer is checked in place of the file.
        change(editor, uri, 2, original.replace("expr: SUM(amount)\n", "expr: SUM(amout)\n", 1))
        found = await editor.diagnostics_of(uri, lambda d: d != [])
        assert [(d.code, d.severity, d.range) for d in found] == [
            (
                "unknown-column",
                types.DiagnosticSeverity.Error,
                types.Range(types.Position(33, 14), types.Position(33, 19)),
            )
        ]
        assert "did you mean `amount`?" in found[0].message
        # A syntax error is a diagnostic at its line too.
        change(editor, uri, 3, original.replace("table:\n", "table: [\n", 1))
        found = await editor.diagnostics_of(uri, lambda d: d != [] and d[0].code == "parse-error")
        assert found[0].range.start.line >= 4
        change(editor, uri, 4, original)
        assert await editor.diagnostics_of(uri, lambda d: d == []) == []
        assert ORDERS.read_text(encoding="utf-8") == original

    run(body)


def test_completion_hover_and_definition_on_the_example():
    uri = from_fs_path(str(ORDERS))
    original = ORDERS.read_text(encoding="utf-8")
    lines = original.splitlines()
    expr = lines.index("    expr: SUM(amount)")
    to = lines.index("  - to: customers")
    on = lines.index("    on: customer_id")

    async def body(editor: Editor) -> None:
        editor.client.text_document_did_open(
            types.DidOpenTextDocumentParams(
                text_document=types.TextDocumentItem(
                    uri=uri, language_id="yaml", version=1, text=original
                )
            )
        )
        doc = types.TextDocumentIdentifier(uri=uri)

        async def complete(line: int, character: int) -> list:
            result = await editor.client.text_document_completion_async(
                types.CompletionParams(text_document=doc, position=types.Position(line, character))
            )
            return [item.label for item in result.items]

        columns = ["order_id", "customer_id", "status", "amount", "created_at"]
        assert await complete(expr, 14) == columns
        assert "customers" in await complete(to, 8)
        assert await complete(to + 1, 10) == [
            "one_to_one",
            "one_to_many",
            "many_to_one",
            "many_to_many",
        ]
        assert await complete(lines.index("  status: certified"), 10) == [
            "certified",
            "experimental",
            "deprecated",
        ]

        hover = await editor.client.text_document_hover_async(
            types.HoverParams(text_document=doc, position=types.Position(expr, 16))
        )
        assert "**column** `orders.amount`: `decimal(12,2)`" in hover.contents.value
        assert "Order total in EUR" in hover.contents.value

        target = await editor.client.text_document_definition_async(
            types.DefinitionParams(text_document=doc, position=types.Position(to, 10))
        )
        assert target.uri == from_fs_path(str(SHOP / "models" / "customers.yml"))
        assert target.range.start == types.Position(7, 8)
        column = await editor.client.text_document_definition_async(
            types.DefinitionParams(text_document=doc, position=types.Position(on, 10))
        )
        assert (column.uri, column.range.start) == (
            uri,
            types.Position(lines.index("  - name: customer_id"), 10),
        )

        # A relationship's `remote` completes and resolves against the table it joins to.
        edited = original.replace(
            "    on: customer_id\n",
            "    columns:\n      local: customer_id\n      remote: customer_id\n",
            1,
        )
        change(editor, uri, 2, edited)
        customer_columns = [c["name"] for c in tarvix.outline(str(SHOP))["models"][0]["columns"]]
        assert await complete(on + 2, 15) == customer_columns
        remote = await editor.client.text_document_definition_async(
            types.DefinitionParams(text_document=doc, position=types.Position(on + 2, 15))
        )
        assert remote.uri == from_fs_path(str(SHOP / "models" / "customers.yml"))
        # Half typed, the buffer does not parse: the line's own key still tells what to offer.
        broken = original.replace("    expr: SUM(amount)\n", "    expr: SUM(\n", 1).replace(
            "table:\n", "table: [\n", 1
        )
        change(editor, uri, 3, broken)
        assert await complete(expr, 14) == columns

    run(body)


def _lsp_session(*messages):
    """Runs `tarvix lsp` on `initialize`, `initialized` and `messages`, raw over its stdio."""
    import json
    import subprocess

    def framed(message):
        body = json.dumps({"jsonrpc": "2.0", **message}).encode()
        return b"Content-Length: %d\r\n\r\n" % len(body) + body

    opening = [
        {
            "id": 0,
            "method": "initialize",
            "params": {"capabilities": {}, "processId": None, "rootUri": None},
        },
        {"method": "initialized", "params": {}},
    ]
    result = subprocess.run(
        [str(COMMAND), "lsp"],
        input=b"".join(framed(m) for m in [*opening, *messages]),
        capture_output=True,
        timeout=60,
    )
    replies = []
    rest = result.stdout
    while rest:
        head, _, rest = rest.partition(b"\r\n\r\n")
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        replies.append(json.loads(rest[:length]))
        rest = rest[length:]
    return result, replies


def test_exit_after_shutdown_is_clean_and_the_server_names_its_version():
    import re

    version = re.search(
        r"project\(tarvix VERSION ([0-9.]+)", (SHOP.parents[1] / "CMakeLists.txt").read_text()
    )[1]
    assert tarvix.__version__ == version
    clean, replies = _lsp_session({"id": 1, "method": "shutdown"}, {"method": "exit"})
    assert (clean.returncode, clean.stderr) == (0, b"")
    assert replies[0]["result"]["serverInfo"] == {"name": "tarvix", "version": version}
    # An exit without a shutdown first is a failure, as the protocol has it.
    abrupt, _ = _lsp_session({"method": "exit"})
    assert (abrupt.returncode, abrupt.stderr) == (1, b"")
