"""Every shipped web page, in every shipped language, filled the way the web
agent fills it and shown in headless Chromium in the light and the dark
scheme: a screenshot of each is kept in SHOTS/pages, and each page must read
well (an empty message takes no room, every button's text reaches WCAG AA
contrast, a page with a user-name field gives it the focus, a prompt page's
message looks like what it is).

    pages_gallery_test.py SRCDIR SHOTS
"""
import os
import re
import sys
import tempfile

if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
    print("chromium or chromedriver missing: skipped")
    sys.exit(77)

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door import Checks, chromium, contrast  # noqa: E402

srcdir, shots = sys.argv[1:3]
shots = os.path.join(shots, "pages")
os.makedirs(shots, exist_ok=True)
pages_dir = os.path.join(srcdir, "packaging/web")
check = Checks()


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
            .replace("'", "&#39;"))


def fill(template, values):
    """The agent's filler: %s and %d in turn, %N$s by position, %% a percent."""
    out, turn, i = [], 0, 0
    while i < len(template):
        m = re.compile(r"%(?:([1-9][0-9]?)\$)?([sd%])").match(template, i)
        if not m:
            out.append(template[i])
            i += 1
            continue
        if m.group(2) == "%":
            out.append("%")
        elif m.group(1):
            out.append(escape(str(values[int(m.group(1)) - 1])))
        else:
            out.append(escape(str(values[turn])))
            turn += 1
        i = m.end()
    return "".join(out)


RULE = " Your PIN must be 4 to 8 digits."


def prompt(message, kind, user=""):
    return [message, "/Lantra/webgate.dll", user, "/secure/", 8, 8, 0, 4, 8, 0, "", kind]


# (file, values, what the page shows) for each state worth seeing.
STATES = [
    ("passcode.htm", prompt("", "error"), "first"),
    ("passcode.htm", prompt("Access denied: the user name or passcode is wrong.", "error", "alice"), "denied"),
    ("passcode.htm", prompt("Your new PIN is set. Wait for the code on your token to change, then sign in with "
                            "the new PIN and the new code.", "done", "alice"), "pin-set"),
    ("passcode.htm", prompt("You are signed out.", "done"), "signed-out"),
    ("passcdro.htm", prompt("", "error", "CORP\\alice"), "first"),
    ("nextprn.htm", prompt("", "error", "alice"), "first"),
    ("newpin.htm", prompt(RULE, "note", "alice"), "first"),
    ("newpin.htm", prompt("The two PINs you typed are not the same." + RULE, "error", "alice"), "mismatch"),
    ("newpin1.htm", prompt("", "error", "alice"), "first"),
    ("newpin2.htm", prompt(RULE, "note", "alice"), "first"),
    ("showsys.htm", ["73915604", "/secure/"], "shown"),
    ("error.htm", ["The authentication service is not available. Please try again later."], "shown"),
    ("flterror.htm", [], "shown"),
    ("grpdeny.htm", ["alice", "/Lantra/webgate.dll?Logoff?referrer=/secure/"], "shown"),
    ("multidom.htm", ["/secure/"], "shown"),
    ("redirect.htm", ["/secure/"], "shown"),
    ("sslredir.htm", ["https://www.example.com/secure/"], "shown"),
    ("forbidden.htm", [], "shown"),
    ("notfound.htm", [], "shown"),
]


def scheme(driver, name):
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                           {"features": [{"name": "prefers-color-scheme", "value": name}]})


driver = None
work = tempfile.mkdtemp(prefix="qv-pages-")
try:
    driver = chromium(os.path.join(work, "chromium"), "700,760")
    for lang, sub in (("en", ""), ("fr", "nls/fr")):
        for name, values, state in STATES:
            with open(os.path.join(pages_dir, sub, name), encoding="utf-8") as f:
                page = fill(f.read(), values)
            path = os.path.join(work, "%s-%s-%s.html" % (lang, name[:-4], state))
            with open(path, "w", encoding="utf-8") as f:
                f.write(page)
            what = "%s %s (%s)" % (lang, name, state)
            driver.get("file://" + path)
            for message in driver.find_elements(By.CSS_SELECTOR, "p.msg"):
                if message.text == "":
                    check(not message.is_displayed(), what + ": an empty message takes no room")
                elif len(values) == 12:
                    kind = values[11]
                    check(kind in message.get_attribute("class").split(), what + ": the message is a " + kind)
            users = driver.find_elements(By.ID, "username")
            if users and users[0].get_attribute("readonly") is None:
                check(driver.switch_to.active_element.get_attribute("id") == "username",
                      what + ": the user-name field has the focus")
            for colours in ("light", "dark"):
                scheme(driver, colours)
                for b in driver.find_elements(By.CSS_SELECTOR, "button"):
                    ratio = contrast(b.value_of_css_property("color"), b.value_of_css_property("background-color"))
                    check(ratio >= 4.5, "%s, %s: button contrast %.2f:1 (WCAG AA: 4.5:1)" % (what, colours, ratio))
                for m in driver.find_elements(By.CSS_SELECTOR, "p.msg"):
                    if m.is_displayed():
                        ratio = contrast(m.value_of_css_property("color"),
                                         driver.find_element(By.TAG_NAME, "main").value_of_css_property(
                                             "background-color"))
                        check(ratio >= 4.5, "%s, %s: message contrast %.2f:1" % (what, colours, ratio))
                driver.save_screenshot(os.path.join(shots, "%s-%s-%s-%s.png" % (lang, name[:-4], state, colours)))
            scheme(driver, "light")
finally:
    if driver:
        driver.quit()
for f in check.failures:
    print("FAILED:", f)
print("%d failed" % len(check.failures))
sys.exit(1 if check.failures else 0)
