"""The PostgreSQL endpoint's protocol, byte by byte: startup, the simple and the extended query
protocol, portals with a row limit, and hostile input, each ending in an ErrorResponse or a
closed connection while the server goes on answering others."""

import struct

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("sqlglot")

from cli_support import tarvix_run  # noqa: E402
from pg_support import (  # noqa: E402
    SHOP,
    SLOW_FILES,
    Client,
    cstr,
    data_rows,
    endpoint,
    errors,
    message,
    shop_setup,
    startup_packet,
)


@pytest.fixture(scope="module")
def address():
    with endpoint(SHOP, "--setup", shop_setup()) as where:
        yield where


@pytest.fixture
def client(address):
    connection = Client(address)
    connection.start()
    yield connection
    connection.close()


def fields_of(messages):
    """(name, type OID, format) of each column of the RowDescription."""
    for kind, body in messages:
        if kind == b"T":
            (count,) = struct.unpack("!h", body[:2])
            at, out = 2, []
            for _ in range(count):
                end = body.index(b"\x00", at)
                name = body[at:end].decode()
                _, _, oid, _, _, fmt = struct.unpack("!ihihih", body[end + 1 : end + 19])
                out.append((name, oid, fmt))
                at = end + 19
            return out
    return None


def test_startup_reports_settings_a_key_and_ready(address):
    connection = Client(address)
    try:
        got = connection.start()
    finally:
        connection.close()
    kinds = [k for k, _ in got]
    assert kinds[0] == b"R" and got[0][1] == struct.pack("!i", 0)
    statuses = dict(tuple(b.split(b"\x00")[:2]) for k, b in got if k == b"S")
    assert statuses[b"server_encoding"] == b"UTF8" and statuses[b"integer_datetimes"] == b"on"
    assert b"K" in kinds and got[-1] == (b"Z", b"I")


def test_ssl_request_is_declined_without_a_certificate(address):
    connection = Client(address)
    try:
        connection.send(struct.pack("!ii", 8, 80877103))
        assert connection.sock.recv(1) == b"N"
        assert connection.start()[-1][0] == b"Z"  # the startup goes on in the clear
    finally:
        connection.close()


def test_a_grouped_question_is_answered_with_typed_columns(client):
    got = client.query(
        "SELECT status, MEASURE(revenue), MEASURE(order_count), DATE_TRUNC('year', created_at) "
        "FROM orders GROUP BY 1, 4 ORDER BY 1 LIMIT 2"
    )
    assert errors(got) == []
    assert fields_of(got) == [
        ("status", 25, 0),
        ("revenue", 1700, 0),
        ("order_count", 20, 0),
        ("date_trunc", 1114, 0),
    ]
    rows = data_rows(got)
    assert [r[0] for r in rows] == ["cancelled", "paid"] and rows[0][1] is None
    assert (b"C", b"SELECT 2\x00") in got


def test_several_statements_in_one_query_and_an_error_stops_the_rest(client):
    got = client.query("SELECT MEASURE(order_count) FROM orders; SELECT nope FROM orders; SELECT 1")
    assert len(data_rows(got)) == 1
    assert [e["C"] for e in errors(got)] == ["42703"]
    assert got[-1] == (b"Z", b"I")


def test_a_transaction_block_is_reported_in_ready_for_query(client):
    assert client.query("BEGIN")[-1] == (b"Z", b"T")
    got = client.query("SELECT nope FROM orders")
    assert got[-1] == (b"Z", b"E")
    assert errors(client.query("SELECT MEASURE(revenue) FROM orders"))[0]["C"] == "25P02"
    assert client.query("ROLLBACK")[-1] == (b"Z", b"I")


def parse(name, sql, types=()):
    return message(
        b"P", cstr(name) + cstr(sql) + struct.pack(f"!h{len(types)}i", len(types), *types)
    )


def bind(portal, statement, values=(), result_format=0):
    body = cstr(portal) + cstr(statement) + struct.pack("!h", 0) + struct.pack("!h", len(values))
    for value in values:
        body += struct.pack("!i", -1) if value is None else struct.pack("!i", len(value)) + value
    return message(b"B", body + struct.pack("!hh", 1, result_format))


