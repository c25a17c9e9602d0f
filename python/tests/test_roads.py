"""Roads a query names to a table reached several ways: two relationships between two tables, a
table related to itself, and a table two hops away one way and three the other. What
compile_query writes, says and refuses, from Python and from the command."""

import json

import pytest
from cli_support import tarvix_run

import tarvix

MANIFEST = """\
    tarvix: 1
    project:
      name: roads
    models:
      - models/*.yml
    """

INVOICES = """\
    version: 1
    source: {format: parquet, location: data/invoices.parquet}
    table: {name: invoices}
    columns:
      - {name: id, type: int64}
      - {name: billed_to, type: int64}
      - {name: paid_by, type: int64}
      - {name: amount, type: int64}
    metrics:
      - {name: billed, expr: SUM(amount)}
    relationships:
      - {to: accounts, type: many_to_one, columns: {local: billed_to, remote: account_id}}
      - {to: accounts, type: many_to_one, columns: {local: paid_by, remote: account_id}}
      - {to: channels, type: many_to_one, columns: {local: id, remote: invoice_id}}
    """

ACCOUNTS = """\
    version: 1
    source: {format: parquet, location: data/accounts.parquet}
    table: {name: accounts}
    columns:
      - {name: account_id, type: int64}
      - {name: parent_id, type: int64}
      - {name: region, type: string}
      - {name: name, type: string}
    metrics:
      - {name: account_count, expr: COUNT(*)}
    relationships:
      - {to: accounts, type: many_to_one, columns: {local: parent_id, remote: account_id}}
    """

# Reached from invoices in one hop, and again through the paying account's parent.
CHANNELS = """\
    version: 1
    source: {format: parquet, location: data/channels.parquet}
    table: {name: channels}
    columns:
      - {name: invoice_id, type: int64}
      - {name: channel, type: string}
    """


@pytest.fixture
def roads(make_project):
    return make_project(
        {
            "semantic.yml": MANIFEST,
            "models/invoices.yml": INVOICES,
            "models/accounts.yml": ACCOUNTS,
            "models/channels.yml": CHANNELS,
        }
    )


REFUSED = [  # (query, error)
    (
        {"metrics": ["billed"], "dimensions": ["accounts.region"], "having": ["billed > 0"]},
        {
            "code": "ambiguous_road",
            "name": "accounts.region",
            "roads": ["accounts(billed_to).region", "accounts(paid_by).region"],
        },
    ),
    (
        {
            "metrics": ["doubled"],
            "filters": ["accounts.name = 'x'"],
            "define": {"doubled": {"expr": "billed * 2"}},
        },
        {
            "code": "ambiguous_road",
            "name": "accounts.name",
            "roads": ["accounts(billed_to).name", "accounts(paid_by).name"],
        },
    ),
    (
        {"metrics": ["billed"], "dimensions": ["accounts(paid).region"]},
        {
            "code": "unknown_road",
            "name": "accounts(paid).region",
            "from": "invoices",
            "hop": "accounts(paid)",
            "suggestions": ["accounts(billed_to)", "accounts(paid_by)"],
        },
    ),
    (
        {"metrics": ["billed"], "dimensions": ["acounts(paid_by).region"]},
        {
            "code": "unknown_road",
            "name": "acounts(paid_by).region",
            "from": "invoices",
            "hop": "acounts(paid_by)",
            "suggestions": ["accounts(paid_by)"],
        },
    ),
    (
        {"metrics": ["billed"], "dimensions": ["accounts(paid_by)->"]},
        {"code": "bad_road", "name": "accounts(paid_by)->", "position": 20},
    ),
    (
        {"metrics": ["billed"], "dimensions": ["accounts(paid_by).regoin"]},
        {
            "code": "unknown_dimension",
            "name": "accounts(paid_by).regoin",
            "suggestions": ["accounts(paid_by).region"],
        },
    ),
    # A named road is held to fan-out as a found one is.
    (
        {"metrics": ["account_count"], "dimensions": ["invoices(paid_by).amount"]},
        {"code": "fan_out_join", "from": "accounts", "to": "invoices"},
    ),
    (
        {"metrics": ["billed"], "filters": ["accounts(paid_by)->accounts(parent).name = 'x'"]},
        {
            "code": "unknown_road",
            "name": "accounts(paid_by)->accounts(parent).name",
            "from": "accounts",
            "hop": "accounts(parent)",
            "suggestions": ["accounts(parent_id)", "accounts(account_id)"],
        },
    ),
    # A dimension is offered the parent only: the children are across a fan-out.
    (
        {"metrics": ["billed"], "dimensions": ["accounts(paid_by)->accounts(parent).name"]},
        {
            "code": "unknown_road",
            "name": "accounts(paid_by)->accounts(parent).name",
            "from": "accounts",
            "hop": "accounts(parent)",
            "suggestions": ["accounts(parent_id)"],
        },
    ),
    (
        {"metrics": ["account_count"], "dimensions": ["accounts(parent_id)->accounts.name"]},
        {
            "code": "ambiguous_road",
            "name": "accounts(parent_id)->accounts.name",
            "roads": ["accounts(parent_id)->accounts(parent_id).name"],
        },
    ),
]


