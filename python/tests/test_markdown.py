"""context_markdown(): the whole document for a valid project. The gate is tested in test_bundle.py."""

import tarvix

PREAMBLE = (
    "This document describes governed tables and metrics. Prefer the metrics below over "
    "hand-written aggregates; their expressions encode business rules (filters, exclusions) "
    "that raw columns do not."
)

# The documented example made valid: a column type the parser knows (letter case is free),
# and a `customers` table with the join column so the relationship resolves.
EXAMPLE = {
    "semantic.yml": """\
        tarvix: 1
        project:
          name: shop
          description: Shop analytics.
          owner: not-printed
        models:
          - models/*.yml
        """,
    "models/orders.yml": """\
        version: 1
        source:
          format: parquet
          location: data/orders.parquet
        table:
          name: orders
          status: certified
          description: All placed orders.
          grain: one order
        columns:
          - name: id
            type: INT64
            description: Order id
            primary_key: true
          - name: customer_id
            type: int64
        metrics:
          - name: revenue
            expr: SUM(amount)
            filters: ["status = 'paid'"]
            valid_grains: [day, month]
        relationships:
          - to: customers
            type: many_to_one
            on: customer_id
        views:
          - name: recent
            sql: SELECT id FROM orders
        """,
    "models/customers.yml": """\
        version: 1
        source:
          format: parquet
          location: data/customers.parquet
        table:
          name: customers
        columns:
          - name: customer_id
            type: int64
        """,
}

EXPECTED_LINES = [
    "# Semantic layer: shop",
    "",
    "Shop analytics.",
    "",
    PREAMBLE,
    # customers.yml sorts before orders.yml
    "",
    "## Table `customers`",
    "- Source: Parquet at `data/customers.parquet`",
    "",
    "### Columns",
    "",
    "| column | type | description | notes |",
    "|---|---|---|---|",
    "| `customer_id` | int64 |  |  |",
    "",
    "## Table `orders` (Certified)",
    "",
    "All placed orders.",
    "",
    "- Grain: one row = one order",
    "- Source: Parquet at `data/orders.parquet`",
    "",
    "### Columns",
    "",
    "| column | type | description | notes |",
    "|---|---|---|---|",
    "| `id` | INT64 | Order id | primary key |",
    "| `customer_id` | int64 |  |  |",
    "",
    "### Metric `revenue`",
    "",
    "- Expression: `SUM(amount)`",
    "- Always-applied filters: `status = 'paid'`",
    "- Valid time grains: day, month",
    "",
    "### Joins",
    "",
    "- `orders` -> `customers` (ManyToOne) on `customer_id` = `customer_id`",
    "",
    "### View `recent`",
    "",
    "```sql",
    "SELECT id FROM orders",
    "```",
]


def test_documented_example_made_valid(make_project):
    root = make_project(EXAMPLE)
    assert tarvix.validate(root) == []
    assert tarvix.lint(root)  # missing descriptions warn but do not block
    assert tarvix.context_markdown(root) == "\n".join(EXPECTED_LINES) + "\n"


def test_example_project_document(shop):
    document = tarvix.context_markdown(shop)
    assert isinstance(document, str)
    assert document.startswith(
        "# Semantic layer: shop\n\n"
        "Online shop analytics: orders, their line items, customers and the product catalogue.\n\n"
        + PREAMBLE
        + "\n\n## Table `customers` (Certified)\n"
    )
    headings = [line for line in document.split("\n") if line.startswith("## ")]
    assert headings == [
        "## Table `customers` (Certified)",
        "## Table `order_items` (Certified)",
        "## Table `orders` (Certified)",
        "## Table `products` (Certified)",
    ]
    expected_fragments = [
        "- Source: Postgres via connection `warehouse`\n",
        "| `email` | string | Login e-mail address. | PII |\n",
        "| `status` | string | Order lifecycle state: placed, paid, shipped, cancelled or refunded. "
        "| aka: state, order status |\n",
        "| `legacy_sku` | string | SKU from the old catalogue system. "
        "| DEPRECATED: Use product_id; SKUs are no longer unique. |\n",
        # A folded YAML block ends in a line feed; trimming drops it before folding.
        "- Notes: Only paid and shipped orders count as revenue; cancelled and refunded orders are "
        "excluded by the filter. Compare month over month, not day over day.\n- Questions",
        "- `order_items` -> `orders` (ManyToOne) on `order_id` = `order_id`\n"
        "- `order_items` -> `products` (ManyToOne) on `product_id` = `product_id`\n",
        "```sql\nSELECT order_id, customer_id, amount, created_at\nFROM orders\n"
        "WHERE status = 'paid' AND created_at >= CURRENT_DATE - INTERVAL '30 days'\n```\n",
        "\n### Table notes\n\nOrders are loaded hourly from the shop database. Amounts are in EUR.\n"
        "Refunds are recorded by changing the status; the amount is not negated.\n\n## Table `products`",
    ]
    for fragment in expected_fragments:
        assert fragment in document
    assert "crm" not in document and "dim_customers" not in document  # schema and relation
    assert document.endswith("| DEPRECATED: Use product_id; SKUs are no longer unique. |\n")


def test_non_ascii_text_round_trips(make_project):
    root = make_project(
        {
            "semantic.yml": """\
                tarvix: 1
                project:
                  name: café ☕
                  description: "Ünïcode — 日本語 \U0001f600"
                models: []
                """,
        }
    )
    assert tarvix.context_markdown(root) == (
        "# Semantic layer: café ☕\n\nÜnïcode — 日本語 \U0001f600\n\n" + PREAMBLE + "\n"
    )