def execute(portal, limit=0):
    return message(b"E", cstr(portal) + struct.pack("!i", limit))


SYNC = message(b"S")


def test_a_portal_hands_out_its_rows_in_pieces(client):
    client.send(
        parse(
            "s1",
            "SELECT status, MEASURE(order_count) FROM orders WHERE status <> $1 GROUP BY 1 ORDER BY 1",
        )
        + bind("p1", "s1", [b"placed"])
        + message(b"D", b"P" + cstr("p1"))
        + execute("p1", 2)
        + execute("p1", 2)
        + execute("p1", 2)
        + SYNC
    )
    got = client.until_ready()
    # Two rows and PortalSuspended, the last two and CommandComplete; a spent portal completes empty.
    assert [k for k, _ in got] == [b"1", b"2", b"T", b"D", b"D", b"s", b"D", b"D", b"C", b"C", b"Z"]
    assert [r[0] for r in data_rows(got)] == ["cancelled", "paid", "refunded", "shipped"]


def test_describe_of_a_statement_gives_parameter_and_row_types(client):
    client.send(
        parse("s2", "SELECT status, MEASURE(revenue) FROM orders GROUP BY 1 LIMIT $1")
        + message(b"D", b"S" + cstr("s2"))
        + message(b"C", b"S" + cstr("s2"))
        + SYNC
    )
    got = client.until_ready()
    kinds = [k for k, _ in got]
    assert kinds == [b"1", b"t", b"T", b"3", b"Z"]
    assert got[1][1] == struct.pack("!hi", 1, 20)  # LIMIT's parameter is a bigint
    assert fields_of(got) == [("status", 25, 0), ("revenue", 1700, 0)]


def test_after_an_error_the_extended_protocol_skips_to_sync(client):
    client.send(
        bind("", "missing")
        + execute("")
        + SYNC
        + parse("", "SELECT 1")
        + bind("", "")
        + execute("")
        + SYNC
    )
    first = client.until_ready()
    assert [e["C"] for e in errors(first)] == ["26000"] and [k for k, _ in first] == [b"E", b"Z"]
    second = client.until_ready()
    assert data_rows(second) == [("1",)]


def test_having_keeps_the_groups_whose_measures_pass(client):
    """HAVING on measures (MEASURE(m), SUM(m) of an additive one, a bare measure) and on grouped
    columns gives the groups of the unfiltered answer that pass, with their values unchanged."""
    everything = data_rows(
        client.query(
            "SELECT status, MEASURE(revenue), MEASURE(order_count) FROM orders GROUP BY 1 ORDER BY 1"
        )
    )
    numbers = {s: (None if r is None else float(r), int(c)) for s, r, c in everything}
    cases = [
        ("HAVING MEASURE(order_count) > 60", lambda r, c: c > 60),
        (
            "HAVING SUM(revenue) >= 30000 OR MEASURE(order_count) < 20",
            lambda r, c: (r or 0) >= 30000 or c < 20,
        ),
        ("HAVING revenue IS NULL", lambda r, c: r is None),
        ("HAVING MEASURE(order_count) > 10 AND status <> 'paid'", None),
    ]
    for having, keep in cases:
        got = client.query(
            "SELECT status, MEASURE(revenue), MEASURE(order_count) FROM orders GROUP BY 1 "
            f"{having} ORDER BY 1"
        )
        assert errors(got) == [], (having, errors(got))
        expected = [
            row
            for row in everything
            if (keep(*numbers[row[0]]) if keep else numbers[row[0]][1] > 10 and row[0] != "paid")
        ]
        assert data_rows(got) == expected, having
        assert 0 < len(expected) < len(everything), having  # each case keeps some groups, not all


# Orders by status, NULL among them: (status or None, how many orders).
STATUS_COUNTS = [("paid", 3), ("shipped", 2), (None, 2), ("cancelled", 1)]


def _postgres_order(rows, desc, nulls_first):
    """Rows sorted on their first value as PostgreSQL sorts them, written out in Python."""
    present = sorted((r for r in rows if r[0] is not None), reverse=desc)
    absent = [r for r in rows if r[0] is None]
    return absent + present if nulls_first else present + absent


