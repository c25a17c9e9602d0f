"""`tarvix import dbt`: dbt semantic models and metrics written as a tarvix project.

The dbt projects are read where they are, in the shared import fixtures beside the repository;
the answers of the imported tutorial project are compared with sums computed here from its seeds.
"""

import csv
import datetime
import json
import os
import statistics
import textwrap
from collections import defaultdict
from pathlib import Path

import pytest
import yaml
from import_support import FIXTURES, tarvix_cli  # noqa: E402

import tarvix

TUTORIAL = FIXTURES / "dbt-metricflow" / "metricflow-tutorial-sample"
MANIFEST = FIXTURES / "dbt-metricflow" / "metricflow-simple-manifest"

needs_fixtures = pytest.mark.skipif(
    not TUTORIAL.is_dir() or not MANIFEST.is_dir(), reason="the shared import fixtures are absent"
)


def imported(source, out, *extra):
    done = tarvix_cli("import", "dbt", source, "--out", out, "--format", "json", *extra)
    assert "Traceback" not in done.stderr, done.stderr
    return done, json.loads(done.stdout)


def query(project, *args):
    done = tarvix_cli("query", project, *args, "--format", "json")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    return [dict(zip(result["columns"], row)) for row in result["rows"]]


def written_files(root):
    return {
        p.relative_to(root).as_posix(): p.read_bytes()
        for p in sorted(Path(root).rglob("*"))
        if p.is_file()
    }


# ---------------------------------------------------------------------------------------------
# The tutorial project: written, checked, and answering as its seeds say


@pytest.fixture(scope="module")
def tutorial(tmp_path_factory):
    if not TUTORIAL.is_dir():
        pytest.skip("the shared import fixtures are absent")
    out = tmp_path_factory.mktemp("tutorial") / "project"
    done, report = imported(TUTORIAL, out, "--allow-partial")
    assert done.returncode == 0, done.stderr
    return out, report


def seeds():
    def rows(name):
        with open(TUTORIAL / "seeds" / f"{name}_seed.csv", newline="", encoding="utf-8") as f:
            return list(csv.DictReader(f))

    transactions = rows("transactions")
    country = {c["id_customer"]: c["country"] for c in rows("customers")}
    region = {c["country"]: c["region"] for c in rows("countries")}
    for t in transactions:
        t["amount"] = float(t["transaction_amount_usd"])
        t["country"] = country.get(t["id_customer"])
        t["region"] = region.get(t["country"])
        t["day"] = datetime.date.fromisoformat(t["ds"])
    return transactions


def amount_of(kind):
    return lambda t: t["amount"] if t["transaction_type_name"] == kind else 0.0


def by(rows, key, value):
    out = defaultdict(float)
    for t in rows:
        out[key(t)] += value(t)
    return dict(out)


@needs_fixtures
def test_tutorial_is_written_as_a_project_that_passes_check(tutorial):
    out, report = tutorial
    assert report["models"] == ["countries", "customers", "transactions"]
    assert report["definitions"] == [
        "cancellation_rate",
        "cumulative_transactions",
        "cumulative_transactions_in_last_7_days",
        "revenue_usd",
    ]
    assert [f for f in report["check"] if f["severity"] == "error"] == []
    assert [f for f in tarvix.check(str(out)) if f["severity"] == "error"] == []
    # The seeds the models read through `select * from ref(...)` are copied into the project.
    files = written_files(out)
    assert (
        files["data/transactions_seed.csv"]
        == (TUTORIAL / "seeds/transactions_seed.csv").read_bytes()
    )
    transactions = yaml.safe_load(files["models/transactions.yml"])
    assert transactions["source"] == {"format": "csv", "location": "data/transactions_seed.csv"}
    columns = {c["name"]: c for c in transactions["columns"]}
    assert columns["id_transaction"]["primary_key"] is True
    assert columns["ds"] == {"name": "ds", "type": "date", "time_dimension": True}
    assert columns["transaction_amount_usd"]["type"] == "float64"
    assert transactions["relationships"] == [
        {"to": "customers", "type": "many_to_one", "on": "id_customer"}
    ]
    metrics = {m["name"]: m for m in transactions["metrics"]}
    assert metrics["cancellations_mx"]["filters"] == ["customers.country = 'MX'"]
    assert metrics["transaction_usd_na"]["filters"] == ["customers->countries.region = 'NA'"]
    assert metrics["transacting_customers"]["expr"] == "COUNT(DISTINCT id_customer)"
    customers = yaml.safe_load(files["models/customers.yml"])
    assert customers["relationships"] == [
        {"to": "countries", "type": "many_to_one", "on": "country"}
    ]
    country = next(c for c in customers["columns"] if c["name"] == "country")
    assert country["synonyms"] == ["customer_country"]  # the dimension's name in dbt
    definitions = yaml.safe_load(files["metrics.yml"])["metrics"]
    assert definitions["revenue_usd"]["expr"] == "transaction_amount - cancellations + alterations"
    assert definitions["cumulative_transactions_in_last_7_days"] == {
        "description": "Total Transaction in the Last 7 Days",
        "metric": "transactions",
        "window": "7 day",
    }


