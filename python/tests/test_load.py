"""Loading a project: manifest path rules, spec version, model patterns, read and parse failures."""

import os
import socket

import pytest
from cli_support import MANIFEST

import tarvix


def model(table, extra=""):
    return (
        f"version: 1\nsource:\n  format: parquet\n  location: x\ntable:\n  name: {table}\n{extra}"
    )


def load_error(path):
    with pytest.raises(ValueError) as info:
        tarvix.validate(path)
    return str(info.value)


def test_manifest_path_rules(make_project, tmp_path):
    root = make_project({"proj/other.yml": MANIFEST, "proj/models/a.yml": model("a")})
    assert load_error(root + "/proj") == f"manifest not found at {root}/proj/semantic.yml"
    assert load_error(root + "/missing") == f"manifest not found at {root}/missing"
    assert load_error("") == "manifest not found at "
    # Any file can serve as the manifest; its directory is the root.
    assert tarvix.validate(root + "/proj/other.yml") == []
    os.symlink(root + "/proj/other.yml", root + "/proj/semantic.yml")
    assert tarvix.validate(root + "/proj") == []


@pytest.mark.parametrize(
    "manifest, message",
    [
        (
            "tarvix: 2\nproject:\n  name: p\nmodels: []\n",
            "unsupported spec version 2 (this build supports version 1)",
        ),
        ("project:\n  name: p\nmodels: []\n", "failed to parse {m}: missing field `tarvix`"),
        ("tarvix: 1\nproject:\n  name: p\n", "failed to parse {m}: missing field `models`"),
        ("", "failed to parse {m}: EOF while parsing a value"),
        (
            "tarvix: 1\nproject:\n  name: p\nmodels: []\nextra: 1\n",
            "failed to parse {m}: unknown field `extra`, expected one of `tarvix`, `project`, `models`, `connections` at line 5 column 1",
        ),
        (
            "tarvix: 1\nproject:\n  name: p\nmodels: []\nconnections:\n  w:\n    kind: postgres\n    port: 70000\n",
            "failed to parse {m}: connections.w.port: invalid value: integer `70000`, expected u16 at line 8 column 11",
        ),
        (
            "tarvix: 1\nproject:\n  name: p\nmodels:\n  - models/***.yml\n",
            "bad model glob `models/***.yml`: Pattern syntax error near position {pos}: wildcards are either regular `*` or recursive `**`",
        ),
    ],
)
def test_manifest_failures(make_project, manifest, message):
    root = make_project({"semantic.yml": manifest})
    m = f"{root}/semantic.yml"
    pos = len(f"{root}/models/**")
    assert load_error(root) == message.format(m=m, pos=pos)


def test_models_sorted_by_path_component_by_component(make_project):
    manifest = "tarvix: 1\nproject:\n  name: p\nmodels:\n  - b.yml\n  - a.b/c.yml\n  - a/b.yml\n  - '**/x.yml'\n"
    root = make_project(
        {
            "semantic.yml": manifest,
            "b.yml": model("t"),
            "a.b/c.yml": model("t"),
            "a/b.yml": model("t"),
            "x.yml": model("t"),
        }
    )
    files = [issue["file"] for issue in tarvix.validate(root)]
    # Every later model repeats table `t`, so each is reported once, in model order.
    assert files == ["a.b/c.yml", "b.yml", "x.yml"]
    warnings = [w["file"] for w in tarvix.lint(root) if w["message"] == "table `t` has no owner"]
    assert warnings == ["a/b.yml", "a.b/c.yml", "b.yml", "x.yml"]


def test_file_matched_by_two_patterns_is_kept_twice(make_project):
    manifest = "tarvix: 1\nproject:\n  name: p\nmodels:\n  - models/*.yml\n  - models/orders.yml\n"
    root = make_project({"semantic.yml": manifest, "models/orders.yml": model("orders")})
    assert tarvix.validate(root) == [
        {"file": "models/orders.yml", "message": "duplicate table name `orders`"}
    ]


@pytest.mark.parametrize(
    "files, message",
    [
        ({"models/a.yml": ""}, "failed to parse {root}/models/a.yml: EOF while parsing a value"),
        (
            {"models/a.yml": "# only a comment\n"},
            "failed to parse {root}/models/a.yml: EOF while parsing a value",
        ),
        (
            {"models/a.yml": model("a") + "---\n" + model("b")},
            "failed to parse {root}/models/a.yml: deserializing from YAML containing more than one document is not supported",
        ),
        (
            {"models/a.yml": model("a", "columns:\n  - name: id\n    type: int64\n  - name: x\n")},
            "failed to parse {root}/models/a.yml: columns[1]: missing field `type` at line 10 column 5",
        ),
        (
            {"models/a.yml": model("a", "  status: Deprecated\n")},
            "failed to parse {root}/models/a.yml: table.status: unknown variant `Deprecated`, expected one of `certified`, `experimental`, `deprecated` at line 7 column 11",
        ),
    ],
)
def test_model_parse_failures(make_project, files, message):
    root = make_project({"semantic.yml": MANIFEST, **files})
    assert load_error(root) == message.format(root=root)


