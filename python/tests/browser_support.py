"""A headless Chromium driven through Selenium for the page tests, and the server they talk to.

The browser tests are slow to start: they run where the slow tests run (not with
TARVIX_ENGINES=off, as the test command sets for every interpreter but the newest) and are
skipped when Selenium, Chromium or its driver is missing. Every test saves screenshots of the
pages it saw into TARVIX_SCREENSHOTS (a temporary directory when unset), to look at.
"""

import contextlib
import os
import shutil
import tempfile
from pathlib import Path

import pytest
from cli_support import COMMAND, started

SLOW_OFF = os.environ.get("TARVIX_ENGINES", "").lower() in ("0", "off", "no", "false")
CHROMIUM = next(
    filter(None, (shutil.which(name) for name in ("chromium", "chromium-browser"))), None
)
CHROMEDRIVER = shutil.which("chromedriver")


def skip_reason():
    if SLOW_OFF:
        return "browser tests are slow tests: TARVIX_ENGINES=off"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "needs selenium (python/tests/engines/requirements.txt)"
    if CHROMIUM is None or CHROMEDRIVER is None:
        return "needs Debian's chromium and chromium-driver"
    return None


SKIP = skip_reason()
needs_browser = pytest.mark.skipif(SKIP is not None, reason=SKIP or "")


@pytest.fixture(scope="session")
def screenshots():
    folder = os.environ.get("TARVIX_SCREENSHOTS") or tempfile.mkdtemp(prefix="tarvix-screenshots-")
    Path(folder).mkdir(parents=True, exist_ok=True)
    return Path(folder)


@pytest.fixture(scope="module")
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1280,900",
        "--lang=en-US",
    ):
        options.add_argument(argument)
    # Both paths given, so Selenium looks nothing up on the network.
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


def wait(driver, condition, seconds=15):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, seconds).until(lambda d: condition(d))


def screenshot(driver, folder, name, width=1280):
    """The whole page at `width` pixels, saved as NAME.png."""
    driver.set_window_size(width, 900)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(width, min(max(height, 600) + 120, 6000))
    path = folder / f"{name}.png"
    driver.save_screenshot(str(path))
    driver.set_window_size(1280, 900)
    return path


@contextlib.contextmanager
def serving(path, *args, env=None):
    """`tarvix serve PATH --port 0 ARGS…`; yields its base URL once it listens."""
    with started(
        [COMMAND, "serve", path, "--port", "0", *args], r"(http://[^ ]+:\d+)$", env=env
    ) as found:
        yield found.group(1)
