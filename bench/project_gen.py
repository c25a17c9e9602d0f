"""Writes a realistic, deterministic project of many models for the benchmarks.

The project is made of domain blocks of 20 tables each: 4 reference tables, 6 dimensions and
10 facts. Facts point at three of their block's dimensions and at a channel table (many_to_one),
dimensions declare the way back to their facts (one_to_many, with explicit join columns) and
point at their block's reference tables; every block's reference tables point at the first
block's (one_to_one), so the join graph is one piece. Facts carry metrics with filters, valid
grains, context and example questions, and a view; some descriptions are left out on purpose so
that lint has something to say. The project is valid: every relationship names an existing
table and existing columns on both sides.

The same arguments always write the same bytes.
"""

from __future__ import annotations

from pathlib import Path

AREAS = ("retail", "finance", "marketing", "logistics", "support", "people", "product", "billing")
REFERENCES = ("countries", "currencies", "channels", "calendar")
DIMENSIONS = ("customers", "products", "stores", "suppliers", "employees", "campaigns")
FACTS = (
    "orders",
    "order_items",
    "payments",
    "shipments",
    "returns",
    "invoices",
    "sessions",
    "tickets",
    "subscriptions",
    "inventory_snapshots",
)
BLOCK = len(REFERENCES) + len(DIMENSIONS) + len(FACTS)

# Key column of each reference table, as other tables name it.
REFERENCE_KEYS = {
    "countries": "country_code",
    "currencies": "currency_code",
    "channels": "channel_code",
    "calendar": "calendar_date",
}
SINGULAR = {
    "customers": "customer",
    "products": "product",
    "stores": "store",
    "suppliers": "supplier",
    "employees": "employee",
    "campaigns": "campaign",
}

FACT_MEASURES = ("amount", "discount", "tax", "shipping_cost", "net_amount", "margin")
FACT_ATTRIBUTES = (
    "status",
    "payment_method",
    "device",
    "region_hint",
    "source_system",
    "promo_code",
    "warehouse_zone",
    "priority",
    "sales_rep",
    "reason_code",
    "locale",
    "carrier",
    "tier",
    "batch_label",
    "browser",
    "operating_system",
    "referrer",
    "utm_source",
    "utm_medium",
    "utm_campaign",
    "fulfilment_type",
    "packaging",
    "gift_wrap",
    "loyalty_level",
    "risk_band",
    "fraud_flag",
    "invoice_number",
    "contract_type",
    "billing_cycle",
    "sla_class",
    "cost_centre",
    "legal_entity",
    "tax_code",
    "external_reference",
)


def table_names(models: int) -> list[tuple[str, str, str, int]]:
    """(table name, kind, base name, block) for the first `models` tables."""
    out = []
    block = 0
    while len(out) < models:
        prefix = f"{AREAS[block % len(AREAS)]}{block}"
        for kind, names in (("reference", REFERENCES), ("dimension", DIMENSIONS), ("fact", FACTS)):
            for name in names:
                if len(out) < models:
                    out.append((f"{prefix}_{name}", kind, name, block))
        block += 1
    return out


def prefix_of(block: int) -> str:
    return f"{AREAS[block % len(AREAS)]}{block}"


def dimensions_of_fact(index: int) -> list[str]:
    """The three dimensions the `index`-th fact of a block points at."""
    return [DIMENSIONS[(index + k) % len(DIMENSIONS)] for k in (0, 1, 3)]


def quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Writer:
    def __init__(self) -> None:
        self.lines: list[str] = []

    def add(self, text: str) -> None:
        self.lines.append(text)

    def column(self, name: str, type_: str, description: str | None, **extra: str) -> None:
        self.add(f"  - name: {name}")
        self.add(f"    type: {type_}")
        if description is not None:
            self.add(f"    description: {description}")
        for key, value in extra.items():
            self.add(f"    {key}: {value}")

    def text(self) -> str:
        return "\n".join(self.lines) + "\n"