@needs_fixtures
def test_tutorial_report_names_each_construct_left_out_at_its_line(tutorial):
    _, report = tutorial
    left = {(e["file"], e["line"], e["construct"], e["name"]) for e in report["left_out"]}
    assert left >= {
        ("sample_models/transactions.yml", 58, "dimension", "transactions.is_large"),
        ("sample_models/transactions.yml", 61, "dimension", "transactions.quick_buy_transaction"),
        ("sample_models/saved_queries.yml", 3, "saved query", "core_transaction_metrics"),
        ("sample_models/saved_queries.yml", 12, "saved query", "cumulative_transaction_metrics"),
        ("project_configuration.yaml", 1, "project configuration", "time spine"),
    }
    for entry in report["left_out"]:
        assert entry["reason"] and entry["written"]
        line = (TUTORIAL / entry["file"]).read_text().splitlines()[entry["line"] - 1]
        assert entry["name"].split(".")[-1] in line or entry["construct"] in (
            "project configuration",
            "sources",
            "cumulative period aggregation",
        ), (entry, line)


@needs_fixtures
def test_tutorial_answers_are_those_of_its_seeds(tutorial):
    out, _ = tutorial
    rows = seeds()
    amount = by(rows, lambda t: t["country"], lambda t: t["amount"])
    cancelled = by(rows, lambda t: t["country"], amount_of("cancellation"))
    altered = by(rows, lambda t: t["country"], amount_of("alteration"))
    got = query(
        out,
        "-m",
        "transaction_amount",
        "cancellation_rate",
        "revenue_usd",
        "-d",
        "customers.country",
    )
    assert {r["country"] for r in got} == set(amount)
    for r in got:
        c = r["country"]
        assert r["transaction_amount"] == pytest.approx(amount[c], rel=1e-12)
        assert r["cancellation_rate"] == pytest.approx(cancelled[c] / amount[c], rel=1e-12)
        assert r["revenue_usd"] == pytest.approx(amount[c] - cancelled[c] + altered[c], rel=1e-12)

    # Filters through one and two relationships, and the dbt dimension's name as a synonym.
    (total,) = query(out, "-m", "cancellations_mx", "transaction_usd_na", "quick_buy_transactions")
    assert total["cancellations_mx"] == pytest.approx(
        sum(amount_of("cancellation")(t) for t in rows if t["country"] == "MX")
    )
    assert total["transaction_usd_na"] == pytest.approx(
        sum(t["amount"] for t in rows if t["region"] == "NA")
    )
    assert total["quick_buy_transactions"] == sum(
        t["transaction_type_name"] == "quick-buy" for t in rows
    )
    by_synonym = query(out, "-m", "transacting_customers", "-d", "customer_country")
    assert {r["country"]: r["transacting_customers"] for r in by_synonym} == {
        c: len({t["id_customer"] for t in rows if t["country"] == c}) for c in amount
    }


@needs_fixtures
def test_tutorial_cumulative_metrics_at_the_day_grain(tutorial):
    out, _ = tutorial
    rows = seeds()
    days = sorted({t["day"] for t in rows})
    got = query(
        out,
        "-m",
        "cumulative_transactions",
        "cumulative_transactions_in_last_7_days",
        "--grain",
        "day",
    )
    assert [r["ds_day"][:10] for r in got] == [d.isoformat() for d in days]
    for r, day in zip(got, days):
        assert r["cumulative_transactions"] == sum(t["day"] <= day for t in rows)
        week = day - datetime.timedelta(days=6)
        assert r["cumulative_transactions_in_last_7_days"] == sum(
            week <= t["day"] <= day for t in rows
        )