@pytest.mark.parametrize(
    "query, error", REFUSED, ids=[e["code"] + str(i) for i, (_, e) in enumerate(REFUSED)]
)
def test_a_road_that_cannot_be_told_is_refused_with_the_roads_to_retry(roads, query, error):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(roads, query)
    assert info.value.error == error and info.value.code == error["code"]
    assert error["code"] in tarvix.QUERY_ERROR_CODES
    # Each road listed, and each hop suggested in the place of the one written, is one a query
    # can name.
    retries = list(error.get("roads", [])) + [
        error["name"].replace(error["hop"], hop, 1) if "hop" in error else hop
        for hop in error.get("suggestions", [])
    ]
    assert len(set(retries)) == len(retries)
    assert all(road in info.value.message for road in error.get("roads", []))
    for road in retries:
        retried = (
            dict(query, dimensions=[road])
            if "dimensions" in query
            else dict(query, filters=[road + " = 'x'"])
        )
        assert tarvix.compile_query(roads, retried)["sql"]


def test_where_generate_sql_answers_the_first_road_is_kept_and_said(roads):
    query = {"metrics": ["billed"], "dimensions": ["accounts.region"]}
    compiled = tarvix.compile_query(roads, query)
    assert compiled["sql"] == tarvix.generate_sql(roads, query)
    region = compiled["columns"][0]
    assert (region["table"], region["path"], region["role"]) == (
        "accounts",
        "accounts(billed_to)",
        "accounts",
    )
    assert '"invoices"."billed_to" = "accounts"."account_id"' in compiled["sql"]


def test_each_road_is_a_role_of_its_own(roads):
    compiled = tarvix.compile_query(
        roads,
        {
            "metrics": ["billed"],
            "dimensions": [
                "accounts(billed_to).region",
                "accounts(paid_by).region",
                "accounts(paid_by)->accounts(parent_id).region",
                "channels.channel",
            ],
            "filters": [
                "accounts(paid_by)->accounts(parent_id).name <> 'x'",
                "accounts(paid_by).name <> 'y'",
            ],
        },
    )
    described = [(c["name"], c["table"], c["path"], c["role"]) for c in compiled["columns"]]
    assert described == [
        ("accounts_billed_to_region", "accounts", "accounts(billed_to)", "accounts"),
        ("accounts_paid_by_region", "accounts", "accounts(paid_by)", "accounts_paid_by"),
        (
            "accounts_paid_by_accounts_parent_id_region",
            "accounts",
            "accounts(paid_by)->accounts(parent_id)",
            "accounts_paid_by_accounts_parent_id",
        ),
        ("channel", "channels", "channels", "channels"),
        ("billed", "invoices", "", "invoices"),
    ]
    # One join per road: the filters reuse the dimensions' aliases.
    assert compiled["sql"].count("LEFT JOIN") == 4
    assert [(r["filter"], r["path"], r["role"], r["exists"]) for r in compiled["filter_roads"]] == [
        (
            "accounts(paid_by)->accounts(parent_id).name <> 'x'",
            "accounts(paid_by)->accounts(parent_id)",
            "accounts_paid_by_accounts_parent_id",
            False,
        ),
        ("accounts(paid_by).name <> 'y'", "accounts(paid_by)", "accounts_paid_by", False),
    ]


def test_dimensions_say_which_road_a_bare_name_takes(roads):
    listed = {d["name"]: d for d in tarvix.dimensions(roads, ["billed"])}
    region = listed["accounts.region"]
    assert region["ambiguous"] and region["road"] == "accounts(billed_to)"
    assert region["roads"] == [
        "accounts(billed_to).region",
        "accounts(paid_by).region",
        "accounts(billed_to)->accounts(parent_id).region",
        "accounts(paid_by)->accounts(parent_id).region",
    ]
    channel = listed["channels.channel"]
    assert (channel["ambiguous"], channel["road"], channel["roads"]) == (
        False,
        "channels",
        ["channels.channel"],
    )
    assert (listed["invoices.amount"]["road"], listed["invoices.amount"]["roads"]) == (None, [])
    # Every road listed compiles as it is printed.
    for road in region["roads"]:
        assert (
            tarvix.compile_query(roads, {"metrics": ["billed"], "dimensions": [road]})["columns"][
                0
            ]["path"]
            == road.rsplit(".", 1)[0]
        )


def test_the_command_lists_each_road_and_refuses_an_ambiguous_one(roads):
    listed = tarvix_run("list", "dimensions", roads, "-m", "billed")
    assert listed.returncode == 0, listed.stderr
    names = [line.split()[0] for line in listed.stdout.splitlines()[2:] if line.strip()]
    assert "accounts(paid_by)->accounts(parent_id).region" in names
    assert "accounts(billed_to).region" in names and "channels.channel" in names
    refused = tarvix_run(
        "sql", roads, "-m", "billed", "-d", "accounts.region", "--having", "billed > 0"
    )
    assert refused.returncode == 1 and refused.stdout == ""
    assert "accounts(paid_by).region" in refused.stderr
    answered = tarvix_run(
        "sql", roads, "-m", "billed", "-d", "accounts(paid_by).region", "--format", "json"
    )
    assert answered.returncode == 0, answered.stderr
    assert json.loads(answered.stdout)["columns"][0]["path"] == "accounts(paid_by)"


@pytest.mark.parametrize(
    "dimension",
    [
        "a->" * 5000 + "b.c",
        "accounts(paid_by)->" * 40 + "accounts.name",
        "(" * 3000 + "x",
        "accounts(" + "paid_by" * 5000 + ").name",
    ],
)
def test_hostile_roads_are_refused_as_queries(roads, dimension):
    with pytest.raises(tarvix.QueryError) as info:
        tarvix.compile_query(roads, {"metrics": ["billed"], "dimensions": [dimension]})
    assert info.value.code in ("bad_road", "unknown_road", "fan_out_join")