def header(
    w: Writer,
    table: str,
    description: str | None,
    grain: str,
    owner: str | None,
    status: str,
    tags: list[str],
    source: list[str],
) -> None:
    w.add("version: 1")
    w.add("source:")
    for line in source:
        w.add(f"  {line}")
    w.add("table:")
    w.add(f"  name: {table}")
    if description is not None:
        w.add(f"  description: {description}")
    w.add(f"  grain: {grain}")
    if owner is not None:
        w.add(f"  owner: {owner}")
    w.add(f"  status: {status}")
    if status == "deprecated":
        w.add("  deprecation:")
        w.add(f"    note: Superseded by the consolidated {table.split('_', 1)[1]} table.")
        w.add(f"    replaced_by: {table}_v2")
    w.add(f"  tags: [{', '.join(tags)}]")


def reference_model(table: str, base: str, block: int, serial: int) -> str:
    key = REFERENCE_KEYS[base]
    w = Writer()
    header(
        w,
        table,
        f"Reference list of {base} shared by the {prefix_of(block)} domain.",
        f"one {base.rstrip('s')} entry",
        "data-platform",
        "certified",
        ["reference", base],
        ["format: csv", f"location: s3://lake/{prefix_of(block)}/reference/{base}.csv"],
    )
    w.add("columns:")
    w.column(key, "string", f"Code of the {base.rstrip('s')} entry.", primary_key="true")
    w.column("label", "string", "Human-readable label.", synonyms="[name, title]")
    w.column("region", "string", "Region the entry belongs to.")
    w.column("sort_order", "int32", "Position in pick lists.")
    w.column("is_active", "bool", "False for retired entries.")
    w.column("valid_from", "date", "First day the entry is valid.")
    w.column("updated_at", "timestamp", None if serial % 5 == 0 else "Last change (UTC).")
    w.column("parent_code", "string", "Code of the entry this one rolls up to, if any.")
    w.column("external_id", "string", "Identifier in the source system.")
    w.column("notes", "string", quoted("Free text kept by the data stewards."))
    w.column("owner_team", "string", "Team that maintains the entry.")
    if block > 0:
        w.add("relationships:")
        w.add(f"  - to: {prefix_of(0)}_{base}")
        w.add("    type: one_to_one")
        w.add(f"    on: {key}")
    return w.text()


def dimension_model(table: str, base: str, block: int, serial: int, present: set[str]) -> str:
    prefix = prefix_of(block)
    key = f"{SINGULAR[base]}_id"
    w = Writer()
    header(
        w,
        table,
        None if serial % 9 == 0 else f"One row per {SINGULAR[base]} known to {prefix}.",
        f"one {SINGULAR[base]}",
        None if serial % 4 == 0 else f"{prefix}-team",
        "certified" if serial % 3 else "experimental",
        [prefix, "dimension"],
        ["format: postgres", "connection: warehouse", f"schema: {prefix}", f"relation: dim_{base}"],
    )
    w.add("columns:")
    w.column(key, "int64", f"Surrogate key of the {SINGULAR[base]}.", primary_key="true")
    w.column(
        "name",
        "string",
        f"Display name of the {SINGULAR[base]}.",
        classification="pii" if base in ("customers", "employees") else "internal",
        synonyms="[title, label]",
    )
    w.column("email", "string", "Contact address.", classification="pii")
    w.column("segment", "string", quoted(f"Segment of the {SINGULAR[base]}: small, mid or key."))
    w.column("category", "string", "Category used in reporting.", synonyms="[group, family]")
    w.column("country_code", "string", "Country of the record.")
    w.column("billing_currency", "string", "Currency the record is billed in.")
    w.column("created_at", "timestamp", "When the record was created (UTC).", time_dimension="true")
    w.column("updated_at", "timestamp", None if serial % 2 else "Last change (UTC).")
    w.column("lifetime_value", "decimal(14,2)", "Revenue to date in EUR.")
    w.column("is_active", "bool", "False once the record is closed.")
    for k in range(16):
        w.column(
            f"attribute_{k}",
            "string" if k % 3 else "int32",
            None if (serial + k) % 6 == 0 else f"Descriptive attribute {k} from the source.",
        )
    w.add("metrics:")
    w.add(f"  - name: {table}_count")
    w.add(f"    expr: COUNT(DISTINCT {key})")
    w.add(f"    description: Number of distinct {base}.")
    w.add("    filters:")
    w.add("      - is_active = TRUE")
    w.add("    example_queries:")
    w.add(f"      - How many active {base} are there per segment?")
    w.add("relationships:")
    for ref, local, remote in (
        ("countries", "country_code", None),
        ("currencies", "billing_currency", "currency_code"),
    ):
        target = f"{prefix}_{ref}"
        if target not in present:
            continue
        w.add(f"  - to: {target}")
        w.add("    type: many_to_one")
        if remote is None:
            w.add(f"    on: {local}")
        else:
            w.add("    columns:")
            w.add(f"      local: {local}")
            w.add(f"      remote: {remote}")
    for index, fact in enumerate(FACTS):
        target = f"{prefix}_{fact}"
        if target in present and base in dimensions_of_fact(index):
            w.add(f"  - to: {target}")
            w.add("    type: one_to_many")
            w.add("    columns:")
            w.add(f"      local: {key}")
            w.add(f"      remote: {key}")
    return w.text()


