"""PostgreSQL types of the answers: the OID a column is described with, and how each value is written.

A value is written as text or, where the client asks, in the binary format of its type."""

from __future__ import annotations

import datetime
import decimal
import re
import struct
from typing import Any, Callable, Dict, NamedTuple, Optional


class PgType(NamedTuple):
    oid: int
    name: str  # as DuckDB's catalog and `format_type` spell it
    size: int  # typlen in RowDescription; -1 for variable length


BOOL = PgType(16, "boolean", 1)
BYTEA = PgType(17, "bytea", -1)
INT8 = PgType(20, "bigint", 8)
INT2 = PgType(21, "smallint", 2)
INT4 = PgType(23, "integer", 4)
TEXT = PgType(25, "text", -1)
OID = PgType(26, "oid", 4)
FLOAT4 = PgType(700, "real", 4)
FLOAT8 = PgType(701, "double precision", 8)
VARCHAR = PgType(1043, "varchar", -1)
DATE = PgType(1082, "date", 4)
TIME = PgType(1083, "time", 8)
TIMESTAMP = PgType(1114, "timestamp", 8)
TIMESTAMPTZ = PgType(1184, "timestamptz", 8)
NUMERIC = PgType(1700, "numeric", -1)
NAME = PgType(19, "name", 64)
CHAR = PgType(18, "char", 1)
# Arrays, as catalog queries answer them (array_agg of names, a key's column numbers): whole
# numbers as oid[], anything else as text[], the two array types every driver decodes without
# first asking the server about them.
TEXT_ARRAY = PgType(1009, "_text", -1)
OID_ARRAY = PgType(1028, "_oid", -1)
_INTEGERS = frozenset((INT2.oid, INT4.oid, INT8.oid, OID.oid))
_ELEMENTS = {TEXT_ARRAY.oid: TEXT.oid, OID_ARRAY.oid: OID.oid}

BY_OID = {
    t.oid: t
    for t in (
        BOOL,
        BYTEA,
        INT8,
        INT2,
        INT4,
        TEXT,
        OID,
        FLOAT4,
        FLOAT8,
        VARCHAR,
        DATE,
        TIME,
        TIMESTAMP,
        TIMESTAMPTZ,
        NUMERIC,
        NAME,
        CHAR,
        TEXT_ARRAY,
        OID_ARRAY,
    )
}

# A project column's declared type (and the SQL type names the module and DuckDB report) to the
# PostgreSQL type it is described with. Unsigned 64-bit values may exceed bigint: numeric.
_NAMED: Dict[str, PgType] = {
    "bool": BOOL,
    "boolean": BOOL,
    "int8": INT2,
    "int16": INT2,
    "int32": INT4,
    "int64": INT8,
    "uint8": INT2,
    "uint16": INT4,
    "uint32": INT8,
    "uint64": NUMERIC,
    "tinyint": INT2,
    "smallint": INT2,
    "integer": INT4,
    "int": INT4,
    "bigint": INT8,
    "hugeint": NUMERIC,
    "utinyint": INT2,
    "usmallint": INT4,
    "uinteger": INT8,
    "ubigint": NUMERIC,
    "float32": FLOAT4,
    "float": FLOAT4,
    "real": FLOAT4,
    "float64": FLOAT8,
    "double": FLOAT8,
    "double precision": FLOAT8,
    "string": TEXT,
    "varchar": TEXT,
    "text": TEXT,
    "binary": BYTEA,
    "blob": BYTEA,
    "bytea": BYTEA,
    "date": DATE,
    "time": TIME,
    "timestamp": TIMESTAMP,
    "timestamp with time zone": TIMESTAMPTZ,
    "timestamptz": TIMESTAMPTZ,
}
_DECIMAL = re.compile(r"(?:decimal|numeric)\s*\(\s*(\d+)\s*,\s*(\d+)\s*\)")


def of_name(name: Optional[str]) -> PgType:
    """The PostgreSQL type of a declared or reported type name; text when unknown."""
    text = (name or "").strip().lower()
    if text.endswith("[]"):
        element = text[:-2].rstrip()
        if element.endswith("[]"):
            return TEXT  # arrays of arrays are sent as their text
        return OID_ARRAY if of_name(element).oid in _INTEGERS else TEXT_ARRAY
    if text.startswith(("decimal", "numeric")):
        return NUMERIC
    return _NAMED.get(text, TEXT)


