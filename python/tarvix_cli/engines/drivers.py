"""Where a generated statement runs, and running it there read-only and bounded.

The tables a statement reads decide the place, which the module finds (Project.place_query):
local data files run in the embedded DuckDB session (embedded.py), tables that all live on one of the
manifest's connections run on that connection, with the statement generated in its dialect. A
statement never spans places. Every engine runs the one generated statement, read-only where the engine can enforce it,
under a timeout and a row cap that is fetched as a cap. Connection strings and passwords never
reach a message: the drivers' errors are scrubbed of them.
"""

from __future__ import annotations

import importlib
import math
import os
import re
import threading
import time
from typing import Any, Callable, Dict, Iterable, List, Mapping, NamedTuple, Optional

import tarvix

from ..errors import CommandError, answered, missing_extra
from . import embedded
from .embedded import Cancel, Cancelled, Rows

# Seconds a statement may run: the command's default, and the servers' (agents drive them).
COMMAND_TIMEOUT = 300.0
SERVER_TIMEOUT = 30.0

# Connection kinds this command can run statements on, with the optional extra that brings the
# Python client of each.
EXTRAS = {
    "postgres": "postgres",
    "databricks": "spark",
    "snowflake": "snowflake",
    "sqlserver": "sqlserver",
}

# Each engine by its connection kind, as messages name it, and how this command reaches it.
_NAMES = {d["connection_kind"]: d["display_name"] for d in tarvix.DIALECT_TABLE}
_NAMES["databricks"] += " (Spark Connect)"


class Target(NamedTuple):
    """Where a statement runs: `connection` is None for the local DuckDB session."""

    engine: str  # a connection kind, or "duckdb" for the local session
    dialect: str
    connection: Optional[str] = None
    settings: Mapping[str, Any] = {}
    places: Mapping[str, str] = {}  # where each table read lives, by name (the module's places)
    # What the local session runs: the statement with relative file locations named from the
    # project directory (the module's local_sql); None runs the compiled statement as it is.
    statement: Optional[str] = None

    def describe(self) -> str:
        if self.connection is None:
            return "DuckDB on local files"
        return f"{_NAMES.get(self.engine, self.engine)} via connection `{self.connection}`"


LOCAL = Target("duckdb", "duckdb")


def place(
    path: str,
    ask: Callable[[tarvix.Project], Mapping[str, Any]],
    warm: Optional[tarvix.Project] = None,
) -> "tuple[Target, Dict[str, Any]]":
    """Where a statement runs and the statement written for that place, as one call into the
    module answers them (`ask(project)`: its place_query or place_values) on `warm`, or on the
    project at `path` loaded once. Refusals are raised as CommandError (QueryRefused)."""
    project = warm if warm is not None else answered(lambda: tarvix.Project(path), path)
    placed = answered(lambda: ask(project), path)
    connection = placed["connection"]
    if connection is None:
        local = LOCAL._replace(places=placed["places"], statement=placed["local_sql"])
        return local, dict(placed["compiled"])
    target = Target(
        placed["engine"], placed["dialect"], connection, placed["settings"], placed["places"]
    )
    return target, dict(placed["compiled"])


def execute(
    target: Target,
    compiled: Mapping[str, Any],
    root: str,
    timeout: float = COMMAND_TIMEOUT,
    max_rows: Optional[int] = None,
    setup: Optional[str] = None,
    cancel: Optional[Cancel] = None,
) -> Rows:
    """Runs the compiled statement at `target`: at most `max_rows` rows, cancelled after
    `timeout` seconds, or when `cancel` is called (Cancelled is raised then). `setup` (DuckDB
    SQL) runs first in the local session."""
    if target.connection is None:
        if target.statement is not None:
            compiled = dict(compiled, sql=target.statement)
        return embedded.execute(
            root, compiled, target.places, max_rows, timeout=timeout, setup=setup, cancel=cancel
        )
    runner = _RUNNERS.get(target.engine)
    if runner is None:
        raise CommandError(
            f"statements cannot run on connection `{target.connection}` of kind `{target.engine}`"
        )
    return runner(target, compiled["sql"], root, timeout, max_rows, cancel or Cancel())


# --- secrets ---------------------------------------------------------------------------------

_URI_PASSWORD = re.compile(r"(://[^:/@\s]*:)[^@\s]*@")
_KEY_PASSWORD = re.compile(
    r"(?i)\b((?:password|pwd|token|secret)\s*=\s*)('[^']*'|\"[^\"]*\"|[^\s;]+)"
)


def scrub(text: str, secrets: Iterable[Optional[str]]) -> str:
    """`text` with every secret replaced by `***`, and password-like parts of connection strings
    (`user:PASSWORD@`, `password=...`, `token=...`) masked whatever their value."""
    for secret in sorted({s for s in secrets if s}, key=len, reverse=True):
        text = text.replace(secret, "***")
    text = _URI_PASSWORD.sub(r"\1***@", text)
    return _KEY_PASSWORD.sub(r"\1***", text)