def test_first_failure_in_model_order_of_matching(make_project):
    # Files are read in the order the matcher yields them; the first bad one ends loading.
    root = make_project({"semantic.yml": MANIFEST, "models/a.yml": "", "models/b.yml": "x: [\n"})
    assert load_error(root).startswith(f"failed to parse {root}/models/a.yml: ")


def test_directory_matched_by_pattern_fails_to_read(make_project):
    root = make_project({"semantic.yml": MANIFEST, "models/x.yml/keep": ""})
    assert load_error(root).startswith(f"failed to read {root}/models/x.yml: Is a directory")


def test_invalid_utf8_fails_to_read(make_project):
    root = make_project({"semantic.yml": MANIFEST})
    os.makedirs(f"{root}/models")
    with open(f"{root}/models/a.yml", "wb") as f:
        f.write(b"version: 1\nname: \xff\n")
    assert (
        load_error(root)
        == f"failed to read {root}/models/a.yml: stream did not contain valid UTF-8"
    )


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_files_that_report_no_size_are_read_whole(make_project):
    # Kernel files are regular files of size 0 that still have content: reading must go on to
    # the end rather than stop at the size the file reported.
    root = make_project({"semantic.yml": MANIFEST, "models/.keep": ""})
    os.symlink("/proc/self/status", f"{root}/models/status.yml")
    assert load_error(root).startswith(
        f"failed to parse {root}/models/status.yml: unknown field `Name`"
    )


def test_special_files_are_refused_without_blocking(make_project):
    root = make_project({"semantic.yml": MANIFEST, "models/.keep": ""})
    os.mkfifo(f"{root}/models/pipe.yml")
    assert load_error(root) == f"failed to read {root}/models/pipe.yml: not a regular file"
    os.unlink(f"{root}/models/pipe.yml")
    os.symlink("/dev/zero", f"{root}/models/zero.yml")
    assert load_error(root) == f"failed to read {root}/models/zero.yml: not a regular file"
    os.unlink(f"{root}/models/zero.yml")
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(f"{root}/models/sock.yml")
        assert load_error(root) == f"failed to read {root}/models/sock.yml: not a regular file"


def test_symlink_cycle_under_recursive_pattern_terminates(make_project):
    manifest = "tarvix: 1\nproject:\n  name: p\nmodels:\n  - 'models/**/*.yml'\n"
    root = make_project({"semantic.yml": manifest, "models/deep/a.yml": model("a")})
    os.symlink("..", f"{root}/models/deep/loop")
    os.symlink(f"{root}/models", f"{root}/models/deep/back")
    files = {w["file"] for w in tarvix.lint(root)}
    assert "models/deep/a.yml" in files


def test_changes_between_calls_are_seen(make_project):
    root = make_project({"semantic.yml": MANIFEST, "models/a.yml": model("a")})
    assert tarvix.validate(root) == []
    with open(f"{root}/models/b.yml", "w") as f:
        f.write(model("a"))
    assert tarvix.validate(root) == [
        {"file": "models/b.yml", "message": "duplicate table name `a`"}
    ]


def test_relative_path_is_resolved_from_the_working_directory(make_project, monkeypatch):
    root = make_project(
        {"semantic.yml": MANIFEST, "models/a.yml": model("a"), "models/b.yml": model("a")}
    )
    monkeypatch.chdir(root)
    assert tarvix.validate(".") == [{"file": "models/b.yml", "message": "duplicate table name `a`"}]
    assert tarvix.validate("semantic.yml") == [
        {"file": "models/b.yml", "message": "duplicate table name `a`"}
    ]


def owner_warnings(path):
    return [w["file"] for w in tarvix.lint(path) if w["message"].endswith("has no owner")]


@pytest.mark.parametrize(
    "pattern, caller_suffix",
    [
        ("./models/*.yml", ""),
        ("models/*.yml", "/."),
        ("models/*.yml", "//"),
        ("models/*.yml", "/./semantic.yml"),
        ("{root}/models/*.yml", "/."),
    ],
)
def test_relative_path_ignores_dot_components_and_repeated_separators(
    make_project, pattern, caller_suffix
):
    root = make_project({"models/a.yml": model("a")})
    with open(f"{root}/semantic.yml", "w") as f:
        f.write(f"tarvix: 1\nproject:\n  name: p\nmodels:\n  - '{pattern.format(root=root)}'\n")
    assert owner_warnings(root + caller_suffix) == ["models/a.yml"]


def test_paths_outside_the_root_sort_before_relative_ones(make_project):
    base = make_project({"other/z.yml": model("z"), "proj/models/a.yml": model("a")})
    manifest = (
        f"tarvix: 1\nproject:\n  name: p\nmodels:\n  - models/*.yml\n  - '{base}/other/*.yml'\n"
    )
    root = make_project({"semantic.yml": manifest}, root="proj")
    # The outside path keeps its leading root directory, which sorts before any name.
    assert owner_warnings(root) == [f"{base}/other/z.yml", "models/a.yml"]