def catalog_name(name: Optional[str]) -> str:
    """The type as a column of the catalog's tables is declared (decimal keeps its precision)."""
    text = (name or "").strip().lower()
    match = _DECIMAL.fullmatch(text)
    if match:
        return f"DECIMAL({match.group(1)},{match.group(2)})"
    kind = of_name(text) if not text.endswith("[]") else TEXT
    return {"text": "VARCHAR", "double precision": "DOUBLE", "timestamptz": "TIMESTAMPTZ"}.get(
        kind.name, kind.name.upper()
    )


def of_value(value: Any) -> PgType:
    """The type of a value, for columns whose type nothing declared."""
    if isinstance(value, bool):
        return BOOL
    if isinstance(value, int):
        return INT8
    if isinstance(value, float):
        return FLOAT8
    if isinstance(value, decimal.Decimal):
        return NUMERIC
    if isinstance(value, datetime.datetime):
        return TIMESTAMPTZ if value.tzinfo is not None else TIMESTAMP
    if isinstance(value, datetime.date):
        return DATE
    if isinstance(value, datetime.time):
        return TIME
    if isinstance(value, (bytes, bytearray, memoryview)):
        return BYTEA
    return TEXT


# --- text format ---------------------------------------------------------------------------


def text(value: Any) -> bytes:
    if isinstance(value, bool):
        return b"t" if value else b"f"
    if isinstance(value, float):
        if value != value:
            return b"NaN"
        if value in (float("inf"), float("-inf")):
            return b"Infinity" if value > 0 else b"-Infinity"
        return repr(value).encode()
    if isinstance(value, datetime.datetime):
        return value.isoformat(sep=" ").encode()
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat().encode()
    if isinstance(value, (bytes, bytearray, memoryview)):
        return b"\\x" + bytes(value).hex().encode()
    if isinstance(value, decimal.Decimal):
        return format(value, "f").encode()
    if isinstance(value, (list, tuple)):
        return ("{" + ",".join(_array_item(v) for v in value) + "}").encode()
    return str(value).encode("utf-8")


def _array_item(value: Any) -> str:
    if value is None:
        return "NULL"
    item = text(value).decode("utf-8")
    if item == "" or any(c in item for c in ' ,{}"\\') or item.upper() == "NULL":
        return '"' + item.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return item


# --- binary format -------------------------------------------------------------------------

_EPOCH_DATE = datetime.date(2000, 1, 1)
_EPOCH = datetime.datetime(2000, 1, 1)
_EPOCH_TZ = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


def _micros(delta: datetime.timedelta) -> int:
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


def _numeric(value: Any) -> bytes:
    number = decimal.Decimal(repr(value)) if isinstance(value, float) else decimal.Decimal(value)
    if number.is_nan():
        return struct.pack("!hhHh", 0, 0, 0xC000, 0)
    sign, digits, exponent = number.as_tuple()
    assert isinstance(exponent, int)
    scale = max(0, -exponent)
    text_digits = "".join(map(str, digits))
    if exponent > 0:
        text_digits += "0" * exponent
    whole = text_digits[: len(text_digits) - scale] if scale else text_digits
    fraction = text_digits[len(text_digits) - scale :] if scale else ""
    whole = whole.lstrip("0")
    whole = "0" * (-len(whole) % 4) + whole
    fraction = fraction + "0" * (-len(fraction) % 4)
    groups = [int(whole[i : i + 4]) for i in range(0, len(whole), 4)]
    weight = len(groups) - 1
    groups += [int(fraction[i : i + 4]) for i in range(0, len(fraction), 4)]
    while groups and groups[0] == 0:
        groups.pop(0)
        weight -= 1
    while groups and groups[-1] == 0:
        groups.pop()
    if not groups:
        weight = 0
    return struct.pack(
        f"!hhHh{len(groups)}H", len(groups), weight, 0x4000 if sign else 0, scale, *groups
    )


