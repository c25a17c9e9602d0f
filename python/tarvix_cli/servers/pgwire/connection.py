"""One client connection of the PostgreSQL endpoint.

Startup (SSL negotiation, password), then the simple and extended query protocols, each
statement answered by `Answers`."""

from __future__ import annotations

import asyncio
import re
import secrets
import ssl
import struct
import sys
import threading
from dataclasses import dataclass, replace
from typing import Any, Dict, List, Optional, Sequence, Tuple

from sqlglot import exp

from ...engines import embedded
from . import catalog, messages, scram, translate, types
from .answers import CANCELLED, Answers, Result
from .messages import ProtocolViolation, Reader
from .translate import Node, Refusal

# What one connection may hold at once: prepared statements (in number and in bytes of their
# text, since each keeps its parsed tree), portals (each may hold an answer up to the row cap)
# and a statement's parameters.
MAX_PREPARED = 256
MAX_PREPARED_BYTES = 1 << 20
MAX_PORTALS = 16
MAX_PARAMETERS = 1000
MAX_SETTINGS = 256
# Seconds a cancelled statement's engine has to stop it before the client is answered anyway
# (the engine's worker then ends on its own, at the latest at the statement's timeout).
CANCEL_GRACE_SECONDS = 5.0


@dataclass
class Cursor:
    """A statement about a cursor, or a COPY of a question's answer to the client, which the
    statement parser does not read: what it does, the cursor's name and its question."""

    verb: str  # "declare", "fetch", "move", "close" or "copy"
    name: str = ""  # the cursor's; "" with close: every cursor
    query: Optional[Node] = None  # declare and copy: the question
    hold: bool = False  # declare: WITH HOLD, kept past the transaction's end
    absolute: bool = False  # fetch and move: count is the row to stand on
    count: Optional[int] = 1  # fetch and move: rows to pass (negative: back), None: all
    csv: bool = False  # copy: CSV rather than PostgreSQL's text format
    header: bool = False
    delimiter: str = "\t"

    def bound(self, values: Sequence[Any]) -> "Cursor":
        if self.query is None or not (values or translate.parameter_count(self.query)):
            return self
        return replace(self, query=translate.bind(self.query, values))


@dataclass
class Prepared:
    tree: Optional[Node]
    parameter_types: List[int]
    size: int
    sql: str = ""
    cursor: Optional[Cursor] = None


@dataclass
class Portal:
    tree: Optional[Node]
    result_formats: List[int]
    result: Optional[Result] = None
    sent: int = 0
    key: Optional[Any] = None  # what its statement is remembered by, when it has no parameters
    cursor: Optional[Cursor] = None  # the statement about a cursor it runs
    declared: Optional[bool] = None  # a DECLAREd cursor: whether it is held past its transaction


@dataclass
class Options:
    tls: Optional[ssl.SSLContext] = None
    verifier: Optional[scram.Verifier] = None
    idle_seconds: float = 3600.0


class Cancels:
    """The connections a CancelRequest may name, by their backend key."""

    def __init__(self) -> None:
        self.by_key: Dict[Tuple[int, int], "Connection"] = {}


