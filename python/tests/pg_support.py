"""The PostgreSQL endpoint under test: `tarvix serve --pg` started on a free loopback port, and a
bare-bytes client that speaks the protocol message by message."""

import contextlib
import os
import socket
import struct

from cli_support import COMMAND, REPO, started

SHOP = str(REPO / "examples" / "shop")


@contextlib.contextmanager
def endpoint(path, *args, env=None):
    """Runs `tarvix serve PATH --pg 127.0.0.1:0 --no-http ARGS…`; yields (host, port)."""
    with started(
        [COMMAND, "serve", path, "--pg", "127.0.0.1:0", "--no-http", *args],
        r" on ([^ ]+):(\d+)$",
        env=env,
    ) as found:
        yield found.group(1), int(found.group(2))


def message(kind, body=b""):
    return kind + struct.pack("!i", len(body) + 4) + body


def cstr(text):
    return (text.encode() if isinstance(text, str) else text) + b"\x00"


def startup_packet(user="tester", database="shop"):
    body = (
        struct.pack("!i", 196608)
        + cstr("user")
        + cstr(user)
        + cstr("database")
        + cstr(database)
        + b"\x00"
    )
    return struct.pack("!i", len(body) + 4) + body


class Client:
    """One connection, reading whole messages back."""

    def __init__(self, address, timeout=30):
        self.sock = socket.create_connection(address, timeout=timeout)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.buffer += chunk

    def read(self):
        self._fill(5)
        kind = self.buffer[:1]
        (length,) = struct.unpack("!i", self.buffer[1:5])
        self._fill(1 + length)
        body = self.buffer[5 : 1 + length]
        self.buffer = self.buffer[1 + length :]
        return kind, body

    def until_ready(self):
        """Every message up to and with ReadyForQuery."""
        out = []
        while True:
            kind, body = self.read()
            out.append((kind, body))
            if kind == b"Z":
                return out

    def closed(self):
        """Whether the server closes the connection (after any messages it sends first)."""
        try:
            while True:
                self.read()
        except (EOFError, ConnectionResetError):
            return True
        except socket.timeout:
            return False

    def cancel_until_answered(self, address, key):
        """Waits for the answer to the statement sent last, asking the server at `address` with a
        CancelRequest (BackendKeyData `key`) to cancel it every second until the answer starts: a
        CancelRequest for a statement not yet running is dropped, as PostgreSQL drops it."""
        self.sock.settimeout(1)
        while not self.buffer:
            try:
                self.buffer += self.sock.recv(65536)
            except OSError:  # no answer yet: ask to cancel (again)
                canceller = Client(address)
                canceller.send(struct.pack("!ii", 16, 80877102) + key)
                assert canceller.closed()
                canceller.close()

    def start(self, user="tester"):
        self.send(startup_packet(user))
        return self.until_ready()

    def query(self, sql):
        self.send(message(b"Q", cstr(sql)))
        return self.until_ready()


def error_fields(body):
    fields = {}
    for part in body.split(b"\x00"):
        if part:
            fields[part[:1].decode()] = part[1:].decode("utf-8", "replace")
    return fields


def errors(messages):
    return [error_fields(body) for kind, body in messages if kind == b"E"]


def data_rows(messages):
    rows = []
    for kind, body in messages:
        if kind != b"D":
            continue
        (count,) = struct.unpack("!h", body[:2])
        at = 2
        row = []
        for _ in range(count):
            (size,) = struct.unpack("!i", body[at : at + 4])
            at += 4
            if size < 0:
                row.append(None)
            else:
                row.append(body[at : at + size].decode())
                at += size
        rows.append(tuple(row))
    return rows


def shop_setup():
    return os.path.join(SHOP, "warehouse.sql")


# A project whose table `slow` no statement can sum before it is cancelled (its rows made by the
# setup file), and `quick` on the same connection.
SLOW_MODEL = """version: 1
source:
  format: postgres
  connection: wh
  schema: s
  relation: {name}
table:
  name: {name}
  description: Rows made by the setup file.
columns:
  - name: k
    type: int64
    description: A key.
  - name: amount
    type: int64
    description: An amount.
metrics:
  - name: total
    expr: SUM(amount)
    description: The total.
"""
SLOW_FILES = {
    "semantic.yml": "tarvix: 1\nproject:\n  name: slow\nmodels:\n  - models/*.yml\nconnections:\n"
    "  wh:\n    kind: postgres\n    dsn_env: TARVIX_TEST_UNSET_DSN\n",
    "models/slow.yml": SLOW_MODEL.format(name="slow"),
    "models/quick.yml": SLOW_MODEL.format(name="quick"),
    "setup.sql": "CREATE SCHEMA s;\n"
    "CREATE VIEW s.slow AS SELECT i % 7 AS k, i AS amount FROM range(100000000000) r(i);\n"
    "CREATE VIEW s.quick AS SELECT 1 AS k, 5 AS amount;\n",
}
