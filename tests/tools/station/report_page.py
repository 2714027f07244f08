#!/usr/bin/python3
"""Opens a shift report's page in headless Chromium and prints, as one JSON document, the
figures the page shows and what the browser saw of it, then keeps a screenshot.

Usage: report_page.py PAGE SCREENSHOT
"""
import json
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def figures_of(row):
    return {cell.get_attribute("data-figure"): cell.text for cell in row.find_elements(By.CSS_SELECTOR, "[data-figure]")}


def main(page, screenshot):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1200,900", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    with tempfile.TemporaryDirectory(prefix="report-browser-") as profile:
        options.add_argument("--user-data-dir=" + profile)
        driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
        try:
            driver.set_page_load_timeout(20)
            driver.get("file://" + os.path.abspath(page))
            summary = figures_of(driver.find_element(By.ID, "summary"))
            stations = {row.get_attribute("data-station"): figures_of(row)
                        for row in driver.find_elements(By.CSS_SELECTOR, "#stations tr[data-station]")}
            causes = [dict(figures_of(row), state=row.get_attribute("data-state"))
                      for row in driver.find_elements(By.CSS_SELECTOR, "#causes tr[data-state]")]
            pools = {row.get_attribute("data-tag"): figures_of(row)
                     for row in driver.find_elements(By.CSS_SELECTOR, "#pool-levels tr[data-tag]")}
            requeue = [row.get_attribute("data-device")
                       for row in driver.find_elements(By.CSS_SELECTOR, "#requeue-list tr[data-device]")]
            # The bars as drawn: each station's devices summed over its bars, and the bars
            # of a nonzero count that the browser laid out with no height.
            bars, flat = {}, 0
            for bar in driver.find_elements(By.CSS_SELECTOR, "#hour-chart rect.bar"):
                count = int(bar.get_attribute("data-devices"))
                station = bar.get_attribute("data-station")
                bars[station] = bars.get(station, 0) + count
                if count > 0 and bar.rect["height"] <= 0:
                    flat += 1
            fetched = driver.execute_script("return performance.getEntriesByType('resource').length")
            scripts = len(driver.find_elements(By.TAG_NAME, "script"))
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.set_window_size(1200, max(900, int(height) + 200))
            driver.save_screenshot(screenshot)
            json.dump({"title": driver.title, "summary": summary, "stations": stations, "causes": causes,
                       "pools": pools, "requeue": requeue, "bars": bars, "flatBars": flat, "fetched": fetched,
                       "scripts": scripts}, sys.stdout)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