class Connection:
    def __init__(
        self,
        reader: asyncio.StreamReader,
        writer: asyncio.StreamWriter,
        answers: Answers,
        options: Options,
        cancels: Cancels,
    ) -> None:
        self.reader = reader
        self.writer = writer
        self.answers = answers
        self.options = options
        self.cancels = cancels
        self.key = (secrets.randbelow(1 << 31), secrets.randbelow(1 << 31))
        self.settings: Dict[str, str] = {}
        self.prepared: Dict[str, Prepared] = {}
        self.portals: Dict[str, Portal] = {}
        self.status = b"I"
        self.failed_extended = False
        self.running: Optional["asyncio.Task[Any]"] = None
        self.stopping: Optional[embedded.Cancel] = (
            None  # the engine's hook of the statement running
        )

    # --- life ------------------------------------------------------------------------------

    async def serve(self) -> None:
        try:
            if not await self._startup():
                return
            self.cancels.by_key[self.key] = self
            try:
                await self._loop()
            finally:
                self.cancels.by_key.pop(self.key, None)
        except ProtocolViolation as exc:
            await self._fatal(exc.sqlstate, str(exc))
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            try:
                self.writer.close()
            except (OSError, RuntimeError):
                pass  # the transport is already broken, or its loop gone: nothing is left to close

    async def _fatal(self, sqlstate: str, text: str) -> None:
        try:
            self.writer.write(messages.error(sqlstate, text, severity="FATAL"))
            await asyncio.wait_for(self.writer.drain(), 5)
        except (OSError, asyncio.TimeoutError):
            pass  # the client is gone or does not read: the connection ends all the same

    async def _startup(self) -> bool:
        for _ in range(
            3
        ):  # SSLRequest and GSSENCRequest may each come once before the startup packet
            code, body = await messages.read_startup(self.reader, messages.MESSAGE_SECONDS)
            if code == messages.SSL_REQUEST:
                if self.options.tls is None:
                    self.writer.write(b"N")
                    await self.writer.drain()
                    continue
                self.writer.write(b"S")
                await self.writer.drain()
                # StreamWriter.start_tls is new in 3.11 (TLS is refused before serving on older
                # interpreters), so it is looked up by name for the type checker of each.
                await getattr(self.writer, "start_tls")(self.options.tls)  # noqa: B009
                continue
            if code == messages.GSSENC_REQUEST:
                self.writer.write(b"N")
                await self.writer.drain()
                continue
            if code == messages.CANCEL_REQUEST:
                if len(body) == 8:
                    target = self.cancels.by_key.get(struct.unpack("!ii", body))
                    if target is not None:
                        target.cancel()
                return False
            if code != messages.PROTOCOL_3:
                raise ProtocolViolation(
                    f"unsupported frontend protocol {code >> 16}.{code & 0xFFFF}", "0A000"
                )
            if self.options.tls is not None and self.writer.get_extra_info("ssl_object") is None:
                raise ProtocolViolation("this server accepts TLS connections only", "28000")
            self.settings = {k.lower(): v for k, v in messages.parameters_of(body)}
            if "user" not in self.settings:
                raise ProtocolViolation("no user name in the startup packet", "28000")
            if not await self._authenticate():
                return False
            for name in catalog.STARTUP_SETTINGS:
                self.writer.write(
                    messages.parameter_status(
                        name if name != "datestyle" else "DateStyle", catalog.SETTINGS[name]
                    )
                )
            self.writer.write(
                messages.parameter_status(
                    "application_name", self.settings.get("application_name", "")
                )
            )
            self.writer.write(
                messages.parameter_status("session_authorization", self.settings["user"])
            )
            self.writer.write(messages.backend_key(*self.key))
            self.writer.write(messages.ready(self.status))
            await self.writer.drain()
            return True
        raise ProtocolViolation("too many negotiation requests")

    async def _authenticate(self) -> bool:
        verifier = self.options.verifier
        if verifier is None:
            self.writer.write(messages.authentication(0))
            return True
        self.writer.write(messages.authentication(10, messages.cstr(scram.MECHANISM) + b"\x00"))
        await self.writer.drain()
        exchange = scram.Exchange(verifier)
        try:
            kind, body = await messages.read_message(self.reader, messages.MESSAGE_SECONDS)
            if kind != b"p":
                raise scram.ScramFailed("expected a SASL response")
            mechanism, data = scram.initial_response(body)
            if mechanism != scram.MECHANISM or data is None:
                raise scram.ScramFailed("unsupported SASL mechanism")
            self.writer.write(messages.authentication(11, exchange.first(data)))
            await self.writer.drain()
            kind, body = await messages.read_message(self.reader, messages.MESSAGE_SECONDS)
            if kind != b"p":
                raise scram.ScramFailed("expected a SASL response")
            final = exchange.final(body)
        except scram.AuthenticationFailed:
            user = self.settings["user"]
            await self._fatal("28P01", f'password authentication failed for user "{user}"')
            return False
        except scram.ScramFailed as exc:
            await self._fatal("28P01", str(exc))
            return False
        self.writer.write(messages.authentication(12, final))
        self.writer.write(messages.authentication(0))
        return True

    def cancel(self) -> None:
        """A CancelRequest: the engine stops the running statement, which then fails with 57014;
        what runs on no engine (or an engine that does not stop it in time) is let go of."""
        task = self.running
        if task is None or task.done():
            return
        stopping = self.stopping
        if stopping is None:
            task.cancel()
            return
        # Stopping may wait on the network (a driver's cancel): off the event loop.
        threading.Thread(target=stopping.cancel, name="tarvix-pg-cancel", daemon=True).start()
        asyncio.get_running_loop().call_later(CANCEL_GRACE_SECONDS, _cancel_if_running, self, task)

    # --- messages --------------------------------------------------------------------------

    async def _loop(self) -> None:
        while True:
            kind, body = await messages.read_message(self.reader, self.options.idle_seconds)
            if kind == b"X":
                return
            if kind == b"Q":
                try:
                    sql = Reader(body).cstring()
                except ProtocolViolation as exc:
                    self._refusal(Refusal(exc.sqlstate, str(exc)))
                    self.writer.write(messages.ready(self.status))
                else:
                    await self._simple(sql)
            elif kind in (b"P", b"B", b"D", b"E", b"C", b"H", b"S"):
                await self._extended(kind, body)
            elif kind in (b"d", b"c", b"f"):
                continue  # copy data outside a copy is ignored, as PostgreSQL does
            else:
                raise ProtocolViolation(f"unexpected message type {kind!r}")
            await self.writer.drain()

    async def _run(self, coroutine: Any) -> Any:
        """Runs a statement as a task of its own, so that a CancelRequest can stop it."""
        self.running = asyncio.ensure_future(coroutine)
        try:
            return await self.running
        except asyncio.CancelledError:
            if self.running.cancelled():
                raise Refusal("57014", CANCELLED) from None
            raise
        except (Refusal, ProtocolViolation):
            raise
        except (
            Exception
        ) as exc:  # a fault of this endpoint: the statement fails, the connection goes on
            print(
                f"tarvix: PostgreSQL endpoint: {type(exc).__name__}: {exc}",
                file=sys.stderr,
                flush=True,
            )
            raise Refusal(
                "XX000",
                f"internal error: {type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}",
            ) from None
        finally:
            self.running = None

    def _refusal(self, refusal: Refusal) -> None:
        self.writer.write(messages.error(refusal.sqlstate, refusal.message, refusal.hint))
        if self.status == b"T":
            self.status = b"E"

    async def _simple(self, sql: str) -> None:
        try:
            cursor = cursor_statement(sql)
            if cursor is not None:
                result = await self._run(self._cursor(cursor))
                if cursor.verb == "copy":
                    self._write_copy(result, cursor)
                else:
                    self._write_result(result)
                self.writer.write(messages.ready(self.status))
                return
            trees = translate.parse(plain_setting(sql))
            for index, tree in enumerate(trees):
                if tree is None:
                    self.writer.write(messages.EMPTY_QUERY)
                    continue
                result = await self._run(self._answer(tree, key=_key(sql, index)))
                self._write_result(result)
                await self.writer.drain()
        except Refusal as exc:
            self._refusal(exc)
        self.writer.write(messages.ready(self.status))

    def _write_result(self, result: Result) -> None:
        """A simple query's answer: its row description and rows in text, then its tag."""
        if result.fields:
            self.writer.write(
                messages.row_description(
                    [(name, kind.oid, kind.size, 0) for name, kind in result.fields]
                )
            )
            self._write_rows(result, result.rows, [0])
        self.writer.write(messages.command_complete(result.tag))

    async def _answer(
        self, tree: Node, describe: bool = False, key: Optional[Any] = None
    ) -> Result:
        """The answer to a statement; `key` (its text and place, with nothing bound) names it in
        what the project's current state remembers of statements (answers.py)."""
        if self.status == b"E" and not isinstance(tree, (exp.Rollback, exp.Commit)):
            raise Refusal(
                "25P02",
                "current transaction is aborted, commands ignored until end of transaction block",
            )
        answering, database = await self.answers.current()
        statement = await self.answers.sort(database, tree, key)
        if isinstance(statement, translate.Session):
            return self._session(statement)
        if isinstance(statement, translate.Catalog):
            return await self.answers.answer_catalog(database, statement, self.settings, key)
        if isinstance(statement, translate.Semantic) and describe:
            return self.answers.described(answering, database, statement, key)
        if isinstance(statement, translate.Semantic):
            self.stopping = embedded.Cancel()
            try:
                return await self.answers.answer_semantic(answering, statement, self.stopping)
            finally:
                self.stopping = None
        return Result([], [], "")

    def _session(self, statement: translate.Session) -> Result:
        if statement.transaction == "begin":
            self.status = b"T"
        elif statement.transaction == "savepoint":  # ROLLBACK TO SAVEPOINT ends the failed state
            self.status = b"T" if self.status != b"I" else b"I"
        elif statement.transaction in ("commit", "rollback"):
            tag = "ROLLBACK" if self.status == b"E" else statement.tag
            self.status = b"I"
            # The transaction's cursors end with it, but for those declared WITH HOLD.
            self.portals = {k: v for k, v in self.portals.items() if v.declared is not False}
            return Result([], [], tag)
        if statement.set_pair is not None:
            name, value = statement.set_pair
            if value.upper() == "DEFAULT":  # SET name TO DEFAULT: the setting as it starts
                self.settings.pop(name, None)
                return Result([], [], statement.tag)
            if name not in self.settings and len(self.settings) >= MAX_SETTINGS:
                raise Refusal("53000", f"a session holds at most {MAX_SETTINGS} settings")
            self.settings[name] = value
        if statement.show is not None:
            name = " ".join(statement.show.split())
            name = {
                "transaction isolation level": "transaction_isolation",
                "time zone": "timezone",
            }.get(name, name)
            if name == "all":
                return Result(
                    [("name", types.TEXT), ("setting", types.TEXT), ("description", types.TEXT)],
                    [(key, value, "") for key, value in catalog.all_settings(self.settings)],
                    "SHOW",
                )
            shown = catalog.setting(name, self.settings)
            if shown is None:
                raise Refusal("42704", f'unrecognized configuration parameter "{name}"')
            return Result([(name, types.TEXT)], [(shown,)], "SHOW")
        return Result([], [], statement.tag)

    # --- cursors and COPY -------------------------------------------------------------------

    async def _cursor(self, cursor: Cursor) -> Result:
        """A statement about a cursor, or COPY's answer (which _write_copy sends). A declared
        cursor is a portal of the connection holding its question's whole answer, as one the
        extended protocol binds: a client may Describe it by name."""
        if self.status == b"E":
            raise Refusal(
                "25P02",
                "current transaction is aborted, commands ignored until end of transaction block",
            )
        if cursor.verb == "copy":
            assert cursor.query is not None
            return await self._answer(cursor.query)
        if cursor.verb == "declare":
            assert cursor.query is not None
            if cursor.name in self.portals:
                raise Refusal("42P03", f'cursor "{cursor.name}" already exists')
            if len(self.portals) >= MAX_PORTALS:
                raise Refusal("53000", f"a connection holds at most {MAX_PORTALS} portals")
            result = await self._answer(cursor.query)
            if not result.fields:
                raise Refusal("42P11", "a cursor is declared for a query that returns rows")
            self.portals[cursor.name] = Portal(cursor.query, [], result, declared=cursor.hold)
            return Result([], [], "DECLARE CURSOR")
        if cursor.verb == "close" and not cursor.name:
            self.portals = {k: v for k, v in self.portals.items() if v.declared is None}
            return Result([], [], "CLOSE CURSOR ALL")
        portal = self.portals.get(cursor.name)
        if portal is None or portal.declared is None or portal.result is None:
            raise Refusal("34000", f'cursor "{cursor.name}" does not exist')
        if cursor.verb == "close":
            del self.portals[cursor.name]
            return Result([], [], "CLOSE CURSOR")
        rows = _moved(portal, cursor)
        if cursor.verb == "move":
            return Result([], [], f"MOVE {len(rows)}")
        return Result(portal.result.fields, rows, f"FETCH {len(rows)}")

    def _write_copy(self, result: Result, cursor: Cursor) -> None:
        """An answer as COPY TO STDOUT sends it: every row a CopyData message of one line."""
        count = len(result.fields)
        self.writer.write(
            messages.message(b"H", struct.pack(f"!bh{count}h", 0, count, *([0] * count)))
        )
        if cursor.header and cursor.csv:
            self.writer.write(messages.message(b"d", _copy_line(result.fields, cursor, True)))
        for row in result.rows:
            self.writer.write(messages.message(b"d", _copy_line(row, cursor)))
        self.writer.write(messages.message(b"c"))
        self.writer.write(messages.command_complete(f"COPY {len(result.rows)}"))

    def _write_rows(
        self, result: Result, rows: Sequence[Tuple[Any, ...]], formats: Sequence[int]
    ) -> None:
        oids = [kind.oid for _, kind in result.fields]
        for row in rows:
            values: List[Optional[bytes]] = []
            for i, value in enumerate(row):
                if value is None:
                    values.append(None)
                elif _format(formats, i) == 1:
                    values.append(types.binary(value, oids[i]))
                else:
                    values.append(types.text(value))
            self.writer.write(messages.data_row(values))

    # --- extended protocol -----------------------------------------------------------------

    async def _extended(self, kind: bytes, body: bytes) -> None:
        if kind == b"S":
            self.failed_extended = False
            self.portals = {k: v for k, v in self.portals.items() if k != ""}
            self.writer.write(messages.ready(self.status))
            return
        if kind == b"H":
            return
        if self.failed_extended:
            return  # everything up to Sync is skipped after an error
        try:
            if kind == b"P":
                await self._parse(Reader(body))
            elif kind == b"B":
                self._bind(Reader(body))
            elif kind == b"D":
                await self._describe(Reader(body))
            elif kind == b"E":
                await self._execute(Reader(body))
            elif kind == b"C":
                self._close(Reader(body))
        except ProtocolViolation as exc:
            if exc.sqlstate != "22021":
                raise
            self._refusal(Refusal(exc.sqlstate, str(exc)))
            self.failed_extended = True
        except Refusal as exc:
            self._refusal(exc)
            self.failed_extended = True

    async def _compared_types(self, tree: Optional[Node]) -> Dict[int, int]:
        """Types for parameters compared with a table's own column (`created_at >= $1` is a
        timestamp), from the project's catalog (built first, in a worker, if it is not yet)."""
        columns = translate.parameter_columns(tree)
        if not columns:
            return {}
        _, database = await self.answers.current()
        out: Dict[int, int] = {}
        for number, (table, column) in columns.items():
            found = database.own_column_type(table, column)
            if found is not None:
                out[number] = types.of_name(found).oid
        return out

    async def _parse(self, reader: Reader) -> None:
        name = reader.cstring()
        sql = reader.cstring()
        count = reader.int16()
        if not 0 <= count <= MAX_PARAMETERS:
            raise Refusal("54023", f"a statement takes at most {MAX_PARAMETERS} parameters")
        declared = [reader.int32() for _ in range(count)]
        cursor = cursor_statement(sql)
        if cursor is not None:
            tree, counted = None, cursor.query
        else:
            trees = translate.parse(plain_setting(sql))
            if len(trees) > 1:
                raise Refusal("42601", "cannot insert multiple commands into a prepared statement")
            tree = counted = trees[0]
        wanted = translate.parameter_count(counted)
        if wanted > MAX_PARAMETERS:
            raise Refusal("54023", f"a statement takes at most {MAX_PARAMETERS} parameters")
        kinds = (declared + [0] * wanted)[: max(wanted, len(declared))]
        inferred = {**await self._compared_types(counted), **_parameter_types(counted)}
        kinds = [k or inferred.get(i + 1, types.TEXT.oid) for i, k in enumerate(kinds)]
        if name and name in self.prepared:
            raise Refusal("42P05", f'prepared statement "{name}" already exists')
        replaced = self.prepared.pop(name, None) if not name else None
        held = sum(p.size for p in self.prepared.values())
        if len(self.prepared) >= MAX_PREPARED or held + len(sql) > MAX_PREPARED_BYTES:
            if replaced is not None:
                self.prepared[name] = replaced
            raise Refusal(
                "53000",
                f"a connection holds at most {MAX_PREPARED} prepared statements "
                f"of {MAX_PREPARED_BYTES} bytes in all",
            )
        self.prepared[name] = Prepared(tree, kinds, len(sql), sql, cursor)
        self.writer.write(messages.PARSE_COMPLETE)

    def _bind(self, reader: Reader) -> None:
        portal = reader.cstring()
        name = reader.cstring()
        statement = self.prepared.get(name)
        if statement is None:
            raise Refusal("26000", f'prepared statement "{name}" does not exist')
        formats = [reader.int16() for _ in range(_count(reader))]
        count = _count(reader)
        if count != len(statement.parameter_types):
            raise Refusal(
                "08P01",
                f"bind message supplies {count} parameters, but the prepared statement "
                f"requires {len(statement.parameter_types)}",
            )
        values: List[Any] = []
        for i in range(count):
            size = reader.int32()
            if size < 0:
                values.append(None)
                continue
            data = reader.bytes_(size)
            oid = statement.parameter_types[i]
            if _format(formats, i) == 1:
                try:
                    values.append(types.decode_binary_parameter(data, oid))
                except ValueError as exc:
                    raise Refusal("22P03", str(exc)) from None
            else:
                try:
                    text = data.decode("utf-8")
                except UnicodeDecodeError:
                    raise Refusal("22021", "a parameter is not UTF-8") from None
                values.append(_typed_text(text, oid))
        result_formats = [reader.int16() for _ in range(_count(reader))]
        if len(self.portals) >= MAX_PORTALS and portal not in self.portals:
            raise Refusal("53000", f"a connection holds at most {MAX_PORTALS} portals")
        if portal in self.portals and self.portals[portal].declared is not None:
            raise Refusal("42P03", f'cursor "{portal}" already exists')
        tree = translate.bind(statement.tree, values) if statement.tree is not None else None
        cursor = statement.cursor.bound(values) if statement.cursor is not None else None
        self.portals[portal] = Portal(
            tree, result_formats, key=None if count else _key(statement.sql, 0), cursor=cursor
        )
        self.writer.write(messages.BIND_COMPLETE)

    async def _describe(self, reader: Reader) -> None:
        what = reader.bytes_(1)
        name = reader.cstring()
        if what == b"S":
            statement = self.prepared.get(name)
            if statement is None:
                raise Refusal("26000", f'prepared statement "{name}" does not exist')
            self.writer.write(messages.parameter_description(statement.parameter_types))
            if statement.cursor is not None:
                self._describe_result(self._fetched_shape(statement.cursor), [])
                return
            tree = statement.tree
            key = _key(statement.sql, 0)
            if tree is not None and statement.parameter_types:
                tree = translate.bind(tree, [None] * len(statement.parameter_types))
                key = _key(statement.sql, "parameters null")
            result = await self._result_of(tree, key) if _returns_rows(tree) else None
            self._describe_result(result, [])
            return
        if what != b"P":
            raise ProtocolViolation("Describe of neither a statement nor a portal")
        portal = self.portals.get(name)
        if portal is None:
            raise Refusal("34000", f'portal "{name}" does not exist')
        described = portal.result
        if described is None and portal.cursor is not None:
            described = self._fetched_shape(portal.cursor)
        elif described is None and _returns_rows(portal.tree):
            described = await self._result_of(portal.tree, portal.key)
        self._describe_result(described, portal.result_formats)

    def _fetched_shape(self, cursor: Cursor) -> Optional[Result]:
        """The columns a FETCH answers with (its cursor's), without moving it; none for the
        other statements about cursors."""
        target = self.portals.get(cursor.name) if cursor.verb == "fetch" else None
        if target is None or target.declared is None or target.result is None:
            return None
        return Result(target.result.fields, [], "")

    async def _result_of(self, tree: Optional[Node], key: Optional[Any]) -> Optional[Result]:
        """The columns a statement answers with, for Describe of a statement: a governed question
        is compiled, not run."""
        if tree is None:
            return None
        result: Result = await self._run(self._answer(tree, describe=True, key=key))
        return result

    def _describe_result(self, result: Optional[Result], formats: Sequence[int]) -> None:
        if result is None or not result.fields:
            self.writer.write(messages.NO_DATA)
            return
        self.writer.write(
            messages.row_description(
                [
                    (name, kind.oid, kind.size, _wire_format(formats, i, kind.oid))
                    for i, (name, kind) in enumerate(result.fields)
                ]
            )
        )

    async def _execute(self, reader: Reader) -> None:
        name = reader.cstring()
        limit = reader.int32()
        portal = self.portals.get(name)
        if portal is None:
            raise Refusal("34000", f'portal "{name}" does not exist')
        if portal.cursor is not None and portal.result is None:
            portal.result = await self._run(self._cursor(portal.cursor))
            if portal.cursor.verb == "copy":
                self._write_copy(portal.result, portal.cursor)
                portal.result = Result([], [], f"COPY {len(portal.result.rows)}")
                return
        elif portal.tree is None:
            self.writer.write(messages.EMPTY_QUERY)
            return
        if portal.result is None:
            portal.result = await self._run(self._answer(portal.tree, key=portal.key))
        result = portal.result
        if not result.fields:
            self.writer.write(messages.command_complete(result.tag))
            return
        end = len(result.rows) if limit <= 0 else min(len(result.rows), portal.sent + limit)
        formats = [
            _wire_format(portal.result_formats, i, kind.oid)
            for i, (_, kind) in enumerate(result.fields)
        ]
        self._write_rows(result, result.rows[portal.sent : end], formats)
        portal.sent = end
        if end < len(result.rows):
            self.writer.write(messages.PORTAL_SUSPENDED)
        else:
            self.writer.write(messages.command_complete(result.tag))

    def _close(self, reader: Reader) -> None:
        what = reader.bytes_(1)
        name = reader.cstring()
        (self.prepared if what == b"S" else self.portals).pop(name, None)
        self.writer.write(messages.CLOSE_COMPLETE)


