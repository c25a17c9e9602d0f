"""What the import tests share: the third-party fixtures' folder and the command run from this
tree's sources."""

import os
import subprocess
import sys
from pathlib import Path

PYTHON_DIR = Path(__file__).resolve().parents[1]
# This tree's sources first, then wherever the run reads the module from (the instrumented
# build under the sanitizers).
SOURCES_FIRST = os.pathsep.join(filter(None, [str(PYTHON_DIR), os.environ.get("PYTHONPATH")]))
FIXTURES = (Path(__file__).resolve().parents[2] / "../shared/import-fixtures").resolve()


def tarvix_cli(*args, cwd=None, env=None):
    """Runs the command from this tree's sources (not an installed copy)."""
    return subprocess.run(
        [sys.executable, "-m", "tarvix_cli", *map(str, args)],
        capture_output=True,
        encoding="utf-8",
        env=dict(os.environ, PYTHONPATH=SOURCES_FIRST, **(env or {})),
        cwd=cwd,
        timeout=120,
    )