def _variable(target: Target) -> Optional[str]:
    """The value of the environment variable the connection's `dsn_env` names, when set."""
    name = target.settings.get("dsn_env")
    value = os.environ.get(name) if name else None
    return value or None


def _missing_variable(target: Target, what: str) -> CommandError:
    name = target.settings.get("dsn_env")
    if name:
        return CommandError(
            f"connection `{target.connection}` needs the environment variable {name} set to {what}"
        )
    return CommandError(
        f"connection `{target.connection}` needs `dsn_env` naming an environment "
        f"variable that holds {what}"
    )


def _missing_client(target: Target, client: str) -> CommandError:
    return missing_extra(
        f"connection `{target.connection}` ({target.engine})", client, EXTRAS[target.engine]
    )


def _client(target: Target, module: str, client: str) -> Any:
    """The driver module `module`, imported by name so that the command type-checks whether or
    not the extra is installed; without it the command ends naming what to install."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise _missing_client(target, client) from None


def _ran_too_long(target: Target, timeout: float) -> CommandError:
    return embedded.StatementTimeout(
        f"the statement ran past the {timeout:g} s timeout on connection "
        f"`{target.connection}` and was cancelled"
    )


def _capped(fetched: List[Any], max_rows: Optional[int]) -> "tuple[List[Any], bool]":
    if max_rows is None:
        return fetched, False
    return fetched[:max_rows], len(fetched) > max_rows


class _Deadline:
    """Calls `cancel` once `timeout` seconds have passed, unless finished first; `fired` says
    whether it did. The driver's `error` from cancelling is dropped: the statement may have
    ended meanwhile."""

    def __init__(self, timeout: float, cancel: Callable[[], Any], error: type) -> None:
        self.fired = False
        self._cancel = cancel
        self._error = error
        self._timer = threading.Timer(timeout, self._fire)
        self._timer.daemon = True

    def _fire(self) -> None:
        self.fired = True
        try:
            self._cancel()
        except self._error:  # type: ignore[misc]
            pass

    def __enter__(self) -> "_Deadline":
        self._timer.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._timer.cancel()


def _quietly(call: Callable[[], Any], error: type) -> None:
    """`call()`, its driver `error` dropped: the statement it stops may have ended meanwhile."""
    try:
        call()
    except error:  # type: ignore[misc]
        pass


# --- PostgreSQL ------------------------------------------------------------------------------


def _postgres(
    target: Target, sql: str, root: str, timeout: float, max_rows: Optional[int], cancel: Cancel
) -> Rows:
    dsn = _variable(target)
    settings = target.settings
    parameters: Dict[str, Any] = {}
    if dsn is None:
        if not settings.get("host") and not settings.get("database"):
            raise _missing_variable(target, "its connection string")
        for key, value in (
            ("host", settings.get("host")),
            ("port", settings.get("port")),
            ("dbname", settings.get("database")),
        ):
            if value is not None:
                parameters[key] = value
    psycopg = _client(target, "psycopg", "psycopg")
    pg_conninfo = _client(target, "psycopg.conninfo", "psycopg")
    secrets: List[Optional[str]] = [dsn, os.environ.get("PGPASSWORD")]
    try:
        secrets.append(str(pg_conninfo.conninfo_to_dict(dsn or "").get("password") or ""))
    except psycopg.Error:
        pass  # a connection string libpq cannot read: the connection fails below, scrubbed
    try:
        connection = psycopg.connect(
            dsn or "",
            connect_timeout=max(2, min(30, math.ceil(timeout))),
            application_name="tarvix",
            autocommit=False,
            **parameters,
        )
    except psycopg.Error as exc:
        raise CommandError(
            f"could not connect to PostgreSQL connection `{target.connection}`: {scrub(str(exc).strip(), secrets)}"
        ) from None
    try:
        connection.read_only = True  # every transaction starts READ ONLY
        with connection.cursor() as cursor:
            cursor.execute(
                "SELECT set_config('statement_timeout', %s, true)",
                [str(max(1, int(timeout * 1000)))],
            )
        # A named cursor runs the statement through the extended protocol, which takes one
        # statement only, and fetches the rows from the server as they are asked for.
        # cancel_safe (psycopg 3.2) waits for the server's answer; cancel is the older spelling.
        stop = getattr(connection, "cancel_safe", None) or connection.cancel
        with (
            cancel.stopping(lambda: _quietly(stop, psycopg.Error)),
            connection.cursor(name="tarvix_statement") as cursor,
        ):
            cursor.execute(sql)
            columns = [d.name for d in cursor.description or ()]
            fetched = cursor.fetchall() if max_rows is None else cursor.fetchmany(max_rows + 1)
        rows, truncated = _capped(fetched, max_rows)
        return Rows(columns, [tuple(r) for r in rows], truncated)
    except psycopg.errors.QueryCanceled:
        if cancel.cancelled:
            raise Cancelled() from None
        raise _ran_too_long(target, timeout) from None
    except psycopg.Error as exc:
        raise CommandError(
            f"PostgreSQL connection `{target.connection}` could not run the statement: "
            f"{scrub(str(exc).strip(), secrets)}"
        ) from None
    finally:
        try:
            connection.rollback()
        finally:
            connection.close()


# --- DuckDB database file --------------------------------------------------------------------


def _duckdb(
    target: Target, sql: str, root: str, timeout: float, max_rows: Optional[int], cancel: Cancel
) -> Rows:
    try:
        import duckdb
    except ImportError:
        raise embedded.needs_duckdb() from None
    from_environment = _variable(target)
    database = from_environment or target.settings.get("database")
    if not database:
        raise _missing_variable(target, "the path of its database file (or set `database`)")
    path = os.path.join(os.path.abspath(root), database)
    # A path from the environment is not shown: the servers never reveal environment values.
    shown = f"the path in {target.settings.get('dsn_env')}" if from_environment else f"`{database}`"
    secrets = [path, database] if from_environment else []
    if not os.path.isfile(path):
        raise CommandError(f"connection `{target.connection}`: no DuckDB database file at {shown}")
    try:
        connection = duckdb.connect(path, read_only=True, config=embedded.LOCKED_DOWN)
    except duckdb.Error as exc:
        raise CommandError(
            f"could not open the DuckDB database of connection `{target.connection}`: "
            f"{scrub(str(exc), secrets)}"
        ) from None
    try:
        connection.execute("SET enable_external_access = false")
        connection.execute("SET lock_configuration = true")
        return embedded.fetch(connection, sql, timeout, max_rows, cancel=cancel)
    except embedded.TimedOut:
        raise _ran_too_long(target, timeout) from None
    except duckdb.Error as exc:
        raise CommandError(
            f"DuckDB connection `{target.connection}` could not run the statement: "
            f"{scrub(str(exc), secrets)}"
        ) from None
    finally:
        connection.close()


# --- Databricks through Spark Connect --------------------------------------------------------


def _databricks(
    target: Target, sql: str, root: str, timeout: float, max_rows: Optional[int], cancel: Cancel
) -> Rows:
    address = _variable(target)
    if address is None or not address.startswith("sc://"):
        raise _missing_variable(target, "its Spark Connect address (sc://...)")
    SparkSession = _client(target, "pyspark.sql", "pyspark's Spark Connect client").SparkSession
    # The client retries an unreachable server for minutes: the whole exchange runs in a worker
    # that the deadline leaves behind (interrupting the statement, when it got that far).
    state: Dict[str, Any] = {}

    def work() -> None:
        try:
            session = state["session"] = SparkSession.builder.remote(address).create()
            _few_retries(session)
            try:
                if stopped.is_set():  # cancelled while the session was being made
                    return
                frame = session.sql(sql)
                state["columns"] = list(frame.columns)
                state["rows"] = (frame if max_rows is None else frame.limit(max_rows + 1)).collect()
            finally:
                session.stop()
        except BaseException as exc:  # handed to the caller
            state["error"] = exc

    stopped = threading.Event()
    worker = threading.Thread(target=work, name="tarvix-spark-connect", daemon=True)
    worker.start()
    with cancel.stopping(stopped.set):
        deadline = time.monotonic() + timeout
        while worker.is_alive() and not stopped.is_set() and time.monotonic() < deadline:
            worker.join(min(0.05, max(0.0, deadline - time.monotonic())))
    if worker.is_alive():
        stopped.set()
        session = state.get("session")
        if session is not None:
            failed = _spark_errors()
            try:
                session.interruptAll()
            except failed:  # the server is gone or the statement ended
                pass
            try:  # a closed client skips the clean-up calls it would make at exit
                session.client.close()
            except failed:
                pass
        if cancel.cancelled:
            raise Cancelled()
        raise _ran_too_long(target, timeout)
    error = state.get("error")
    if isinstance(error, ImportError):  # the client's own dependencies
        raise _missing_client(target, f"pyspark's Spark Connect client ({error})")
    if error is not None:
        raise CommandError(
            f"Databricks connection `{target.connection}` could not run the statement: "
            f"{scrub(_first_line(error), [address])}"
        )
    rows, truncated = _capped(state["rows"], max_rows)
    return Rows(state["columns"], [tuple(r) for r in rows], truncated)


def _few_retries(session: Any) -> None:
    """The client's default retries wait up to ten minutes for a server that does not answer;
    a few are enough within a statement's timeout."""
    try:
        DefaultPolicy = importlib.import_module("pyspark.sql.connect.client.retries").DefaultPolicy
        set_policies = session.client.set_retry_policies
    except (ImportError, AttributeError):  # a client without this interface keeps its own policy
        return
    set_policies([DefaultPolicy(max_retries=3, max_backoff=2000)])


