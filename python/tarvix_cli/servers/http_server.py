"""The HTTP server of `tarvix serve PATH`: the project's answers as a JSON API.

It runs on Starlette and uvicorn over one warm project, refreshed when its files change (or,
without the file watcher, before each request). Routes: `GET /healthz`, `GET /v1/meta` (the bundle),
`GET /v1/metrics` (the model metrics and the project's definitions), `GET /v1/check` (the
check's findings, each at its line), `POST /v1/sql`, `POST /v1/query` and
`POST /v1/dimensions`; the playground at `/` and the catalog under `/catalog/` (catalog/web.py);
the MCP server over streamable HTTP at `/mcp` when the MCP SDK is installed. Every error is a
JSON object with a `code`.
"""

from __future__ import annotations

import asyncio
import hmac
import json
import os
import re
import socket
import sys
from contextlib import asynccontextmanager
from dataclasses import dataclass
from typing import Any, AsyncIterator, Awaitable, Callable, Dict, List, Mapping, Optional

import anyio.to_thread
import uvicorn
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware
from starlette.requests import ClientDisconnect, Request
from starlette.responses import JSONResponse, Response
from starlette.routing import BaseRoute, Route
from starlette.types import ASGIApp, Receive, Scope, Send

import tarvix

from .. import project, querying
from ..catalog import web
from ..engines import drivers
from ..errors import CommandError, QueryRefused, answered, missing_extra
from ..reports import tables
from .addresses import is_loopback
from .freshness import Refresher, Watcher
from .warm import WarmProject

# A request body larger than this is refused (413), one nested deeper than this (400), one that
# has not arrived within this many seconds (408). A query is a few hundred bytes.
MAX_BODY_BYTES = 1 << 20
MAX_BODY_DEPTH = 64
BODY_SECONDS = 10.0
# Requests handled at once; those past it are answered 503.
MAX_CONCURRENT = 512
MAX_ROWS = 10000

# The header that tells which state answered: "stale" while the files do not load and the last
# state that loaded answers `/v1/sql`.
STATE_HEADER = "Tarvix-Project-State"


@dataclass(frozen=True)
class Settings:
    path: str
    host: str = "127.0.0.1"
    port: int = 8000
    token: Optional[str] = None
    cors: Optional[str] = None
    max_body_bytes: int = MAX_BODY_BYTES
    max_body_depth: int = MAX_BODY_DEPTH
    body_seconds: float = BODY_SECONDS
    max_concurrent: int = MAX_CONCURRENT
    # Refresh only after a file watcher saw a change (or a second passed), instead of before every
    # request: a change is then seen within milliseconds rather than by the very next request.
    watch: bool = False
    # Where statements run, as `tarvix query` takes them: a connection of the manifest, or the
    # text of a DuckDB setup file run first in the local session.
    connection: Optional[str] = None
    setup: Optional[str] = None


