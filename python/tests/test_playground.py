"""The pages `tarvix serve` answers beside its API: the playground at `/` with its files, the
catalog under `/catalog/` (the same site `tarvix docs` writes), `/v1/dimensions`, and which of
them the token guards."""

import json
import os

import pytest
from browser_support import serving
from cli_support import REPO, tarvix_run
from test_catalog import HAS_DOT
from test_cli_serve import call

import tarvix

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")


def address(url):
    host, port = url.rsplit("//", 1)[1].rsplit(":", 1)
    return host.strip("[]"), int(port)


@pytest.fixture(scope="module")
def shop_server():
    with serving(REPO / "examples" / "shop") as url:
        yield address(url)


def test_the_served_catalog_is_the_site_docs_writes(shop_server, shop, tmp_path):
    out = tmp_path / "site"
    assert (
        tarvix_run(
            "docs", shop, "--out", str(out), *(() if HAS_DOT else ("--no-graph",))
        ).returncode
        == 0
    )
    for path in (
        "index.html",
        "tables/orders.html",
        "metrics/orders.revenue.html",
        "tables/customers.md",
        "assets/search.js",
        "bundle.json",
    ):
        status, headers, body = call(shop_server, "GET", "/catalog/" + path)
        assert status == 200, path
        data = (
            json.dumps(body, indent=2, ensure_ascii=False) + "\n"
            if isinstance(body, dict)
            else body
        )
        assert data == (out / path).read_text(encoding="utf-8"), path
        assert "default-src 'self'" in headers["content-security-policy"]
    status, headers, _ = call(shop_server, "GET", "/catalog/")
    assert (status, headers["location"]) == (308, "/catalog/index.html")
    status, _, entries = call(shop_server, "GET", "/catalog/search-index.json")
    assert (
        status == 200
        and {
            "kind": "metric",
            "name": "revenue",
            "table": "orders",
            "description": "Recognised revenue in EUR.",
            "url": "metrics/orders.revenue.html",
        }
        in entries
    )
    for missing in (
        "/catalog/tables/nothing.html",
        "/catalog/../server.py",
        "/static/search.js",
        "/static/..%2Fsite.py",
    ):
        status, _, body = call(shop_server, "GET", missing)
        assert status == 404 and body["code"] == "not_found", missing


def test_the_playground_page_carries_the_constants_and_no_inline_script(shop_server):
    status, headers, page = call(shop_server, "GET", "/")
    assert status == 200 and headers["content-type"].startswith("text/html")
    start = page.index('<script type="application/json" id="constants">') + len(
        '<script type="application/json" id="constants">'
    )
    constants = json.loads(page[start : page.index("</script>", start)])
    assert constants["grains"] == list(tarvix.GRAINS)
    assert (
        set(constants["dialects"]) == set(tarvix.DIALECTS.values())
        and constants["dialects"][0] == "duckdb"
    )
    assert constants["token_required"] is False
    assert "script-src 'self'" in headers["content-security-policy"]
    for name in ("playground.js", "chart.js", "catalog.css"):
        status, headers, _ = call(shop_server, "GET", "/static/" + name)
        assert status == 200 and headers["x-content-type-options"] == "nosniff", name


@pytest.mark.parametrize(
    "body, status, answer",
    [
        (
            {"metrics": ["revenue"]},
            200,
            lambda shop: {"dimensions": tarvix.dimensions(shop, ["revenue"])},
        ),
        (
            {"metrics": ["revnue"]},
            422,
            lambda shop: {"code": "unknown_metric", "name": "revnue", "suggestions": ["revenue"]},
        ),
        ({"metrics": "revenue"}, 400, None),
        ({"metrics": ["revenue"], "grain": "month"}, 400, None),
        ([], 400, None),
    ],
)
def test_dimensions_route(shop_server, shop, body, status, answer):
    got_status, _, got = call(shop_server, "POST", "/v1/dimensions", body)
    assert got_status == status
    if answer is not None:
        expected = answer(shop)
        assert {k: got[k] for k in expected} == expected
    else:
        assert got["code"] == "bad_body"


def test_with_a_token_only_the_playground_files_are_open(make_project, shop):
    env = dict(os.environ, PLAYGROUND_TOKEN="s3cret; with=odd chars")
    with serving(shop, "--token-env", "PLAYGROUND_TOKEN", env=env) as url:
        server = address(url)
        bearer = {"Authorization": "Bearer s3cret; with=odd chars"}
        cookie = {"Cookie": "other=1; tarvix_token=s3cret%3B%20with%3Dodd%20chars"}
        wrong = {"Cookie": "tarvix_token=guess"}
        cases = [  # (method, route, headers, body, status)
            ("GET", "/", {}, None, 200),
            ("GET", "/static/playground.js", {}, None, 200),
            ("GET", "/static/nothing.js", {}, None, 401),
            ("GET", "/v1/meta", {}, None, 401),
            ("GET", "/v1/meta", cookie, None, 401),  # the cookie opens catalog pages only
            ("GET", "/v1/meta", bearer, None, 200),
            ("POST", "/v1/dimensions", cookie, {"metrics": ["revenue"]}, 401),
            ("POST", "/v1/dimensions", bearer, {"metrics": ["revenue"]}, 200),
            ("GET", "/catalog/index.html", {}, None, 401),
            ("GET", "/catalog/index.html", wrong, None, 401),
            ("GET", "/catalog/index.html", cookie, None, 200),
            ("GET", "/catalog/index.html", bearer, None, 200),
        ]
        for method, route, headers, body, status in cases:
            got, _, answer = call(server, method, route, body, headers)
            assert got == status, (method, route, headers)
            if status == 401:
                assert answer["code"] == "unauthorized"
        _, _, page = call(server, "GET", "/")
        assert '"token_required": true' in page and "s3cret" not in page
