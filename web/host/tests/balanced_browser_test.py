"""Headless Chromium signs in through an nginx that balances round-robin over
two webgated sharing one Redis (Debian's redis-server on a private socket)
and one state key, so that the passcode, new-PIN and next-tokencode forms
land on alternating instances: every sign-in completes; one instance killed
in the middle of a sign-in leaves it to the other; with Redis stopped a step
gets the error page, and sign-ins work again once it is back. Screenshots
of every page are kept in SHOTS. With --module the nginx is the one whose
webgate module judges each request, proxying the forms to both webgated.

    balanced_browser_test.py BINDIR SRCDIR SHOTS [--module]
"""
import os
import shutil
import signal
import subprocess
import sys
import time

for tool in ("/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/sbin/nginx", "/usr/bin/redis-server", "/usr/bin/unshare"):
    if not os.path.exists(tool):
        print("%s missing: skipped" % tool)
        sys.exit(77)

if os.geteuid() != 0:
    print("the second webgated mounts the shared token store as root: skipped")
    sys.exit(77)

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door import Checks, Door, chromium, click_and_wait, screenshots, submit_form  # noqa: E402
from nginx import Nginx  # noqa: E402

bindir, srcdir, shots = sys.argv[1:4]
with_module = "--module" in sys.argv[4:]
module = os.path.abspath(os.path.join(bindir, "../lib/ngx_http_webgate_module.so"))
if with_module and not os.path.exists(module):
    print("the nginx module is not built: skipped")
    sys.exit(77)
shots = os.path.join(shots, "balanced-module" if with_module else "balanced")
os.makedirs(shots, exist_ok=True)


class Redis:
    def __init__(self, directory):
        self.dir = directory
        self.socket = os.path.join(directory, "redis.sock")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/redis-server", "--port", "0", "--unixsocket", self.socket,
                                      "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir", self.dir,
                                      "--logfile", os.path.join(self.dir, "redis.log")])
        for _ in range(250):
            if os.path.exists(self.socket):
                return
            time.sleep(0.02)
        raise RuntimeError("redis-server did not start")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None
            if os.path.exists(self.socket):
                os.unlink(self.socket)


