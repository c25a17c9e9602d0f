"""Runs a generated DuckDB statement on a project's local data files with the embedded engine."""

from __future__ import annotations

import contextlib
import glob
import os
import re
import threading
from typing import (
    Any,
    Callable,
    Dict,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
)

from ..errors import CommandError, missing_extra

_GLOB = re.compile(r"[*?\[{]")


def needs_duckdb() -> CommandError:
    return missing_extra("running queries", "DuckDB", "duckdb")


class Rows(NamedTuple):
    columns: List[str]
    rows: List[Tuple[Any, ...]]
    truncated: bool


# Subdirectories of the project directory named in its allowed directories, at the most.
_MAX_SUBDIRECTORIES = 1000


def _subdirectory_names(root: str) -> List[str]:
    """The project directory's own subdirectories by their relative names (links left out).
    The project directory is readable whole; DuckDB releases before 2.0 compare a relative path
    (a --setup file's `data/x.parquet`) with the allowed directories as written, so there the
    paths under it are allowed only through these names."""
    names: List[str] = []
    try:
        with os.scandir(root) as entries:
            for entry in entries:
                if len(names) >= _MAX_SUBDIRECTORIES:
                    break
                if entry.is_dir(follow_symlinks=False):
                    names.append(entry.name)
    except OSError:
        pass
    return names


def _readable(
    root: str, tables: Sequence[Mapping[str, Any]], places: Mapping[str, str]
) -> Tuple[List[str], List[str]]:
    """The directories and files the statement may read: the project directory and the local
    source of every table it reads (its place a local file). Each is given as written and made
    absolute, since DuckDB releases before 2.0 compare a relative path with the allowed ones as
    it is written."""
    directories = {root, *_subdirectory_names(root)}
    files = set()
    for source in tables:
        if places.get(source["name"]) != "local_file":
            continue
        location = source["location"]
        wildcard = _GLOB.search(location)
        directory = os.path.dirname(location[: wildcard.start()] if wildcard else location)
        if directory:
            directories.update({directory, os.path.join(root, directory)})
        if not wildcard:
            files.update({location, os.path.join(root, location)})
    return sorted(directories), sorted(files)


# String constants of a setup file looked at, at the most, for paths the working directory has.
_MAX_SETUP_STRINGS = 10000


def _relative_path(text: str) -> bool:
    return bool(text) and not text.startswith(("/", "~")) and "://" not in text and "\0" not in text


def _setup_strings(setup: str) -> List[str]:
    """The string constants of the setup SQL, as DuckDB's tokenizer finds them."""
    import duckdb

    strings: List[str] = []
    tokens = duckdb.tokenize(setup)
    for at, (start, kind) in enumerate(tokens):
        if kind != duckdb.token_type.string_const or len(strings) >= _MAX_SETUP_STRINGS:
            continue
        end = tokens[at + 1][0] if at + 1 < len(tokens) else len(setup)
        literal = setup[start:end].rstrip()
        if len(literal) >= 2 and literal[0] == "'" and literal[-1] == "'":
            strings.append(literal[1:-1].replace("''", "'"))
    return strings


def _check_setup_paths(setup: str, root: str) -> None:
    """A relative path in the setup is read from the project directory (DuckDB's
    file_search_path), but DuckDB tries the working directory first: a path found there too
    would read another file, so it is refused rather than guessed."""
    here = os.getcwd()
    if os.path.realpath(here) == os.path.realpath(root):
        return
    for text in _setup_strings(setup):
        if _relative_path(text) and glob.glob(os.path.join(glob.escape(here), text)):
            raise CommandError(
                f"the setup file names `{text}`, which is read from the project directory "
                f"{root}, but the working directory has it too: run from the project "
                "directory, or write the path absolute"
            )


# The configuration every embedded session starts with: no extension installed on the fly, no
# spilling to a temporary directory.
LOCKED_DOWN: Dict[str, Any] = {"autoinstall_known_extensions": False, "temp_directory": ""}


class TimedOut(Exception):
    """The statement ran past its timeout and was interrupted."""


class StatementTimeout(CommandError):
    """The statement ran past its timeout, on any engine, and was cancelled."""


class Cancelled(CommandError):
    """The statement was stopped at its caller's request (a client cancelling it)."""

    def __init__(self) -> None:
        super().__init__("the statement was cancelled", code="cancelled")


