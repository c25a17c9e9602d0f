"""Listening: the endpoint's socket, its TLS and password settings, and the connections it serves.

At most `max_connections` are served at once."""

from __future__ import annotations

import asyncio
import os
import socket
import ssl
import sys
from dataclasses import dataclass
from typing import Optional, Set

from ...errors import CommandError
from ..addresses import is_loopback
from ..warm import WarmProject
from . import messages, scram
from .answers import Answers, Limits
from .connection import Cancels, Connection, Options

MAX_CONNECTIONS = 256


@dataclass(frozen=True)
class Settings:
    path: str
    host: str = "127.0.0.1"
    port: int = 5432
    password: Optional[str] = None
    cert: Optional[str] = None
    key: Optional[str] = None
    limits: Limits = Limits()
    watch: bool = False
    max_connections: int = MAX_CONNECTIONS


def password_from(variable: Optional[str], host: str) -> Optional[str]:
    """The password named by --pg-password-env; refuses a bind beyond loopback without one."""
    password = os.environ.get(variable) if variable else None
    if variable and not password:
        raise CommandError(f"--pg-password-env {variable}: the variable is not set or empty")
    if password is None and not is_loopback(host):
        raise CommandError(
            f"the PostgreSQL endpoint binds to {host} only with a password: "
            "--pg-password-env VAR names a variable that holds it"
        )
    return password


def tls_context(cert: Optional[str], key: Optional[str]) -> Optional[ssl.SSLContext]:
    if cert is None and key is None:
        return None
    if cert is None or key is None:
        raise CommandError("TLS needs both --pg-cert and --pg-key")
    if sys.version_info < (3, 11):  # upgrading an open stream to TLS needs StreamWriter.start_tls
        raise CommandError("TLS on the PostgreSQL endpoint needs Python 3.11 or later")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        context.load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as exc:
        raise CommandError(f"cannot load the TLS certificate and key: {exc}") from None
    return context


class Endpoint:
    def __init__(self, settings: Settings, warm: Optional[WarmProject] = None) -> None:
        self.settings = settings
        self.answers = Answers(warm or WarmProject(settings.path), settings.limits, settings.watch)
        self.options = Options(
            tls=tls_context(settings.cert, settings.key),
            verifier=scram.Verifier(settings.password) if settings.password else None,
        )
        self.cancels = Cancels()
        self.active: Set["asyncio.Task[None]"] = set()

    def listen(self) -> socket.socket:
        try:
            family, kind, proto, _, address = socket.getaddrinfo(
                self.settings.host, self.settings.port, type=socket.SOCK_STREAM
            )[0]
            listener = socket.socket(family, kind, proto)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(address)
            listener.listen(512)
        except OSError as exc:
            raise CommandError(
                f"cannot listen on {self.settings.host}:{self.settings.port}: {exc.strerror or exc}"
            ) from None
        return listener

    async def _client(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        if len(self.active) >= self.settings.max_connections:
            writer.write(
                messages.error("53300", "sorry, too many clients already", severity="FATAL")
            )
            writer.close()
            return
        task = asyncio.current_task()
        assert task is not None
        self.active.add(task)
        try:
            await Connection(reader, writer, self.answers, self.options, self.cancels).serve()
        finally:
            self.active.discard(task)

    def announce(self, listener: socket.socket) -> None:
        host, port = listener.getsockname()[:2]
        shown = f"[{host}]" if ":" in host else host
        print(
            f"tarvix: PostgreSQL endpoint for {self.settings.path} on {shown}:{port}",
            file=sys.stderr,
            flush=True,
        )

    async def run(self, listener: socket.socket, ready: Optional[asyncio.Event] = None) -> None:
        self.answers.refresher.start()
        # Reads are bounded by the protocol's own message limit, not the stream's line limit.
        server = await asyncio.start_server(
            self._client, sock=listener, limit=messages.MAX_MESSAGE + 8
        )
        try:
            async with server:
                if ready is not None:
                    ready.set()
                await server.serve_forever()
        finally:
            self.answers.refresher.stop()


def serve(settings: Settings, warm: Optional[WarmProject] = None) -> None:
    """Serves the endpoint alone until interrupted."""
    if os.environ.get("TARVIX_PG_TRACE"):
        import logging

        logging.basicConfig(level=logging.DEBUG, format="%(message)s")
        logging.getLogger("tarvix.pgwire.catalog").setLevel(logging.DEBUG)
    warm = warm or WarmProject(settings.path)
    warm.refresh()  # a project that does not load is refused before serving
    endpoint = Endpoint(settings, warm)
    listener = endpoint.listen()
    endpoint.announce(listener)
    try:
        asyncio.run(endpoint.run(listener))
    except KeyboardInterrupt:
        pass
