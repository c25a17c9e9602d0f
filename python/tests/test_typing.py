"""The type stub shipped with the module: it matches the built module (stubtest), mypy finds it
where the wheel installs it, and it types every function precisely enough to catch misuse."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarvix

USES = """\
    import pathlib
    from typing import Any

    import tarvix


    def report(path: str) -> list[str]:
        lines = [f"{issue['file']}: {issue['message']}" for issue in tarvix.validate(path)]
        lines += [warning["message"] for warning in tarvix.lint(path=path)]
        return lines


    def describe(path: str) -> tuple[dict[str, Any], str, dict[str, Any]]:
        bundle = tarvix.compile_bundle(path)
        markdown: str = tarvix.context_markdown(path)
        return bundle, markdown, tarvix.model_json_schema()


    def sql(path: str) -> str:
        try:
            return tarvix.generate_sql(
                path, {"metrics": ["revenue"], "grain": "month", "limit": 10}, dialect="postgres"
            )
        except tarvix.InternalError:
            raise
        except ValueError as exc:
            return str(exc)
    """

MISUSES = [  # (a line that misuses the module, the mypy error code it must raise)
    ("tarvix.validate(pathlib.Path('.'))", "arg-type"),
    ("tarvix.lint('.')[0]['severity']", "typeddict-item"),
    ("count: int = tarvix.context_markdown('.')", "assignment"),
    ("tarvix.model_json_schema('.')", "call-arg"),
    ("tarvix.generate_sql('.', ['revenue'])", "arg-type"),
    ("tarvix.generate_sql('.', {}, dialect=None)", "arg-type"),
]


def mypy(tmp_path, source):
    target = tmp_path / "uses.py"
    target.write_text(source, encoding="utf-8")
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-error-summary",
            "--show-error-codes",
            str(target),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_stub_matches_the_built_module():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tarvix"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_mypy_accepts_every_function_and_rejects_misuse(tmp_path):
    uses = textwrap.dedent(USES)
    clean = mypy(tmp_path, uses)
    assert clean.returncode == 0, clean.stdout + clean.stderr

    misuse = uses + "\n\ndef misuse() -> None:\n" + "".join(f"    {line}\n" for line, _ in MISUSES)
    result = mypy(tmp_path, misuse)
    first = len(uses.splitlines()) + 4
    found = {}
    for line in result.stdout.splitlines():
        if ": error: " in line:
            number = int(line.split(":")[1])
            found.setdefault(number - first, set()).add(line.rsplit("[", 1)[1].rstrip("]"))
    for index, (line, code) in enumerate(MISUSES):
        assert code in found.get(index, set()), (line, result.stdout)


def test_the_stub_sits_beside_the_module_and_as_a_stub_only_package():
    site = Path(tarvix.__file__).parent
    beside = site / "tarvix.pyi"
    package = site / "tarvix-stubs" / "__init__.pyi"
    assert beside.read_text(encoding="utf-8") == package.read_text(encoding="utf-8")


def test_the_command_type_checks_against_the_stub(tmp_path):
    if sys.version_info < (3, 10):
        # The MCP server module imports the SDK, which older interpreters cannot install.
        pytest.skip("the MCP SDK needs Python 3.10 or later")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            str(tmp_path / "cache"),
            "-p",
            "tarvix_cli",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