class Problem(Exception):
    """Ends a request with `status` and the JSON error {"code": ..., "message": ...}."""

    def __init__(self, status: int, code: str, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.body: Dict[str, Any] = {"code": code, "message": message}


def problem_response(
    status: int, body: Dict[str, Any], headers: Optional[Mapping[str, str]] = None
) -> JSONResponse:
    return JSONResponse(body, status_code=status, headers=headers)


_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')
_BRACKET = re.compile(r"[\[\]{}]")


def nesting_depth_exceeds(text: str, limit: int) -> bool:
    """Whether JSON text opens more than `limit` arrays and objects inside each other, found
    without parsing it (strings, which may hold brackets, are taken out first)."""
    if text.count("[") + text.count("{") <= limit:
        return False  # too few openings to nest that deep: the common case, counted in C
    depth = 0
    for match in _BRACKET.finditer(_STRING.sub('""', text)):
        if match.group() in "[{":
            depth += 1
            if depth > limit:
                return True
        else:
            depth -= 1
    return False


# What json.loads(text, parse_constant=refuse_constant) makes for each call, made once.
_BODY_DECODER = json.JSONDecoder(parse_constant=querying.refuse_constant)


async def _within(work: Awaitable[None], seconds: float) -> None:
    """Awaits `work` in the request's own task, cancelled after `seconds` (asyncio.TimeoutError).
    One timer of the event loop, let go when the work ends: what `asyncio.timeout` does, without
    its bookkeeping, on every Python."""
    task = asyncio.current_task()
    assert task is not None
    cancelling = getattr(task, "cancelling", None)  # Python 3.11 and later
    before = cancelling() if cancelling is not None else 0
    expired = False

    def expire() -> None:
        nonlocal expired
        expired = True
        task.cancel()

    timer = asyncio.get_running_loop().call_later(seconds, expire)
    try:
        await work
    except asyncio.CancelledError:
        if not expired:
            raise
        uncancel = getattr(task, "uncancel", None)
        if uncancel is not None and uncancel() > before:
            raise  # cancelled from elsewhere too: that cancellation goes on
        raise asyncio.TimeoutError from None
    finally:
        timer.cancel()


async def read_json(request: Request, settings: Settings) -> Any:
    """The request's body as JSON, within the server's limits of size, depth and time."""
    declared = request.headers.get("content-length")
    if declared is not None and declared.isdigit() and int(declared) > settings.max_body_bytes:
        raise Problem(
            413, "body_too_large", f"the request body exceeds {settings.max_body_bytes} bytes"
        )
    chunks: List[bytes] = []
    size = 0

    async def receive_all() -> None:
        nonlocal size
        async for chunk in request.stream():
            size += len(chunk)
            if size > settings.max_body_bytes:
                raise Problem(
                    413,
                    "body_too_large",
                    f"the request body exceeds {settings.max_body_bytes} bytes",
                )
            chunks.append(chunk)

    try:
        await _within(receive_all(), settings.body_seconds)
    except asyncio.TimeoutError:
        raise Problem(
            408,
            "body_timeout",
            f"the request body did not arrive within {settings.body_seconds:g} s",
        ) from None
    except ClientDisconnect:
        raise Problem(400, "bad_body", "the client went away before its body arrived") from None
    try:
        text = b"".join(chunks).decode("utf-8")
    except UnicodeDecodeError:
        raise Problem(400, "bad_body", "the request body is not UTF-8") from None
    if nesting_depth_exceeds(text, settings.max_body_depth):
        raise Problem(
            400,
            "bad_body",
            f"the request body is nested deeper than {settings.max_body_depth} levels",
        )
    try:
        return _BODY_DECODER.decode(text)
    except (ValueError, RecursionError) as exc:
        raise Problem(400, "bad_body", f"the request body is not JSON: {exc}") from None


# The status of each failure of the module that ends a request (module_error's codes); a
# refused query is 422.
_STATUS = {
    "unknown_dialect": 400,
    "bad_request": 400,
    "bad_query": 422,
    "validation_errors": 422,
    "not_runnable": 422,
    "load_error": 503,
}


def problem_of(error: CommandError) -> Problem:
    """The response to a failure: 422 with the query error's JSON and its readable `message` for
    a refused query, else the failure's code and message with its status."""
    if isinstance(error, QueryRefused):
        problem = Problem(422, error.code, error.text)
        if error.error is not None:
            problem.body = {**error.error, "message": error.message}
        return problem
    return Problem(_STATUS.get(error.code, 422), error.code, error.message)


def compile_result(answering: tarvix.Project, query: Any, dialect: str) -> Dict[str, Any]:
    """What `POST /v1/sql` answers for a query: compile_query's dict (the statement, its dialect,
    its output columns and the tables it reads)."""
    try:
        return dict(answered(lambda: answering.compile_query(query, dialect)))
    except CommandError as exc:
        raise problem_of(exc) from None


def compile_text(answering: tarvix.Project, query: Any, dialect: str) -> bytes:
    """compile_result as the JSON text a JSONResponse of it sends, written by the module."""
    try:
        return answered(lambda: answering.compile_query_json(query, dialect))
    except CommandError as exc:
        raise problem_of(exc) from None


def _listed(names: Any) -> str:
    return ", ".join(f'"{name}"' for name in names) or "none"


def no_parameters(request: Request) -> None:
    """Refuses a query-string parameter: no route takes one, and a dropped one would change the
    answer unseen."""
    if not request.scope.get("query_string"):
        return
    given = sorted(set(request.query_params.keys()))
    if given:
        raise Problem(
            400,
            "unknown_parameter",
            f"{request.url.path} takes no query parameter; unknown: {_listed(given)}",
        )


def query_request(request: Request, body: Any, members: "tuple[str, ...]") -> Dict[str, Any]:
    """The body of a route that takes a query: an object with `query` and the route's other
    `members`; a member it does not take is refused, naming those it takes."""
    if not isinstance(body, dict) or "query" not in body:
        raise Problem(400, "bad_body", 'the request body must be an object with a "query" member')
    unknown = sorted(set(body) - set(members))
    if unknown:
        raise Problem(
            400,
            "unknown_member",
            f"{request.url.path} does not take {_listed(unknown)}; its body takes {_listed(members)}",
        )
    dialect = body.get("dialect", "duckdb")
    if not isinstance(dialect, str):
        raise Problem(400, "bad_body", '"dialect" must be a string')
    return body


class Api:
    """The routes, over one warm project."""

    def __init__(
        self, settings: Settings, warm: WarmProject, watcher: Optional[Watcher] = None
    ) -> None:
        self.settings = settings
        self.warm = warm
        self.refresher = Refresher(warm, watcher)
        # Absolute, so that a query run (which changes the working directory) does not move it.
        self.directory = project.root(os.path.abspath(settings.path))

    async def current(self) -> tarvix.Project:
        """The project as its files are now; 503 with the load error when they do not load."""
        load_error = await self.refresher.fresh()
        answering = self.warm.last_good
        if load_error is not None or answering is None:
            raise Problem(503, "load_error", load_error or "the project has not loaded")
        return answering

    async def healthz(self, request: Request) -> Response:
        no_parameters(request)
        return JSONResponse({"status": "ok"})

    async def meta(self, request: Request) -> Response:
        no_parameters(request)
        answering = await self.current()
        return JSONResponse(await anyio.to_thread.run_sync(self._bundle, answering))

    async def metrics(self, request: Request) -> Response:
        no_parameters(request)
        answering = await self.current()
        return JSONResponse(await anyio.to_thread.run_sync(self._metrics, answering))

    async def check(self, request: Request) -> Response:
        no_parameters(request)

        # A check reads on past files that do not load, so that a broken edit is answered with
        # where it is broken rather than with the load error; only a manifest that does not load
        # stops it.
        def findings() -> Dict[str, Any]:
            try:
                return {"findings": answered(lambda: tarvix.check(self.directory))}
            except CommandError as exc:
                raise problem_of(exc) from None

        return JSONResponse(await anyio.to_thread.run_sync(findings))

    async def sql(self, request: Request) -> Response:
        no_parameters(request)
        body = query_request(request, await read_json(request, self.settings), ("query", "dialect"))
        load_error = await self.refresher.fresh()
        answering = self.warm.last_good
        if answering is None:
            raise Problem(503, "load_error", load_error or "the project has not loaded")
        # Planning a query takes tens of microseconds on a warm project, less than handing it to
        # a worker thread would: it runs on the event loop.
        if load_error is None:
            text = compile_text(answering, body["query"], body.get("dialect", "duckdb"))
            return Response(
                text, media_type=JSONResponse.media_type, headers={STATE_HEADER: "current"}
            )
        result = compile_result(answering, body["query"], body.get("dialect", "duckdb"))
        result["stale"] = {"load_error": load_error}
        return JSONResponse(result, headers={STATE_HEADER: "stale"})

    async def query(self, request: Request) -> Response:
        no_parameters(request)
        body = query_request(
            request, await read_json(request, self.settings), ("query", "max_rows")
        )
        max_rows = body.get("max_rows", 100)
        if (
            not isinstance(max_rows, int)
            or isinstance(max_rows, bool)
            or not 1 <= max_rows <= MAX_ROWS
        ):
            raise Problem(400, "bad_body", f'"max_rows" must be an integer from 1 to {MAX_ROWS}')
        answering = await self.current()
        # Placed and compiled on the event loop as /v1/sql is; the place decides the dialect.
        settings = self.settings
        try:
            target, compiled = drivers.place(
                self.directory,
                lambda c: c.place_query(
                    body["query"], settings.connection, settings.setup is not None
                ),
                answering,
            )
        except CommandError as exc:
            raise problem_of(exc) from None

        def execute() -> Dict[str, Any]:
            try:
                result = drivers.execute(
                    target,
                    compiled,
                    self.directory,
                    drivers.SERVER_TIMEOUT,
                    max_rows,
                    settings.setup,
                )
            except CommandError as exc:
                raise Problem(422, "not_runnable", exc.message) from None
            return {"sql": compiled["sql"], **tables.as_json(result)}

        return JSONResponse(await anyio.to_thread.run_sync(execute))

    async def dimensions(self, request: Request) -> Response:
        body = await read_json(request, self.settings)
        metrics = body.get("metrics") if isinstance(body, dict) else None
        if (
            not isinstance(body, dict)
            or set(body) != {"metrics"}
            or not isinstance(metrics, list)
            or not all(isinstance(name, str) for name in metrics)
        ):
            raise Problem(
                400,
                "bad_body",
                'the request body must be an object {"metrics": [names of metrics]}',
            )
        answering = await self.current()

        def listed() -> bytes:
            # In a worker thread: a metric of a large project reaches tens of thousands of
            # columns, and the module's walk and the JSON of them take a good part of a second.
            found = answered(lambda: answering.dimensions(metrics))
            return json.dumps(
                {"dimensions": [dict(entry) for entry in found]},
                ensure_ascii=False,
                allow_nan=False,
                separators=(",", ":"),
            ).encode("utf-8")

        try:
            data = await anyio.to_thread.run_sync(listed)
        except CommandError as exc:
            raise problem_of(exc) from None
        return Response(data, media_type="application/json")

    @staticmethod
    def _bundle(answering: tarvix.Project) -> Dict[str, Any]:
        try:
            return answered(answering.compile_bundle)
        except CommandError as exc:
            raise problem_of(exc) from None

    @staticmethod
    def _metrics(answering: tarvix.Project) -> Dict[str, Any]:
        """{"metrics": [...], "definitions": [...]}: each model metric as `tarvix.metrics` gives it,
        and each definition of metrics.yml as `tarvix.definitions` gives it."""
        try:
            return {
                "metrics": [dict(m) for m in answered(answering.metrics)],
                "definitions": [dict(d) for d in answered(answering.definitions)],
            }
        except CommandError as exc:
            raise problem_of(exc) from None

    def routes(self) -> List[BaseRoute]:
        return [
            # Matched in this order: the routes asked most come first.
            Route("/healthz", self.healthz, methods=["GET"]),
            Route("/v1/sql", self.sql, methods=["POST"]),
            Route("/v1/query", self.query, methods=["POST"]),
            Route("/v1/meta", self.meta, methods=["GET"]),
            Route("/v1/metrics", self.metrics, methods=["GET"]),
            Route("/v1/check", self.check, methods=["GET"]),
            Route("/v1/dimensions", self.dimensions, methods=["POST"]),
        ]


class BearerToken:
    """Answers 401 to every request that does not carry `Authorization: Bearer <token>`, but for
    the playground's own files (which hold nothing of the project); catalog pages, which a
    browser opens without headers, may carry the token in the playground's cookie instead."""

    def __init__(self, app: ASGIApp, token: str) -> None:
        self.app = app
        self.expected = b"Bearer " + token.encode("utf-8")

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] in ("http", "websocket"):
            path = scope.get("path", "")
            if (
                scope["type"] == "http"
                and scope["method"] in ("GET", "HEAD")
                and web.is_public(path)
            ):
                await self.app(scope, receive, send)
                return
            given = b""
            for name, value in scope["headers"]:
                if name == b"authorization":
                    given = value
            cookie = web.cookie_token(scope) if web.reads_cookie(path) else None
            if not given and cookie is not None and scope.get("method") in ("GET", "HEAD"):
                given = b"Bearer " + cookie.encode("utf-8")
            if not hmac.compare_digest(given, self.expected):
                response = problem_response(
                    401,
                    {"code": "unauthorized", "message": "a bearer token is required"},
                    headers={"WWW-Authenticate": "Bearer"},
                )
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)


