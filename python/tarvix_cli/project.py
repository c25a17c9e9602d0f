"""Calls into the extension module for one project path, with its failures as CommandError."""
from __future__ import annotations

import os
from typing import Callable, TypeVar

from .errors import FINDINGS, CommandError

T = TypeVar("T")

# The message of the ValueError that compile_bundle and context_markdown raise for a project
# that loads but fails validation.
VALIDATION_PREFIX = "project has validation errors: "


def call(function: Callable[[str], T], path: str) -> T:
    """Runs one module function on `path`. A project that does not load ends the command with
    status 2; one that fails validation (for the functions that require a valid project), 1."""
    try:
        return function(path)
    except UnicodeEncodeError:
        # Paths that are not valid UTF-8 reach Python as lone surrogates; the module refuses them.
        raise CommandError(f"project path is not valid UTF-8: {path!r}") from None
    except ValueError as exc:
        text = str(exc)
        if text.startswith(VALIDATION_PREFIX):
            raise CommandError(text, FINDINGS) from None
        raise CommandError(text) from None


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