def _spark_errors() -> "tuple[type[BaseException], ...]":
    """What the Spark Connect client raises when a call to its server fails."""
    errors: "list[type[BaseException]]" = [
        importlib.import_module("pyspark.errors").PySparkException
    ]
    try:
        errors.append(importlib.import_module("grpc").RpcError)
    except ImportError:
        pass
    return tuple(errors)


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


# --- Snowflake and SQL Server ----------------------------------------------------------------


def _pairs(text: str) -> Dict[str, str]:
    """`key=value;key=value` as a dict with lower-case keys."""
    out = {}
    for part in text.split(";"):
        key, sep, value = part.partition("=")
        if sep and key.strip():
            out[key.strip().lower()] = value.strip()
    return out


def _snowflake(
    target: Target, sql: str, root: str, timeout: float, max_rows: Optional[int], cancel: Cancel
) -> Rows:
    text = _variable(target)
    if text is None:
        raise _missing_variable(
            target, "`account=...;user=...;password=...` (and warehouse, role, ...)"
        )
    connector = _client(target, "snowflake.connector", "snowflake-connector-python")
    options: Dict[str, Any] = _pairs(text)
    if target.settings.get("database") and "database" not in options:
        options["database"] = target.settings["database"]
    options["session_parameters"] = {"STATEMENT_TIMEOUT_IN_SECONDS": max(1, math.ceil(timeout))}
    options["login_timeout"] = max(1, math.ceil(timeout))
    return _dbapi(
        target,
        lambda: connector.connect(**options),
        connector.Error,
        sql,
        timeout,
        max_rows,
        [text, options.get("password"), options.get("token")],
        cancel,
    )


