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