# --- statements about cursors, and COPY ------------------------------------------------------

_NAME = r'("(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)'
_DECLARE = re.compile(
    r"\s*DECLARE\s+" + _NAME + r"\s+((?:[A-Za-z]+\s+)*?)CURSOR\s+"
    r"(?:(WITH|WITHOUT)\s+HOLD\s+)?FOR\s+(.*?)[\s;]*",
    re.IGNORECASE | re.DOTALL,
)
_FETCH = re.compile(
    r"\s*(FETCH|MOVE)\s+(?:(.*?)\s+)?(?:(?:FROM|IN)\s+)?" + _NAME + r"[\s;]*",
    re.IGNORECASE | re.DOTALL,
)
_CLOSE = re.compile(r"\s*CLOSE\s+" + _NAME + r"[\s;]*", re.IGNORECASE | re.DOTALL)
_COPY_OUT = re.compile(r"\s*COPY\s*\((.*)\)\s*TO\s+STDOUT\b(.*?)[\s;]*", re.IGNORECASE | re.DOTALL)
_COPY = re.compile(r"\s*COPY\b", re.IGNORECASE)
_DELIMITER = re.compile(r"\bDELIMITER\s+(?:AS\s+)?(?:E)?'((?:[^']|'')*)'", re.IGNORECASE)


