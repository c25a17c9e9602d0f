"""Hostile projects end in a result or a clear error, in bounded time and memory."""

import os

import pytest
from cli_support import manifest

import tarvix

MANIFEST = manifest(models="'models/**/*.yml'")
HEAD = "version: 1\nsource:\n  format: parquet\n  location: x\n"


def billion_laughs():
    lines = ['a0: &a0 ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]']
    for i in range(1, 10):
        prev = f"*a{i - 1}"
        lines.append(f"a{i}: &a{i} [{', '.join([prev] * 9)}]")
    return "\n".join(lines) + "\n"


def laughs_in_tags():
    lines = [HEAD + "table:\n  name: t\n  tags:"]
    lines.append('    - &a0 ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]')
    for i in range(1, 10):
        lines.append(f"    - &a{i} [{', '.join([f'*a{i - 1}'] * 9)}]")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "text, message",
    [
        # Reading stops at the first key, before any alias is replayed.
        (billion_laughs(), "unknown field `a0`, expected one of "),
        # Replayed lazily, the bomb fails at its first element that is not a string.
        (
            laughs_in_tags(),
            "table.tags[0]: invalid type: sequence, expected a string at line 8 column 7",
        ),
        (
            HEAD + "table:\n  name: t\n  tags: " + "[" * 100_000 + "\n",
            "nesting exceeds the depth limit of 128",
        ),
        (
            HEAD + "table:\n  name: t\ncolumns:\n  - {name: a, type: " + "{" * 50_000 + "\n",
            "nesting exceeds the depth limit of 128",
        ),
    ],
)
def test_hostile_yaml_ends_in_a_reading_error(make_project, text, message):
    root = make_project({"semantic.yml": MANIFEST, "models/a.yml": text})
    with pytest.raises(ValueError) as info:
        tarvix.validate(root)
    assert message in str(info.value)


def test_megabyte_names_and_nul_characters_survive(make_project):
    long_name = "n" * 2_000_000
    model = HEAD + f'table:\n  name: {long_name}\ncolumns:\n  - name: "a\\0b"\n    type: int64\n'
    root = make_project({"semantic.yml": MANIFEST, "models/a.yml": model})
    assert tarvix.validate(root) == []
    bundle = tarvix.compile_bundle(root)
    assert list(bundle["tables"]) == [long_name]
    assert bundle["tables"][long_name]["columns"][0]["name"] == "a\0b"
    assert "`a\0b`" in tarvix.context_markdown(root)


def test_long_directory_chain_under_recursive_pattern(make_project):
    root = make_project({"semantic.yml": MANIFEST})
    path = os.path.join(root, "models")
    for _ in range(200):
        path = os.path.join(path, "d")
    os.makedirs(path)
    with open(os.path.join(path, "a.yml"), "w") as f:
        f.write(HEAD + "table:\n  name: t\n")
    assert tarvix.validate(root) == []


@pytest.mark.parametrize(
    "text, rule, message",
    [
        (billion_laughs(), "invalid-model", "unknown field `a0`, expected one of "),
        (
            laughs_in_tags(),
            "invalid-model",
            "table.tags[0]: invalid type: sequence, expected a string",
        ),
        (
            HEAD + "table:\n  name: t\n  tags: " + "[" * 100_000 + "\n",
            "parse-error",
            "nesting exceeds the depth limit of 128",
        ),
        (
            HEAD + "table:\n  name: t\ncolumns:\n  - {name: a, type: " + "{" * 50_000 + "\n",
            "parse-error",
            "nesting exceeds the depth limit of 128",
        ),
        (
            HEAD
            + "table:\n  name: t\nmetrics:\n  - name: m\n    expr: SUM("
            + "(" * 20_000
            + "a"
            + ")" * 20_001
            + "\n",
            "bad-expression",
            "does not parse in DuckDB",
        ),
    ],
)
def test_check_ends_hostile_files_in_findings(make_project, text, rule, message):
    root = make_project(
        {
            "semantic.yml": MANIFEST,
            "models/a.yml": text,
            "models/b.yml": HEAD + "table:\n  name: b\ncolumns:\n  - name: a\n    type: int64\n",
        }
    )
    found = [f for f in tarvix.check(root) if f["severity"] == "error"]
    assert [f["rule"] for f in found] == [rule]
    assert message in found[0]["message"] and found[0]["file"] == "models/a.yml"


def test_check_reports_special_files_without_blocking(make_project):
    root = make_project({"semantic.yml": MANIFEST, "models/b.yml": HEAD + "table:\n  name: b\n"})
    os.mkfifo(f"{root}/models/pipe.yml")
    os.symlink("/dev/zero", f"{root}/models/zero.yml")
    found = [
        (f["file"], f["rule"], f["message"]) for f in tarvix.check(root) if f["severity"] == "error"
    ]
    assert found == [
        ("models/pipe.yml", "read-error", "failed to read: not a regular file"),
        ("models/zero.yml", "read-error", "failed to read: not a regular file"),
    ]


def test_check_of_a_huge_file_stays_bounded(make_project):
    columns = "".join(f"  - name: c{i}\n    type: int64\n" for i in range(100_000))
    root = make_project(
        {
            "semantic.yml": MANIFEST,
            "models/a.yml": HEAD
            + "table:\n  name: t\ncolumns:\n"
            + columns
            + "metrics:\n  - name: m\n    expr: SUM(c99999) + SUM(c5)\n",
        }
    )
    found = tarvix.check(root)
    assert [f for f in found if f["severity"] == "error"] == []
    # The table's, each column's and the metric's missing business context.
    assert len(found) == 4 + 100_000 + 3