class Busy:
    """Answers 503 (JSON, with Retry-After) to a request that arrives while `limit` others are
    being handled, slow ones included, so that a flood is refused cleanly instead of queued."""

    def __init__(self, app: ASGIApp, limit: int) -> None:
        self.app = app
        self.limit = limit
        self.active = 0

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        if self.active >= self.limit:
            response = problem_response(
                503,
                {"code": "busy", "message": f"more than {self.limit} requests at once"},
                headers={"Retry-After": "1"},
            )
            await response(scope, receive, send)
            return
        self.active += 1
        try:
            await self.app(scope, receive, send)
        finally:
            self.active -= 1


async def _problem(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, Problem)
    return problem_response(exc.status, exc.body)


async def _http_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, HTTPException)
    code = {404: "not_found", 405: "method_not_allowed"}.get(exc.status_code, "http_error")
    return problem_response(
        exc.status_code, {"code": code, "message": str(exc.detail)}, headers=exc.headers
    )


def _mcp_app(warm: WarmProject, settings: Settings) -> Optional[Any]:
    """The MCP server over streamable HTTP at /mcp, sharing the warm project; None without the SDK."""
    if sys.version_info < (3, 10):
        return None
    try:
        from . import mcp_server
    except ImportError as exc:
        if exc.name is None or not exc.name.startswith("mcp"):
            raise
        return None
    server = mcp_server.build(warm.path, warm, connection=settings.connection, setup=settings.setup)
    return server.streamable_http_app(streamable_http_path="/mcp", host=settings.host)