def _identifier(text: str) -> str:
    if text.startswith('"'):
        return text[1:-1].replace('""', '"')
    return text.lower()


def _question(text: str) -> Node:
    trees = translate.parse(text)
    if len(trees) != 1 or trees[0] is None:
        raise Refusal("42601", "a cursor or COPY reads one question")
    return trees[0]


# PostgreSQL's own spellings of a few settings, and the settings that change nothing here (a
# connection's transactions are read-only already; it has no roles to change to).
_SCOPE = r"\s*SET\s+(?:(?:SESSION|LOCAL)\s+)?"
_SPECIAL_SETTINGS = [
    (
        re.compile(
            _SCOPE + r"TIME\s+ZONE\s+(?:INTERVAL\s+)?(.+?)(?:\s+HOUR\s+TO\s+MINUTE)?", re.I | re.S
        ),
        "timezone",
    ),
    (re.compile(_SCOPE + r"NAMES\s+(.+?)", re.I | re.S), "client_encoding"),
    (re.compile(_SCOPE + r"SCHEMA\s+(.+?)", re.I | re.S), "search_path"),
    (re.compile(_SCOPE + r"SEARCH_PATH\s*(?:TO\s+|=\s*)(.+?)", re.I | re.S), "search_path"),
]
_NO_OP_SETTINGS = re.compile(
    _SCOPE + r"(?:CHARACTERISTICS\s+AS\s+TRANSACTION|SESSION\s+AUTHORIZATION|AUTHORIZATION|ROLE)"
    r"\b.*",
    re.I | re.S,
)