# ---------------------------------------------------------------------------------------------
# The simple manifest: every kind of metric


@pytest.fixture(scope="module")
def manifest(tmp_path_factory):
    if not MANIFEST.is_dir():
        pytest.skip("the shared import fixtures are absent")
    out = tmp_path_factory.mktemp("manifest") / "project"
    done, report = imported(MANIFEST, out, "--schema", "analytics")
    return out, done, report


@needs_fixtures
def test_manifest_is_written_and_checks_clean(manifest):
    out, done, report = manifest
    # Conversion metrics and the like are left out: without --allow-partial that is status 1.
    assert done.returncode == 1
    assert "constructs left out" in done.stderr
    assert [f for f in report["check"] if f["severity"] == "error"] == []
    assert len(report["models"]) == 12
    files = written_files(out)
    manifest_file = yaml.safe_load(files["semantic.yml"])
    assert manifest_file["connections"] == {
        "warehouse": {"kind": "postgres", "dsn_env": "TARVIX_WAREHOUSE_DSN"}
    }
    bookings = yaml.safe_load(files["models/bookings_source.yml"])
    assert bookings["source"] == {
        "format": "postgres",
        "connection": "warehouse",
        "schema": "analytics",
        "relation": "fct_bookings",
    }
    metrics = {m["name"]: m for m in bookings["metrics"]}
    assert metrics["booking_payments"]["time_dimension"] == "paid_at"
    assert "time_dimension" not in metrics["booking_value"]
    assert metrics["instant_bookings"]["expr"] == (
        "SUM(CASE WHEN is_instant THEN 1 WHEN NOT (is_instant) THEN 0 END)"
    )
    assert metrics["median_booking_value"]["expr"] == (
        "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY booking_value)"
    )
    assert metrics["discrete_booking_value_p99"]["expr"] == (
        "PERCENTILE_DISC(0.99) WITHIN GROUP (ORDER BY booking_value)"
    )
    assert metrics["booking_value_for_non_null_listing_id"]["filters"] == ["listing_id IS NOT NULL"]
    # A dimension of the table's own entity is its column; of the two tables keyed by
    # `listing`, the one that has the dimension.
    listings = yaml.safe_load(files["models/listings_latest.yml"])
    assert next(m for m in listings["metrics"] if m["name"] == "lux_listings")["filters"] == [
        "is_lux"
    ]
    assert metrics["lux_booking_fraction_of_max_value__numerator"]["filters"] == [
        "listings_latest.is_lux"
    ]
    # Column types of warehouse tables come from their use: a dimension summed as a boolean.
    assert {"name": "is_instant", "type": "bool"} in bookings["columns"]
    # A metric whose time dimension has a month granularity is asked for at a month or coarser.
    buys = yaml.safe_load(files["models/buys_source.yml"])
    assert next(m for m in buys["metrics"] if m["name"] == "buys_month") == {
        "name": "buys_month",
        "expr": "COUNT(1)",
        "time_dimension": "ds_month",
        "valid_grains": ["month", "quarter", "year"],
    }
    companies = yaml.safe_load(files["models/companies.yml"])
    # A unique entity beside a primary one: one to one, written once.
    assert {"to": "users_ds_source", "type": "one_to_one", "on": "user_id"} in companies[
        "relationships"
    ]
    definitions = yaml.safe_load(files["metrics.yml"])["metrics"]
    assert definitions["bookings_per_booker"]["expr"] == "bookings * 1.0 / NULLIF(bookers, 0)"
    assert definitions["bookings_growth_2_weeks"]["expr"] == (
        "bookings - bookings_growth_2_weeks__bookings_2_weeks_ago"
    )
    assert definitions["bookings_growth_2_weeks__bookings_2_weeks_ago"]["offset"] == "14 day"
    assert definitions["revenue_mtd"]["to_grain"] == "month"
    assert (
        definitions["non_referred_bookings_pct"]["expr"]
        == "(bookings - referred_bookings) * 1.0 / bookings"
    )
    assert definitions["bookings_fill_nulls_with_0_without_time_spine"]["fill_nulls_with"] == 0


