"""compile_bundle(): the validation gate (shared with context_markdown) and the bundle itself."""

import importlib.metadata
import json
import re
from pathlib import Path

import pytest
from cli_support import MANIFEST

import tarvix

NO_LOCATION = """\
version: 1
source:
  format: parquet
table:
  name: a
"""

EMPTY_EXPR = """\
version: 1
source:
  format: parquet
  location: b.parquet
table:
  name: b
metrics:
  - name: m
    expr: "  "
"""

GHOST_TARGET = """\
version: 1
source:
  format: parquet
  location: a.parquet
table:
  name: a
columns:
  - name: id
    type: int64
relationships:
  - to: ghost
    type: many_to_one
    on: id
"""

GATED = [tarvix.compile_bundle, tarvix.context_markdown]
PREFIX = "project has validation errors: "


@pytest.mark.parametrize("function", GATED, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "models, issues",
    [
        pytest.param(
            {"models/a.yml": NO_LOCATION},
            ["models/a.yml: source format `Parquet` requires `location`"],
            id="one issue, no trailing separator",
        ),
        pytest.param(
            {"models/a.yml": NO_LOCATION, "models/b.yml": EMPTY_EXPR},
            [
                "models/a.yml: source format `Parquet` requires `location`",
                "models/b.yml: metric `m` has an empty expr",
            ],
            id="two files",
        ),
        # Relationship checks run after every model's first pass, so a.yml's issue comes last:
        # the gate quotes validation's order and does not sort by file.
        pytest.param(
            {"models/a.yml": GHOST_TARGET, "models/b.yml": EMPTY_EXPR},
            [
                "models/b.yml: metric `m` has an empty expr",
                "models/a.yml: relationship target `ghost` is not a table in this project",
            ],
            id="validation order kept",
        ),
    ],
)
def test_gate_lists_every_issue_joined_by_semicolons(make_project, function, models, issues):
    root = make_project({"semantic.yml": MANIFEST, **models})
    with pytest.raises(ValueError) as raised:
        function(root)
    assert str(raised.value) == PREFIX + "; ".join(issues)


@pytest.mark.parametrize("function", GATED, ids=lambda f: f.__name__)
def test_load_error_comes_before_the_gate(make_project, tmp_path, function):
    root = make_project(
        {"semantic.yml": MANIFEST, "models/a.yml": NO_LOCATION, "models/b.yml": "table: [\n"}
    )
    with pytest.raises(ValueError) as raised:
        function(root)
    assert str(raised.value).startswith(f"failed to parse {root}/models/b.yml: ")

    bare = tmp_path / "bare"
    bare.mkdir()
    with pytest.raises(ValueError) as raised:
        function(str(bare))
    assert str(raised.value) == f"manifest not found at {bare}/semantic.yml"


def test_example_project_bundle(shop):
    bundle = tarvix.compile_bundle(shop)
    assert list(bundle) == [
        "bundle_version",
        "connections",
        "generated_at_epoch",
        "join_graph",
        "project",
        "spec_version",
        "tables",
        "tool_version",
    ]
    # Equal dumps only when every object, at every level, lists its keys in sorted order.
    assert json.dumps(bundle) == json.dumps(bundle, sort_keys=True)
    assert bundle["bundle_version"] == 1 and bundle["spec_version"] == 1
    assert bundle["tool_version"] == "0.1.0"
    # The bundle and the wheel's metadata both take the version from the project() call.
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text(encoding="utf-8")
    assert bundle["tool_version"] == re.search(
        r"project\(tarvix\s+VERSION\s+([0-9.]+)", cmake
    ).group(1)
    try:
        installed = importlib.metadata.version("tarvix")
    except importlib.metadata.PackageNotFoundError:
        installed = None  # the module straight from a build folder, as in the sanitized run
    assert installed in (None, bundle["tool_version"])
    assert bundle["generated_at_epoch"] is None
    assert bundle["project"] == {
        "description": "Online shop analytics: orders, their line items, customers and the product catalogue.",
        "name": "shop",
        "owner": "analytics-engineering",
    }
    assert bundle["connections"] == {
        "warehouse": {
            "database": "shop",
            "dsn_env": "SHOP_WAREHOUSE_DSN",
            "host": "warehouse.internal",
            "kind": "postgres",
            "port": 5432,
        }
    }
    assert bundle["join_graph"] == {
        "customers": ["orders"],
        "order_items": ["orders", "products"],
        "orders": ["customers", "order_items"],
        "products": ["order_items"],
    }
    assert list(bundle["tables"]) == ["customers", "order_items", "orders", "products"]
    assert bundle["tables"]["orders"]["context"] == (
        "Orders are loaded hourly from the shop database. Amounts are in EUR.\n"
        "Refunds are recorded by changing the status; the amount is not negated.\n"
    )
    assert bundle["tables"]["orders"]["metrics"][0]["valid_grains"] == [
        "day",
        "week",
        "month",
        "quarter",
        "year",
    ]