def plain_setting(sql: str) -> str:
    """A SET in one of PostgreSQL's own spellings (SET TIME ZONE 'UTC', SET NAMES, SET SCHEMA,
    SET search_path TO a, b) as `SET name = 'value'`, and one that changes nothing here as
    SET TRANSACTION READ ONLY; any other statement as it is."""
    if not sql.lstrip()[:3].upper() == "SET":
        return sql
    text = sql.strip().rstrip(";").strip()
    if _NO_OP_SETTINGS.fullmatch(text):
        return "SET TRANSACTION READ ONLY"
    for pattern, name in _SPECIAL_SETTINGS:
        found = pattern.fullmatch(text)
        if found is not None:
            value = ", ".join(
                _identifier(part.strip())
                if not part.strip().startswith("'")
                else part.strip()[1:-1].replace("''", "'")
                for part in found.group(1).split(",")
            )
            if value.upper() in ("DEFAULT", "LOCAL"):
                value = catalog.SETTINGS[name]
            return f"SET {name} = {translate.literal(value).sql(dialect='postgres')}"
    return sql


def cursor_statement(sql: str) -> Optional[Cursor]:
    """DECLARE … CURSOR FOR, FETCH, MOVE, CLOSE and COPY (question) TO STDOUT, which the
    statement parser does not read; None for any other statement."""
    head = sql.lstrip()[:8].upper()
    if not head.startswith(("DECLARE", "FETCH", "MOVE", "CLOSE", "COPY")):
        return None
    found = _DECLARE.fullmatch(sql)
    if found is not None:
        options = found.group(2).upper().split()
        if "BINARY" in options:
            raise Refusal("0A000", "binary cursors are not supported")
        return Cursor(
            "declare",
            _identifier(found.group(1)),
            _question(found.group(4)),
            hold=(found.group(3) or "").upper() == "WITH",
        )
    found = _FETCH.fullmatch(sql)
    if found is not None:
        absolute, count = _direction((found.group(2) or "").lower().split())
        return Cursor(
            found.group(1).lower(), _identifier(found.group(3)), absolute=absolute, count=count
        )
    found = _CLOSE.fullmatch(sql)
    if found is not None:
        name = found.group(1)
        return Cursor("close", "" if name.upper() == "ALL" else _identifier(name))
    found = _COPY_OUT.fullmatch(sql)
    if found is not None:
        return _copy(found.group(1), found.group(2))
    if _COPY.match(sql):
        raise unsupported_copy()
    return None


