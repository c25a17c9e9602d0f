"""Hostile projects end in a result or a clear error, in bounded time and memory."""
import os

import pytest

import tarvix

MANIFEST = "tarvix: 1\nproject:\n  name: p\nmodels:\n  - 'models/**/*.yml'\n"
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
        (laughs_in_tags(), "table.tags[0]: invalid type: sequence, expected a string at line 8 column 7"),
        (HEAD + "table:\n  name: t\n  tags: " + "[" * 100_000 + "\n", "nesting exceeds the depth limit of 128"),
        (HEAD + "table:\n  name: t\ncolumns:\n  - {name: a, type: " + "{" * 50_000 + "\n",
         "nesting exceeds the depth limit of 128"),
    ],
)
def test_hostile_yaml_ends_in_a_reading_error(make_project, text, message):
    root = make_project({"semantic.yml": MANIFEST, "models/a.yml": text})
    with pytest.raises(ValueError) as info:
        tarvix.validate(root)
    assert message in str(info.value)


def test_megabyte_names_and_nul_characters_survive(make_project):
    long_name = "n" * 2_000_000
    model = HEAD + f"table:\n  name: {long_name}\ncolumns:\n  - name: \"a\\0b\"\n    type: int64\n"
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
