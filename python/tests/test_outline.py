"""outline() and key_path_at(): where declared names stand, and the key under a place, for editors."""

import pytest
from cli_support import MANIFEST

import tarvix

ORDERS = """\
version: 1
source: {format: parquet, location: o.parquet}
table:
  name: orders
  description: Orders.
columns:
  - name: id
    type: int64
  - name: customer_id
    type: int64
    description: Who.
metrics:
  - name: revenue
    expr: SUM(id)
relationships:
  - to: customers
    type: many_to_one
    on: customer_id
"""

CUSTOMERS = """\
version: 1
source: {format: parquet, location: c.parquet}
table: {name: customers}
columns: [{name: customer_id, type: int64}]
"""


def span(line, column, end_column):
    return {"line": line, "column": column, "end_line": line, "end_column": end_column}


def test_outline_places_every_declared_name(make_project):
    root = make_project(
        {"semantic.yml": MANIFEST, "models/orders.yml": ORDERS, "models/customers.yml": CUSTOMERS}
    )
    customers, orders = tarvix.outline(root)["models"]
    assert orders == {
        "file": "models/orders.yml",
        "table": "orders",
        "description": "Orders.",
        "at": span(4, 9, 15),
        "columns": [
            {"name": "id", "type": "int64", "description": None, "at": span(7, 11, 13)},
            {"name": "customer_id", "type": "int64", "description": "Who.", "at": span(9, 11, 22)},
        ],
        "metrics": [
            {"name": "revenue", "expr": "SUM(id)", "description": None, "at": span(13, 11, 18)}
        ],
        "relationships": [{"to": "customers", "at": span(16, 9, 18)}],
    }
    # Flow style is placed as well as block style.
    assert (customers["at"], customers["columns"][0]["at"]) == (span(3, 15, 24), span(4, 18, 29))


def test_outline_reads_overrides_and_leaves_out_files_that_do_not_read(make_project):
    root = make_project(
        {"semantic.yml": MANIFEST, "models/orders.yml": ORDERS, "models/customers.yml": CUSTOMERS}
    )
    renamed = ORDERS.replace("name: orders", "name: sales")
    models = tarvix.outline(
        root, {"models/orders.yml": renamed, "models/customers.yml": "table: ["}
    )["models"]
    assert [m["table"] for m in models] == ["sales"]
    with pytest.raises(tarvix.LoadError):
        tarvix.outline(str(root) + "/nowhere")


@pytest.mark.parametrize(
    "line, column, expected",
    [
        (4, 9, ["table", "name"]),  # on a value
        (4, 3, ["table", "name"]),  # on a key
        (14, 15, ["metrics", 0, "expr"]),
        (16, 5, ["relationships", 0, "to"]),
        (18, 9, ["relationships", 0, "on"]),
        (18, 8, ["relationships", 0]),  # between a key and its value
        (2, 20, ["source", "format"]),  # inside a flow mapping
        (1, 1, ["version"]),
        (400, 1, []),  # past the text
    ],
)
def test_key_path_at_names_the_entry_under_a_place(line, column, expected):
    assert tarvix.key_path_at(ORDERS, line, column) == expected


def test_key_path_at_a_text_that_does_not_parse_is_none_and_places_are_checked():
    assert tarvix.key_path_at("columns: [\n", 1, 1) is None
    for line, column, error in [
        (0, 1, ValueError),
        (1, -1, ValueError),
        (1, 2**40, ValueError),
        ("1", 1, TypeError),
        (True, 1, TypeError),
    ]:
        with pytest.raises(error):
            tarvix.key_path_at(ORDERS, line, column)