def unsupported_copy() -> Refusal:
    return Refusal(
        "0A000",
        "COPY is answered for a question's answer only: COPY (SELECT …) TO STDOUT",
        translate.ACCEPTED,
    )


def _direction(words: List[str]) -> Tuple[bool, Optional[int]]:
    """FETCH's direction as (absolute, count): count None is every row forward."""

    def number(text: str) -> int:
        try:
            return int(text)
        except ValueError:
            raise Refusal("42601", f'syntax error at or near "{text}"') from None

    back = 1
    if words and words[0] in ("forward", "backward"):
        back = -1 if words.pop(0) == "backward" else 1
        if not words:
            return False, back
    if not words or words == ["next"]:
        return False, back
    if len(words) == 1:
        word = words[0]
        if word == "all":
            return False, None if back == 1 else -(1 << 62)
        if word == "prior":
            return False, -1
        if word in ("first", "last"):
            return True, 1 if word == "first" else -1
        return False, back * number(word)
    if len(words) == 2 and words[0] in ("absolute", "relative"):
        return words[0] == "absolute", number(words[1])
    raise Refusal("42601", f'syntax error at or near "{" ".join(words)}"')


def _copy(question: str, options: str) -> Cursor:
    spelled = options.lower()
    if re.search(r"\bbinary\b", spelled):
        raise Refusal("0A000", "COPY in binary format is not supported")
    csv = re.search(r"\bcsv\b", spelled) is not None
    header = re.search(r"\bheader\b(?!\s*(?:false|off|0)\b)", spelled) is not None
    delimiter = "," if csv else "\t"
    found = _DELIMITER.search(options)
    if found is not None:
        delimiter = found.group(1).replace("''", "'")
        if len(delimiter) != 1:
            raise Refusal("22023", "COPY delimiter must be a single one-byte character")
    return Cursor("copy", query=_question(question), csv=csv, header=header, delimiter=delimiter)


