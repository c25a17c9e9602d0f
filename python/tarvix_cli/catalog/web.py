"""The pages `tarvix serve` answers beside its JSON API.

The playground at `/`, its scripts and styles under `/static/`, and the catalog of the warm
project under `/catalog/`.

The playground page and its files hold nothing of the project, so they are served without the
token; the page asks for it and sends it with every API request. A browser cannot add a header
when it follows a link, so catalog pages also accept the token from the cookie the page sets
(SameSite=Strict, limited to /catalog/ and to reading).
"""

from __future__ import annotations

import json
import mimetypes
import threading
from typing import Any, Awaitable, Callable, List, Mapping, Optional
from urllib.parse import unquote

import anyio.to_thread
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import RedirectResponse, Response
from starlette.routing import BaseRoute, Route

import tarvix

from ..errors import CommandError
from . import layout, site

CATALOG_PREFIX = "/catalog/"
STATIC_PREFIX = "/static/"
TOKEN_COOKIE = "tarvix_token"
# Rows the playground asks a run for: enough to chart, few enough for a page to show.
PLAYGROUND_ROWS = 1000
# The playground's own files, by their name under static/.
PLAYGROUND_FILES = ("catalog.css", "playground.js", "chart.js")
# Scripts, styles and requests from this server only; nothing runs inline.
HEADERS = {
    "Content-Security-Policy": "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}
_TYPES = {
    ".md": "text/plain; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
}


def is_public(path: str) -> bool:
    """Paths served without the token: the playground page and its files."""
    return path == "/" or (
        path.startswith(STATIC_PREFIX) and path[len(STATIC_PREFIX) :] in PLAYGROUND_FILES
    )


def reads_cookie(path: str) -> bool:
    """Paths where the token may come from the cookie instead of the header (read-only pages)."""
    return path.startswith(CATALOG_PREFIX)


def _content_type(path: str) -> str:
    for suffix, kind in _TYPES.items():
        if path.endswith(suffix):
            return kind
    return mimetypes.guess_type(path)[0] or "application/octet-stream"


def _response(data: bytes, path: str) -> Response:
    return Response(data, media_type=_content_type(path), headers=HEADERS)


def _script_json(value: Any) -> str:
    """JSON that can stand inside a <script> element: no `<` to end it early."""
    return json.dumps(value, ensure_ascii=True).replace("<", "\\u003c")


class Pages:
    """The routes of the pages, over the API's way to the current warm project."""

    def __init__(
        self, current: Callable[[], Awaitable[tarvix.Project]], token_required: bool, max_rows: int
    ) -> None:
        self.current = current
        self.constants = {
            "grains": list(tarvix.GRAINS),
            "dialects": sorted(set(tarvix.DIALECTS.values()), key=lambda d: (d != "duckdb", d)),
            "token_required": token_required,
            "max_rows": min(PLAYGROUND_ROWS, max_rows),
        }
        self._graphviz: Optional[layout.Graphviz] = None
        self._graphviz_checked = False
        self._graphviz_lock = threading.Lock()

    def graphviz(self) -> Optional[layout.Graphviz]:
        """Graphviz, found and set up on first use; None when `dot` is not installed."""
        with self._graphviz_lock:
            if not self._graphviz_checked:
                self._graphviz_checked = True
                try:
                    self._graphviz = layout.Graphviz.find().__enter__()
                except CommandError:
                    self._graphviz = None
            return self._graphviz

    async def playground(self, request: Request) -> Response:
        text = site.read_static("playground.html").decode("utf-8")
        text = text.replace("{{constants}}", _script_json(self.constants))
        return Response(text, media_type="text/html; charset=utf-8", headers=HEADERS)

    async def static(self, request: Request) -> Response:
        name = request.path_params["name"]
        if name not in PLAYGROUND_FILES:
            raise HTTPException(404, f"no file {name}")
        return _response(site.read_static(name), name)

    async def catalog_root(self, request: Request) -> Response:
        return RedirectResponse(CATALOG_PREFIX + "index.html", status_code=308)

    async def catalog(self, request: Request) -> Response:
        path = request.path_params["path"]
        answering = await self.current()

        def render() -> Optional[bytes]:
            pages = site.Catalog(answering, self.graphviz())
            if path == "search-index.json":
                return json.dumps(list(pages.search_entries()), ensure_ascii=False).encode("utf-8")
            return pages.render(path)

        data = await anyio.to_thread.run_sync(render)
        if data is None:
            raise HTTPException(404, f"the catalog has no page {path}")
        return _response(data, path)

    def routes(self) -> List[BaseRoute]:
        return [
            Route("/", self.playground, methods=["GET"]),
            Route(STATIC_PREFIX + "{name}", self.static, methods=["GET"]),
            Route(CATALOG_PREFIX.rstrip("/"), self.catalog_root, methods=["GET"]),
            Route(CATALOG_PREFIX, self.catalog_root, methods=["GET"]),
            Route(CATALOG_PREFIX + "{path:path}", self.catalog, methods=["GET"]),
        ]


def cookie_token(scope: Mapping[str, Any]) -> Optional[str]:
    """The token of the cookie the playground sets, if the request (an ASGI scope) carries it."""
    for name, value in scope.get("headers", []):
        if name != b"cookie":
            continue
        for part in value.decode("latin-1").split(";"):
            key, _, text = part.strip().partition("=")
            if key == TOKEN_COOKIE:
                return unquote(text)
    return None
