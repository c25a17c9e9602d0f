"""`tarvix list metrics|dimensions|tables`: what a project offers, as a table or as JSON."""

import json

import pytest
from cli_support import sales_files

import tarvix
from tarvix_cli import main


def run(capsys, *args):
    status = main.main(list(args))
    out, err = capsys.readouterr()
    return status, out, err


def test_metrics_with_their_grains(sales, capsys):
    status, out, err = run(capsys, "list", "metrics", sales, "--format", "json")
    assert (status, err) == (0, "")
    assert json.loads(out) == [
        # declared grains win; a table with a time dimension allows every grain; one without, none
        {
            "name": "revenue",
            "table": "orders",
            "description": "Paid and shipped order value.",
            "grains": ["month", "year"],
        },
        {
            "name": "order_count",
            "table": "orders",
            "description": "Orders in any state.",
            "grains": list(tarvix.GRAINS),
        },
        {
            "name": "top_order",
            "table": "orders",
            "description": "The highest paid or shipped order number.",
            "grains": list(tarvix.GRAINS),
        },
        {
            "name": "refund_total",
            "table": "refunds",
            "description": "Refunded value.",
            "grains": [],
        },
    ]
    status, out, _ = run(capsys, "list", "metrics", sales)
    lines = out.splitlines()
    assert status == 0
    assert [c.strip() for c in lines[0].split("|")] == ["metric", "table", "grains", "description"]
    assert [c.strip() for c in lines[2].split("|")] == [
        "revenue",
        "orders",
        "month, year",
        "Paid and shipped order value.",
    ]
    assert [c.strip() for c in lines[5].split("|")] == [
        "refund_total",
        "refunds",
        "",
        "Refunded value.",
    ]


@pytest.mark.parametrize("metrics", [["revenue"], ["refund_total"], ["revenue", "refund_total"]])
def test_dimensions_of_metrics(sales, capsys, metrics):
    status, out, err = run(
        capsys, "list", "dimensions", sales, "--metric", *metrics, "--format", "json"
    )
    assert (status, err) == (0, "")
    assert json.loads(out) == tarvix.dimensions(sales, metrics)
    status, text, _ = run(capsys, "list", "dimensions", sales, "-m", *metrics)
    rows = [[cell.strip() for cell in line.split("|")[:3]] for line in text.splitlines()[2:]]
    assert rows == [
        [
            d["name"] + (" (time)" if d["time"] else ""),
            d["type"],
            ":grain, :date_part" if d["takes_grain"] else "",
        ]
        for d in json.loads(out)
    ]


def test_dimensions_follow_the_joins(sales):
    # refunds -> orders -> customers, all many-to-one; orders reaches customers but not refunds
    assert {d["table"] for d in tarvix.dimensions(sales, ["refund_total"])} == {
        "refunds",
        "orders",
        "customers",
    }
    assert {d["table"] for d in tarvix.dimensions(sales, ["revenue"])} == {"orders", "customers"}
    assert {d["table"] for d in tarvix.dimensions(sales, ["revenue", "refund_total"])} == {
        "orders",
        "customers",
    }


def test_tables_with_their_sources(sales, shop, capsys):
    status, out, _ = run(capsys, "list", "tables", sales, "--format", "json")
    listed = json.loads(out)
    assert status == 0
    assert [t["name"] for t in listed] == ["customers", "orders", "refunds"]
    assert listed[2]["source"] == {
        "format": "postgres",
        "location": None,
        "connection": "wh",
        "schema": "finance",
        "relation": "fct_refunds",
    }
    status, text, _ = run(capsys, "list", "tables", sales)
    rows = [[c.strip() for c in line.split("|")] for line in text.splitlines()[2:]]
    assert rows == [
        ["customers", "csv data/customers.csv", "Registered customers."],
        ["orders", "csv data/orders.csv", "One row per order."],
        [
            "refunds",
            "postgres finance.fct_refunds (connection wh)",
            "Refunds booked in the warehouse.",
        ],
    ]
    # Without a `relation`, the relation is the table's own name.
    _, text, _ = run(capsys, "list", "tables", shop)
    rows = [[c.strip() for c in line.split("|")] for line in text.splitlines()[2:]]
    assert ["products", "postgres catalog.products (connection warehouse)"] in [
        row[:2] for row in rows
    ]


def test_mistakes(sales, capsys, tmp_path):
    # A refused metric: its message for a person, its JSON for a program; status 1.
    status, out, err = run(capsys, "list", "dimensions", sales, "-m", "revnue")
    assert (status, out) == (1, "")
    assert err == 'tarvix: unknown metric `revnue`; did you mean one of ["revenue"]\n'
    status, out, err = run(capsys, "list", "dimensions", sales, "-m", "revnue", "--format", "json")
    assert status == 1 and json.loads(err)["code"] == "unknown_metric"
    # Usage mistakes: status 2 from the argument parser.
    for args in (["list", "metrics", sales, "-m", "revenue"], ["list", "views", sales]):
        with pytest.raises(SystemExit) as info:
            main.main(args)
        assert info.value.code == 2, args
        capsys.readouterr()
    # A project that does not load: status 2; one that does not validate: status 1.
    status, _, err = run(capsys, "list", "tables", str(tmp_path / "nowhere"))
    assert status == 2 and err.startswith("tarvix: manifest not found")
    files = sales_files()
    files["models/orders.yml"] = files["models/orders.yml"].replace(
        "name: order_count", "name: revenue"
    )
    (tmp_path / "broken").mkdir()
    for name, text in files.items():
        (tmp_path / "broken" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "broken" / name).write_text(text)
    status, _, err = run(capsys, "list", "metrics", str(tmp_path / "broken"))
    assert status == 1 and err.startswith("tarvix: project has validation errors: ")


def test_dimensions_without_metrics_are_every_column_of_every_table(sales, capsys):
    status, out, _ = run(capsys, "list", "dimensions", sales, "--format", "json")
    every = json.loads(out)
    assert status == 0
    assert sorted(entry["name"] for entry in every) == sorted(
        [
            "orders.order_id",
            "orders.customer_id",
            "orders.status",
            "orders.amount",
            "orders.created_at",
            "customers.customer_id",
            "customers.region",
            "refunds.order_id",
            "refunds.refunded",
        ]
    )
    # Each entry in the shape `list dimensions --metric` gives; those of a metric are among them,
    # which alone say the roads from the metric's table.
    assert all(
        entry["road"] is None and entry["roads"] == [] and not entry["ambiguous"] for entry in every
    )
    roadless = [
        dict(entry, road=None, roads=[], ambiguous=False)
        for entry in tarvix.dimensions(sales, ["revenue"])
    ]
    assert all(entry in every for entry in roadless)
    status, text, _ = run(capsys, "list", "dimensions", sales)
    assert status == 0 and "orders.created_at (time)" in text and "refunds.refunded" in text