def _moved(portal: Portal, cursor: Cursor) -> List[Tuple[Any, ...]]:
    """The rows a FETCH (or MOVE) passes, the cursor moved past them. `portal.sent` is the
    cursor's place: 0 before the first row, n on the n-th, one past the last after it."""
    assert portal.result is not None
    rows = portal.result.rows
    end = len(rows) + 1
    if cursor.absolute:
        row = cursor.count or 0
        place = row if row >= 0 else end + row
        portal.sent = min(max(place, 0), end)
        return [rows[portal.sent - 1]] if 1 <= portal.sent <= len(rows) else []
    count = cursor.count
    place = portal.sent
    if count is None or count >= 0:
        target = end if count is None else min(place + count, end)
        portal.sent = target
        return rows[place : min(target, len(rows))]
    target = max(place + count, 0)
    portal.sent = target
    return rows[max(target, 1) - 1 : max(place - 1, 0)][::-1]


def _copy_line(values: Sequence[Any], cursor: Cursor, names: bool = False) -> bytes:
    """One row in COPY's text format (or CSV), ended by a newline."""
    fields = []
    for value in values:
        if names:
            value = value[0]
        if value is None:
            fields.append("" if cursor.csv else "\\N")
            continue
        text = types.text(value).decode("utf-8")
        if cursor.csv:
            if text == "" or any(c in text for c in (cursor.delimiter, '"', "\n", "\r")):
                text = '"' + text.replace('"', '""') + '"'
        else:
            text = text.replace("\\", "\\\\").translate(_TEXT_ESCAPES)
            if cursor.delimiter != "\t":
                text = text.replace(cursor.delimiter, "\\" + cursor.delimiter)
        fields.append(text)
    return (cursor.delimiter.join(fields) + "\n").encode("utf-8")


