"""What the module publishes for the Python services: metrics with the grains the planner allows,
formats and connection kinds its readers accept, a literal writer and a describe statement per
dialect, where each table lives and where a statement runs; and its typed errors."""

import pytest
from cli_support import sales_files

import tarvix
from tarvix_cli import errors

# refunds has no time dimension; its metric declares grains all the same.
REFUNDS_WITH_GRAINS = sales_files()["models/refunds.yml"].replace(
    "    description: Refunded value.\n",
    "    description: Refunded value.\n    valid_grains: [month]\n",
)


@pytest.fixture
def sales(make_sales):
    return make_sales({"models/refunds.yml": REFUNDS_WITH_GRAINS})


def test_a_metrics_grains_are_those_a_query_of_it_may_ask_for(sales):
    listed = tarvix.metrics(sales)
    assert listed == tarvix.Project(sales).metrics()
    assert {m["name"]: m["grains"] for m in listed} == {
        "revenue": ["month", "year"],
        "order_count": list(tarvix.GRAINS),
        "top_order": list(tarvix.GRAINS),
        "refund_total": [],  # declared, but there is no time to bucket
    }
    for metric in listed:
        for grain in tarvix.GRAINS:
            query = {"metrics": [metric["name"]], "grain": grain}
            try:
                tarvix.compile_query(sales, query)
                planned = True
            except tarvix.QueryError as exc:
                assert exc.code in ("incompatible_grain", "no_time_dimension"), exc
                planned = False
            assert planned == (grain in metric["grains"]), (metric["name"], grain)


def test_metrics_need_a_valid_project(make_project):
    files = sales_files()
    files["models/refunds.yml"] = files["models/refunds.yml"].replace("to: orders", "to: nowhere")
    broken = make_project(files, root="broken")
    with pytest.raises(tarvix.ValidationError) as raised:
        tarvix.metrics(broken)
    with pytest.raises(tarvix.ValidationError) as warm:
        tarvix.Project(broken).metrics()
    assert str(raised.value) == str(warm.value)
    with pytest.raises(tarvix.ValidationError) as bundle:
        tarvix.compile_bundle(broken)
    assert str(raised.value) == str(bundle.value)


def test_the_published_kinds_and_formats_are_those_the_readers_accept(make_project):
    manifest = "tarvix: 1\nproject:\n  name: p\nmodels:\n  - models/*.yml\nconnections:\n  c:\n    kind: {}\n"
    model = "version: 1\nsource:\n  format: {}\n  location: data/t\ntable:\n  name: t\n"
    assert set(tarvix.FILE_FORMATS) < set(tarvix.SOURCE_FORMATS)
    cases = [
        (manifest.format(kind), model.format("csv"), kind in tarvix.CONNECTION_KINDS)
        for kind in tarvix.CONNECTION_KINDS + ("oracle",)
    ]
    cases += [
        (manifest.format("postgres"), model.format(format), format in tarvix.SOURCE_FORMATS)
        for format in tarvix.SOURCE_FORMATS + ("xlsx",)
    ]
    for number, (manifest_text, model_text, accepted) in enumerate(cases):
        root = make_project(
            {"semantic.yml": manifest_text, "models/t.yml": model_text}, root=f"p{number}"
        )
        try:
            tarvix.validate(root)
            read = True
        except tarvix.LoadError as exc:
            assert "unknown variant" in str(exc), exc
            read = False
        assert read == accepted, (manifest_text, model_text)


def test_literals_are_written_as_each_dialect_reads_them():
    cases = [  # (dialect, text, literal)
        ("duckdb", "it's", "'it''s'"),
        ("postgres", "a\\b", "'a\\b'"),
        ("sqlserver", "it's", "'it''s'"),
        # Snowflake reads a backslash as an escape: doubling the quote alone would change the text.
        ("snowflake", "a\\b'c", "'a\\\\b''c'"),
        # Spark reads '' as two adjacent literals.
        ("spark", "it's a\\b", "'it\\'s a\\\\b'"),
    ]
    for dialect, text, literal in cases:
        assert tarvix.sql_literal(text, dialect) == literal, dialect


