"""An independent parser reads every generated statement the way we meant it, in all five
dialects: sqlglot must accept the statement, see the tables, columns and output names we wrote,
and read each printed fragment exactly as it reads the fragment written by hand. This is the
whole check for Snowflake and SQL Server, which cannot run here, and a second opinion for the
executed dialects."""

import constructs
import pytest
import shop_data
from statements import QUERIES

import tarvix

sqlglot = pytest.importorskip("sqlglot")
exp = sqlglot.exp

DIALECTS = [(name, reader) for name, reader, _ in constructs.BY_DIALECT]

TABLES = {t.name: t for t in shop_data.TABLES}
PHYSICAL = {(t.schema or "", t.physical) for t in shop_data.TABLES}


def parse(sql, reader):
    statements = sqlglot.parse(sql, read=reader)
    assert len(statements) == 1, "sqlglot reads %d statements in %r" % (len(statements), sql)
    return statements[0]


def output_names(query):
    names = []
    if query.get("grain"):
        names.append("created at_" + query["grain"])
    names += [d.split(".", 1)[1] if "." in d else d for d in query.get("dimensions", [])]
    return names + query["metrics"]


@pytest.mark.parametrize("dialect, reader", DIALECTS)
@pytest.mark.parametrize("query", [q[1] for q in QUERIES], ids=[q[0] for q in QUERIES])
def test_statement_reads_as_written(shop_project, dialect, reader, query):
    sql = tarvix.generate_sql(shop_project, query, dialect)
    tree = parse(sql, reader)
    assert isinstance(tree, exp.Select), sql
    assert [e.alias_or_name for e in tree.expressions] == output_names(query), sql
    for table in tree.find_all(exp.Table):
        assert (table.db, table.name) in PHYSICAL, "unknown relation %r in\n%s" % (
            table.sql(reader),
            sql,
        )
        assert table.alias in ("", *TABLES), sql
    aliases = set(output_names(query))
    for column in tree.find_all(exp.Column):
        if not column.table and column.name in aliases and column.find_ancestor(exp.Order):
            continue  # ORDER BY names an output column
        assert column.table in TABLES, "column %r not read as qualified in\n%s" % (
            column.sql(reader),
            sql,
        )
        names = [c for c, _ in TABLES[column.table].columns]
        assert column.name in names, "column %r read as %r in\n%s" % (
            column.sql(reader),
            column.name,
            sql,
        )
    limit = query.get("limit")
    if limit is not None:
        found = tree.args.get("limit")
        assert found is not None and found.expression.name == str(limit), sql


def bare(tree):
    """The tree with table qualifiers dropped and every identifier marked quoted, so that our
    qualified, quoted text and the author's bare names compare equal exactly when they mean the
    same column."""
    tree = tree.copy()
    for column in tree.find_all(exp.Column):
        for part in ("table", "db", "catalog"):
            column.set(part, None)
    for identifier in tree.find_all(exp.Identifier):
        identifier.set("quoted", True)
    # sqlglot keeps PostgreSQL's E'...' as a node of its own; its value is what counts.
    for escaped in list(tree.find_all(exp.ByteString)):
        escaped.replace(exp.Literal.string(escaped.this))
    return tree


def same_reading(ours, theirs, reader):
    return bare(ours).sql(dialect=reader) == bare(theirs).sql(dialect=reader)


FRAGMENTS = [
    pytest.param(dialect, reader, cases, index, id="%s-%s" % (dialect, case[1]))
    for dialect, reader, cases in constructs.BY_DIALECT
    for index, case in enumerate(cases)
]

FILTER_CLAUSE = {"postgres", "databricks", "duckdb"}


@pytest.fixture(scope="module")
def construct_projects(tmp_path_factory):
    return {
        dialect: shop_data.write_project(
            tmp_path_factory.mktemp("sqlglot-" + dialect), constructs.construct_metrics(cases)
        )
        for dialect, _, cases in constructs.BY_DIALECT
    }


@pytest.mark.parametrize("dialect, reader, cases, index", FRAGMENTS)
def test_printed_fragment_reads_as_the_hand_written_one(
    construct_projects, dialect, reader, cases, index
):
    kind, fragment = cases[index]
    fragment = constructs.SQLGLOT_READS_AS.get((dialect, fragment), fragment)
    if fragment is None:
        pytest.skip("sqlglot reads no %s text for this construct; the engine runs it" % dialect)
    project = construct_projects[dialect]
    metric_sql, *filter_sql = [
        tarvix.generate_sql(project, q, dialect) for q in constructs.queries(index, cases[index])
    ]
    projection = parse(metric_sql, reader).expressions[0]
    assert projection.alias == constructs.metric_name(index), metric_sql
    if kind == constructs.METRIC:
        by_hand = fragment
    elif dialect in FILTER_CLAUSE:
        by_hand = "COUNT(*) FILTER (WHERE %s)" % fragment
    else:
        by_hand = "COUNT(CASE WHEN %s THEN 1 END)" % fragment
    assert same_reading(
        projection.this, parse("SELECT " + by_hand, reader).expressions[0], reader
    ), "%s\nreads as\n%s" % (metric_sql, bare(projection.this).sql(reader))
    for sql in filter_sql:
        where = parse(sql, reader).args["where"].this
        assert same_reading(
            where, parse("SELECT 1 WHERE " + fragment, reader).args["where"].this, reader
        ), "%s\nreads as\n%s" % (sql, bare(where).sql(reader))
