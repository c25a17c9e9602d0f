"""How a command ends when it cannot give its result, and what each error of the module ends it with."""

from __future__ import annotations

from typing import Any, Callable, Dict, Optional, TypeVar

import tarvix

# Exit statuses: the project or the query has problems the user must fix (validation issues,
# lint warnings under --strict, a refused query), or the command could not run at all (usage,
# a project that does not load, a missing optional dependency).
FINDINGS = 1
UNUSABLE = 2

T = TypeVar("T")


class CommandError(Exception):
    """Ends the command: `message` goes to standard error and `status` becomes the exit status.
    `code` names the failure for the servers' JSON errors."""

    def __init__(self, message: str, status: int = UNUSABLE, code: str = "bad_request") -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.code = code


class QueryRefused(CommandError):
    """The engine refused the query: a query error (with its JSON) or a query that does not read.
    The prose is the error's own message, its suggestions included."""

    def __init__(self, refusal: tarvix.QueryError) -> None:
        super().__init__(refusal.message, FINDINGS, refusal.code)
        self.text = str(refusal)
        self.error: Optional[Dict[str, Any]] = (
            None if refusal.code == "bad_query" else refusal.error
        )


def module_error(exc: Exception, path: Optional[str] = None) -> CommandError:
    """The answer to an exception a call into the module raised, for the command and the servers
    alike. `path` is the project path of the call: text that is not UTF-8 there is named."""
    if isinstance(exc, tarvix.QueryError):  # query text that is not JSON too (JsonSyntaxError)
        return QueryRefused(exc)
    if isinstance(exc, tarvix.ValidationError):
        return CommandError(str(exc), FINDINGS, "validation_errors")
    if isinstance(exc, tarvix.LoadError):
        return CommandError(str(exc), UNUSABLE, "load_error")
    if isinstance(exc, tarvix.UnknownDialectError):
        return CommandError(str(exc), UNUSABLE, "unknown_dialect")
    if isinstance(exc, tarvix.PlacementError):
        return CommandError(str(exc), UNUSABLE, "not_runnable")
    if isinstance(exc, UnicodeEncodeError) and path is not None:
        # Paths that are not valid UTF-8 reach Python as lone surrogates; the module refuses them.
        return CommandError(f"project path is not valid UTF-8: {path!r}")
    return CommandError(str(exc))


def answered(call: Callable[[], T], path: Optional[str] = None) -> T:
    """The result of one call into the module; its errors raised as module_error says."""
    try:
        return call()
    except ValueError as exc:
        raise module_error(exc, path) from None


def missing_extra(who: str, what: str, extra: str) -> CommandError:
    """Ends the command for an optional dependency that is not installed, naming the extra that
    brings it."""
    return CommandError(f"{who} needs {what}: pip install 'tarvix[{extra}]'")