@needs_fixtures
@pytest.mark.parametrize(
    "name, construct, at",
    [
        (
            "visit_buy_conversion_rate_7days",
            "conversion metric",
            "name: visit_buy_conversion_rate_7days",
        ),
        ("total_account_balance_first_day", "measure", "non_additive_dimension:"),
        ("approximate_continuous_booking_value_p99", "measure", "agg_params:"),
        ("active_listings", "filter", "{{ Metric('bookings', ['listing']) }} > 2"),
        ("bookings_at_start_of_month", "offset to grain", "offset_to_grain: month"),
        ("bookings_offset_alien_day", "offset window", "offset_window: 1 alien_day"),
        (
            "popular_listing_bookings_per_booker",
            "filter",
            "{{ Metric('views', ['listing']) }} > 10",
        ),
        ("account", "primary entity", "primary_entity: account"),
        ("p0_booking", "saved query", "name: p0_booking"),
        (
            "users_ds_source.last_profile_edit_ts",
            "time granularity",
            "time_granularity: millisecond",
        ),
        ("bookings_source.ds_partitioned", "dimension is_partition", "is_partition: true"),
        ("trailing_2_months_revenue", "cumulative period aggregation", "period_agg: average"),
        ("largest_listing", "metric default grain", "time_granularity: month"),
    ],
)
def test_manifest_report_places_each_construct_left_out(manifest, name, construct, at):
    out, _, report = manifest
    entries = [e for e in report["left_out"] if e["name"] == name and e["construct"] == construct]
    assert len(entries) == 1, [e for e in report["left_out"] if e["name"] == name]
    (entry,) = entries
    line = (MANIFEST / entry["file"]).read_text().splitlines()[entry["line"] - 1]
    assert at in line
    definitions = yaml.safe_load((out / "metrics.yml").read_text())["metrics"]
    models = [yaml.safe_load(p.read_text()) for p in sorted((out / "models").glob("*.yml"))]
    model_metrics = {m["name"] for model in models for m in model.get("metrics", [])}
    if entry["written"] == "nothing":
        # Nothing half-written under the name: a query for it is refused, not answered wrongly.
        assert name not in definitions and name not in model_metrics


# ---------------------------------------------------------------------------------------------
# Determinism, the output directory, and sources that do not read


@needs_fixtures
@pytest.mark.parametrize("source", [TUTORIAL, MANIFEST], ids=["tutorial", "manifest"])
def test_same_source_same_bytes(tmp_path, source):
    first, second = tmp_path / "a", tmp_path / "b"
    imported(source, first, "--allow-partial", "--name", "p")
    once = imported(source, second, "--allow-partial", "--name", "p")[1]
    assert written_files(first) == written_files(second)
    again = imported(source, second, "--allow-partial", "--name", "p", "--force")[1]
    assert written_files(first) == written_files(second)
    assert again == once


@needs_fixtures
def test_non_empty_out_is_refused_without_force(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("mine")
    done = tarvix_cli("import", "dbt", TUTORIAL, "--out", out)
    assert done.returncode == 2
    assert "is not empty; pass --force" in done.stderr
    assert sorted(os.listdir(out)) == ["notes.txt"]
    # --force replaces what an import writes, keeps the rest, and leaves no stale model file.
    (out / "models").mkdir()
    (out / "models" / "stale.yml").write_text("version: 1\n")
    done = tarvix_cli("import", "dbt", TUTORIAL, "--out", out, "--force", "--allow-partial")
    assert done.returncode == 0, done.stderr
    assert (out / "notes.txt").read_text() == "mine"
    assert sorted(os.listdir(out / "models")) == [
        "countries.yml",
        "customers.yml",
        "transactions.yml",
    ]


def test_a_project_written_inside_the_source_is_not_read_back(tmp_path):
    source = write(
        tmp_path / "dbt",
        {
            "models/orders.yml": ORDERS,
            "seeds/orders.csv": ORDERS_CSV,
            "seeds/people.csv": PEOPLE_CSV,
        },
    )
    out = source / "tarvix"
    first = imported(source, out, "--allow-partial")[1]
    before = written_files(out)
    again = imported(source, out, "--allow-partial", "--force")[1]
    assert again == first
    assert written_files(out) == before


def write(root, files):
    for relative, text in files.items():
        target = Path(root) / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(text), encoding="utf-8")
    return root


