"""Model files are read on several threads; the result must be the one-file-at-a-time result:
models in path order, and of several failing files the one met first in match order."""

import json

import pytest
from cli_support import MANIFEST

import tarvix

COUNT = 200


def model(name):
    return f"version: 1\nsource:\n  format: parquet\n  location: x\ntable:\n  name: {name}\n"


def write_models(root, broken):
    """COUNT model files m000.yml..., each broken as `broken` says (index -> kind)."""
    models = root / "models"
    models.mkdir(parents=True)
    (root / "semantic.yml").write_text(MANIFEST)
    for i in range(COUNT):
        path = models / f"m{i:03}.yml"
        kind = broken.get(i)
        if kind == "directory":
            path.mkdir()
        elif kind == "not utf-8":
            path.write_bytes(b"version: 1\n# \xff\n")
        elif kind == "syntax":
            path.write_text("version: [1\n")
        elif kind == "missing field":
            path.write_text("version: 1\n")
        else:
            path.write_text(model("t"))


def expected_error(root, i, kind):
    path = f"{root}/models/m{i:03}.yml"
    return {
        "directory": f"failed to read {path}: Is a directory (os error 21)",
        "not utf-8": f"failed to read {path}: stream did not contain valid UTF-8",
        "syntax": f"failed to parse {path}: did not find expected ',' or ']' at line 2 column 1, "
        "while parsing a flow sequence at line 1 column 10",
        "missing field": f"failed to parse {path}: missing field `source`",
    }[kind]


@pytest.mark.parametrize(
    "broken, first",
    [
        pytest.param({150: "syntax", 40: "directory", 120: "not utf-8"}, 40, id="directory first"),
        pytest.param(
            {150: "syntax", 120: "not utf-8", 199: "missing field"}, 120, id="read failure first"
        ),
        pytest.param({199: "missing field", 198: "syntax"}, 198, id="last two"),
        pytest.param({0: "missing field", 1: "directory"}, 0, id="first file"),
    ],
)
# compile_bundle builds each model's value while the other files are still being read.
@pytest.mark.parametrize(
    "function", [tarvix.validate, tarvix.compile_bundle], ids=["validate", "compile_bundle"]
)
def test_the_first_failing_file_in_match_order_is_reported(tmp_path, broken, first, function):
    write_models(tmp_path, broken)
    with pytest.raises(ValueError) as raised:
        function(str(tmp_path))
    assert str(raised.value) == expected_error(tmp_path, first, broken[first])


def test_models_keep_their_path_order(tmp_path):
    write_models(tmp_path, {})
    issues = tarvix.validate(str(tmp_path))
    # Every model but the first repeats the table name `t`.
    assert [issue["file"] for issue in issues] == [f"models/m{i:03}.yml" for i in range(1, COUNT)]


@pytest.mark.parametrize("file_broken", [True, False])
def test_a_bad_pattern_counts_only_after_the_files_before_it_read(tmp_path, file_broken):
    write_models(tmp_path, {COUNT - 1: "syntax"} if file_broken else {})
    (tmp_path / "semantic.yml").write_text(MANIFEST + "  - 'models/***.yml'\n")
    with pytest.raises(ValueError) as raised:
        tarvix.validate(str(tmp_path))
    if file_broken:
        assert str(raised.value) == expected_error(tmp_path, COUNT - 1, "syntax")
    else:
        assert str(raised.value).startswith("bad model glob `models/***.yml`: ")


# The tables of a bundle are built as the files are read, in whatever order the threads finish
# them; they must be the loaded project's, in path order over patterns listed out of it.
def test_bundle_tables_built_while_reading_are_the_projects(tmp_path):
    (tmp_path / "semantic.yml").write_text(
        "tarvix: 1\nproject:\n  name: p\nmodels:\n  - later/*.yml\n  - earlier/*.yml\n"
    )
    for folder in ("later", "earlier"):
        (tmp_path / folder).mkdir()
        for i in range(COUNT):
            name = f"{folder}_{i:03}"
            (tmp_path / folder / f"{name}.yml").write_text(
                model(name) + f"columns:\n  - name: c{i}\n    type: int64\n"
            )
    path = str(tmp_path)
    bundle = tarvix.compile_bundle(path)
    assert list(bundle["tables"]) == sorted(bundle["tables"])
    assert len(bundle["tables"]) == 2 * COUNT
    # Compared as text: the key order of every dict counts.
    assert json.dumps(bundle) == json.dumps(json.loads(tarvix._json_text("compile_bundle", path)))
