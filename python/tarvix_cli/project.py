"""Calls into the extension module for one project path, with its failures as CommandError."""

from __future__ import annotations

import os
from typing import Callable, TypeVar

from .errors import answered

T = TypeVar("T")


def call(function: Callable[[str], T], path: str) -> T:
    """Runs one module function on `path`. A project that does not load ends the command with
    status 2; one that fails validation (for the functions that require a valid project), 1."""
    return answered(lambda: function(path), path)


def root(path: str) -> str:
    """The project directory for a path given to the module: the path itself when it is a
    directory, else the directory of the manifest file it names."""
    if os.path.isdir(path):
        return path
    return os.path.dirname(path) or "."


def display_path(project_root: str, file: str) -> str:
    """A file named relative to the project root, written relative to the current directory so
    that terminals and editors can open it."""
    joined = os.path.join(project_root, file)
    try:
        return os.path.relpath(joined)
    except (OSError, ValueError):  # no current directory any more
        return joined
