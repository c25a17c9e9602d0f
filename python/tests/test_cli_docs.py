"""The examples of the README and the documentation site, run as written: the command's console
sessions with the output they show, every Python block, pre-commit, an agent's MCP client."""

import json
import os
import re
import shlex
import subprocess
import sys

import pytest
import yaml
from cli_support import COMMAND, REPO, SCRIPTS, mcp_session

PAGES = ["README.md"] + sorted(f"docs/{page.name}" for page in (REPO / "docs").glob("*.md"))


def text(page):
    return (REPO / page).read_text(encoding="utf-8")


def blocks(page, language, heading=None):
    """The fenced blocks of `language` on `page`; with `heading`, only those under it, up to the
    next heading of its level or above."""
    lines = text(page).splitlines()
    level = 0
    if heading is not None:
        level = len(heading.split(" ", 1)[0])
        lines = lines[lines.index(heading) + 1 :]
    found, block = [], None
    for line in lines:
        if block is None and level and re.match(r"#{1,%d} " % level, line):
            break
        if block is None and line == "```" + language:
            block = []
        elif block is not None and line == "```":
            found.append("\n".join(block) + "\n")
            block = None
        elif block is not None:
            block.append(line)
    assert found, f"no {language} block on {page}" + (f" under {heading}" if heading else "")
    return found


def console_examples():
    """(page, command, the output shown after it or None) for each `$ ` line of every page."""
    examples = []
    for page in PAGES:
        for block in blocks(page, "console") if "```console" in text(page) else []:
            for chunk in block.split("$ ")[1:]:
                command, _, output = chunk.partition("\n")
                if (page, command, output or None) not in examples:
                    examples.append((page, command, output or None))
    return examples


def python_pages():
    return [page for page in PAGES if "```python" in text(page)]


# A page's Python blocks are one session: the later ones use what the first imported.
SESSION = """
import json, sys
namespace = {"__name__": "__main__"}
for name, code in json.load(sys.stdin):
    exec(compile(code, name, "exec"), namespace)
"""


def environment():
    return dict(os.environ, PATH=f"{SCRIPTS}{os.pathsep}{os.environ.get('PATH', '')}")


@pytest.mark.parametrize(
    "page, command, output",
    console_examples(),
    ids=[f"{page}: {command}" for page, command, _ in console_examples()],
)
def test_command_examples(page, command, output):
    result = subprocess.run(
        ["bash", "-o", "pipefail", "-c", command + " 2>&1"],
        cwd=REPO,
        env=environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    # 0 or 1 (problems found); 2 would mean that the example itself does not run.
    assert result.returncode in (0, 1), result.stdout
    if output is not None:
        assert result.stdout == output


@pytest.mark.parametrize("page", python_pages())
def test_python_examples_run(page):
    session = [
        (f"{page}, block {number}", code) for number, code in enumerate(blocks(page, "python"), 1)
    ]
    result = subprocess.run(
        [sys.executable, "-c", SESSION],
        input=json.dumps(session),
        cwd=REPO,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr


def test_the_readme_names_the_two_commands():
    """The main job on the example and every test, each a command that runs on a fresh machine."""
    commands = [block.strip() for block in blocks("README.md", "sh", "## Two commands")]
    assert commands == ["tools/demo", "tools/test"]
    for command in commands:
        assert os.access(REPO / command, os.X_OK), command
    assert "exec tools/test" in text(".ci/run")
    assert "mkdocs build --strict" in text("tools/test")


def slug(heading):
    """A heading's anchor as the docs site and the repository's viewer both write it."""
    return re.sub(r"[\s]+", "-", re.sub(r"[^\w\s-]", "", heading).strip().lower())


def test_the_readme_links_reach_a_page_and_its_heading():
    """The site checks its own pages' links when it is built; the README is not one of them."""
    links = re.findall(r"\]\(([^)\s]+)\)", text("README.md"))
    assert any(link.startswith("docs/") for link in links)
    for link in links:
        target, _, anchor = link.partition("#")
        path = REPO / target if target else REPO / "README.md"
        assert path.is_file(), link
        if anchor:
            headings = [
                line.lstrip("#").strip()
                for line in path.read_text(encoding="utf-8").splitlines()
                if re.match(r"#{1,6} ", line)
            ]
            assert anchor in {slug(heading) for heading in headings}, link


def test_pre_commit_example_uses_the_shipped_hooks():
    config = yaml.safe_load(blocks("docs/command.md", "yaml", "## In pre-commit")[0])
    shipped = {
        hook["id"]: hook for hook in yaml.safe_load((REPO / ".pre-commit-hooks.yaml").read_text())
    }
    used = config["repos"][0]["hooks"]
    assert {hook["id"] for hook in used} <= set(shipped) and "tarvix-check" in {
        hook["id"] for hook in used
    }
    for hook in used:
        command = shlex.split(shipped[hook["id"]]["entry"]) + hook.get("args", [])
        result = subprocess.run(
            command, cwd=REPO, env=environment(), capture_output=True, text=True, timeout=120
        )
        assert result.returncode == 0, (hook["id"], result.stderr)


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the MCP SDK needs Python 3.10 or later")
def test_mcp_client_configuration_starts_the_server():
    from mcp import StdioServerParameters

    server = json.loads(blocks("docs/servers.md", "json", "## For an agent (MCP)")[0])[
        "mcpServers"
    ]["tarvix"]
    assert server["command"] == "tarvix"

    async def body(client):
        tools = (await client.list_tools()).tools
        return {tool.name for tool in tools}, await client.call_tool(
            "describe_project", {"table": "orders"}
        )

    params = StdioServerParameters(command=str(COMMAND), args=server["args"], cwd=str(REPO))
    names, orders = mcp_session(params, body)
    assert names == {
        "describe_project",
        "list_metrics",
        "validate",
        "generate_sql",
        "run_query",
        "list_dimensions",
        "dimension_values",
    }
    assert not orders.is_error and orders.content[0].text.startswith("## Table `orders`")