def test_each_dialect_describes_a_table_its_own_way(make_project):
    files = sales_files()
    files["models/refunds.yml"] = files["models/refunds.yml"].replace(
        "relation: fct_refunds", "relation: fct\\refunds"
    )
    project = tarvix.Project(make_project(files, root="sales"))
    info = (
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = {} AND "
        "table_name = {} ORDER BY ordinal_position"
    )
    cases = [  # (table, dialect, statement)
        (
            "orders",
            "duckdb",
            "SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_csv_auto('data/orders.csv') AS \"orders\")",
        ),
        ("orders", "databricks", "DESCRIBE QUERY SELECT * FROM `orders`"),
        ("orders", "postgres", info.format("current_schema()", "'orders'")),
        ("orders", "sqlserver", info.format("SCHEMA_NAME()", "'orders'")),
        ("orders", "snowflake", info.format("CURRENT_SCHEMA()", "'orders'")),
        ("refunds", "postgres", info.format("'finance'", "'fct\\refunds'")),
        # Snowflake's literal keeps the backslash as written.
        ("refunds", "snowflake", info.format("'finance'", "'fct\\\\refunds'")),
    ]
    for table, dialect, statement in cases:
        assert project.describe_table(table, dialect) == statement, (table, dialect)
    with pytest.raises(tarvix.QueryError) as raised:
        project.describe_table("order", "duckdb")
    assert raised.value.code == "unknown_table"


def test_a_statement_is_placed_and_written_where_its_tables_live(make_project):
    project = tarvix.Project(make_project(sales_files(), root="sales"))
    local = project.place_query({"metrics": ["revenue"], "dimensions": ["customers.region"]})
    assert (local["engine"], local["dialect"], local["connection"], local["settings"]) == (
        "duckdb",
        "duckdb",
        None,
        None,
    )
    assert local["places"] == {"orders": "local_file", "customers": "local_file"}
    warehouse = project.place_query({"metrics": ["refund_total"]})
    assert (warehouse["engine"], warehouse["dialect"], warehouse["connection"]) == (
        "postgres",
        "postgres",
        "wh",
    )
    assert warehouse["settings"]["kind"] == "postgres" and warehouse["places"] == {
        "refunds": "connection"
    }
    assert warehouse["compiled"] == project.compile_query({"metrics": ["refund_total"]}, "postgres")
    forced = project.place_values("status", 5, "p%", "wh")
    assert forced["compiled"] == project.compile_values("status", "postgres", 5, "p%")
    setup = project.place_query({"metrics": ["refund_total"]}, local=True)
    assert (setup["connection"], setup["places"]) == (None, {"refunds": "connection"})
    with pytest.raises(tarvix.PlacementError) as raised:
        project.place_query({"metrics": ["refund_total"], "dimensions": ["orders.status"]})
    assert "`orders`: local file `data/orders.csv`; `refunds`: connection `wh`" in str(raised.value)
    with pytest.raises(tarvix.QueryError):
        project.place_query({"metrics": ["nope"]}, "nowhere")  # the query is refused first

    # A location that is a URI is no local file, whatever its format.
    files = sales_files()
    files["models/customers.yml"] = files["models/customers.yml"].replace(
        "data/customers.csv", "s3://b/c.csv"
    )
    remote = tarvix.Project(make_project(files, root="remote"))
    query = {"metrics": ["revenue"], "dimensions": ["customers.region"]}
    assert remote.place_query(query, local=True)["places"] == {
        "orders": "local_file",
        "customers": "remote_file",
    }
    with pytest.raises(tarvix.PlacementError) as raised:
        remote.place_query(query)
    assert str(raised.value).startswith(
        "table `customers` is not a local file (source `csv` at `s3://b/c.csv`)"
    )


def test_an_unknown_dialect_is_one_typed_error_at_every_entry_point(sales):
    project = tarvix.Project(sales)
    query = {"metrics": ["revenue"]}
    calls = [
        lambda: tarvix.generate_sql(sales, query, "Oracle"),
        lambda: tarvix.compile_query(sales, query, "Oracle"),
        lambda: tarvix.compile_values(sales, "status", "Oracle"),
        lambda: project.generate_sql(query, "Oracle"),
        lambda: project.compile_query(query, "Oracle"),
        lambda: project.compile_values("status", "Oracle"),
        lambda: project.describe_table("orders", "Oracle"),
        lambda: tarvix.sql_literal("x", "Oracle"),
        lambda: tarvix.dialect_name("Oracle"),
    ]
    for number, call in enumerate(calls):
        with pytest.raises(tarvix.UnknownDialectError) as raised:
            call()
        assert (
            isinstance(raised.value, ValueError) and str(raised.value) == "unknown dialect `Oracle`"
        ), number
        assert raised.value.name == "Oracle" and raised.value.dialects == sorted(tarvix.DIALECTS), (
            number
        )
    assert [tarvix.dialect_name(name) for name in ("SPARK", "tsql", "postgresql")] == [
        "databricks",
        "sqlserver",
        "postgres",
    ]