@pytest.mark.parametrize(
    "files, message",
    [
        (
            {"models/a.yml": "semantic_models:\n  - name: a\n    model: ref('a'\n  bad: [\n"},
            "models/a.yml:4: the YAML does not read",
        ),
        ({"models/a.yml": "version: 2\nmodels:\n  - name: a\n"}, "no dbt semantic models found"),
        (
            {"models/a.yml": "semantic_models:\n  - name: a\n"},
            "models/a.yml:2: semantic model `a` names no `model`",
        ),
        (
            {"models/a.yml": "semantic_models: {name: a}\n"},
            "models/a.yml:1: `semantic_models` must be a list",
        ),
        ({"models/a.yml": "- 1\n- 2\n"}, "models/a.yml: expected a mapping of dbt properties"),
        (
            {
                "models/a.yml": "semantic_models:\n  - name: a\n    model: ref('a')\n    entities:\n      - {name: x, type: sideways}\n"
            },
            "models/a.yml:5: entity `x` has type `sideways`",
        ),
        (
            {"models/a.yml": "models:\n  - name: orders\n    semantic_model: {enabled: true}\n"},
            "models/a.yml:2: semantic models declared on a model's columns (dbt's newer layout) are not read yet",
        ),
        (
            {
                "models/a.yml": "semantic_models:\n  - {name: a, model: ref('a')}\n",
                "models/m.yml": "metrics:\n  - {name: m, type: simple}\n  - {name: m, type: simple}\n",
            },
            "models/m.yml:3: metric `m` is declared twice",
        ),
        ({"models/a.yml": "? [a, b]\n: 1\n"}, "models/a.yml: a mapping key is not a name"),
    ],
    ids=[
        "yaml",
        "no-models",
        "no-model",
        "not-a-list",
        "not-a-mapping",
        "entity-type",
        "newer-spec",
        "metric-twice",
        "list-key",
    ],
)
def test_a_source_that_does_not_read_is_a_clear_error(tmp_path, files, message):
    source = write(tmp_path / "dbt", files)
    out = tmp_path / "out"
    done = tarvix_cli("import", "dbt", source, "--out", out)
    assert done.returncode == 2
    assert message in done.stderr
    assert "Traceback" not in done.stderr
    assert not out.exists()


def test_missing_source_and_unknown_format(tmp_path):
    done = tarvix_cli("import", "dbt", tmp_path / "nowhere", "--out", tmp_path / "out")
    assert (done.returncode, done.stderr.strip()) == (
        2,
        f"tarvix: no such source: {tmp_path / 'nowhere'}",
    )
    done = tarvix_cli("import", "looker", tmp_path, "--out", tmp_path / "out")
    assert done.returncode == 2 and "invalid choice: 'looker'" in done.stderr


# ---------------------------------------------------------------------------------------------
# Small projects for what the fixtures do not show