def _sqlserver(
    target: Target, sql: str, root: str, timeout: float, max_rows: Optional[int], cancel: Cancel
) -> Rows:
    text = _variable(target)
    if text is None:
        raise _missing_variable(target, "its ODBC connection string")
    mssql_python = _client(target, "mssql_python", "mssql-python")
    # Read-only intent routes to a readable replica where there is one; the login's permissions
    # are what keep the statement from writing.
    if "applicationintent" not in _pairs(text):
        text = text.rstrip(";") + ";ApplicationIntent=ReadOnly"
    return _dbapi(
        target,
        lambda: mssql_python.connect(text),
        mssql_python.Error,
        sql,
        timeout,
        max_rows,
        [text, _pairs(text).get("pwd"), _pairs(text).get("password")],
        cancel,
    )


def _dbapi(
    target: Target,
    connect: Callable[[], Any],
    error: type,
    sql: str,
    timeout: float,
    max_rows: Optional[int],
    secrets: List[Optional[str]],
    cancel: Cancel,
) -> Rows:
    """One statement through a DB-API connection, cancelled (or the connection closed) at the
    deadline or on `cancel`."""
    try:
        connection = connect()
    except error as exc:  # type: ignore[misc]
        raise CommandError(
            f"could not connect to connection `{target.connection}`: "
            f"{scrub(_first_line(exc), secrets)}"
        ) from None
    try:
        cursor = connection.cursor()
        stop = getattr(cursor, "cancel", None) or connection.close
        with (
            _Deadline(timeout, stop, error) as deadline,
            cancel.stopping(lambda: _quietly(stop, error)),
        ):
            try:
                cursor.execute(sql)
                columns = [d[0] for d in cursor.description or ()]
                fetched = cursor.fetchall() if max_rows is None else cursor.fetchmany(max_rows + 1)
            except error as exc:  # type: ignore[misc]
                if cancel.cancelled:
                    raise Cancelled() from None
                if deadline.fired:
                    raise _ran_too_long(target, timeout) from None
                raise CommandError(
                    f"connection `{target.connection}` could not run the statement: "
                    f"{scrub(_first_line(exc), secrets)}"
                ) from None
    finally:
        try:
            connection.close()
        except error:  # type: ignore[misc]  # closed already, by the deadline
            pass
    rows, truncated = _capped(fetched, max_rows)
    return Rows(columns, [tuple(r) for r in rows], truncated)


_RUNNERS: Dict[str, Callable[[Target, str, str, float, Optional[int], Cancel], Rows]] = {
    "postgres": _postgres,
    "duckdb": _duckdb,
    "databricks": _databricks,
    "snowflake": _snowflake,
    "sqlserver": _sqlserver,
}
