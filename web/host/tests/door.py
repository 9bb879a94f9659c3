"""A private root with a token user and a running webgated, for the web
door's browser, nginx and benchmark scripts."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

FAKE_TIME = 1111111111


class Door:
    def __init__(self, bindir, srcdir, user="demo", pin=None, site_lines="", fake_time=True):
        self.bin = os.path.abspath(bindir)
        self.src = os.path.abspath(srcdir)
        self.root = tempfile.mkdtemp(prefix="tavrik-door.")
        self.env = dict(os.environ)
        self.env["TAVRIK_ROOT"] = self.root
        self.env["TAVRIK_WEB_DIR"] = os.path.join(self.src, "packaging/web")
        self.env["LD_LIBRARY_PATH"] = os.path.join(self.bin, "../lib")
        self.env.pop("NOTIFY_SOCKET", None)
        if fake_time:
            self.env["TAVRIK_FAKE_TIME"] = str(FAKE_TIME)
        self.fake_time = fake_time
        self.proc = None
        self.www = os.path.join(self.root, "srv/www")
        os.makedirs(os.path.join(self.www, "secure"))
        os.makedirs(os.path.join(self.www, "public"))
        with open(os.path.join(self.www, "secure/index.html"), "w") as f:
            f.write("<!DOCTYPE html><html><head><title>Protected</title></head>"
                    "<body><h1>The protected page</h1><p>Only signed-in users see this.</p>"
                    "<p><a id=\"logoff\" href=\"/Lantra/webgate.dll?Logoff?referrer=/secure/\">Sign out</a></p>"
                    "</body></html>\n")
        with open(os.path.join(self.www, "secure/1k.txt"), "w") as f:
            f.write("x" * 1023 + "\n")
        with open(os.path.join(self.www, "public/1k.txt"), "w") as f:
            f.write("x" * 1023 + "\n")
        with open(os.path.join(self.www, "index.html"), "w") as f:
            f.write("<!DOCTYPE html><html><body><p><a href=\"/secure/\">Protected page</a></p></body></html>\n")
        self.tool("keladmin", "init")
        self.tool("keladmin", "add", user, "--min", "4", "--max", "8", "--mode", "1")
        self.tool("keladmin", "assign", user)
        self.user = user
        self.site_lines = site_lines
        # Where nginx reaches webgated (a site's "listen unix:" line).
        self.socket = os.path.join(self.root, "nginx.sock")
        self.nginx_listen = "  listen unix:%s\n" % self.socket

    def tool(self, name, *args):
        return subprocess.run([os.path.join(self.bin, name), *args], env=self.env, check=True,
                              capture_output=True, text=True).stdout

    def code(self, offset=0, user=None):
        now = FAKE_TIME if self.fake_time else int(time.time())
        return self.tool("keladmin", "code", user or self.user, "--time", str(now + offset)).strip()

    def start(self, listen="127.0.0.1:0", extra="", global_lines="", content=None, workers=2, access_log=True):
        """`content` replaces the document root line (an upstream, say)."""
        if content is None:
            content = "  document_root %s\n" % self.www
        conf = os.path.join(self.root, "webgated.conf")
        with open(conf, "w") as f:
            f.write("%sworkers %d\n%ssite 1\n  listen %s\n%s"
                    "  protect /secure\n%s%s" % ("access_log %s/access.log\n" % self.root if access_log else "", workers,
                                                  global_lines, listen, content, self.site_lines, extra))
        ports = os.path.join(self.root, "ports")
        if os.path.exists(ports):
            os.unlink(ports)  # a restart's ports are the new process's
        self.log = open(os.path.join(self.root, "webgated.log"), "w")
        self.proc = subprocess.Popen([os.path.join(self.bin, "webgated"), "--config", conf, "--ports-file", ports],
                                     env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(3000):  # a minute: long enough under valgrind
            if os.path.exists(ports) and os.path.getsize(ports):
                break
            if self.proc.poll() is not None:
                raise RuntimeError("webgated stopped: " + open(self.log.name).read())
            time.sleep(0.02)
        tcp = [line.split()[-1] for line in open(ports).read().splitlines() if " unix:" not in line]
        self.port = int(tcp[-1].rsplit(":", 1)[1])
        return self.port

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
            self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class Checks:
    """Prints each check; keeps the failed ones."""

    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        print(("ok    " if cond else "FAIL  ") + what)
        if not cond:
            self.failures.append(what)


def click_and_wait(driver, element, seconds=20):
    """Clicks and waits until the browser has left the page: a click returns
    before the next page is there. Chromium reports an element of a page that
    is gone in more than one way, so any error asking about it means gone."""
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.support.ui import WebDriverWait

    def gone(_):
        try:
            element.is_enabled()
            return False
        except WebDriverException:
            return True

    element.click()
    WebDriverWait(driver, seconds).until(gone)


def submit_form(driver, fields, button="button[type=submit]"):
    """Types `fields` (name: value) into the page's visible boxes and submits."""
    from selenium.webdriver.common.by import By
    for name, value in fields.items():
        box = driver.find_element(By.NAME, name)
        if box.get_attribute("type") != "hidden":
            box.clear()
            box.send_keys(value)
    click_and_wait(driver, driver.find_element(By.CSS_SELECTOR, button))


def screenshots(driver, folder):
    """A function that keeps the page as folder/NN-name.png, numbered in turn."""
    step = [0]

    def shot(name):
        step[0] += 1
        driver.save_screenshot(os.path.join(folder, "%02d-%s.png" % (step[0], name)))
    return shot


def contrast(fg, bg):
    """The WCAG contrast ratio of two CSS colours as a browser reports them
    ("rgb(r, g, b)" or "rgba(r, g, b, a)"; an alpha is taken as opaque)."""
    def luminance(css):
        parts = css[css.index("(") + 1:css.index(")")].split(",")[:3]
        lin = []
        for p in parts:
            c = float(p) / 255
            lin.append(c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4)
        return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]
    a, b = sorted((luminance(fg), luminance(bg)), reverse=True)
    return (a + 0.05) / (b + 0.05)


def chromium(profile, size="900,800"):
    """Headless Chromium through Debian's chromium-driver."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=" + size,
              "--no-first-run", "--disable-extensions", "--user-data-dir=" + profile):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(20)
    return driver