_BINARY: Dict[int, Callable[[Any], bytes]] = {
    BOOL.oid: lambda v: b"\x01" if v else b"\x00",
    INT2.oid: lambda v: struct.pack("!h", int(v)),
    INT4.oid: lambda v: struct.pack("!i", int(v)),
    INT8.oid: lambda v: struct.pack("!q", int(v)),
    OID.oid: lambda v: struct.pack("!I", int(v) & 0xFFFFFFFF),
    FLOAT4.oid: lambda v: struct.pack("!f", float(v)),
    FLOAT8.oid: lambda v: struct.pack("!d", float(v)),
    NUMERIC.oid: _numeric,
    DATE.oid: lambda v: struct.pack("!i", (v - _EPOCH_DATE).days),
    TIME.oid: lambda v: struct.pack(
        "!q", ((v.hour * 60 + v.minute) * 60 + v.second) * 1000000 + v.microsecond
    ),
    TIMESTAMP.oid: lambda v: struct.pack("!q", _micros(v.replace(tzinfo=None) - _EPOCH)),
    TIMESTAMPTZ.oid: lambda v: struct.pack(
        "!q",
        _micros(
            (v if v.tzinfo is not None else v.replace(tzinfo=datetime.timezone.utc)) - _EPOCH_TZ
        ),
    ),
    BYTEA.oid: bytes,
}


def _array(values: Any, element: int) -> bytes:
    """A one-dimensional array in the binary format, its elements of type `element`."""
    items = list(values)
    out = [struct.pack("!iiiii", 1, int(None in items), element, len(items), 1)]
    for item in items:
        if item is None:
            out.append(struct.pack("!i", -1))
        else:
            data = binary(item, element) if element != TEXT.oid else text(item)
            out.append(struct.pack("!i", len(data)) + data)
    return b"".join(out)


def binary(value: Any, oid: int) -> bytes:
    """`value` in the binary format of `oid`; text-like types are their UTF-8 bytes."""
    if oid in _ELEMENTS:
        return _array(value, _ELEMENTS[oid])
    encode = _BINARY.get(oid)
    if encode is None:
        return text(value)
    return encode(value)


def has_binary(oid: int) -> bool:
    return oid in _BINARY or oid in _ELEMENTS or oid in (TEXT.oid, VARCHAR.oid, NAME.oid, CHAR.oid)


# --- parameters ------------------------------------------------------------------------------


# The sign word of a binary numeric: positive, negative, NaN.
_NUMERIC_SIGNS = {0x0000: 0, 0x4000: 1}
_NUMERIC_NAN = 0xC000


def _numeric_parameter(data: bytes) -> decimal.Decimal:
    """A binary numeric: base-10000 digits with the weight of the first and the display scale."""
    count, weight, sign, scale = struct.unpack("!hhHH", data[:8])
    if count < 0 or len(data) != 8 + 2 * count or scale > 16383:
        raise ValueError("a numeric parameter of the wrong length")
    if sign == _NUMERIC_NAN:
        return decimal.Decimal("NaN")
    if sign not in _NUMERIC_SIGNS:
        raise ValueError("a numeric parameter with an unknown sign")
    digits = struct.unpack(f"!{count}h", data[8:])
    if any(not 0 <= d <= 9999 for d in digits):
        raise ValueError("a numeric parameter with a digit out of range")
    text = "".join(f"{d:04d}" for d in digits) or "0"
    exponent = 4 * (weight + 1 - count)
    value = decimal.Decimal((_NUMERIC_SIGNS[sign], tuple(int(c) for c in text), exponent))
    if not count:
        return decimal.Decimal(0)
    exact = decimal.Context(prec=len(text) + scale + 4)
    return value.quantize(decimal.Decimal(1).scaleb(-scale), context=exact)


def decode_binary_parameter(data: bytes, oid: int) -> Any:
    """A parameter the client sent in binary; ValueError for a type this endpoint does not read."""
    if oid in (INT2.oid, INT4.oid, INT8.oid, OID.oid):
        if len(data) not in (2, 4, 8):
            raise ValueError("an integer parameter of the wrong length")
        return int.from_bytes(data, "big", signed=oid != OID.oid)
    if oid == BOOL.oid and len(data) == 1:
        return data != b"\x00"
    if oid == FLOAT8.oid and len(data) == 8:
        return struct.unpack("!d", data)[0]
    if oid == FLOAT4.oid and len(data) == 4:
        return struct.unpack("!f", data)[0]
    if oid in (0, TEXT.oid, VARCHAR.oid, NAME.oid):
        return data.decode("utf-8")
    if oid == DATE.oid and len(data) == 4:
        return _EPOCH_DATE + datetime.timedelta(days=struct.unpack("!i", data)[0])
    if oid in (TIMESTAMP.oid, TIMESTAMPTZ.oid) and len(data) == 8:
        return _EPOCH + datetime.timedelta(microseconds=struct.unpack("!q", data)[0])
    if oid == NUMERIC.oid and len(data) >= 8:
        return _numeric_parameter(data)
    raise ValueError(f"parameters of type {oid} are not read in binary; send them as text")
