"""Headless Chromium opens webgated's local administration page as an
administrator signed in through the door, changes the cookie expiration on
the site page and sees it saved. Screenshots are kept in SHOTS.

    admin_browser_test.py BINDIR SRCDIR SHOTS
"""
import grp
import os
import pwd
import sys

if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
    print("chromium or chromedriver missing: skipped")
    sys.exit(77)

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door import Checks, Door, chromium, contrast, screenshots, submit_form  # noqa: E402

bindir, srcdir, shots = sys.argv[1:4]
shots = os.path.join(shots, "admin")
os.makedirs(shots, exist_ok=True)
# The administrator is this machine's user running the test, in its own primary group.
me = pwd.getpwuid(os.geteuid())
door = Door(bindir, srcdir, user=me.pw_name, site_lines="  protect /lantra-admin\n")
check = Checks()
failures = check.failures
driver = None
try:
    port = door.start(global_lines="admin_page /lantra-admin\nadmin_group %s\n" % grp.getgrgid(me.pw_gid).gr_name)
    base = "http://127.0.0.1:%d" % port
    driver = chromium(os.path.join(door.root, "chromium"), "900,1000")
    shot = screenshots(driver, shots)

    def submit(fields, button="button[type=submit]"):
        submit_form(driver, fields, button)

    driver.get(base + "/lantra-admin/")
    check(driver.title.startswith("Sign in"), "the administration page asks for a passcode")
    submit({"username": me.pw_name, "passcode": door.code()})
    submit({"newpin": "2468", "nextprn": "2468"})
    submit({"username": me.pw_name, "passcode": "2468" + door.code(150)})
    if driver.find_elements(By.NAME, "nextprn"):
        submit({"nextprn": door.code(180)})
    driver.get(base + "/lantra-admin/")
    shot("admin-page")
    check(driver.find_elements(By.ID, "save-site") != [], "the administrator sees the site page")
    # The look of the sign-in pages: the same card and buttons, readable in
    # both schemes.
    check(driver.find_elements(By.CSS_SELECTOR, "main h1") != [], "the page sits on the sign-in pages' card")
    for scheme in ("light", "dark"):
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        button = driver.find_element(By.ID, "save-site")
        ratio = contrast(button.value_of_css_property("color"), button.value_of_css_property("background-color"))
        check(ratio >= 4.5, "%s scheme: button text contrast %.2f:1 (WCAG AA: 4.5:1)" % (scheme, ratio))
        if scheme == "dark":
            shot("admin-page-dark")
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                           {"features": [{"name": "prefers-color-scheme", "value": "light"}]})
    submit({"ExpireAfter": "42"}, "#save-site")
    shot("saved")
    check("Saved." in driver.page_source, "the site page is saved")
    check('name="ExpireAfter" min="1" max="1440" value="42"' in driver.page_source, "the new expiration is shown")
finally:
    if driver:
        driver.quit()
    if failures and os.path.exists(os.path.join(door.root, "access.log")):
        print(open(os.path.join(door.root, "access.log")).read())
    door.close()
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
