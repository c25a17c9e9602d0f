"""The static catalog in a real browser, opened from the file system: the search box, the graph's
links, the pages at a phone's width."""

import pytest
from browser_support import needs_browser, screenshot, wait
from cli_support import REPO, tarvix_run
from test_catalog import HAS_DOT

import tarvix

pytestmark = [needs_browser, pytest.mark.skipif(not HAS_DOT, reason="needs Graphviz's dot")]


@pytest.fixture(scope="module")
def shop_site(tmp_path_factory):
    out = tmp_path_factory.mktemp("catalog") / "site"
    result = tarvix_run("docs", str(REPO / "examples" / "shop"), "--out", str(out))
    assert result.returncode == 0, result.stderr
    return out


def test_search_a_synonym_and_land_on_its_column(browser, shop_site, screenshots):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    browser.get((shop_site / "index.html").as_uri())
    screenshot(browser, screenshots, "catalog-start")
    field = browser.find_element(By.ID, "search")
    field.send_keys("market")
    first = wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#search-results a"))[0]
    assert first.text.split() == ["COLUMN", "customers.region"]
    screenshot(browser, screenshots, "catalog-search")
    field.send_keys(Keys.ENTER)  # the first result
    wait(browser, lambda d: d.current_url.endswith("tables/customers.html#column-region"))
    target = browser.execute_script("return document.querySelector(':target')")
    assert target.get_attribute("id") == "column-region"
    assert "market" in target.text and target.is_displayed()
    top, bottom, height = browser.execute_script(
        "const r = arguments[0].getBoundingClientRect(); return [r.top, r.bottom, window.innerHeight]",
        target,
    )
    assert bottom > 0 and top < height  # scrolled into view
    screenshot(browser, screenshots, "catalog-table-customers")
    screenshot(browser, screenshots, "catalog-table-customers-phone", width=390)


def test_the_graph_has_a_node_per_table_that_opens_its_page(browser, shop_site, screenshots, shop):
    from selenium.webdriver.common.by import By

    tables = list(tarvix.compile_bundle(shop)["tables"])
    browser.get((shop_site / "index.html").as_uri())
    nodes = browser.find_elements(By.CSS_SELECTOR, "figure.graph svg g.node")
    assert sorted(node.find_element(By.CSS_SELECTOR, "text").text for node in nodes) == sorted(
        tables
    )
    orders = next(
        node for node in nodes if node.find_element(By.CSS_SELECTOR, "text").text == "orders"
    )
    orders.find_element(By.CSS_SELECTOR, "text").click()
    wait(browser, lambda d: d.current_url.endswith("tables/orders.html"))
    assert browser.find_element(By.TAG_NAME, "h1").text.split()[0] == "orders"
    # The table's neighbourhood: orders and the tables related to it, orders marked.
    near = browser.find_elements(By.CSS_SELECTOR, "#relationships svg g.node text")
    assert sorted(n.text for n in near) == ["customers", "order_items", "orders"]
    screenshot(browser, screenshots, "catalog-table-orders")
    browser.find_element(By.LINK_TEXT, "revenue").click()
    wait(browser, lambda d: d.current_url.endswith("metrics/orders.revenue.html"))
    dimensions = [a.text for a in browser.find_elements(By.CSS_SELECTOR, "#dimensions tbody th a")]
    assert dimensions == [d["name"] for d in tarvix.dimensions(shop, ["orders.revenue"])]
    screenshot(browser, screenshots, "catalog-metric-revenue")


@pytest.fixture(scope="module")
def crowded_site(tmp_path_factory):
    """Many tables whose columns hold "region" in their names or descriptions, one column named
    region and one with it as a synonym: the two exact hits come last in the files."""
    root = tmp_path_factory.mktemp("crowded")
    models = root / "project" / "models"
    models.mkdir(parents=True)
    (root / "project" / "semantic.yml").write_text(
        "tarvix: 1\nproject:\n  name: crowded\nmodels:\n  - models/*.yml\n"
    )
    for i in range(60):
        (models / f"t{i:02}.yml").write_text(
            "version: 1\nsource: {format: parquet, location: x.parquet}\n"
            f"table: {{name: t{i:02}, description: Table {i}.}}\n"
            "columns:\n"
            "  - {name: region_code, type: string, description: A code.}\n"
            "  - {name: note, type: string, description: Free text about the region.}\n"
        )
    (models / "zz.yml").write_text(
        "version: 1\nsource: {format: parquet, location: x.parquet}\n"
        "table: {name: zz, description: Last.}\n"
        "columns:\n"
        "  - {name: area, type: string, description: An area., synonyms: [region]}\n"
        "  - {name: region, type: string, description: The region.}\n"
    )
    out = root / "site"
    result = tarvix_run("docs", str(root / "project"), "--out", str(out))
    assert result.returncode == 0, result.stderr
    return out


def test_search_ranks_exact_names_then_synonyms_then_parts_then_descriptions(browser, crowded_site):
    from selenium.webdriver.common.by import By

    browser.get((crowded_site / "index.html").as_uri())
    browser.find_element(By.ID, "search").send_keys("region")
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#search-results a"))
    groups = [h.text for h in browser.find_elements(By.CSS_SELECTOR, "#search-results h2")]
    # 60 names holding it, 60 descriptions (zz.region's counts once, as a name): each group
    # shows its first ten.
    assert groups == [
        "Name (1)",
        "Synonym (1)",
        "Part of a name (60, the first 10 shown)",
        "Description (60, the first 10 shown)",
    ]
    hits = [a.text.split() for a in browser.find_elements(By.CSS_SELECTOR, "#search-results a")]
    assert hits[:2] == [["COLUMN", "zz.region"], ["COLUMN", "zz.area"]]
    assert len(hits) == 22


def test_a_metric_page_filters_its_dimensions(browser, shop_site):
    from selenium.webdriver.common.by import By

    browser.get((shop_site / "metrics" / "orders.revenue.html").as_uri())
    rows = "#dimensions tbody th a"
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, rows))
    browser.find_element(By.ID, "dimension-filter").send_keys("market")  # a synonym
    wait(
        browser,
        lambda d: [a.text for a in d.find_elements(By.CSS_SELECTOR, rows)] == ["customers.region"],
    )
    field = browser.find_element(By.ID, "dimension-filter")
    field.clear()
    field.send_keys("nothing like it")
    wait(browser, lambda d: not d.find_elements(By.CSS_SELECTOR, rows))
    assert "No dimension matches." in browser.find_element(By.ID, "dimension-list").text
