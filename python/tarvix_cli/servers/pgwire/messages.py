"""The framing of PostgreSQL's frontend/backend protocol: messages read within bounds, and written.

Every length a client declares is checked before anything is read for it."""

from __future__ import annotations

import asyncio
import struct
from typing import Iterable, List, Optional, Sequence, Tuple

# A startup packet holds a few parameters; a query is a few kilobytes, a BI tool's catalog query
# a few tens. Anything longer is refused before its bytes are read.
MAX_STARTUP = 10000
MAX_MESSAGE = 1 << 20
# Seconds a message may take to arrive once its first byte has.
MESSAGE_SECONDS = 30.0

PROTOCOL_3 = 196608
SSL_REQUEST = 80877103
GSSENC_REQUEST = 80877104
CANCEL_REQUEST = 80877102


class ProtocolViolation(Exception):
    """The client broke the framing: answered with a FATAL error, then the connection closes."""

    def __init__(self, message: str, sqlstate: str = "08P01") -> None:
        super().__init__(message)
        self.sqlstate = sqlstate


class Reader:
    """Reads a message body's fields in order; a field past the end is a protocol violation."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.at = 0

    def _take(self, size: int) -> bytes:
        if size < 0 or self.at + size > len(self.data):
            raise ProtocolViolation("a message ends before its fields do")
        part = self.data[self.at : self.at + size]
        self.at += size
        return part

    def int16(self) -> int:
        return int(struct.unpack("!h", self._take(2))[0])

    def int32(self) -> int:
        return int(struct.unpack("!i", self._take(4))[0])

    def bytes_(self, size: int) -> bytes:
        return self._take(size)

    def cstring(self) -> str:
        end = self.data.find(b"\x00", self.at)
        if end < 0:
            raise ProtocolViolation("a string field has no terminator")
        raw = self.data[self.at : end]
        self.at = end + 1
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ProtocolViolation("a string field is not UTF-8", "22021") from None


async def read_exactly(reader: asyncio.StreamReader, size: int, seconds: float) -> bytes:
    return await asyncio.wait_for(reader.readexactly(size), seconds)


async def read_startup(reader: asyncio.StreamReader, idle_seconds: float) -> Tuple[int, bytes]:
    """The startup packet's code and the rest of its body."""
    head = await read_exactly(reader, 4, idle_seconds)
    (length,) = struct.unpack("!i", head)
    if length < 8 or length > MAX_STARTUP:
        raise ProtocolViolation(f"a startup packet of {length} bytes (expected 8 to {MAX_STARTUP})")
    body = await read_exactly(reader, length - 4, MESSAGE_SECONDS)
    return int(struct.unpack("!i", body[:4])[0]), body[4:]


async def read_message(reader: asyncio.StreamReader, idle_seconds: float) -> Tuple[bytes, bytes]:
    """One message: its type byte and body. The wait for its first byte is the idle limit."""
    kind = await read_exactly(reader, 1, idle_seconds)
    (length,) = struct.unpack("!i", await read_exactly(reader, 4, MESSAGE_SECONDS))
    if length < 4 or length > MAX_MESSAGE:
        raise ProtocolViolation(
            f"a message of {length} bytes (at most {MAX_MESSAGE} are read)", "54000"
        )
    return kind, await read_exactly(reader, length - 4, MESSAGE_SECONDS)


def parameters_of(body: bytes) -> List[Tuple[str, str]]:
    """The name/value pairs of a startup packet."""
    reader = Reader(body)
    pairs = []
    while reader.at < len(body):
        name = reader.cstring()
        if name == "":
            break
        pairs.append((name, reader.cstring()))
    return pairs


# --- backend messages ------------------------------------------------------------------------


def message(kind: bytes, body: bytes = b"") -> bytes:
    return kind + struct.pack("!i", len(body) + 4) + body


def cstr(text: str) -> bytes:
    return text.replace("\x00", "").encode("utf-8") + b"\x00"


def authentication(code: int, data: bytes = b"") -> bytes:
    return message(b"R", struct.pack("!i", code) + data)


def parameter_status(name: str, value: str) -> bytes:
    return message(b"S", cstr(name) + cstr(value))


def backend_key(pid: int, secret: int) -> bytes:
    return message(b"K", struct.pack("!ii", pid, secret))


def ready(status: bytes) -> bytes:
    return message(b"Z", status)


def row_description(fields: Sequence[Tuple[str, int, int, int]]) -> bytes:
    """`fields`: (name, type OID, type size, format) each."""
    body = struct.pack("!h", len(fields))
    for name, oid, size, fmt in fields:
        body += cstr(name) + struct.pack("!ihihih", 0, 0, oid, size, -1, fmt)
    return message(b"T", body)


def data_row(values: Iterable[Optional[bytes]]) -> bytes:
    parts = []
    count = 0
    for value in values:
        count += 1
        if value is None:
            parts.append(b"\xff\xff\xff\xff")
        else:
            parts.append(struct.pack("!i", len(value)) + value)
    return message(b"D", struct.pack("!h", count) + b"".join(parts))


def command_complete(tag: str) -> bytes:
    return message(b"C", cstr(tag))


def parameter_description(oids: Sequence[int]) -> bytes:
    return message(b"t", struct.pack(f"!h{len(oids)}i", len(oids), *oids))


def notice_or_error(
    kind: bytes,
    severity: str,
    sqlstate: str,
    text: str,
    hint: Optional[str] = None,
    detail: Optional[str] = None,
) -> bytes:
    body = b"S" + cstr(severity) + b"V" + cstr(severity) + b"C" + cstr(sqlstate) + b"M" + cstr(text)
    if detail:
        body += b"D" + cstr(detail)
    if hint:
        body += b"H" + cstr(hint)
    return message(kind, body + b"\x00")


def error(
    sqlstate: str,
    text: str,
    hint: Optional[str] = None,
    severity: str = "ERROR",
    detail: Optional[str] = None,
) -> bytes:
    return notice_or_error(b"E", severity, sqlstate, text, hint, detail)


PARSE_COMPLETE = message(b"1")
BIND_COMPLETE = message(b"2")
CLOSE_COMPLETE = message(b"3")
NO_DATA = message(b"n")
EMPTY_QUERY = message(b"I")
PORTAL_SUSPENDED = message(b"s")
