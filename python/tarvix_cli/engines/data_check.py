"""What a project's tables hold, as the engines where they live describe them (`tarvix check --data`).

This is the `data` that `tarvix.check` compares with the declared columns.

Each table is described where a query of it would run (the module places the statement that
compile_values writes for one of its columns), with the statement the module writes for that
dialect (Project.describe_table). A table that cannot be described is told with the engine's
reason.
"""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import tarvix

from .. import project
from ..errors import CommandError, answered
from . import drivers

# More columns than any table has; the cap keeps a hostile relation from flooding the check.
MAX_COLUMNS = 10000

Observed = Union[List[Tuple[str, str]], str]


def _observe_one(
    path: str,
    warm: tarvix.Project,
    root: str,
    name: str,
    columns: Sequence[Mapping[str, Any]],
    connection: Optional[str],
    setup: Optional[str],
    timeout: float,
) -> Observed:
    dimension = f"{name}.{columns[0]['name']}"
    try:
        target, compiled = drivers.place(
            path,
            lambda current: current.place_values(dimension, 1, None, connection, setup is not None),
            warm,
        )
        table = compiled["tables"][0]
        describe = answered(
            lambda: warm.describe_table(name, target.dialect, target.connection is None), path
        )
        result = drivers.execute(
            target._replace(statement=None),
            dict(compiled, sql=describe),
            root,
            timeout,
            MAX_COLUMNS,
            setup,
        )
    except CommandError as exc:
        return exc.message
    if not result.rows:
        return f"{target.describe()} knows no relation {table['sql']}"
    return [(str(row[0]), str(row[1])) for row in result.rows]


def observe(
    path: str,
    connection: Optional[str] = None,
    setup: Optional[str] = None,
    timeout: float = drivers.COMMAND_TIMEOUT,
) -> Dict[str, Observed]:
    """For every table that declares columns, the columns its relation holds with the engine's
    names of their types, or why it could not be described. The project must validate; it is
    loaded once for all the tables."""
    warm = project.call(tarvix.Project, path)
    bundle = project.call(lambda _: warm.compile_bundle(), path)
    root = project.root(path)
    observed: Dict[str, Observed] = {}
    for name, model in bundle["tables"].items():
        columns = model.get("columns") or []
        if columns:
            observed[name] = _observe_one(
                path, warm, root, name, columns, connection, setup, timeout
            )
    return observed
