"""The project held warm for the servers: one `tarvix.Project`, refreshed before each answer."""

from __future__ import annotations

import os
import threading
from typing import Optional

import tarvix

from ..errors import module_error


class WarmProject:
    """The project at `path`, loaded on first use and refreshed on every later one. When the
    files stop loading, `refresh()` raises the load error and `last_good` still answers from the
    last state that loaded; `load_error` holds the error until a refresh succeeds again."""

    def __init__(self, path: str) -> None:
        self.path = path
        # Loaded and refreshed from where `path` pointed when the server started, whatever the
        # working directory is later.
        self._location = os.path.abspath(path)
        self._project: Optional[tarvix.Project] = None
        self._opening = threading.Lock()
        self.load_error: Optional[str] = None
        # Grows whenever a load or refresh finds the files changed, so that what a server derives
        # from the project (the PostgreSQL endpoint's catalog) is rebuilt only then.
        self.generation = 0

    @property
    def last_good(self) -> Optional[tarvix.Project]:
        return self._project

    def refresh(self) -> tarvix.Project:
        """The project as its files are now; CommandError when they do not load."""
        try:
            if self._project is None:
                with self._opening:
                    if self._project is None:
                        self._project = tarvix.Project(self._location)
                        self.generation += 1
            else:
                changes = self._project.refresh()
                if any(changes.values()):
                    self.generation += 1
        except ValueError as exc:
            error = module_error(exc, self.path)
            if not isinstance(exc, UnicodeEncodeError):  # the path, not the files
                self.load_error = error.message
            raise error from None
        self.load_error = None
        return self._project
