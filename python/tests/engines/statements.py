"""Semantic queries over the shop project and their results computed in plain Python from the
same rows, without any engine: what a correct statement must return on every engine."""

import datetime as dt
from decimal import Decimal

import shop_data

GRAINS = ["hour", "day", "week", "month", "quarter", "year"]


def bucket(ts, grain):
    if grain == "hour":
        return ts.replace(minute=0, second=0, microsecond=0)
    day = dt.datetime(ts.year, ts.month, ts.day)
    if grain == "day":
        return day
    if grain == "week":  # weeks start on Monday on every engine here
        return day - dt.timedelta(days=day.weekday())
    if grain == "month":
        return day.replace(day=1)
    if grain == "quarter":
        return day.replace(month=(ts.month - 1) // 3 * 3 + 1, day=1)
    return day.replace(month=1, day=1)


def joined_rows():
    """Line items LEFT JOIN customers LEFT JOIN groups, as dicts keyed by "table.column"."""
    customers = {c["id"]: c for c in shop_data.CUSTOMERS.dicts()}
    groups = {g["gid"]: g for g in shop_data.GROUPS.dicts()}
    result = []
    for item in shop_data.ITEMS.dicts():
        customer = customers.get(item["cust]id"], {})
        group = groups.get(customer.get("group"), {})
        row = {"item." + k: v for k, v in item.items()}
        row.update({"customer." + k: customer.get(k) for k, _ in shop_data.CUSTOMERS.columns})
        row.update({"group." + k: group.get(k) for k, _ in shop_data.GROUPS.columns})
        result.append(row)
    return result


def _sum(values):
    values = [v for v in values if v is not None]
    return sum(values, Decimal(0)) if values else None


# The metrics of shop_data.METRICS, over the rows of one group.
METRIC_VALUES = {
    "revenue": lambda rows: _sum(r["item.amount"] for r in rows),
    "line_count": len,
    "paid_revenue": lambda rows: _sum(r["item.amount"] for r in rows if r["item.status"] == "paid"),
    "big_settled": lambda rows: sum(
        1 for r in rows if r["item.status"] in ("paid", "shipped") and r["item.amount"] > 5
    ),
    "avg_amount": lambda rows: _sum(r["item.amount"] for r in rows) / len(rows),
    "kept_share": lambda rows: _kept_share([r for r in rows if r["item.status"] != "cancelled"]),
}


def _paid_shares(groups):
    paid = {key: METRIC_VALUES["paid_revenue"](rows) for key, rows in groups.items()}
    total = _sum(paid.values())
    return {key: None if value is None else value / total for key, value in paid.items()}


def _kept_share(rows):
    return _sum(r["item.amount"] for r in rows) / len(rows) if rows else None


def expected(keys, metrics, where=lambda r: True, grain=None, order=None, limit=None):
    """Rows of a grouped query: `keys` are "table.column" names (after the bucket of `grain`),
    ordered by the group keys unless `order` (metric name, descending) is given."""
    groups = {}
    for row in joined_rows():
        if not where(row):
            continue
        key = ((bucket(row["item.created at"], grain),) if grain else ()) + tuple(
            row[k] for k in keys
        )
        groups.setdefault(key, []).append(row)
    if not grain and not keys:
        groups.setdefault((), [])
    shares = _paid_shares(groups)
    result = [
        key + tuple(shares[key] if m == "paid_share" else METRIC_VALUES[m](rows) for m in metrics)
        for key, rows in groups.items()
    ]
    if order is not None:
        position = (1 if grain else 0) + len(keys) + metrics.index(order)
        result.sort(key=lambda r: r[position], reverse=True)
    else:
        result.sort(key=lambda r: [(v is None, v) for v in r[: (1 if grain else 0) + len(keys)]])
    return result[:limit] if limit is not None else result


def _paid_or_shipped_over_5(r):
    return r["item.status"] in ("paid", "shipped") and r["item.amount"] > 5


# (id, query, expected rows, whether the order is fixed on every engine). Queries whose sort
# keys hold NULLs are compared as sets: engines put NULLs first or last as they please.
QUERIES = [
    (
        "by-status",
        {"metrics": ["revenue", "line_count"], "dimensions": ["status"]},
        expected(["item.status"], ["revenue", "line_count"]),
        True,
    ),
    (
        "reserved-word-dimension",
        {"metrics": ["avg_amount", "kept_share"], "dimensions": ["order"]},
        expected(["item.order"], ["avg_amount", "kept_share"]),
        True,
    ),
    (
        "joined-region-by-month",
        {
            "metrics": ["paid_revenue", "big_settled"],
            "dimensions": ["cust`omers.Region"],
            "grain": "month",
        },
        expected(["customer.Region"], ["paid_revenue", "big_settled"], grain="month"),
        False,
    ),
    (
        "two-hop-join",
        {"metrics": ["revenue", "line_count"], "dimensions": ['group.label "x"', "status"]},
        expected(['group.label "x"', "item.status"], ["revenue", "line_count"]),
        False,
    ),
    (
        "window-share-of-filtered-groups",
        {"metrics": ["paid_share", "paid_revenue"], "dimensions": ["order"]},
        expected(["item.order"], ["paid_share", "paid_revenue"]),
        True,
    ),
    (
        "no-dimensions",
        {"metrics": ["revenue", "kept_share", "line_count", "big_settled"]},
        expected([], ["revenue", "kept_share", "line_count", "big_settled"]),
        True,
    ),
    (
        "query-filters-with-or",
        {
            "metrics": ["revenue"],
            "dimensions": ["status"],
            "filters": ["status = 'paid' OR status = 'shipped'", "amount > 5"],
        },
        expected(["item.status"], ["revenue"], where=_paid_or_shipped_over_5),
        True,
    ),
    (
        "single-or-filter",
        {"metrics": ["line_count"], "filters": ["status = 'cancelled' OR amount < 1"]},
        expected(
            [],
            ["line_count"],
            where=lambda r: r["item.status"] == "cancelled" or r["item.amount"] < 1,
        ),
        True,
    ),
    (
        "non-ascii-filter-sorted-by-bucket",
        {
            "metrics": ["revenue"],
            "grain": "day",
            "filters": ["note = 'Zürich'"],
            "order_by": [{"field": "created at_day", "desc": True}],
        },
        sorted(
            expected([], ["revenue"], where=lambda r: r["item.note"] == "Zürich", grain="day"),
            reverse=True,
        ),
        True,
    ),
    (
        "top-customers",
        {
            "metrics": ["revenue"],
            "dimensions": ["cust]id"],
            "order_by": [{"field": "revenue", "desc": True}],
            "limit": 3,
        },
        expected(["item.cust]id"], ["revenue"], order="revenue", limit=3),
        True,
    ),
    ("limit-zero", {"metrics": ["revenue"], "dimensions": ["status"], "limit": 0}, [], True),
] + [
    (
        "grain-" + grain,
        {"metrics": ["line_count", "avg_amount"], "grain": grain},
        expected([], ["line_count", "avg_amount"], grain=grain),
        True,
    )
    for grain in GRAINS
]