def fact_model(table: str, base: str, block: int, serial: int, present: set[str]) -> str:
    prefix = prefix_of(block)
    index = FACTS.index(base)
    key = f"{base.rstrip('s')}_id"
    dims = dimensions_of_fact(index)
    w = Writer()
    formats = ("parquet", "delta", "iceberg")
    fmt = formats[serial % len(formats)]
    status = "deprecated" if serial % 37 == 0 else "certified"
    header(
        w,
        table,
        None
        if serial % 11 == 0
        else f"One row per {base.replace('_', ' ')} record of {prefix}, loaded hourly.",
        f"one {base.replace('_', ' ').rstrip('s')}",
        f"{prefix}-analytics",
        status,
        [prefix, "fact", base],
        [f"format: {fmt}", f"location: s3://lake/{prefix}/facts/{base}/"],
    )
    w.add("columns:")
    w.column(key, "int64", "Surrogate key of the record.", primary_key="true")
    for dim in dims:
        w.column(f"{SINGULAR[dim]}_id", "int64", f"The {SINGULAR[dim]} this record belongs to.")
    w.column("channel_code", "string", "Sales channel.", synonyms="[channel, touchpoint]")
    w.column("created_at", "timestamp", "When the record was created (UTC).", time_dimension="true")
    w.column("updated_at", "timestamp", "Last change (UTC).")
    w.column("business_date", "date", "Accounting day of the record.")
    for m, measure in enumerate(FACT_MEASURES):
        w.column(
            measure,
            "decimal(12,2)",
            None if (serial + m) % 7 == 0 else f"{measure.replace('_', ' ').capitalize()} in EUR.",
            synonyms=f"[{measure.replace('_', ' ')}]",
        )
    w.column("quantity", "int32", "Units on the record.")
    w.column("is_test", "bool", "True for records created by test accounts.")
    for a, attribute in enumerate(FACT_ATTRIBUTES):
        w.column(
            attribute,
            "string",
            None
            if (serial + a) % 5 == 0
            else quoted(f"{attribute.replace('_', ' ').capitalize()} as captured at the source."),
        )
    w.add("metrics:")
    w.add(f"  - name: {table}_revenue")
    w.add("    expr: SUM(amount)")
    w.add(f"    description: Recognised {base.replace('_', ' ')} revenue in EUR.")
    w.add("    context: >")
    w.add("      Only paid and shipped records count; test accounts are excluded by the")
    w.add("      filters. Compare month over month rather than day over day.")
    w.add("    filters:")
    w.add("      - status IN ('paid', 'shipped')")
    w.add("      - is_test = FALSE")
    w.add("    valid_grains: [day, week, month, quarter, year]")
    w.add("    example_queries:")
    w.add(f"      - What was {base.replace('_', ' ')} revenue last month?")
    w.add("      - How does revenue by segment compare quarter over quarter?")
    w.add(f"  - name: {table}_count")
    w.add(f"    expr: COUNT(DISTINCT {key})")
    w.add("    description: Number of distinct records, whatever their state.")
    if serial % 3:
        w.add("    context: Includes cancelled records; use it for demand, not for revenue.")
    w.add(f"  - name: {table}_average_amount")
    w.add(f"    expr: SUM(amount) / COUNT(DISTINCT {key})")
    w.add("    description: Mean amount per paid record, in EUR.")
    w.add("    context: A ratio; never sum it across groups.")
    w.add("    filters: [\"status = 'paid'\", is_test = FALSE]")
    w.add("    valid_grains: [week, month, quarter, year]")
    w.add("    example_queries: [What is the average amount per channel?]")
    w.add(f"  - name: {table}_units")
    w.add("    expr: SUM(quantity)")
    w.add("    time_dimension: business_date")
    w.add("    filters:")
    w.add("      - quantity > 0")
    w.add("relationships:")
    for dim in dims:
        target = f"{prefix}_{dim}"
        if target in present:
            w.add(f"  - to: {target}")
            w.add("    type: many_to_one")
            w.add(f"    on: {SINGULAR[dim]}_id")
    channels = f"{prefix}_channels"
    if channels in present:
        w.add(f"  - to: {channels}")
        w.add("    type: many_to_one")
        w.add("    on: channel_code")
    w.add("views:")
    w.add(f"  - name: {table}_recent_paid")
    w.add("    description: Paid records of the last 30 days.")
    w.add("    sql: |")
    w.add(f"      SELECT {key}, channel_code, amount, created_at")
    w.add(f"      FROM {table}")
    w.add("      WHERE status = 'paid' AND created_at >= CURRENT_DATE - INTERVAL '30 days'")
    w.add(f"  - name: {table}_daily_totals")
    w.add("    description: Amount, discount and units per business day and channel.")
    w.add("    sql: |")
    w.add("      SELECT business_date, channel_code, SUM(amount) AS amount,")
    w.add("             SUM(discount) AS discount, SUM(quantity) AS units")
    w.add(f"      FROM {table}")
    w.add("      WHERE is_test = FALSE")
    w.add("      GROUP BY business_date, channel_code")
    if serial % 2 == 0:
        w.add("context: |")
        w.add("  Loaded hourly from the operational database. Amounts are in EUR.")
        w.add("  Refunds change the status; the amount is not negated.")
    return w.text()


