"""Results are built as Python objects straight from their JSON values; they must be exactly what
`json.loads` gives for the compact JSON text of the same values: the same types (int is not
float is not bool), the same key order at every level, the same numbers and texts.

`tarvix._json_text(name, path)` returns that text for a function's result, so every case below
compares the two roads on the same project."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarvix

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import project_gen  # noqa: E402

MANIFEST = """\
tarvix: 1
project:
  name: "naïve ☃ project"
  description: "tab\\tnul\\0bell\\a end"
models:
  - models/**/*.yml
connections:
  zeta:
    kind: postgres
    port: 65535
  alpha:
    kind: duckdb
    host: ""
  "Ärger":
    kind: snowflake
    port: 0
"""

FULL_MODEL = """\
version: 4294967295
source:
  format: postgres
  connection: zeta
  schema: "\\u2028line\\u2029para"
table:
  name: "ünïcode"
  description: "emoji 😀, quote \\", backslash \\\\, control \\x01"
  grain: ""
  status: deprecated
  deprecation:
    note: use the other one
    replaced_by: ~
  tags: [b, a, "10", "9", ""]
columns:
  - name: id
    type: int64
    primary_key: true
    synonyms: []
  - name: at
    type: timestamp
    time_dimension: true
    classification: pii
    deprecated:
      note: "x"
      replaced_by: y
metrics:
  - name: m
    expr: COUNT(*)
    filters: ["a > 1.50", "b = 'ß'"]
    valid_grains: [year, hour]
    example_queries: ["?"]
    time_dimension: at
relationships:
  - to: other
    type: many_to_many
    columns: {local: id, remote: id}
views:
  - name: v
    sql: |
      SELECT 1
context: "2024"
"""

OTHER_MODEL = """\
version: 0
source:
  format: csv
  location: o.csv
table:
  name: other
columns:
  - name: id
    type: int64
relationships:
  - to: "ünïcode"
    type: one_to_many
    on: id
"""

BROKEN_MODEL = """\
version: 1
source:
  format: csv
  connection: nowhere
table:
  name: other
  status: deprecated
columns:
  - name: "é"
    type: decimal(99,1)
  - name: "é"
    type: int65
metrics:
  - name: "∑"
    expr: "\\u3000"
relationships:
  - to: ghost
    type: one_to_one
