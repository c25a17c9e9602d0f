"""The README's examples for the command, pre-commit and an agent's MCP client, run as written."""
import json
import os
import shlex
import subprocess
import sys

import pytest
import yaml

from cli_support import COMMAND, REPO, SCRIPTS, mcp_session

README = (REPO / "README.md").read_text(encoding="utf-8")


def blocks(heading, language):
    """The fenced blocks of `language` under `heading`, up to the next heading of its level."""
    level = heading.split(" ", 1)[0]
    lines = README.splitlines()
    start = lines.index(heading)
    found, block = [], None
    for line in lines[start + 1:]:
        if block is None and line.startswith("#") and line.split(" ", 1)[0] == level:
            break
        if block is None and line == "```" + language:
            block = []
        elif block is not None and line == "```":
            found.append("\n".join(block) + "\n")
            block = None
        elif block is not None:
            block.append(line)
    assert found, f"no {language} block under {heading}"
    return found


def console_examples():
    """(command, the output shown after it or None) for each `$ ` line."""
    examples = []
    for block in blocks("## The `tarvix` command", "console"):
        for chunk in block.split("$ ")[1:]:
            command, _, output = chunk.partition("\n")
            examples.append((command, output or None))
    return examples


def environment():
    return dict(os.environ, PATH=f"{SCRIPTS}{os.pathsep}{os.environ.get('PATH', '')}")


@pytest.mark.parametrize("command, output", console_examples(), ids=[c for c, _ in console_examples()])
def test_command_examples(command, output):
    result = subprocess.run(
        ["bash", "-o", "pipefail", "-c", command + " 2>&1"], cwd=REPO, env=environment(),
        capture_output=True, text=True, timeout=120,
    )
    # 0 or 1 (problems found); 2 would mean that the example itself does not run.
    assert result.returncode in (0, 1), result.stdout
    if output is not None:
        assert result.stdout == output


def test_pre_commit_example_uses_the_shipped_hooks():
    config = yaml.safe_load(blocks("### In pre-commit", "yaml")[0])
    shipped = {hook["id"]: hook for hook in yaml.safe_load((REPO / ".pre-commit-hooks.yaml").read_text())}
    used = config["repos"][0]["hooks"]
    assert {hook["id"] for hook in used} <= set(shipped) and "tarvix-check" in {hook["id"] for hook in used}
    for hook in used:
        command = shlex.split(shipped[hook["id"]]["entry"]) + hook.get("args", [])
        result = subprocess.run(command, cwd=REPO, env=environment(), capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, (hook["id"], result.stderr)


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the MCP SDK needs Python 3.10 or later")
def test_mcp_client_configuration_starts_the_server():
    from mcp import StdioServerParameters

    server = json.loads(blocks("### For an agent (MCP)", "json")[0])["mcpServers"]["tarvix"]
    assert server["command"] == "tarvix"

    async def body(client):
        tools = (await client.list_tools()).tools
        return {tool.name for tool in tools}, await client.call_tool("describe_project", {"table": "orders"})

    params = StdioServerParameters(command=str(COMMAND), args=server["args"], cwd=str(REPO))
    names, orders = mcp_session(params, body)
    assert names == {"describe_project", "list_metrics", "validate", "generate_sql", "run_query", "list_dimensions",
                  "dimension_values"}
    assert not orders.is_error and orders.content[0].text.startswith("## Table `orders`")