def write_project(root: Path, models: int) -> list[Path]:
    """Writes the manifest and `models` model files under `root`; returns the model paths."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "semantic.yml").write_text(
        "tarvix: 1\n"
        "project:\n"
        "  name: benchmark\n"
        "  description: Generated project of many domains for the benchmarks.\n"
        "  owner: data-platform\n"
        "models:\n"
        "  - models/**/*.yml\n"
        "connections:\n"
        "  warehouse:\n"
        "    kind: postgres\n"
        "    dsn_env: BENCH_WAREHOUSE_DSN\n"
        "    host: warehouse.internal\n"
        "    port: 5432\n"
        "    database: analytics\n"
        "  lake:\n"
        "    kind: duckdb\n"
        "    database: lake.duckdb\n"
    )
    tables = table_names(models)
    present = {name for name, _, _, _ in tables}
    paths = []
    for serial, (table, kind, base, block) in enumerate(tables):
        if kind == "reference":
            text = reference_model(table, base, block, serial)
        elif kind == "dimension":
            text = dimension_model(table, base, block, serial, present)
        else:
            text = fact_model(table, base, block, serial, present)
        folder = root / "models" / AREAS[block % len(AREAS)] / prefix_of(block) / kind
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"{table}.yml"
        path.write_text(text)
        paths.append(path)
    return paths


def queries(models: int) -> dict[str, dict]:
    """Representative queries against the middle block of a project of `models` tables:
    a time grain alone; joins through a dimension to its reference table; metric filters
    together with query filters and a bare dimension."""
    block = max(0, models // BLOCK // 2)
    prefix = prefix_of(block)
    orders = f"{prefix}_orders"
    return {
        "grain": {"metrics": [f"{orders}_revenue"], "grain": "month"},
        "joins": {
            "metrics": [f"{orders}_revenue", f"{orders}_count"],
            "dimensions": [
                f"{prefix}_customers.segment",
                f"{prefix}_countries.region",
                f"{prefix}_products.category",
            ],
            "grain": "week",
            "order_by": [{"field": f"{orders}_revenue", "desc": True}],
            "limit": 100,
        },
        "filters": {
            "metrics": [f"{orders}_average_amount", f"{orders}_units"],
            "dimensions": ["status", "channel_code"],
            "filters": ["amount > 100", "channel_code <> 'test'"],
        },
    }