"""

# (files, whether the project is valid, so that its bundle is compared too)
CASES = {
    "full records": (
        {"semantic.yml": MANIFEST, "models/a.yml": FULL_MODEL, "models/b.yml": OTHER_MODEL},
        True,
    ),
    "validation issues": (
        {
            "semantic.yml": MANIFEST,
            "models/a.yml": FULL_MODEL,
            "models/x/b.yml": BROKEN_MODEL,
            "models/y/c.yml": BROKEN_MODEL,
        },
        False,
    ),
    "no models": ({"semantic.yml": MANIFEST.replace("models/**/*.yml", "none/*.yml")}, True),
}


def assert_identical(actual, expected, where="result"):
    assert type(actual) is type(expected), f"{where}: {type(actual)} is not {type(expected)}"
    if isinstance(expected, dict):
        assert list(actual) == list(expected), f"{where}: keys differ"
        for key, value in expected.items():
            assert_identical(actual[key], value, f"{where}[{key!r}]")
    elif isinstance(expected, list):
        assert len(actual) == len(expected), f"{where}: lengths differ"
        for index, (left, right) in enumerate(zip(actual, expected)):
            assert_identical(left, right, f"{where}[{index}]")
    else:
        assert actual == expected, f"{where}: {actual!r} != {expected!r}"


def assert_same_as_text(name, path):
    expected = json.loads(tarvix._json_text(name, path))
    assert_identical(getattr(tarvix, name)(path), expected, name)
    return expected


def test_identity_check_tells_the_number_kinds_apart():
    for left, right in [(1, 1.0), (1, True), (0.0, 0), ({"a": 1, "b": 2}, {"b": 2, "a": 1})]:
        with pytest.raises(AssertionError):
            assert_identical(left, right)


@pytest.mark.parametrize("files, valid", CASES.values(), ids=CASES.keys())
def test_fixture_results_equal_their_json_text(make_project, files, valid):
    path = make_project(files)
    assert (assert_same_as_text("validate", path) == []) is valid
    assert_same_as_text("lint", path)
    if valid:
        assert_same_as_text("compile_bundle", path)


def test_names_that_are_not_utf8_come_out_replaced(make_project):
    path = make_project({"semantic.yml": MANIFEST, "models/b.yml": BROKEN_MODEL})
    os.rename(
        os.path.join(path, "models", "b.yml"),
        os.path.join(os.fsencode(path), b"models", b"\xff.yml"),
    )
    issues = assert_same_as_text("validate", path)
    assert issues[0]["file"] == "models/\ufffd.yml"


def test_example_project_and_schema_equal_their_json_text(shop):
    for name in ("validate", "lint", "compile_bundle"):
        assert_same_as_text(name, shop)
    assert_identical(tarvix.model_json_schema(), json.loads(tarvix._json_text("model_json_schema")))


def test_generated_project_equals_its_json_text(tmp_path):
    project_gen.write_project(tmp_path, 3 * project_gen.BLOCK + 7)
    path = str(tmp_path)
    assert assert_same_as_text("validate", path) == []
    assert assert_same_as_text("lint", path)
    bundle = assert_same_as_text("compile_bundle", path)
    assert len(bundle["tables"]) == 3 * project_gen.BLOCK + 7


def test_json_text_refuses_what_it_does_not_know(shop):
    with pytest.raises(ValueError):
        tarvix._json_text("context_markdown", shop)


# Where a result sits in the collector's generations, and whether the collector is on, are states
# of the whole process: a thread that another test left behind (a database driver's, say) can
# allocate, free frozen objects or trigger a collection at any moment. So these checks run in an
# interpreter of their own that starts nothing else; the child prints "ok" or fails an assertion.
def run_isolated(code, *args):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


# The cyclic collector is paused while a result is built and must come back exactly as it was,
# also when the call fails part way or falls back to the JSON text.
def test_calls_leave_the_collector_as_they_found_it(make_project, shop, tmp_path):
    broken = make_project({"semantic.yml": MANIFEST, "models/b.yml": BROKEN_MODEL})
    os.rename(
        os.path.join(broken, "models", "b.yml"),
        os.path.join(os.fsencode(broken), b"models", b"\xff.yml"),
    )
    run_isolated(
        """
        import gc, sys
        import tarvix

        shop, broken, missing = sys.argv[1:]
        calls = [
            (tarvix.compile_bundle, shop, None),
            (tarvix.validate, broken, None),  # a name that is not UTF-8
            (tarvix.lint, shop, None),
            (tarvix.model_json_schema, None, None),
            (tarvix.compile_bundle, broken, ValueError),  # refused by validation
            (tarvix.compile_bundle, missing, ValueError),
        ]
        for collector_on in (True, False):
            gc.enable() if collector_on else gc.disable()
            for function, path, error in calls:
                args = () if path is None else (path,)
                try:
                    function(*args)
                except ValueError:
                    assert error is ValueError, function.__name__
                else:
                    assert error is None, function.__name__
                assert gc.isenabled() is collector_on, (function.__name__, collector_on)
        print("ok")
        """,
        shop,
        broken,
        str(tmp_path / "missing"),
    )


# A large result goes straight to the collector's oldest generation, so that the young ones do
# not walk all of it after the call; a small one is left young. Objects the caller froze stay
# frozen, and then the large result is left to the collector as it is.
@pytest.mark.parametrize("frozen_before", [False, True], ids=["nothing frozen", "caller froze"])
def test_large_results_are_handed_to_the_oldest_generation(tmp_path, shop, frozen_before):
    project_gen.write_project(tmp_path, 300)
    run_isolated(
        """
        import gc, json, sys
        import tarvix

        large_project, shop, frozen_before = sys.argv[1], sys.argv[2], sys.argv[3] == "1"

        def in_generation(obj, generation):
            return any(o is obj for o in gc.get_objects(generation=generation))

        gc.enable()
        # Some interpreters (3.12) keep objects of their own frozen, and a call then leaves its
        # result where it is; each case starts from nothing frozen.
        gc.unfreeze()
        if frozen_before:
            gc.freeze()
        frozen = gc.get_freeze_count()
        large = tarvix.compile_bundle(large_project)
        assert gc.get_freeze_count() == frozen, (gc.get_freeze_count(), frozen)
        assert gc.isenabled()
        if not frozen_before:
            assert in_generation(large, 2)
        # The small bundle holds about a hundred containers: with the counts just reset, no young
        # collection can run before it is looked at, so where it sits is the call's doing.
        # (A collection may freeze objects of the interpreter's own, as on 3.12.)
        gc.collect()
        frozen = gc.get_freeze_count()
        small = tarvix.compile_bundle(shop)
        assert gc.get_freeze_count() == frozen, (gc.get_freeze_count(), frozen)
        if not frozen_before:
            assert in_generation(small, 0)
        assert large == json.loads(tarvix._json_text("compile_bundle", large_project))
        print("ok")
        """,
        str(tmp_path),
        shop,
        "1" if frozen_before else "0",
    )
