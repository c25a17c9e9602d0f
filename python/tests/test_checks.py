"""validate() and lint() from Python: result shape, order and independence of the two."""

from cli_support import manifest

import tarvix

MANIFEST = manifest(connections="  pg:\n    kind: mysql\n")

ORDERS = """\
version: 1
source:
  format: postgres
  connection: pg
table:
  name: orders
  status: deprecated
columns:
  - name: id
    type: int64
  - name: id
    type: int
metrics:
  - name: revenue
    expr: "  "
relationships:
  - to: customers
    on: customer_id
    type: many_to_one
"""

CUSTOMERS = """\
version: 1
source:
  format: csv
table:
  name: customers
"""


def test_validate_reports_every_issue_in_order(make_project):
    root = make_project(
        {"semantic.yml": MANIFEST, "models/orders.yml": ORDERS, "models/customers.yml": CUSTOMERS}
    )
    issues = tarvix.validate(root)
    assert all(list(issue) == ["file", "message"] for issue in issues)
    assert [(i["file"], i["message"]) for i in issues] == [
        ("models/customers.yml", "source format `Csv` requires `location`"),
        ("models/customers.yml", "csv/txt sources must declare columns (no embedded schema)"),
        (
            "models/orders.yml",
            "source format `Postgres` does not match connection `pg` of kind `Mysql`",
        ),
        ("models/orders.yml", "duplicate column `id`"),
        (
            "models/orders.yml",
            "column `id`: unknown column type `int` (expected one of int8..int64, uint8..uint64, "
            "float32, float64, decimal(p,s), string, bool, date, timestamp, time, binary)",
        ),
        ("models/orders.yml", "metric `revenue` has an empty expr"),
        (
            "models/orders.yml",
            "table `orders` is deprecated but has no `deprecation` note telling agents what to use instead",
        ),
        (
            "models/orders.yml",
            "relationship to `customers` uses local column `customer_id` which is not defined",
        ),
        (
            "models/orders.yml",
            "relationship to `customers` uses remote column `customer_id` which `customers` does not define",
        ),
    ]


def test_lint_runs_on_an_invalid_project(make_project):
    root = make_project({"semantic.yml": MANIFEST, "models/customers.yml": CUSTOMERS})
    assert tarvix.lint(root) == [
        {"file": "models/customers.yml", "message": "table `customers` has no description"},
        {
            "file": "models/customers.yml",
            "message": "table `customers` has no grain; agents cannot reason about row meaning",
        },
        {"file": "models/customers.yml", "message": "table `customers` has no owner"},
        {
            "file": "models/customers.yml",
            "message": "table `customers` declares no primary key column",
        },
    ]


def test_example_project_is_valid_and_lint_clean(shop):
    assert tarvix.validate(shop) == []
    assert tarvix.lint(shop) == []


def test_empty_project(make_project):
    root = make_project({"semantic.yml": "tarvix: 1\nproject:\n  name: p\nmodels: []\n"})
    assert tarvix.validate(root) == [] and tarvix.lint(root) == []