def test_model_copied_whole_with_absent_optionals(shop):
    products = tarvix.compile_bundle(shop)["tables"]["products"]

    def column(name, type_, description, deprecated=None, primary_key=False):
        return {
            "classification": "internal",
            "deprecated": deprecated,
            "description": description,
            "name": name,
            "primary_key": primary_key,
            "synonyms": [],
            "time_dimension": False,
            "type": type_,
        }

    assert products == {
        "columns": [
            column("product_id", "int64", "Surrogate key of the product.", primary_key=True),
            column("name", "string", "Display name."),
            column("category", "string", "Top-level catalogue category."),
            column("list_price", "decimal(10,2)", "Current list price in EUR."),
            column(
                "legacy_sku",
                "string",
                "SKU from the old catalogue system.",
                deprecated={
                    "note": "Use product_id; SKUs are no longer unique.",
                    "replaced_by": "product_id",
                },
            ),
        ],
        "context": None,
        "metrics": [],
        "relationships": [],
        "source": {
            "connection": "warehouse",
            "format": "postgres",
            "location": None,
            "relation": None,
            "schema": "catalog",
        },
        "table": {
            "deprecation": None,
            "description": "The product catalogue, including discontinued products.",
            "grain": "one product",
            "name": "products",
            "owner": "merchandising",
            "status": "certified",
            "tags": [],
        },
        "version": 1,
        "views": [],
    }


SELF_JOINED = """\
version: 1
source:
  format: parquet
  location: a.parquet
table:
  name: a
columns:
  - name: id
    type: int64
relationships:
  - to: a
    type: many_to_one
    on: id
"""

UPPER_CASE_NAME = """\
version: 1
source:
  format: parquet
  location: z.parquet
table:
  name: Z
"""


def test_bundle_of_lint_only_project_and_of_empty_project(make_project):
    # No descriptions anywhere: lint warns, the gate lets it through.
    root = make_project(
        {"semantic.yml": MANIFEST, "models/a.yml": SELF_JOINED, "models/z.yml": UPPER_CASE_NAME}
    )
    assert tarvix.lint(root)
    bundle = tarvix.compile_bundle(root)
    assert bundle["join_graph"] == {"Z": [], "a": ["a"]}
    assert list(bundle["tables"]) == ["Z", "a"]
    assert bundle["tables"]["a"]["relationships"] == [
        {"columns": None, "on": "id", "to": "a", "type": "many_to_one"}
    ]

    empty = make_project(
        {"semantic.yml": "tarvix: 1\nproject:\n  name: e\nmodels: []\n"}, root="empty"
    )
    assert tarvix.compile_bundle(empty) == {
        "bundle_version": 1,
        "connections": {},
        "generated_at_epoch": None,
        "join_graph": {},
        "project": {"description": None, "name": "e", "owner": None},
        "spec_version": 1,
        "tables": {},
        "tool_version": "0.1.0",
    }


def test_each_call_returns_fresh_objects(shop):
    first = tarvix.compile_bundle(shop)
    first["tables"]["orders"]["columns"].clear()
    first["join_graph"]["orders"].append("x")
    second = tarvix.compile_bundle(shop)
    assert len(second["tables"]["orders"]["columns"]) == 5
    assert second["join_graph"]["orders"] == ["customers", "order_items"]
