"""The playground of `tarvix serve` in a real browser: a question built with the controls (and the
keyboard), its SQL, its rows against `tarvix query`'s and its chart; a refused question's
suggestion that fixes it; the token."""

import json
import os
from urllib.parse import parse_qs, urlsplit

import pytest
from browser_support import needs_browser, screenshot, serving, wait
from cli_support import REPO, tarvix_run

import tarvix

pytestmark = needs_browser


def shown(value):
    """A JSON value as the playground's table shows it."""
    if value is None:
        return "NULL"
    return json.dumps(value) if isinstance(value, (list, dict)) else str(value)


def question(url):
    return parse_qs(urlsplit(url).query)


@pytest.fixture(scope="module")
def shop_url():
    with serving(REPO / "examples" / "shop") as url:
        yield url


def sql_text(driver):
    from selenium.webdriver.common.by import By

    return driver.find_element(By.ID, "sql").text


def test_revenue_by_month_from_the_controls(browser, shop_url, shop, screenshots):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    browser.get(shop_url + "/")
    revenue = wait(
        browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#metrics input[value=revenue]")
    )[0]
    revenue.send_keys(Keys.SPACE)  # the keyboard picks a metric
    wait(browser, lambda d: "SUM(" in sql_text(d))
    # Only the dimensions the module says revenue reaches are offered.
    offered = wait(
        browser,
        lambda d: [
            b.get_attribute("value")
            for b in d.find_elements(By.CSS_SELECTOR, "#dimensions input[type=checkbox]")
        ],
    )
    assert offered == [d["name"] for d in tarvix.dimensions(shop, ["revenue"])]
    Select(browser.find_element(By.ID, "grain")).select_by_value("month")
    expected_sql = tarvix_run("sql", shop, "-m", "revenue", "--grain", "month").stdout
    wait(browser, lambda d: sql_text(d) == expected_sql.strip())
    assert question(browser.current_url) == {"metric": ["revenue"], "grain": ["month"]}
    # Another dialect is the same question in its SQL.
    Select(browser.find_element(By.ID, "dialect")).select_by_value("postgres")
    postgres_sql = tarvix_run(
        "sql", shop, "-m", "revenue", "--grain", "month", "--dialect", "postgres"
    ).stdout
    wait(browser, lambda d: sql_text(d) == postgres_sql.strip())
    browser.find_element(By.ID, "run").click()
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#rows tbody tr"))
    rows = [
        [cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
        for row in browser.find_elements(By.CSS_SELECTOR, "#rows tbody tr")
    ]
    ran = tarvix_run("query", shop, "-m", "revenue", "--grain", "month", "--format", "json")
    assert ran.returncode == 0, ran.stderr
    expected = json.loads(ran.stdout)
    assert [h.text for h in browser.find_elements(By.CSS_SELECTOR, "#rows thead th")] == expected[
        "columns"
    ]
    assert rows == [[shown(v) for v in row] for row in expected["rows"]]
    # A line over time: one point a row.
    assert browser.find_elements(By.CSS_SELECTOR, "#chart svg path.line")
    assert len(browser.find_elements(By.CSS_SELECTOR, "#chart svg circle.point")) == len(rows)
    screenshot(browser, screenshots, "playground-revenue-by-month")
    # The URL holds the question: opened again, it gives the same SQL.
    browser.get(browser.current_url)
    wait(browser, lambda d: sql_text(d) == postgres_sql.strip())
    screenshot(browser, screenshots, "playground-phone", width=390)


def test_bars_without_a_time_bucket(browser, shop_url, screenshots):
    from selenium.webdriver.common.by import By

    browser.get(shop_url + "/?metric=order_count&dimension=orders.status&order=-order_count")
    wait(browser, lambda d: "COUNT(" in sql_text(d))
    browser.find_element(By.ID, "run").click()
    rows = wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#rows tbody tr"))
    assert len(browser.find_elements(By.CSS_SELECTOR, "#chart svg rect.bar")) == len(rows)
    assert not browser.find_elements(By.CSS_SELECTOR, "#chart svg circle.point")
    counts = [int(row.find_elements(By.TAG_NAME, "td")[1].text) for row in rows]
    assert counts == sorted(counts, reverse=True)
    screenshot(browser, screenshots, "playground-bars")


def test_an_unknown_metric_in_the_url_offers_the_fix(browser, shop_url, screenshots):
    from selenium.webdriver.common.by import By

    browser.get(shop_url + "/?metric=revnue&grain=month")
    refusal = wait(
        browser,
        lambda d: (
            d.find_element(By.ID, "refusal").is_displayed() and d.find_element(By.ID, "refusal")
        ),
    )
    assert "revnue" in refusal.text
    screenshot(browser, screenshots, "playground-refused")
    fix = refusal.find_element(By.LINK_TEXT, "revenue")
    fix.click()
    wait(browser, lambda d: question(d.current_url) == {"metric": ["revenue"], "grain": ["month"]})
    wait(browser, lambda d: "SUM(" in sql_text(d))
    assert not browser.find_element(By.ID, "refusal").is_displayed()


def test_the_page_asks_for_the_token_and_sends_it(browser, shop, screenshots):
    from selenium.webdriver.common.by import By

    env = dict(os.environ, PLAYGROUND_TOKEN="browser-token")
    with serving(shop, "--token-env", "PLAYGROUND_TOKEN", env=env) as url:
        browser.get(url + "/?metric=revenue")
        field = wait(
            browser,
            lambda d: (
                d.find_element(By.ID, "token").is_displayed() and d.find_element(By.ID, "token")
            ),
        )
        assert not browser.find_element(By.ID, "playground").is_displayed()
        screenshot(browser, screenshots, "playground-token")
        field.send_keys("wrong\n")
        message = wait(
            browser,
            lambda d: (
                d.find_element(By.ID, "token-message").is_displayed()
                and d.find_element(By.ID, "token-message")
            ),
        )
        assert "refused" in message.text
        field.clear()
        field.send_keys("browser-token\n")
        wait(browser, lambda d: "SUM(" in sql_text(d))
        # Catalog pages, opened by a link, are let in by the page's cookie.
        browser.find_element(By.LINK_TEXT, "Catalog").click()
        wait(browser, lambda d: d.current_url.endswith("/catalog/index.html"))
        assert browser.find_element(By.TAG_NAME, "h1").text == "shop"
        browser.get(url + "/")
        wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#metrics a"))[0].click()
        wait(browser, lambda d: "/catalog/metrics/" in d.current_url)
        assert browser.find_element(By.TAG_NAME, "h1").text
        browser.delete_all_cookies()


def values(driver, box):
    from selenium.webdriver.common.by import By

    return [
        b.get_attribute("value") for b in driver.find_elements(By.CSS_SELECTOR, f"#{box} input")
    ]


def test_the_filter_box_narrows_metrics_and_dimensions(browser, shop_url, shop):
    from selenium.webdriver.common.by import By

    browser.get(shop_url + "/?metric=revenue")
    all_dimensions = [d["name"] for d in tarvix.dimensions(shop, ["revenue"])]
    wait(browser, lambda d: values(d, "dimensions") == all_dimensions)
    metrics = values(browser, "metrics")
    field = browser.find_element(By.ID, "choice-filter")
    field.send_keys("market")  # a synonym of customers.region, in no metric's text
    wait(browser, lambda d: values(d, "dimensions") == ["customers.region"])
    # The chosen metric stays in view (and chosen) whatever the filter.
    assert values(browser, "metrics") == ["revenue"]
    assert browser.find_element(By.ID, "metrics-count").text == "No metrics match the filter."
    field.clear()
    field.send_keys("Order_Count")  # in any case
    wait(browser, lambda d: values(d, "metrics") == ["revenue", "order_count"])
    field.clear()
    field.send_keys("customers  MARKET")  # every word
    wait(browser, lambda d: values(d, "dimensions") == ["customers.region"])
    field.clear()
    field.send_keys("customers")
    want = [n for n in all_dimensions if n.startswith("customers.")]
    wait(browser, lambda d: values(d, "dimensions") == want)
    assert metrics == [m["name"] for m in tarvix.metrics(shop)]
    field.clear()
    field.send_keys(" ")
    wait(browser, lambda d: values(d, "dimensions") == all_dimensions)
    assert "metric=revenue" in browser.current_url and "filter" not in browser.current_url


@pytest.fixture(scope="module")
def generated_url(tmp_path_factory):
    import sys

    sys.path.insert(0, str(REPO / "bench"))
    import project_gen

    root = tmp_path_factory.mktemp("generated")
    project_gen.write_project(root, 5 * project_gen.BLOCK)  # 230 metrics
    with serving(root, "--no-watch") as url:
        yield url, str(root)


def test_a_metric_reaching_thousands_of_dimensions_draws_the_first_and_the_chosen(
    browser, generated_url
):
    from selenium.webdriver.common.by import By

    url, root = generated_url
    # The project's last distinct count (it reaches the whole project), after the first 200.
    metric = [
        m["name"]
        for model in tarvix.compile_bundle(root)["tables"].values()
        for m in model["metrics"]
        if m["expr"].startswith("COUNT(DISTINCT")
    ][-1]
    reached = [d["name"] for d in tarvix.dimensions(root, [metric])]
    assert len(reached) > 1000
    last = reached[-1]
    browser.get(f"{url}/?metric={metric}&dimension={last}")
    line = wait(browser, lambda d: d.find_element(By.ID, "dimensions-count").text)
    assert (
        line
        == f"{len(reached)} of {len(reached)} dimensions, the first 200 shown: filter to find the others."
    )
    # The first 200 in the module's order, and the chosen one, which comes later, still chosen.
    assert values(browser, "dimensions") == reached[:200] + [last]
    assert browser.find_element(By.CSS_SELECTOR, f'#dimensions input[value="{last}"]').is_selected()
    # Over 200 metrics too: only the first are drawn, and the chosen one.
    drawn = values(browser, "metrics")
    assert len(drawn) == 201 and drawn[-1] == metric
