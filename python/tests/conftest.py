"""Fixtures every test file shares: a small project written from YAML text, the sales project,
the example shop."""

import textwrap
from pathlib import Path

import pytest
from browser_support import browser, screenshots  # noqa: F401 (the page tests' fixtures)
from cli_support import sales_files

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def make_project(tmp_path):
    """Writes `files` (relative path -> YAML text, dedented) under a fresh directory and
    returns that directory as str."""

    def make(files, root=None):
        base = tmp_path if root is None else tmp_path / root
        for relative, text in files.items():
            target = base / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(text), encoding="utf-8")
        return str(base)

    return make


@pytest.fixture
def shop():
    """The example project shipped in examples/shop."""
    return str(EXAMPLES / "shop")


@pytest.fixture
def make_sales(make_project):
    """Writes the sales project of cli_support, with `changes` (relative path -> text) over its
    files, to the directory `root` and returns that directory as str."""

    def make(changes=None, root="sales"):
        return make_project({**sales_files(), **(changes or {})}, root=root)

    return make


@pytest.fixture
def sales(make_sales):
    """The sales project of cli_support, written to a directory named `sales`."""
    return make_sales()


# Two definitions of metrics.yml over the sales project's metrics.
SALES_DEFINITIONS = """\
metrics:
  average_order:
    description: Revenue per order.
    expr: revenue / NULLIF(order_count, 0)
  refund_share:
    expr: refund_total / NULLIF(revenue, 0)
"""


@pytest.fixture
def defined_sales(make_sales):
    """The sales project with SALES_DEFINITIONS as its metrics.yml."""
    return make_sales({"metrics.yml": SALES_DEFINITIONS})
