"""The warm project: `tarvix.Project` answers as the functions do for the files as they were at
its last load or refresh, and `refresh()` takes exactly what changed."""

import json
import os
import sys
import threading
import time
from pathlib import Path

import pytest

import tarvix

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import project_gen  # noqa: E402
from cli_support import MANIFEST  # noqa: E402


def model(table, expr="SUM(amount)", extra=""):
    return (
        f"version: 1\nsource:\n  format: parquet\n  location: data/{table}.parquet\ntable:\n  name: {table}\n"
        f"columns:\n  - name: amount\n    type: decimal(12,2)\n  - name: at\n    type: timestamp\n"
        f"    time_dimension: true\nmetrics:\n  - name: {table}_total\n    expr: {expr}\n{extra}"
    )


def outcome(call, *args, **kwargs):
    """The result of a call, or its exception's type and text: what two doors must agree on."""
    try:
        return ("ok", call(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - the exception is the answer compared
        return (type(error), str(error))


def queries_of(bundle_tables):
    """A few queries for the first tables of a project: valid ones, refused ones, malformed ones."""
    found = []
    with_metrics = [table for table in bundle_tables.values() if table["metrics"]]
    for table in with_metrics[:3]:
        for metric in table["metrics"][:2]:
            found.append({"metrics": [metric["name"]]})
            found.append({"metrics": [metric["name"]], "grain": "month", "limit": 5})
    if len(with_metrics) > 1:
        # Metrics of two tables: refused by generate_sql, answered by compile_query.
        found.append({"metrics": [table["metrics"][0]["name"] for table in with_metrics[:2]]})
    return found + [
        {"metrics": ["no_such_metric"]},
        {"metrics": []},
        {"dimensions": ["x"]},
        {"metrics": [float("nan")]},
        "not a query",
    ]


def assert_same_as_functions(path):
    project = tarvix.Project(path)
    for name in ("validate", "lint", "compile_bundle", "context_markdown"):
        assert outcome(getattr(project, name)) == outcome(getattr(tarvix, name), path), name
    bundle = outcome(tarvix.compile_bundle, path)
    tables = bundle[1]["tables"] if bundle[0] == "ok" else {}
    for query in queries_of(tables):
        for dialect in ("duckdb", "postgres", "tsql", "nope"):
            for name in ("generate_sql", "compile_query"):
                assert outcome(getattr(project, name), query, dialect=dialect) == outcome(
                    getattr(tarvix, name), path, query, dialect=dialect
                ), (name, query, dialect)
            assert outcome(project.compile_query_json, query, dialect=dialect) == as_text(
                outcome(tarvix.compile_query, path, query, dialect=dialect)
            ), (query, dialect)
    return project


def dumped(answer):
    """The bytes of a JSON response holding `answer`."""
    return json.dumps(answer, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def as_text(result):
    """compile_query's outcome as compile_query_json must give it: the answer's JSON bytes, or
    the same exception."""
    return ("ok", dumped(result[1])) if result[0] == "ok" else result


def write(root, relative, text):
    """Writes beside and renames into place, as editors save: a new file each time."""
    target = Path(root) / relative
    target.parent.mkdir(parents=True, exist_ok=True)
    saving = target.with_name(target.name + ".saving")
    saving.write_text(text, encoding="utf-8")
    os.replace(saving, target)


def test_same_answers_as_the_functions(shop, make_project, tmp_path):
    assert_same_as_functions(shop)
    project_gen.write_project(tmp_path / "generated", 2 * project_gen.BLOCK + 7)
    assert_same_as_functions(str(tmp_path / "generated"))
    # Validation errors refuse the bundle and the Markdown with the same text; lint warnings.
    invalid = make_project(
        {
            "semantic.yml": MANIFEST,
            "models/a.yml": model(
                "a", extra="relationships:\n  - to: nowhere\n    type: many_to_one\n    on: id\n"
            ),
            "models/b.yml": model("a"),
        },
        root="invalid",
    )
    assert tarvix.validate(invalid)
    assert_same_as_functions(invalid)
    project = tarvix.Project(shop)
    assert project.path == shop and repr(project) == f"tarvix.Project({shop!r})"


@pytest.mark.parametrize(
    "files",
    [
        {},
        {"semantic.yml": "tarvix: 2\nproject:\n  name: p\nmodels: []\n"},
        {"semantic.yml": MANIFEST.replace("*.yml", "***.yml")},
        {"semantic.yml": MANIFEST, "models/a.yml": "version: 1\ncolumns: [\n"},
        {"semantic.yml": MANIFEST, "models/a.yml": "version: 1\nsource:\n  format: parquet\n"},
    ],
)
def test_load_errors_as_the_functions_raise_them(make_project, files):
    root = make_project(files)
    expected = outcome(tarvix.validate, root)
    assert expected[0] is tarvix.LoadError
    assert outcome(tarvix.Project, root) == expected


def test_arguments_are_bound_as_the_functions_bind_them(shop):
    for call in (
        lambda: tarvix.Project(),
        lambda: tarvix.Project(1),
        lambda: tarvix.Project(shop, 2),
    ):
        with pytest.raises(TypeError):
            call()
    project = tarvix.Project(path=shop)
    with pytest.raises(TypeError, match="query"):
        project.generate_sql()
    with pytest.raises(TypeError):
        project.generate_sql({"metrics": ["revenue"]}, dialect=3)
    assert project.generate_sql(
        query={"metrics": ["revenue"]}, dialect="postgres"
    ) == tarvix.generate_sql(shop, {"metrics": ["revenue"]}, "postgres")
    assert "Project" not in tarvix.__all__


def in_place(root, relative, text, stamp):
    """Rewrites a file in place (same inode) with a modification time of its own."""
    target = Path(root) / relative
    target.write_text(text, encoding="utf-8")
    os.utime(target, ns=(stamp, stamp))


# Each step starts from the files the previous one left; after each, the project answers as the
# functions do on the files as they are, and refresh() names what changed.
REFRESH_STEPS = [
    ("nothing", lambda r: None, {}),
    (
        "an edit in place, same size",
        lambda r: in_place(r, "models/a.yml", model("a", "SUM(amount)"), 10**18),
        {"changed": ["models/a.yml"]},
    ),
    (
        "an edit saved anew",
        lambda r: write(r, "models/a.yml", model("a", "MAX(amount)")),
        {"changed": ["models/a.yml"]},
    ),
    ("a file added", lambda r: write(r, "models/c.yml", model("c")), {"added": ["models/c.yml"]}),
    (
        "a file removed",
        lambda r: os.remove(os.path.join(r, "models/b.yml")),
        {"removed": ["models/b.yml"]},
    ),
    (
        "a file renamed",
        lambda r: os.rename(os.path.join(r, "models/c.yml"), os.path.join(r, "models/d.yml")),
        {"added": ["models/d.yml"], "removed": ["models/c.yml"]},
    ),
    ("a file no pattern matches", lambda r: write(r, "models/more/e.yml", model("e")), {}),
    (
        "the manifest changes",
        lambda r: write(r, "semantic.yml", MANIFEST.replace("name: p", "name: q")),
        {"manifest": True},
    ),
    (
        "a pattern starts matching",
        lambda r: write(r, "semantic.yml", MANIFEST.replace("*.yml", "**/*.yml")),
        {"manifest": True, "added": ["models/more/e.yml"]},
    ),
    (
        "a new folder under the pattern",
        lambda r: write(r, "models/new/f.yml", model("f")),
        {"added": ["models/new/f.yml"]},
    ),
]


def test_refresh_takes_what_changed(make_project):
    root = make_project(
        {"semantic.yml": MANIFEST, "models/a.yml": model("a"), "models/b.yml": model("b")}
    )
    project = tarvix.Project(root)
    for name, step, changes in REFRESH_STEPS:
        step(root)
        expected = {"manifest": False, "added": [], "changed": [], "removed": [], **changes}
        assert project.refresh() == expected, name
        for method in ("validate", "lint", "compile_bundle", "context_markdown"):
            assert outcome(getattr(project, method)) == outcome(getattr(tarvix, method), root), (
                name,
                method,
            )
        for table in ("a", "d", "f"):
            query = {"metrics": [f"{table}_total"], "grain": "day"}
            assert outcome(project.generate_sql, query) == outcome(
                tarvix.generate_sql, root, query
            ), (name, table)
            # Asked twice: the second answer is the one kept for this state.
            for _ in range(2):
                assert outcome(project.compile_query, query) == outcome(
                    tarvix.compile_query, root, query
                ), name
                assert outcome(project.compile_query_json, query) == as_text(
                    outcome(tarvix.compile_query, root, query)
                ), name


def test_an_edit_that_keeps_the_identity_is_seen_while_the_time_of_change_is_recent(make_project):
    """A file rewritten in place with its length and its time of change (a write within one tick
    of the file system's clock) keeps its identity: while that time is recent, a refresh reads
    the file again and takes it as changed only when its bytes differ."""
    root = make_project({"semantic.yml": MANIFEST, "models/a.yml": model("a", "SUM(amount)")})
    recent = time.time_ns() + 3600 * 10**9  # recent for the whole test, however slow it runs
    for name in ("semantic.yml", "models/a.yml"):
        os.utime(os.path.join(root, name), ns=(recent, recent))
    project = tarvix.Project(root)
    query = {"metrics": ["a_total"]}
    nothing = {"manifest": False, "added": [], "changed": [], "removed": []}
    assert project.refresh() == nothing  # read again, the same bytes
    steps = [
        ("models/a.yml", model("a", "MAX(amount)"), {"changed": ["models/a.yml"]}),
        ("semantic.yml", MANIFEST.replace("name: p", "name: q"), {"manifest": True}),
    ]
    for name, text, changes in steps:
        assert len(text) == len((Path(root) / name).read_text())
        in_place(root, name, text, recent)
        assert project.refresh() == {**nothing, **changes}, name
        assert outcome(project.compile_query, query) == outcome(
            tarvix.compile_query, root, query
        ), name
        assert project.compile_bundle() == tarvix.compile_bundle(root), name
        assert project.refresh() == nothing, name
    assert "MAX" in project.compile_query(query)["sql"]


def test_a_broken_edit_keeps_the_last_good_state_until_fixed(make_project):
    root = make_project({"semantic.yml": MANIFEST, "models/a.yml": model("a")})
    project = tarvix.Project(root)
    query = {"metrics": ["a_total"]}
    good = project.generate_sql(query)
    for broken in ("models/a.yml", "semantic.yml"):
        write(root, broken, "version: 1\ncolumns: [\n")
        with pytest.raises(tarvix.LoadError) as info:
            project.refresh()
        assert outcome(tarvix.validate, root) == (tarvix.LoadError, str(info.value))
        assert project.generate_sql(query) == good
        assert project.validate() == []
        # Still broken: the same error again, still the same answers.
        with pytest.raises(ValueError):
            project.refresh()
        assert project.generate_sql(query) == good
        write(root, broken, MANIFEST if broken == "semantic.yml" else model("a", "COUNT(*)"))
        project.refresh()
        assert project.generate_sql(query) == tarvix.generate_sql(root, query)
        good = project.generate_sql(query)
    assert "COUNT(*)" in good


def test_readers_on_threads_see_one_whole_version(make_project):
    """Threads answer while another refreshes: every answer is that of one version of the files,
    and the answers of one call to the bundle agree among its tables."""
    versions = [f"SUM(amount * {n})" for n in range(1, 7)]
    tables = [f"t{i}" for i in range(8)]

    def write_version(root, expr):
        for table in tables:
            write(root, f"models/{table}.yml", model(table, expr))

    root = make_project({"semantic.yml": MANIFEST})
    answers = {}
    compiled = set()
    query = {"metrics": ["t0_total"], "grain": "month"}
    for expr in versions:
        write_version(root, expr)
        answers[expr] = tarvix.generate_sql(root, {"metrics": ["t0_total"]})
        compiled.add(dumped(tarvix.compile_query(root, query)))
    write_version(root, versions[0])
    project = tarvix.Project(root)
    faults = []
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            if project.generate_sql({"metrics": ["t0_total"]}) not in answers.values():
                faults.append("answer of no version")
            if (
                project.compile_query_json(query) not in compiled
                or dumped(project.compile_query(query)) not in compiled
            ):
                faults.append("compiled answer of no version")
            exprs = {t["metrics"][0]["expr"] for t in project.compile_bundle()["tables"].values()}
            if len(exprs) != 1:
                faults.append(f"torn bundle {exprs}")

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(4):
            for expr in versions:
                write_version(root, expr)
                project.refresh()
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert faults == []
    assert project.generate_sql({"metrics": ["t0_total"]}) == answers[versions[-1]]
    assert project.compile_query_json(query) == dumped(tarvix.compile_query(root, query))


# Texts whose JSON needs escapes, or must pass as they are, in a filter's literal: the statement
# carries them into the answer.
LITERALS = [
    'a "quoted" \\ backslash',
    "line\nbreak\ttab\rreturn\fform\bback",
    "controls \x01\x1f and \x7f",
    "accents \u00e9\u00fc, CJK \u4e2d, emoji \U0001f600",
    "separators \u2028\u2029",
    "apostrophe ' doubled",
]


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "snowflake", "databricks", "sqlserver"])
def test_the_answer_as_json_bytes_is_what_json_dumps_writes(shop, dialect):
    project = tarvix.Project(shop)
    for literal in LITERALS:
        quoted = literal.replace("'", "''")
        query = {
            "metrics": ["revenue"],
            "dimensions": ["customers.region"],
            "filters": [f"status = '{quoted}'"],
        }
        answer = tarvix.compile_query(shop, query, dialect)
        if dialect == "duckdb":  # read as standard SQL: the text reaches the statement whole
            assert quoted in answer["sql"]
        for _ in range(2):  # planned, then kept
            assert project.compile_query_json(query, dialect) == dumped(answer), literal
    refused = {"metrics": ["revenue"], "filters": ["status = 'open"]}
    assert outcome(project.compile_query_json, refused, dialect) == outcome(
        tarvix.compile_query, shop, refused, dialect
    )


def test_a_kept_answer_is_given_only_for_the_same_query_files_and_definitions(make_project):
    root = make_project({"semantic.yml": MANIFEST, "models/a.yml": model("a")})
    project = tarvix.Project(root)
    query = {"metrics": ["a_total"], "grain": "day"}
    # The dict handed out is the caller's: changing it changes no later answer.
    first = project.compile_query(query)
    first["sql"] = "changed"
    first["columns"].clear()
    assert project.compile_query(query) == tarvix.compile_query(root, query)
    # Equal in Python, not one query: 1, 1.0 and True each as the functions take them.
    for limit in (1, 1.0, True, 1, True, 1.0, 0, False):
        limited = {**query, "limit": limit}
        assert outcome(project.compile_query, limited) == outcome(
            tarvix.compile_query, root, limited
        ), limit
    # Definitions: metrics.yml is read again when it changes, without a refresh.
    defined = {"metrics": ["twice"], "grain": "day"}
    for step, text in enumerate(
        [
            "metrics:\n  twice:\n    expr: a_total * 2\n",
            "metrics:\n  twice:\n    expr: a_total * 3\n",
            "metrics:\n  twice:\n    expr: a_total * 4\n",
        ]
    ):
        if step < 2:
            write(root, "metrics.yml", text)  # saved anew
        else:
            in_place(root, "metrics.yml", text, 10**18)  # same size, same file, another stamp
        for _ in range(2):
            assert outcome(project.compile_query, defined) == outcome(
                tarvix.compile_query, root, defined
            ), step
            assert f"* {step + 2}" in project.compile_query_json(defined).decode()
    os.remove(os.path.join(root, "metrics.yml"))
    assert outcome(project.compile_query, defined) == outcome(tarvix.compile_query, root, defined)
    assert outcome(project.compile_query, defined)[0] is tarvix.QueryError