def test_each_module_error_has_one_answer(sales, make_project):
    broken = sales_files()
    broken["models/refunds.yml"] = broken["models/refunds.yml"].replace("to: orders", "to: nowhere")
    invalid = make_project(broken, root="invalid")
    project = tarvix.Project(sales)
    cases = [  # (call, path, status, code, start of the message)
        (
            lambda: tarvix.compile_bundle(invalid),
            invalid,
            errors.FINDINGS,
            "validation_errors",
            "project has validation errors: ",
        ),
        (lambda: tarvix.validate(sales + "/missing"), sales, errors.UNUSABLE, "load_error", ""),
        (
            lambda: project.compile_query({"metrics": ["nope"]}),
            None,
            errors.FINDINGS,
            "unknown_metric",
            "unknown metric `nope`",
        ),
        (
            lambda: project.compile_query({"metrics": 1}),
            None,
            errors.FINDINGS,
            "bad_query",
            "bad query: ",
        ),
        (
            lambda: project.compile_query({"metrics": [float("nan")]}),
            None,
            errors.FINDINGS,
            "bad_query",
            "",
        ),
        (
            lambda: project.compile_query({"metrics": ["revenue"]}, "Oracle"),
            None,
            errors.UNUSABLE,
            "unknown_dialect",
            "unknown dialect `Oracle`",
        ),
        (
            lambda: project.place_query(
                {"metrics": ["refund_total"], "dimensions": ["orders.status"]}
            ),
            None,
            errors.UNUSABLE,
            "not_runnable",
            "the statement reads tables that live in different places",
        ),
        (
            lambda: project.compile_values("status", limit=-1),
            None,
            errors.UNUSABLE,
            "bad_request",
            "argument 'limit'",
        ),
        (
            lambda: tarvix.validate("\udcff"),
            "\udcff",
            errors.UNUSABLE,
            "bad_request",
            "project path is not valid UTF-8: '\\udcff'",
        ),
    ]
    for number, (call, path, status, code, start) in enumerate(cases):
        with pytest.raises(errors.CommandError) as raised:
            errors.answered(call, path)
        assert (raised.value.status, raised.value.code) == (status, code), (
            number,
            raised.value.message,
        )
        assert raised.value.message.startswith(start), (number, raised.value.message)


@pytest.mark.parametrize(
    "name, old_base",
    [
        ("QueryError", ValueError),
        ("JsonSyntaxError", RuntimeError),
        ("LoadError", ValueError),
        ("ValidationError", ValueError),
        ("UnknownDialectError", ValueError),
        ("PlacementError", ValueError),
        ("InternalError", BaseException),
    ],
)
def test_every_exception_type_derives_from_the_root_and_its_old_base(name, old_base):
    kind = getattr(tarvix, name)
    assert issubclass(kind, tarvix.Error) and issubclass(kind, old_base)
    assert kind.__module__ == "tarvix" and name not in tarvix.__all__
    # Whoever caught Exception before catches the same types now: InternalError still escapes.
    assert issubclass(kind, Exception) == (name != "InternalError")


def test_the_root_is_not_published_and_escapes_except_exception():
    assert tarvix.__all__ == [
        "validate",
        "lint",
        "compile_bundle",
        "generate_sql",
        "model_json_schema",
        "context_markdown",
    ]
    assert tarvix.Error.__bases__ == (BaseException,)


def test_query_text_that_is_not_json_is_a_bad_query_on_compile_querys_door(sales):
    project = tarvix.Project(sales)
    query = {"metrics": ["revenue"], "limit": float("nan")}
    with pytest.raises(RuntimeError) as spec_door:
        tarvix.generate_sql(sales, query)
    assert type(spec_door.value) is RuntimeError
    doors = [
        lambda: tarvix.compile_query(sales, query),
        lambda: project.compile_query(query),
        lambda: project.compile_query_json(query),
        lambda: project.place_query(query, local=True),
    ]
    for door in doors:
        with pytest.raises(tarvix.JsonSyntaxError) as raised:
            door()
        error = raised.value
        assert isinstance(error, tarvix.QueryError) and isinstance(error, RuntimeError)
        assert str(error) == error.message == str(spec_door.value)
        assert (error.code, error.error) == (
            "bad_query",
            {"code": "bad_query", "message": str(error)},
        )