class Instance:
    """A second webgated as on another machine: a copy of the first one's
    root (the same site secret), with the token store shared as a database
    would be: the first root's store directory is mounted over the copy's in
    a mount namespace of this webgated alone (the store refuses a linked
    directory)."""

    def __init__(self, door, global_lines, site_lines):
        self.root = door.root + "-b"
        shutil.copytree(door.root, self.root, symlinks=True, ignore=shutil.ignore_patterns("redis*", "ports", "*.sock"))
        tokens = "var/lib/tavrik/tokens"
        env = dict(door.env)
        env["TAVRIK_ROOT"] = self.root
        self.access = os.path.join(self.root, "access.log")
        open(self.access, "w").close()
        conf = os.path.join(self.root, "webgated.conf")
        self.socket = os.path.join(self.root, "nginx.sock")
        with open(conf, "w") as f:
            f.write("access_log %s\nworkers 2\n%ssite 1\n  listen 127.0.0.1:0\n  listen unix:%s\n  document_root %s\n"
                    "  protect /secure\n%s" % (self.access, global_lines, self.socket, door.www, site_lines))
        ports = os.path.join(self.root, "ports")
        self.log_path = os.path.join(self.root, "webgated.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            ["/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
             'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", os.path.join(door.root, tokens),
             os.path.join(self.root, tokens), os.path.join(door.bin, "webgated"), "--config", conf,
             "--ports-file", ports], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(300):
            if (os.path.exists(ports) and os.path.getsize(ports)) or self.proc.poll() is not None:
                break
            time.sleep(0.02)
        tcp = [line.split()[-1] for line in open(ports).read().splitlines() if " unix:" not in line]
        self.port = int(tcp[-1].rsplit(":", 1)[1])

    def close(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
            self.proc = None
        shutil.rmtree(self.root, ignore_errors=True)


door = Door(bindir, srcdir)
# nginx reaches each webgated through that one's own socket.
site_lines = "" if with_module else "  forward_auth /_door_auth\n"
door.site_lines = site_lines + door.nginx_listen
door.tool("keladmin", "add", "erin", "--min", "4", "--max", "8", "--mode", "1")
door.tool("keladmin", "assign", "erin")
redis = Redis(door.root)
other = front = driver = None
check = Checks()
failures = check.failures
try:
    redis.start()
    key = os.path.join(door.root, "state.key")
    with open(key, "w") as f:
        f.write(os.urandom(32).hex() + "\n")
    os.chmod(key, 0o600)
    global_lines = "state_store unix:%s\nstate_store_timeout 300\nstate_key_file %s\n" % (redis.socket, key)
    door.start(global_lines=global_lines)
    other = Instance(door, global_lines, site_lines)
    if with_module:
        front = Nginx(door.root, door.www, [door.socket, other.socket], module=module, env=door.env)
    else:
        front = Nginx(door.root, door.www, [door.socket, other.socket],
                      os.path.join(door.src, "packaging/nginx/webgated-auth.conf"))
    base = "http://127.0.0.1:%d" % front.port
    driver = chromium(os.path.join(door.root, "chromium"), "900,800")
    shot = screenshots(driver, shots)

    def submit(fields):
        submit_form(driver, fields)

    def posts(path):
        return open(path).read().count('"POST /Lantra/')

    def sign_out():
        click_and_wait(driver, driver.find_element(By.ID, "logoff"))
        driver.get(base + "/secure/")

    # The first sign-in of a new token: passcode, new PIN, passcode and next
    # tokencode, four posts over the two instances.
    driver.get(base + "/secure/")
    shot("passcode")
    check(driver.title.startswith("Sign in"), "the protected page asks for a passcode")
    submit({"username": "demo", "passcode": door.code()})
    shot("new-pin")
    check(driver.find_elements(By.NAME, "newpin") != [], "a new token asks for a new PIN")
    submit({"newpin": "12", "nextprn": "12"})
    shot("new-pin-too-short")
    check(driver.find_elements(By.NAME, "newpin") != [], "a PIN of the wrong length asks again, wherever it lands")
    submit({"newpin": "2468", "nextprn": "2468"})
    shot("pin-set")
    check("Your new PIN is set." in driver.page_source, "the new PIN is taken")
    submit({"username": "demo", "passcode": "2468" + door.code(60)})
    shot("next-tokencode")
    check(driver.find_elements(By.NAME, "nextprn") != [], "a code out of step asks for the next tokencode")
    submit({"nextprn": door.code(90)})
    shot("protected")
    check("The protected page" in driver.page_source, "signed in: the protected page")
    a, b = posts(os.path.join(door.root, "access.log")), posts(other.access)
    check(a >= 1 and b >= 1, "the forms were posted to both instances (%d and %d)" % (a, b))

    # One instance killed between the passcode and the next tokencode.
    sign_out()
    submit({"username": "demo", "passcode": "2468" + door.code(120)})
    shot("next-tokencode-before-kill")
    check(driver.find_elements(By.NAME, "nextprn") != [], "the second sign-in waits for the next tokencode")
    door.proc.send_signal(signal.SIGKILL)
    door.proc.wait(timeout=10)
    door.proc = None
    submit({"nextprn": door.code(150)})
    shot("protected-after-kill")
    check("The protected page" in driver.page_source, "the other instance finished the sign-in")

    # Redis stopped in the middle of a sign-in: the error page; once it is
    # back, a new user's first sign-in (new PIN, next tokencode) completes.
    sign_out()
    redis.stop()
    submit({"username": "demo", "passcode": "2468" + door.code(180)})
    shot("redis-down")
    check("The authentication service is not available" in driver.page_source,
          "with Redis stopped the step gets the error page")
    redis.start()
    for _ in range(3):  # a connection is tried again at most once a second
        for _ in range(60):
            driver.get(base + "/secure/")
            if driver.find_elements(By.NAME, "passcode"):
                break
            time.sleep(0.1)
        submit({"username": "erin", "passcode": door.code(user="erin")})
        if driver.find_elements(By.NAME, "newpin"):
            break
        time.sleep(1)
    shot("new-pin-after-redis")
    check(driver.find_elements(By.NAME, "newpin") != [], "after Redis came back a new token asks for a new PIN")
    submit({"newpin": "1357", "nextprn": "1357"})
    check("Your new PIN is set." in driver.page_source, "the new PIN is taken")
    submit({"username": "erin", "passcode": "1357" + door.code(60, user="erin")})
    check(driver.find_elements(By.NAME, "nextprn") != [], "a code out of step asks for the next tokencode")
    submit({"nextprn": door.code(90, user="erin")})
    shot("protected-after-redis")
    check("The protected page" in driver.page_source, "after Redis came back a sign-in completes")
finally:
    if driver:
        driver.quit()
    if front:
        front.stop()
    if failures:
        print(door.tool("keladmin", "list"), door.tool("keladmin", "regulation", "list"))
        for log in (os.path.join(door.root, "webgated.log"), other.log_path if other else None):
            if log and os.path.exists(log):
                print(open(log).read())
    if other:
        other.close()
    redis.stop()
    door.close()
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