ORDERS = """\
    semantic_models:
      - name: orders
        model: ref('orders')
        defaults: {agg_time_dimension: ordered_on}
        entities:
          - {name: order, type: primary, expr: order_id}
          - {name: buyer, type: foreign, expr: buyer_id}
          - {name: seller, type: foreign, expr: seller_id}
        dimensions:
          - {name: ordered_on, type: time, type_params: {time_granularity: day}}
          - {name: size, type: categorical, expr: "CASE WHEN amount > 10 THEN 'big' END"}
        measures:
          - {name: amount, agg: sum}
          - {name: median_amount, agg: median, expr: amount}
      - name: people
        model: ref('people')
        entities:
          - {name: buyer, type: primary, expr: person_id}
          - {name: seller, type: primary, expr: person_id}
        dimensions:
          - {name: city, type: categorical}
          - {name: valid_from, type: time, type_params: {time_granularity: day, validity_params: {is_start: true}}}
    metrics:
      - name: amount
        type: simple
        type_params: {measure: amount}
      - name: amount_paris_buyers
        type: simple
        type_params: {measure: amount}
        filter: "{{ Dimension('buyer__city') }} = 'Paris'"
      - name: amount_big
        type: simple
        type_params: {measure: amount}
        filter: "{{ Dimension('order__size') }} = 'big'"
      - name: amount_mom
        type: derived
        type_params:
          expr: amount - last_month
          metrics:
            - name: amount
            - {name: amount, offset_window: 1 month, alias: last_month}
      - name: paris_share
        type: ratio
        type_params:
          numerator: {name: amount, filter: "{{ Dimension('seller__city') }} = 'Paris'", alias: p}
          denominator: amount
      - name: median_amount
        type: simple
        type_params: {measure: median_amount}
      - name: amount_before_march
        type: simple
        type_params: {measure: amount}
        filter: "{{ TimeDimension('metric_time', 'day') }} < '2024-03-01'"
      - name: paris_buyers_share_before_march
        type: ratio
        type_params: {numerator: amount_paris_buyers, denominator: amount}
        filter: "{{ TimeDimension('metric_time', 'day') }} < '2024-03-01'"
      - name: amount_by_month
        type: simple
        type_params: {measure: amount}
        filter: "{{ TimeDimension('metric_time', 'month') }} = '2024-03-01'"
      - name: amount_or_zero
        type: simple
        type_params: {measure: {name: amount, fill_nulls_with: 0}}
      - name: amount_mom_filled
        type: derived
        type_params:
          expr: amount_or_zero - prev
          metrics:
            - name: amount_or_zero
            - {name: amount_or_zero, offset_window: 1 month, alias: prev}
      - name: amount_since_february
        type: simple
        type_params: {measure: amount}
        filter: "{{ Dimension('order__ordered_on').grain('month') }} >= '2024-02-01'"
    """

ORDERS_CSV = """\
    order_id,buyer_id,seller_id,amount,ordered_on
    1,a,b,5,2024-01-03
    2,b,a,20,2024-01-20
    3,a,a,7,2024-02-02
    4,b,b,30,2024-03-15
    5,a,b,1,2024-03-31
    """

PEOPLE_CSV = """\
    person_id,city,valid_from
    a,Paris,2020-01-01
    b,Lyon,2020-01-01
    """


@pytest.fixture
def orders(tmp_path):
    source = write(
        tmp_path / "dbt",
        {
            "models/orders.yml": ORDERS,
            "seeds/orders.csv": ORDERS_CSV,
            "seeds/people.csv": PEOPLE_CSV,
        },
    )
    out = tmp_path / "out"
    done, report = imported(source, out, "--allow-partial")
    assert done.returncode == 0, done.stderr
    return out, report