class Cancel:
    """Stops a running statement from another thread: the engine's runner says how while its
    statement runs (DuckDB's interrupt, the driver's cancel), and `cancel` calls that, at once
    or, when no statement runs yet, as soon as one starts."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._stop: Optional[Callable[[], Any]] = None
        self.cancelled = False

    def cancel(self) -> None:
        with self._lock:
            self.cancelled = True
            stop = self._stop
        if stop is not None:
            stop()

    @contextlib.contextmanager
    def stopping(self, stop: Callable[[], Any]) -> Iterator[None]:
        """`stop` is what cancels while the block runs; a cancel that came first calls it now."""
        with self._lock:
            self._stop = stop
            cancelled = self.cancelled
        if cancelled:
            stop()
        try:
            yield
        finally:
            with self._lock:
                self._stop = None


def fetch(
    connection: Any,
    sql: str,
    timeout: Optional[float],
    max_rows: Optional[int],
    script: bool = False,
    cancel: Optional[Cancel] = None,
) -> Rows:
    """Runs one SELECT statement on a DuckDB connection (any statements when `script`) and
    fetches at most `max_rows` rows (all when None); past `timeout` seconds a watcher thread
    interrupts it and TimedOut is raised, and on `cancel` it is interrupted and Cancelled is
    raised."""
    import duckdb

    if not script:
        statements = connection.extract_statements(sql)
        if len(statements) != 1 or statements[0].type != duckdb.StatementType.SELECT:
            raise CommandError("refused: the statement to run must be one SELECT")
        sql = statements[0]
    if cancel is not None and cancel.cancelled:
        raise Cancelled()
    fired = threading.Event()
    wake = threading.Event()
    finished = threading.Event()

    def watch() -> None:
        if not wake.wait(timeout) and not finished.is_set():
            fired.set()
        # An interrupt that comes before the statement starts is lost: repeated until it ends.
        while not finished.is_set():
            connection.interrupt()
            finished.wait(0.05)

    watcher = threading.Thread(target=watch, name="tarvix-duckdb-deadline", daemon=True)
    watcher.start()
    try:
        with cancel.stopping(wake.set) if cancel is not None else contextlib.nullcontext():
            cursor = connection.execute(sql)
            if cursor.description is None:  # a statement that returns no rows (the setup's)
                return Rows([], [], False)
            columns = [d[0] for d in cursor.description]
            if max_rows is None:
                return Rows(columns, cursor.fetchall(), False)
            rows = cursor.fetchmany(max_rows + 1)
            return Rows(columns, rows[:max_rows], len(rows) > max_rows)
    except duckdb.Error:
        if cancel is not None and cancel.cancelled:
            raise Cancelled() from None
        if fired.is_set():
            raise TimedOut() from None
        raise
    finally:
        finished.set()
        wake.set()
        watcher.join()  # no interrupt reaches the connection once the statement is over


def execute(
    root: str,
    compiled: Mapping[str, Any],
    places: Mapping[str, str],
    max_rows: Optional[int] = None,
    timeout: Optional[float] = None,
    setup: Optional[str] = None,
    cancel: Optional[Cancel] = None,
) -> Rows:
    """Runs compile_query's statement in an in-memory database that may read only the project
    directory and the directories of the local sources it reads (`places`: where each table
    lives, as the module placed the statement), and returns at most `max_rows` rows. `setup`
    (DuckDB SQL, such as views standing in for a connection's tables) runs first, under the same
    restrictions; the statement is interrupted after `timeout` seconds, or on `cancel`."""
    sql = compiled["sql"]
    tables = compiled["tables"]
    try:
        import duckdb
    except ImportError:
        raise needs_duckdb() from None
    root = os.path.abspath(root)
    directories, files = _readable(root, tables, places)
    try:
        connection = duckdb.connect(":memory:", config=dict(LOCKED_DOWN))
        try:
            # The statement names local files from the project directory (Project.place_query);
            # the setup's relative paths are found there through the search path.
            connection.execute("SET file_search_path = ?", [root])
            connection.execute("SET allowed_directories = ?", [directories])
            connection.execute("SET allowed_paths = ?", [files])
            connection.execute("SET enable_external_access = false")
            connection.execute("SET lock_configuration = true")
            if setup is not None:
                _check_setup_paths(setup, root)
                try:
                    fetch(connection, setup, timeout, 0, script=True, cancel=cancel)
                except duckdb.Error as exc:
                    raise CommandError(f"DuckDB could not run the setup file: {exc}") from None
            return fetch(connection, sql, timeout, max_rows, cancel=cancel)
        finally:
            connection.close()
    except TimedOut:
        raise StatementTimeout(
            f"the statement ran past the {timeout:g} s timeout and was cancelled"
        ) from None
    except duckdb.Error as exc:
        raise CommandError(f"DuckDB could not run the statement: {exc}") from None