def build_app(settings: Settings, warm: Optional[WarmProject] = None) -> Starlette:
    warm = warm if warm is not None else WarmProject(settings.path)
    watcher = None
    if settings.watch:
        watcher = Watcher(project.root(os.path.abspath(settings.path)))
    api = Api(settings, warm, watcher)
    routes = api.routes() + web.Pages(api.current, settings.token is not None, MAX_ROWS).routes()
    mcp_app = _mcp_app(warm, settings)
    if mcp_app is not None:
        # Its route alone: every other path stays the API's, with the API's JSON errors.
        routes.extend(route for route in mcp_app.routes if getattr(route, "path", None) == "/mcp")

    @asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        if watcher is not None:
            watcher.start()
        try:
            if mcp_app is None:
                yield
                return
            # The MCP routes need their session manager running for as long as the server serves.
            async with mcp_app.router.lifespan_context(mcp_app):
                yield
        finally:
            if watcher is not None:
                watcher.stop()

    middleware = [Middleware(Busy, limit=settings.max_concurrent)]
    if settings.cors is not None:
        middleware.append(
            Middleware(
                CORSMiddleware,
                allow_origins=[settings.cors],
                allow_methods=["GET", "POST"],
                allow_headers=["Authorization", "Content-Type"],
            )
        )
    if settings.token is not None:
        middleware.append(Middleware(BearerToken, token=settings.token))
    handlers: Dict[Any, Callable[[Request, Exception], Awaitable[Response]]] = {
        Problem: _problem,
        HTTPException: _http_error,
    }
    return Starlette(
        routes=routes, middleware=middleware, exception_handlers=handlers, lifespan=lifespan
    )


