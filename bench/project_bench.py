"""Times every project function on a generated project of many models and prints the figures.

    python bench/project_bench.py [models] [columns-per-model]

Not part of the test suite: it prints numbers and asserts nothing.
"""
import sys
import tempfile
import time
from pathlib import Path

import tarvix


def write_project(root: Path, models: int, columns: int) -> None:
    (root / "semantic.yml").write_text("tarvix: 1\nproject:\n  name: bench\nmodels:\n  - 'models/**/*.yml'\n")
    for i in range(models):
        folder = root / "models" / f"g{i % 50}"
        folder.mkdir(parents=True, exist_ok=True)
        cols = "".join(f"  - name: c{j}\n    type: int64\n    description: column {j}\n" for j in range(columns))
        rels = "".join(f"  - to: t{(i + k) % models}\n    type: many_to_one\n    on: c0\n" for k in (1, 2, 3))
        (folder / f"t{i}.yml").write_text(
            "version: 1\nsource:\n  format: parquet\n  location: data.parquet\n"
            f"table:\n  name: t{i}\n  description: table {i}\n  grain: one row\n  owner: team\n"
            f"columns:\n  - name: id\n    type: int64\n    primary_key: true\n{cols}"
            f"metrics:\n  - name: m{i}\n    expr: SUM(c1)\n    filters: [c0 > 0]\n"
            f"relationships:\n{rels}"
        )


def main() -> None:
    models = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    columns = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        write_project(root, models, columns)
        size = sum(p.stat().st_size for p in root.rglob("*.yml"))
        print(f"{models} models, {columns} columns each, {size / 1e6:.1f} MB of YAML")
        for name in ("validate", "lint", "compile_bundle", "context_markdown"):
            function = getattr(tarvix, name)
            best = min(timed(function, str(root)) for _ in range(3))
            print(f"{name:>18}: {best * 1000:8.1f} ms (best of 3)")


def timed(function, path):
    start = time.perf_counter()
    function(path)
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
