"""`tarvix docs PATH --out DIR`: the catalog of a project written as a static site."""

from __future__ import annotations

import contextlib
import sys
from typing import List

import tarvix

from .. import project
from . import layout, site


def write_catalog(path: str, out: str, graph: bool = True) -> List[str]:
    """Writes the catalog of the project at `path` into `out`; returns the files written. Without
    Graphviz (and `graph`) it ends with a CommandError saying what to install."""
    loaded = project.call(tarvix.Project, path)
    with contextlib.ExitStack() as stack:
        graphviz = stack.enter_context(layout.Graphviz.find()) if graph else None
        catalog = project.call(lambda _: site.Catalog(loaded, graphviz), path)
        written = site.write(catalog, out)
        for failure in catalog.layout_failures:
            print(f"docs: the graph of {failure}", file=sys.stderr)
        return written