def build_mcp_app(settings: Settings, warm: Optional[WarmProject] = None) -> Starlette:
    """The MCP server alone over streamable HTTP at /mcp (`tarvix mcp --http`), behind the same
    token and request limits as the API."""
    warm = warm if warm is not None else WarmProject(settings.path)
    mcp_app = _mcp_app(warm, settings)
    if mcp_app is None:
        raise missing_extra("the MCP server", "the MCP SDK", "mcp")

    @asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        async with mcp_app.router.lifespan_context(mcp_app):
            yield

    middleware = [Middleware(Busy, limit=settings.max_concurrent)]
    if settings.token is not None:
        middleware.append(Middleware(BearerToken, token=settings.token))
    routes = [route for route in mcp_app.routes if getattr(route, "path", None) == "/mcp"]
    return Starlette(
        routes=routes,
        middleware=middleware,
        exception_handlers={HTTPException: _http_error},
        lifespan=lifespan,
    )


def token_from(variable: Optional[str], host: str) -> Optional[str]:
    """The bearer token named by --token-env; refuses a bind beyond loopback without one."""
    token = os.environ.get(variable) if variable else None
    if variable and not token:
        raise CommandError(f"--token-env {variable}: the variable is not set or empty")
    if token is None and not is_loopback(host):
        raise CommandError(
            f"binding to {host} needs a bearer token: --token-env VAR names a variable that holds it"
        )
    return token


