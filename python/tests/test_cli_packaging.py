"""What the wheel and the build promise: limited-API symbols only, the command beside the module,
working pre-commit hooks, and a one-line message when the system libraries are missing."""

import importlib.metadata
import os
import shlex
import shutil
import subprocess
import sys

import pytest
import yaml
from cli_support import REPO, SCRIPTS

import tarvix

BROKEN = {
    "semantic.yml": "tarvix: 1\nproject: {name: p}\nmodels: [models/*.yml]\n",
    "models/t.yml": "version: 1\nsource: {format: csv, location: t.csv}\ntable: {name: t}\n",
}


def test_the_extension_uses_only_the_limited_api_of_its_wheel_tag():
    wheel = importlib.metadata.distribution("tarvix").read_text("WHEEL")
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    assert tags and all(tag.startswith("cp39-abi3-") for tag in tags), tags
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "abi3audit",
            "--strict",
            "--verbose",
            "--assume-minimum-abi3",
            "3.9",
            tarvix.__file__,
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_command_runs_as_a_module_too(shop):
    result = subprocess.run(
        [sys.executable, "-m", "tarvix_cli", "validate", shop],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (result.returncode, result.stderr) == (0, "validate: no issues\n")


def test_pre_commit_hooks_check_the_project_they_are_pointed_at(make_project, shop, tmp_path):
    hooks = {
        hook["id"]: hook for hook in yaml.safe_load((REPO / ".pre-commit-hooks.yaml").read_text())
    }
    assert set(hooks) == {"tarvix-check", "tarvix-validate", "tarvix-lint"}
    broken = make_project(BROKEN, root="broken")
    repository = tmp_path / "repository"  # no manifest at its root
    repository.mkdir()
    # As pre-commit runs a hook: its entry, then its args, in the repository root; no file names.
    for hook_id, hook in hooks.items():
        assert hook["pass_filenames"] is False
        command = shlex.split(hook["entry"])
        env = dict(os.environ, PATH=f"{SCRIPTS}{os.pathsep}{os.environ.get('PATH', '')}")
        for args, status in (([shop], 0), ([broken], 1), ([], 2)):
            result = subprocess.run(
                command + args, cwd=repository, env=env, capture_output=True, text=True
            )
            assert result.returncode == status, (hook_id, args, result.stderr)


@pytest.mark.skipif(
    shutil.which("cmake") is None or shutil.which("g++") is None, reason="needs cmake and g++"
)
def test_configure_names_the_missing_system_packages_in_one_line(tmp_path):
    # CMake's searches skip /usr, as on a machine where the packages were never installed.
    result = subprocess.run(
        [
            "cmake",
            "-S",
            str(REPO),
            "-B",
            str(tmp_path / "build"),
            "-DTARVIX_PYTHON=OFF",
            "-DCMAKE_IGNORE_PREFIX_PATH=/usr",
            f"-DCMAKE_C_COMPILER={shutil.which('gcc')}",
            f"-DCMAKE_CXX_COMPILER={shutil.which('g++')}",
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode != 0
    lines = [
        line.strip() for line in result.stderr.splitlines() if "missing system packages" in line
    ]
    assert lines == [
        "missing system packages: libyaml-dev nlohmann-json3-dev; install them with tools/setup "
        "or: sudo apt-get install libyaml-dev nlohmann-json3-dev"
    ], result.stderr
