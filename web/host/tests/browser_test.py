"""Headless Chromium signs in through the passcode page with the demo token:
new PIN, next tokencode, the protected page, sign-out, challenged again.
Checks what a person meets on the way: the focus, the kind of each message
(a fault, a note, a success) and the contrast of the buttons in the light
and the dark scheme. Screenshots of every page are kept in SHOTS. With --nginx the browser talks
to an nginx that asks webgated through auth_request; with --module to an
nginx whose webgate module judges each request itself, webgated answering
only the extension's forms.

    browser_test.py BINDIR SRCDIR SHOTS [--nginx | --module]
"""
import os
import sys

if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
    print("chromium or chromedriver missing: skipped")
    sys.exit(77)

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door import Checks, Door, chromium, click_and_wait, contrast, screenshots, submit_form  # noqa: E402

bindir, srcdir, shots = sys.argv[1:4]
with_nginx = "--nginx" in sys.argv[4:]
with_module = "--module" in sys.argv[4:]
module = os.path.abspath(os.path.join(bindir, "../lib/ngx_http_webgate_module.so"))
if (with_nginx or with_module) and not os.path.exists("/usr/sbin/nginx"):
    print("nginx missing: skipped")
    sys.exit(77)
if with_module and not os.path.exists(module):
    print("the nginx module is not built: skipped")
    sys.exit(77)
if with_nginx:
    shots = os.path.join(shots, "nginx")
if with_module:
    shots = os.path.join(shots, "nginx-module")
os.makedirs(shots, exist_ok=True)
door = Door(bindir, srcdir)
if with_nginx or with_module:
    # nginx reaches webgated through its local socket, as installed.
    door.site_lines = ("  forward_auth /_door_auth\n" if with_nginx else "") + door.nginx_listen
front = None
check = Checks()
failures = check.failures
driver = None
try:
    # nginx and webgated check the same cookies with the secret webgated
    # saves when it makes the site, as on a new installation.
    port = door.start()
    base = "http://127.0.0.1:%d" % port
    if with_module:
        from nginx import Nginx
        front = Nginx(door.root, door.www, door.socket, module=module, env=door.env)
        base = "http://127.0.0.1:%d" % front.port
    if with_nginx:
        from nginx import Nginx
        front = Nginx(door.root, door.www, door.socket, os.path.join(door.src, "packaging/nginx/webgated-auth.conf"))
        base = "http://127.0.0.1:%d" % front.port
    driver = chromium(os.path.join(door.root, "chromium"), "900,800")
    shot = screenshots(driver, shots)

    def submit(fields):
        submit_form(driver, fields)

    def message():
        """The page's message: its classes and its text."""
        m = driver.find_element(By.CSS_SELECTOR, "p.msg")
        return m.get_attribute("class").split(), m.text

    def scheme(name):
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": name}]})

    def buttons_readable(page):
        for name in ("light", "dark"):
            scheme(name)
            for b in driver.find_elements(By.CSS_SELECTOR, "button"):
                ratio = contrast(b.value_of_css_property("color"), b.value_of_css_property("background-color"))
                check(ratio >= 4.5, "%s, %s scheme: button text contrast %.2f:1 (WCAG AA: 4.5:1)" % (page, name, ratio))
            if name == "dark":
                shot(page + "-dark")
        scheme("light")

    driver.get(base + "/secure/")
    shot("passcode")
    check(driver.title.startswith("Sign in"), "the protected page asks for a passcode")
    check(driver.switch_to.active_element.get_attribute("id") == "username", "the user-name field has the focus")
    check(message()[1] == "", "no message before anything was typed")
    buttons_readable("passcode")
    # A new token: the first passcode is the tokencode alone.
    submit({"username": "demo", "passcode": door.code()})
    shot("new-pin")
    check(driver.find_elements(By.NAME, "newpin") != [], "a new token asks for a new PIN")
    kind, text = message()
    check("note" in kind and "error" not in kind and "PIN must be" in text,
          "before any mistake the PIN rule is a note, not an error: %s %r" % (kind, text))
    buttons_readable("new-pin")
    submit({"newpin": "12", "nextprn": "12"})
    shot("new-pin-too-short")
    kind, text = message()
    check("error" in kind and text.endswith("right length. Your PIN must be 4 to 8 digits."),
          "a PIN of the wrong length is an error, then the rule: %s %r" % (kind, text))
    submit({"newpin": "2468", "nextprn": "2468"})
    shot("pin-set")
    kind, text = message()
    check("done" in kind and text.startswith("Your new PIN is set."), "the new PIN is taken: %s %r" % (kind, text))
    check("Wait for the code on your token to change" in text, "after a new PIN the user waits for the next code")
    # A code a few steps ahead asks for the next tokencode.
    submit({"username": "demo", "passcode": "2468" + door.code(150)})
    shot("next-tokencode")
    check(driver.find_elements(By.NAME, "nextprn") != [], "a code out of step asks for the next tokencode")
    submit({"nextprn": door.code(180)})
    shot("protected")
    check("The protected page" in driver.page_source, "signed in: the protected page")
    check(driver.get_cookie("vexa-local") is not None, "the browser holds the cookie")
    if with_module:
        served = open(os.path.join(door.root, "access.log")).read()
        check('"GET /secure/' not in served, "nginx served the protected page itself")
    click_and_wait(driver, driver.find_element(By.ID, "logoff"))
    shot("signed-out")
    check(driver.title.startswith("Sign in"), "after sign-out the page asks again")
    kind, text = message()
    check("done" in kind and text == "You are signed out.", "sign-out is confirmed: %s %r" % (kind, text))
    driver.get(base + "/secure/")
    shot("challenged-again")
    check("The protected page" not in driver.page_source, "the protected page stays closed")
finally:
    if driver:
        driver.quit()
    if front:
        front.stop()
    if failures:
        print(open(os.path.join(door.root, "access.log")).read())
        if with_module and os.path.exists(os.path.join(door.root, "nginx-error.log")):
            print(open(os.path.join(door.root, "nginx-error.log")).read())
    door.close()
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
