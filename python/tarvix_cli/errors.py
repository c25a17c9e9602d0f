"""How a command ends when it cannot give its result."""
from __future__ import annotations

# Exit statuses: the project or the query has problems the user must fix (validation issues,
# lint warnings under --strict, a refused query), or the command could not run at all (usage,
# a project that does not load, a missing optional dependency).
FINDINGS = 1
UNUSABLE = 2


class CommandError(Exception):
    """Ends the command: `message` goes to standard error and `status` becomes the exit status."""

    def __init__(self, message: str, status: int = UNUSABLE) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