def serve(
    settings: Settings,
    mcp_only: bool = False,
    beside: Optional[Callable[[WarmProject], Any]] = None,
) -> None:
    """Serves the API (and MCP at /mcp), or with `mcp_only` the MCP server alone, which starts
    on a project that does not load so that an agent can ask what is wrong. `beside(warm)` makes
    another endpoint on the same warm project (the PostgreSQL one), served in the same loop."""
    warm = WarmProject(settings.path)
    if not mcp_only:
        warm.refresh()  # a project that does not load is refused before serving
    app = build_mcp_app(settings, warm) if mcp_only else build_app(settings, warm)
    try:
        family, kind, proto, _, address = socket.getaddrinfo(
            settings.host, settings.port, type=socket.SOCK_STREAM
        )[0]
        listener = socket.socket(family, kind, proto)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(address)
        listener.listen(2048)  # connections wait in the backlog until the server accepts them
    except OSError as exc:
        raise CommandError(
            f"cannot listen on {settings.host}:{settings.port}: {exc.strerror or exc}"
        ) from None
    host, port = listener.getsockname()[:2]
    shown = f"[{host}]" if ":" in host else host
    # The MCP server alone answers only at /mcp: the address printed is its endpoint.
    endpoint = "/mcp" if mcp_only else ""
    print(
        f"tarvix: serving {settings.path} on http://{shown}:{port}{endpoint}",
        file=sys.stderr,
        flush=True,
    )
    config = uvicorn.Config(
        # uvicorn's own limit counts connections too; it stays well above the requests' limit.
        app,
        log_level="warning",
        access_log=False,
        lifespan="on",
        limit_concurrency=4 * settings.max_concurrent + 64,
        timeout_keep_alive=5,
        timeout_graceful_shutdown=5,
    )
    if beside is None:
        uvicorn.Server(config).run(sockets=[listener])
        return
    # Another endpoint on the same warm project (the PostgreSQL one), in the same event loop.
    other = beside(warm)
    other_listener = other.listen()
    other.announce(other_listener)

    async def together() -> None:
        running = asyncio.ensure_future(other.run(other_listener))
        try:
            await uvicorn.Server(config).serve(sockets=[listener])
        finally:
            running.cancel()

    asyncio.run(together())