def test_nulls_sort_and_integers_divide_as_in_postgresql(make_sales):
    rows = [(status, 0) for status, count in STATUS_COUNTS for _ in range(count)]
    orders = "order_id,customer_id,status,amount,created_at\n" + "".join(
        f"{i},1,{status or ''},1.00,2024-01-01 00:00:00\n" for i, (status, _) in enumerate(rows)
    )
    root = make_sales({"data/orders.csv": orders})
    counts = [(status, str(count)) for status, count in STATUS_COUNTS]
    cases = [  # (ORDER BY and LIMIT, descending, NULLs first, how many rows)
        ("ORDER BY 1", False, False, None),
        ("ORDER BY 1 DESC", True, True, None),
        ("ORDER BY status DESC NULLS LAST LIMIT 2", True, False, 2),
        ("ORDER BY 1 ASC NULLS FIRST LIMIT 1", False, True, 1),
    ]
    with endpoint(root) as where:
        connection = Client(where)
        try:
            connection.start()
            for clause, desc, nulls_first, limit in cases:
                got = connection.query(
                    f"SELECT status, MEASURE(order_count) FROM orders GROUP BY 1 {clause}"
                )
                assert errors(got) == [], clause
                assert data_rows(got) == _postgres_order(counts, desc, nulls_first)[:limit], clause
            # count / 2 drops the remainder: 3 / 2 is 1, as 2 / 2 is.
            got = connection.query(
                "SELECT status, MEASURE(order_count) FROM orders GROUP BY 1 "
                "HAVING MEASURE(order_count) / 2 = 1 ORDER BY 1"
            )
            kept = [(s, c) for s, c in counts if int(c) // 2 == 1]
            assert data_rows(got) == _postgres_order(kept, False, False)
            assert {s for s, _ in kept} == {"paid", "shipped", None}
            got = connection.query("SELECT MEASURE(order_count) FROM orders WHERE status = 1")
            assert [e["C"] for e in errors(got)] == ["42883"]
        finally:
            connection.close()


def test_a_cancel_request_stops_the_running_statement(make_project):
    root = make_project(SLOW_FILES)
    with endpoint(root, "--setup", f"{root}/setup.sql", "--timeout", "600") as where:
        connection = Client(where, timeout=60)
        try:
            key = [body for kind, body in connection.start() if kind == b"K"][0]
            connection.send(message(b"Q", cstr("SELECT k, MEASURE(total) FROM slow GROUP BY 1")))
            connection.cancel_until_answered(where, key)
            connection.sock.settimeout(60)
            got = connection.until_ready()
            assert [(e["C"], e["M"]) for e in errors(got)] == [
                ("57014", "canceling statement due to user request")
            ]
            # The engine stopped: the next statement on the same local session answers at once.
            assert data_rows(connection.query("SELECT MEASURE(total) FROM quick")) == [("5",)]
        finally:
            connection.close()


HUGE = 2**31 - 1

# (case, bytes sent after a completed startup or, with startup=False, instead of one,
#  the SQLSTATE of the error expected, whether the connection is closed after it)
HOSTILE = [
    ("message length 2^31-1", True, b"Q" + struct.pack("!i", HUGE), "54000", True),
    ("negative message length", True, b"Q" + struct.pack("!i", -5), "54000", True),
    ("unknown message type", True, message(b"\x01", b"x"), "08P01", True),
    ("field without terminator", True, message(b"P", b"name"), "08P01", True),
    ("non-UTF-8 query", True, message(b"Q", b"SELECT '\xff\xfe'\x00"), "22021", False),
    (
        "100,000-deep expression",
        True,
        message(b"Q", cstr("SELECT " + "(" * 100000 + "1" + ")" * 100000)),
        "54001",
        False,
    ),
    ("10,000 parameter types", True, parse("", "SELECT 1", [25] * 10000) + SYNC, "54023", False),
    (
        "10,000 placeholders",
        True,
        parse(
            "",
            "SELECT MEASURE(revenue) FROM orders WHERE status IN ("
            + ",".join(f"${i}" for i in range(1, 10001))
            + ")",
        )
        + SYNC,
        "54001",
        False,
    ),
    (
        "300 prepared statements",
        True,
        b"".join(parse(f"s{i}", "SELECT 1") for i in range(300)) + SYNC,
        "53000",
        False,
    ),
    (
        "300 settings",
        True,
        message(b"Q", cstr("; ".join(f"SET tarvix.s{i} = 1" for i in range(300)))),
        "53000",
        False,
    ),
    (
        "bind count differs",
        True,
        parse("", "SELECT $1") + bind("", "", [b"1", b"2"]) + SYNC,
        "08P01",
        False,
    ),
    ("startup length 2^31-1", False, struct.pack("!i", HUGE), "08P01", True),
    (
        "startup of garbage",
        False,
        struct.pack("!i", 16) + b"\x12\x34\x56\x78garbage!",
        "0A000",
        True,
    ),
    (
        "startup without a user",
        False,
        struct.pack("!i", 9) + struct.pack("!i", 196608) + b"\x00",
        "28000",
        True,
    ),
    ("cancel of an unknown key", False, struct.pack("!iiii", 16, 80877102, 1, 2), None, True),
]


@pytest.mark.parametrize(
    "case, started, data, sqlstate, closes", HOSTILE, ids=[h[0] for h in HOSTILE]
)
def test_hostile_input_ends_in_an_error_or_a_closed_connection(
    case, started, data, sqlstate, closes, address
):
    connection = Client(address, timeout=20)
    try:
        if started:
            connection.start()
        connection.send(data)
        got = []
        try:
            if closes:
                while True:
                    got.append(connection.read())
            else:
                got = connection.until_ready()
        except (EOFError, ConnectionResetError):
            assert closes, f"{case}: closed early"
        assert [e.get("C") for e in errors(got)][:1] == ([sqlstate] if sqlstate else [])
        if not closes:
            assert data_rows(connection.query("SELECT 1")) == [("1",)]  # the connection goes on
    finally:
        connection.close()
    after = Client(address)
    try:
        after.start()
        assert data_rows(after.query("SELECT MEASURE(order_count) FROM orders")) == [("300",)]
    finally:
        after.close()


def test_a_stalled_client_holds_up_no_one(address):
    stalled = Client(address)
    try:
        stalled.send(startup_packet()[:6])  # half a startup packet, then nothing
        other = Client(address)
        try:
            other.start()
            assert data_rows(other.query("SELECT MEASURE(order_count) FROM orders")) == [("300",)]
        finally:
            other.close()
    finally:
        stalled.close()


def test_a_password_is_asked_with_scram(shop):
    env = dict(__import__("os").environ, PG_SECRET="s3cret-value")
    with endpoint(shop, "--pg-password-env", "PG_SECRET", env=env) as where:
        connection = Client(where)
        try:
            connection.send(startup_packet())
            kind, body = connection.read()
            assert kind == b"R" and body == struct.pack("!i", 10) + b"SCRAM-SHA-256\x00\x00"
            connection.send(message(b"p", cstr("SCRAM-SHA-256") + struct.pack("!i", 5) + b"n,,n="))
            kind, body = connection.read()
            assert kind == b"E" and errors([(kind, body)])[0]["S"] == "FATAL"
        finally:
            connection.close()


@pytest.mark.parametrize(
    "arguments, words",
    [
        (["--pg", "0.0.0.0:0", "--no-http"], "only with a password"),
        (
            ["--pg", "127.0.0.1:0", "--no-http", "--pg-password-env", "TARVIX_NOT_SET_ANYWHERE"],
            "not set",
        ),
        (
            ["--pg", "127.0.0.1:0", "--no-http", "--pg-cert", "cert.pem"],
            "both --pg-cert and --pg-key",
        ),
        (["--no-http"], "nothing to serve"),
    ],
)
def test_the_endpoint_refuses_to_start_unsafely(arguments, words, shop):
    result = tarvix_run("serve", shop, *arguments)
    assert result.returncode != 0
    assert words in result.stderr