_TEXT_ESCAPES = str.maketrans({"\n": "\\n", "\r": "\\r", "\t": "\\t"})


def _key(sql: str, place: Any) -> Optional[Tuple[str, Any]]:
    """What a statement (the `place`-th of `sql`, nothing bound) is remembered by for the
    project's state; long texts are not remembered, which bounds what the memo holds."""
    return (sql, place) if len(sql) <= translate.PARSED_TEXT else None


def _cancel_if_running(connection: Connection, task: "asyncio.Task[Any]") -> None:
    if connection.running is task and not task.done():
        task.cancel()


def _count(reader: Reader) -> int:
    count = reader.int16()
    if count < 0:
        raise ProtocolViolation("a negative count")
    return count


def _format(formats: Sequence[int], index: int) -> int:
    if not formats:
        return 0
    return formats[0] if len(formats) == 1 else (formats[index] if index < len(formats) else 0)


def _wire_format(formats: Sequence[int], index: int, oid: int) -> int:
    """The format a column is sent in: binary only where asked and where its type has one."""
    return 1 if _format(formats, index) == 1 and types.has_binary(oid) else 0


def _returns_rows(tree: Optional[Node]) -> bool:
    if isinstance(tree, (exp.Select, exp.Union)):
        return True
    return isinstance(tree, exp.Command) and str(tree.this).upper() == "SHOW"


def _typed_text(text: str, oid: int) -> Any:
    if oid in (types.INT2.oid, types.INT4.oid, types.INT8.oid, types.OID.oid):
        try:
            return int(text)
        except ValueError:
            raise Refusal(
                "22P02", f'invalid input syntax for type integer: "{text[:100]}"'
            ) from None
    if oid in (types.FLOAT4.oid, types.FLOAT8.oid, types.NUMERIC.oid):
        try:
            return float(text) if oid != types.NUMERIC.oid else text
        except ValueError:
            raise Refusal("22P02", f'invalid input syntax for a number: "{text[:100]}"') from None
    if oid == types.BOOL.oid:
        return text.lower() in ("t", "true", "1", "on", "yes")
    return text


def _parameter_types(tree: Optional[Node]) -> Dict[int, int]:
    """Types for parameters the client left unspecified: whole numbers in LIMIT and OFFSET."""
    out: Dict[int, int] = {}
    if tree is None:
        return out
    for clause in tree.find_all(exp.Limit, exp.Offset):
        for node in clause.find_all(exp.Parameter, exp.Placeholder):
            number = translate._parameter_number(node)
            if number is not None:
                out[number] = types.INT8.oid
    return out
