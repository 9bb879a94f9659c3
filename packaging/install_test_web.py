#!/usr/bin/python3
"""Signs in through the web door in headless Chromium, inside the install
test's container, as a person would after following the guide.

  install_test_web.py SHOTS NAME URL USER PIN [NAME URL USER PIN ...]

Each NAME opens URL (a protected page) in a fresh browser, answers the
passcode page with PIN and the token's current tokencode (`keladmin code`),
and must end on the protected page. Screenshots of every page go to
SHOTS/NAME-N-STEP.png. Prints one FIGURE line per sign-in; exits 1 when one
fails. Every wait ends.
"""
import os
import subprocess
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

KELADMIN = "/opt/tavrik/bin/keladmin"
# The guide's protected page.
PROTECTED = "<h1>Protected</h1>"


def code(user):
    out = subprocess.run([KELADMIN, "code", user, "--time", str(int(time.time()))], capture_output=True, text=True,
                         timeout=20, check=True).stdout
    return out.strip().split()[-1]


def chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # The guide's example site is www.example.com: this machine.
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=900,800",
              "--no-first-run", "--disable-extensions", "--user-data-dir=" + profile,
              "--host-resolver-rules=MAP www.example.com 127.0.0.1"):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    return driver


def field(driver, name):
    found = driver.find_elements(By.NAME, name)
    return found[0] if found else None


def loaded(driver):
    WebDriverWait(driver, 30).until(lambda d: d.execute_script("return document.readyState") == "complete")


def submit(driver, values):
    # A page can still be replacing its document when its fields are first
    # found (Chromium then answers that the node "does not belong to the
    # document"): the form is filled again from the page as it stands.
    for attempt in range(3):
        try:
            loaded(driver)
            for name, value in values.items():
                box = field(driver, name)
                if box is None:
                    raise WebDriverException("no field " + name)
                box.clear()
                box.send_keys(value)
            button = driver.find_element(By.CSS_SELECTOR, "button[type=submit], input[type=submit]")
            button.click()
            break
        except WebDriverException:
            if attempt == 2:
                raise
            time.sleep(0.5)
    WebDriverWait(driver, 30).until(lambda d: gone(button))


def gone(element):
    """Whether the page that held `element` has gone. Chromium reports a
    node of a replaced document in more than one way (stale, or "does not
    belong to the document"): any error asking about it means gone."""
    try:
        element.is_enabled()
        return False
    except WebDriverException:
        return True


def sign_in(shots, name, url, user, pin):
    """True once the browser shows the protected page."""
    driver = chromium("/tmp/chromium-" + name)
    step = [0]

    def shot(what):
        step[0] += 1
        driver.save_screenshot(os.path.join(shots, "%s-%d-%s.png" % (name, step[0], what)))

    try:
        driver.get(url)
        loaded(driver)
        shot("passcode")
        if field(driver, "passcode") is None:
            print("%s: %s did not ask for the passcode" % (name, url))
            return False
        submit(driver, {"username": user, "passcode": pin + code(user)})
        for _ in range(3):
            if PROTECTED in driver.page_source:
                shot("protected")
                return True
            shot("answer")
            if field(driver, "nextprn") is not None:
                # The next tokencode: wait for it.
                first = code(user)
                deadline = time.time() + 70
                while code(user) == first and time.time() < deadline:
                    time.sleep(1)
                submit(driver, {"nextprn": code(user)})
            else:
                break
        print("%s: ended on %s: %s" % (name, driver.current_url, driver.page_source[:400]))
        return False
    except WebDriverException as e:
        print("%s: %s" % (name, e))
        return False
    finally:
        driver.quit()


def main(argv):
    if len(argv) < 5 or (len(argv) - 1) % 4:
        sys.exit(__doc__)
    shots = argv[0]
    os.makedirs(shots, exist_ok=True)
    status = 0
    for i in range(1, len(argv), 4):
        name, url, user, pin = argv[i:i + 4]
        start = time.time()
        ok = sign_in(shots, name, url, user, pin)
        print("FIGURE web sign-in %s: %s in %.1f s (%s)" % (name, "protected page shown" if ok else "FAILED",
                                                           time.time() - start, url))
        status = status or (0 if ok else 1)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
