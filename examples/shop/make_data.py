"""Writes the example shop's data files under examples/shop/data, the same rows on every run.

    python examples/shop/make_data.py

orders and order_items are parquet files at the locations their models name. customers and
products live in the warehouse (their models name a schema and relation, not a file); their rows
go to data/warehouse/<schema>.<relation>.parquet, which warehouse.sql turns into those relations
in a DuckDB session started in this directory.

The rows hold what real data holds: guest orders without a customer, an order whose customer
account is gone, cancelled and refunded orders, orders not yet priced (NULL amount), customers
without a region, a product without a category, and names beyond ASCII.
"""

import datetime
import random
from decimal import Decimal
from pathlib import Path

import duckdb

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
SEED = 20250101

REGIONS = ["EU", "NA", "APAC"]
FIRST_NAMES = [
    "anna",
    "björn",
    "chloé",
    "dmitri",
    "eva",
    "françois",
    "grace",
    "hiro",
    "inés",
    "jürgen",
    "kofi",
    "lena",
    "mateo",
    "nadia",
    "oskar",
    "priya",
    "søren",
    "zoë",
]
PRODUCTS = [
    # name, category, list price, legacy SKU
    ("Kaffeemühle Classic", "Coffee", "89.00", "KM-100"),
    ("Espresso cups (set of 4)", "Coffee", "24.50", "EC-4"),
    ("Pour-over kettle", "Coffee", "45.00", None),
    ("Milk frother", "Coffee", "32.90", "MF-2"),
    ("Sencha green tea 100 g", "Tea", "12.00", "TEA-S"),
    ("抹茶 matcha whisk", "Tea", "18.75", None),
    ("Rooibos crème", "Tea", "9.80", "TEA-R"),
    ("Teapot 1.2 l", "Tea", "39.00", "TP-12"),
    ("Crème brûlée torch", "Kitchen", "27.40", "CB-T"),
    ("Chef's knife 20 cm", "Kitchen", "64.00", "CK-20"),
    ("Smörgåsbord board", "Kitchen", "49.90", None),
    ("Cast-iron pan 28 cm", "Kitchen", "72.00", "CI-28"),
    ("Linen napkins (6)", "Tableware", "21.00", "LN-6"),
    ("Porcelain plate Ø 27 cm", "Tableware", "14.90", "PP-27"),
    ("Wine glasses (2)", "Tableware", "29.00", "WG-2"),
    ("Gift card 25 €", None, "25.00", None),
]
# Weights of the order states; placed orders may not be priced yet.
STATUSES = [("paid", 45), ("shipped", 35), ("placed", 8), ("cancelled", 8), ("refunded", 4)]
YEAR_START = datetime.datetime(2025, 1, 1)
SECONDS_IN_YEAR = 365 * 24 * 3600
CENT = Decimal("0.01")


def make_customers(rng):
    customers = []
    for customer_id in range(1, 61):
        first = FIRST_NAMES[(customer_id - 1) % len(FIRST_NAMES)]
        email = f"{first}.{customer_id}@example.com"
        # Every ninth customer has no billing address yet, hence no region.
        region = None if customer_id % 9 == 0 else rng.choice(REGIONS)
        signed_up_at = datetime.datetime(2024, 1, 1) + datetime.timedelta(
            seconds=rng.randrange(SECONDS_IN_YEAR)
        )
        customers.append((customer_id, email, region, signed_up_at))
    return customers


def make_products():
    return [
        (product_id, name, category, Decimal(price), sku)
        for product_id, (name, category, price, sku) in enumerate(PRODUCTS, start=1)
    ]


def pick_status(rng):
    names = [name for name, _ in STATUSES]
    weights = [weight for _, weight in STATUSES]
    return rng.choices(names, weights)[0]


def make_orders(rng, customers, products):
    orders, items = [], []
    customer_ids = [c[0] for c in customers]
    item_id = 1
    for order_id in range(1001, 1301):
        if order_id % 17 == 0:
            customer_id = None  # guest checkout
        elif order_id == 1042:
            customer_id = 999  # account deleted since: no customer row
        else:
            customer_id = rng.choice(customer_ids)
        status = "cancelled" if order_id == 1003 else pick_status(rng)
        created_at = YEAR_START + datetime.timedelta(seconds=rng.randrange(SECONDS_IN_YEAR))
        gross = Decimal(0)
        for _ in range(rng.randint(1, 4)):
            product = rng.choice(products)
            quantity = rng.randint(1, 5)
            unit_price = product[3]
            items.append((item_id, order_id, product[0], quantity, unit_price))
            gross += quantity * unit_price
            item_id += 1
        discount = Decimal("0.10") if rng.random() < 0.2 else Decimal(0)
        amount = (gross * (1 - discount)).quantize(CENT)
        if status == "placed" and order_id % 3 == 0:
            amount = None  # priced at payment
        orders.append((order_id, customer_id, status, amount, created_at))
    return orders, items


TABLES = [
    # file under data/, columns, the rows' key in `rows`
    (
        "orders.parquet",
        "order_id BIGINT, customer_id BIGINT, status VARCHAR, amount DECIMAL(12,2), created_at TIMESTAMP",
        "orders",
    ),
    (
        "order_items.parquet",
        "order_item_id BIGINT, order_id BIGINT, product_id BIGINT, quantity INTEGER, unit_price DECIMAL(10,2)",
        "items",
    ),
    (
        "warehouse/crm.dim_customers.parquet",
        "customer_id BIGINT, email VARCHAR, region VARCHAR, signed_up_at TIMESTAMP",
        "customers",
    ),
    (
        "warehouse/catalog.products.parquet",
        "product_id BIGINT, name VARCHAR, category VARCHAR, list_price DECIMAL(10,2), legacy_sku VARCHAR",
        "products",
    ),
]


def main():
    rng = random.Random(SEED)
    customers = make_customers(rng)
    products = make_products()
    orders, items = make_orders(rng, customers, products)
    rows = {"orders": orders, "items": items, "customers": customers, "products": products}

    (DATA / "warehouse").mkdir(parents=True, exist_ok=True)
    con = duckdb.connect()
    con.execute("SET threads TO 1")  # one writer keeps the row order and the file bytes stable
    for file, columns, key in TABLES:
        con.execute(f"CREATE OR REPLACE TABLE t ({columns})")
        placeholders = ", ".join("?" for _ in rows[key][0])
        con.executemany(f"INSERT INTO t VALUES ({placeholders})", rows[key])
        target = (DATA / file).as_posix().replace("'", "''")
        con.execute(f"COPY (SELECT * FROM t ORDER BY 1) TO '{target}' (FORMAT parquet)")
        print(f"wrote data/{file}: {len(rows[key])} rows")


if __name__ == "__main__":
    main()