def test_roles_filters_and_offsets_on_a_small_project(orders):
    out, report = orders
    model = yaml.safe_load((out / "models" / "orders.yml").read_text())
    # Two relationships to one table: each filter names its road by the join column.
    assert model["relationships"] == [
        {
            "to": "people",
            "type": "many_to_one",
            "columns": {"local": "buyer_id", "remote": "person_id"},
        },
        {
            "to": "people",
            "type": "many_to_one",
            "columns": {"local": "seller_id", "remote": "person_id"},
        },
    ]
    metrics = {m["name"]: m for m in model["metrics"]}
    assert metrics["amount_paris_buyers"]["filters"] == ["people(buyer_id).city = 'Paris'"]
    assert metrics["paris_share__p"]["filters"] == ["people(seller_id).city = 'Paris'"]
    # A filter on a dimension that is an SQL expression cannot be written: the metric is left out.
    assert "amount_big" not in metrics
    left = {(e["construct"], e["name"]): e for e in report["left_out"]}
    assert left[("filter", "amount_big")]["line"] == 34
    assert "is an SQL expression" in left[("filter", "amount_big")]["reason"]
    assert left[("dimension", "orders.size")]["line"] == 11
    assert "`metric_time` at `month` is a bucket" in left[("filter", "amount_by_month")]["reason"]
    # A reference with a method after it is not read as the method's call.
    assert left[("filter", "amount_since_february")]["reason"].endswith(
        "cannot read `{{ Dimension('order__ordered_on').grain('month') }}`"
    )
    assert "amount_since_february" not in metrics
    people = yaml.safe_load((out / "models" / "people.yml").read_text())
    assert {"name": "valid_from", "type": "date"} in people["columns"]
    assert left[("validity range", "people.valid_from")]["line"] == 22
    assert [f for f in report["check"] if f["severity"] == "error"] == []

    rows = [dict(r) for r in csv.DictReader(textwrap.dedent(ORDERS_CSV).splitlines())]
    city = {"a": "Paris", "b": "Lyon"}
    month = defaultdict(float)
    for r in rows:
        month[r["ordered_on"][:7]] += float(r["amount"])
    got = query(
        out, "-m", "amount", "amount_mom", "amount_paris_buyers", "paris_share", "--grain", "month"
    )
    previous = {"2024-01": None, "2024-02": "2024-01", "2024-03": "2024-02"}
    assert [r["ordered_on_month"][:7] for r in got] == sorted(month)
    for r in got:
        m = r["ordered_on_month"][:7]
        here = [x for x in rows if x["ordered_on"].startswith(m)]
        assert r["amount"] == month[m]
        before = previous[m]
        assert r["amount_mom"] == (None if before is None else month[m] - month[before])
        paris_buyers = sum(float(x["amount"]) for x in here if city[x["buyer_id"]] == "Paris")
        assert r["amount_paris_buyers"] == (paris_buyers or None)
        paris_sellers = sum(float(x["amount"]) for x in here if city[x["seller_id"]] == "Paris")
        assert (
            r["paris_share"] == pytest.approx(paris_sellers / month[m])
            if paris_sellers
            else (r["paris_share"] in (None, 0))
        )


def test_text_report_and_exit_status(tmp_path):
    source = write(
        tmp_path / "dbt",
        {
            "models/orders.yml": ORDERS,
            "seeds/orders.csv": ORDERS_CSV,
            "seeds/people.csv": PEOPLE_CSV,
        },
    )
    done = tarvix_cli("import", "dbt", source, "--out", tmp_path / "out")
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert (
        "models/orders.yml:11: dimension `orders.size`: its value is an SQL expression" in lines[0]
    )
    assert lines[0].endswith("; written: nothing")
    assert done.stderr.startswith("import: 2 tables, 7 definitions written to")


def test_aggregates_and_filters_on_the_time_axis(orders):
    out, _ = orders
    rows = [dict(r) for r in csv.DictReader(textwrap.dedent(ORDERS_CSV).splitlines())]
    early = [r for r in rows if r["ordered_on"] < "2024-03-01"]
    (got,) = query(
        out, "-m", "median_amount", "amount_before_march", "paris_buyers_share_before_march"
    )
    assert got["median_amount"] == statistics.median(float(r["amount"]) for r in rows)
    assert got["amount_before_march"] == sum(int(r["amount"]) for r in early)
    # The ratio's own filter applies to both its inputs, beside the numerator's.
    paris = sum(int(r["amount"]) for r in early if r["buyer_id"] == "a")
    assert got["paris_buyers_share_before_march"] == pytest.approx(
        paris / sum(int(r["amount"]) for r in early)
    )


def test_an_offset_of_a_filled_metric_fills_as_it_does(orders):
    out, _ = orders
    definitions = yaml.safe_load((out / "metrics.yml").read_text())["metrics"]
    assert definitions["amount_mom_filled__prev"] == {
        "description": "amount_or_zero 1 month earlier, read by amount_mom_filled",
        "metric": "amount_or_zero__unfilled",
        "offset": "1 month",
        "fill_nulls_with": 0,
    }
    rows = [dict(r) for r in csv.DictReader(textwrap.dedent(ORDERS_CSV).splitlines())]
    month = defaultdict(int)
    for r in rows:
        month[r["ordered_on"][:7]] += int(r["amount"])
    got = query(out, "-m", "amount_mom_filled__prev", "--grain", "month")
    assert [r["amount_mom_filled__prev"] for r in got] == [0, month["2024-01"], month["2024-02"]]


def test_a_derived_metric_reads_the_filled_offset(orders):
    out, _ = orders
    got = query(out, "-m", "amount_mom_filled", "--grain", "month")
    assert [r["amount_mom_filled"] for r in got] == [25, 7 - 25, 31 - 7]
