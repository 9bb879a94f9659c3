#!/usr/bin/env python3
"""Guessing from outside, through the doors (figures, not a test).

    regulation_doors.py [--attempts N] [--doors web,ssh,dial] [--users known,unknown]

with QV_BUILD_DIR (default build/release) and QV_SOURCE_DIR (default the
checkout). For each door -- webgated (form posts), sshd with pam_logongate
(keyboard-interactive over a private sshd on loopback) and dialhost (a TCP
caller) -- N wrong passcodes for one user from one address (127.0.0.2), each
followed by a wrong passcode from an address of a pool that never reaches
the ban (127.0.1.x, 4 attempts each), so banned and judged refusals are
timed side by side; then the same for a user the token store does not know
(127.0.0.4, pool 127.0.2.x). Reports per door and user: the medians and
10th-90th percentiles of the banned and of the wrong answers' times, how
many banned answers differ from every wrong one (the bytes a caller sees,
with the varying handle cookie taken out, at the same point of the dialog),
and whether the known user signed in from a third address (127.0.0.3)
half-way. The token's own counters are set out of the way (keladmin settings
--next-after 1000 --disable-after 1000) so that only the regulation refuses;
its limits are the defaults (5 failures of a user from an address, 30 from
an address). Runs as root (sshd, nss_wrapper and pam_wrapper as the sshd
test uses them); exit status 1 when a banned answer differs or the sign-in
failed.
"""
import argparse
import ctypes
import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD = os.path.abspath(os.environ.get("QV_BUILD_DIR", os.path.join(SOURCE, "build/release")))
os.environ["QV_BUILD_DIR"] = BUILD
sys.path.insert(0, os.path.join(SOURCE, "web/host/tests"))
sys.path.insert(0, os.path.join(SOURCE, "logon/testing"))

ATTACKER, SIGNER, STRANGER = "127.0.0.2", "127.0.0.3", "127.0.0.4"
USER_MAXIMUM = 5  # RegulationUserMaximum's default
USERS = ("known", "unknown")


def pool(net, i):
    """The i-th address of a pool whose addresses each make USER_MAXIMUM - 1
    attempts: wrong passcodes that are judged, never banned."""
    return f"127.0.{net}.{i // (USER_MAXIMUM - 1) + 1}"


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1) + 0.5))]


def spread(times):
    return (f"median {statistics.median(times) * 1000:6.1f} ms"
            f" (p10-p90 {pct(times, .1) * 1000:6.1f}-{pct(times, .9) * 1000:6.1f})")


def run(door, name, attempts):
    """For a known and an unknown user: `attempts` wrong passcodes from one
    address, each followed by one from a pool address (a wrong passcode that
    is judged, at the same moment); the known user signs in from another
    address half-way. Prints the figures; True when the banned answers are
    the wrong ones' and the sign-in worked."""
    ok = True
    for who, source, user, net in (("known", ATTACKER, "alice", 1), ("unknown", STRANGER, "mallory", 2)):
        if who not in USERS:
            continue
        banned, wrong, signed = [], [], None
        for i in range(attempts):
            (banned if i >= USER_MAXIMUM else wrong).append(door.attempt(source, user, "9999"))
            wrong.append(door.attempt(pool(net, i), user, "9999"))
            if pool(net, i + 1) != pool(net, i):
                door.drop(pool(net, i))  # no session left waiting (sshd's MaxStartups)
            if who == "known" and i == attempts // 2:
                signed = door.sign_in(SIGNER)
        door.hang_up()
        seen = {a for a, _ in wrong}
        odd = [a for a, _ in banned if a not in seen]
        line = (f"{name:5} {who:8} banned {len(banned):3} {spread([t for _, t in banned])};"
                f" wrong {len(wrong):3} {spread([t for _, t in wrong])};"
                f" banned answers a wrong passcode never got: {len(odd)}")
        if signed is not None:
            line += f"; signed in from {SIGNER} meanwhile: {'yes' if signed else 'NO'}"
        print(line, flush=True)
        for a in sorted(set(odd))[:3]:
            print(f"      for instance {a[:300]!r}; a wrong passcode got e.g. {sorted(seen)[0][:300]!r}")
        ok &= not odd and signed is not False
    return ok


def timed(f):
    t0 = time.perf_counter()
    answer = f()
    return answer, time.perf_counter() - t0


# ---- webgated ---------------------------------------------------------------

EXT = "/Lantra/webgate.dll"


def web_post(port, source, fields, cookie):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        body = urllib.parse.urlencode(fields)
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if cookie:
            headers["Cookie"] = cookie
        conn.request("POST", EXT, body, headers)
        r = conn.getresponse()
        data = r.read().decode("utf-8", "replace")
        cookies = [v for k, v in r.getheaders() if k.lower() == "set-cookie"]
        return r.status, data, cookies
    finally:
        conn.close()


class Web:
    """Form posts to webgated; each address keeps the handle cookie it got."""

    def __init__(self, d, port):
        self.d, self.port, self.cookies = d, port, {}

    def attempt(self, source, user, pin):
        def post():
            status, body, cookies = web_post(self.port, source, {"username": user, "passcode": pin + self.d.code(),
                                                                 "referrer": "/"}, self.cookies.get(source))
            for c in cookies:
                if c.startswith("KelHandle="):
                    self.cookies[source] = c.split(";", 1)[0]
            # The handle's number changes from one exchange to the next; the
            # rest is what a browser sees.
            names = sorted(c.split("=", 1)[0] + ("=0" if c.startswith("KelHandle=0;") else "") for c in cookies)
            return f"{status} {names} " + re.sub(r"KelHandle=\d+", "KelHandle=N", body)
        # The tokencode is read before the clock starts.
        self.d.code()
        return timed(post)

    def sign_in(self, source):
        _, _, cookies = web_post(self.port, source, {"username": "alice", "passcode": "1234" + self.d.code(),
                                                     "referrer": "/"}, None)
        return any(c.startswith("vexa-local=") and not c.startswith("vexa-local=;") for c in cookies)

    def drop(self, source):
        self.cookies.pop(source, None)

    def hang_up(self):
        self.cookies.clear()


def run_web(attempts):
    import door
    d = door.Door(os.path.join(BUILD, "bin"), SOURCE, user="alice")
    try:
        d.tool("keladmin", "settings", "--next-after", "1000", "--disable-after", "1000")
        set_pin(d.env, d.root, "alice", "1234", door.FAKE_TIME - 30)
        code = d.code()
        d.code = lambda: code  # the clock stands still for webgated
        return run(Web(d, d.start()), "web", attempts)
    finally:
        d.close()


# ---- sshd with pam_logongate ---------------------------------------------------


class Ssh:
    """ssh clients on a pty, one session per address while sshd keeps it."""

    def __init__(self, w, sl, pexpect):
        self.w, self.sl, self.pexpect, self.sessions = w, sl, pexpect, {}

    def login(self, user, source):
        child = self.pexpect.spawn(
            "ssh", ["-F", "/dev/null", "-p", str(self.w.port), "-b", source, "-o", "StrictHostKeyChecking=no",
                    "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                    "-o", "PreferredAuthentications=keyboard-interactive",
                    "-o", "NumberOfPasswordPrompts=1", "-l", user, "127.0.0.1"],
            encoding="utf-8", timeout=30)
        child.expect("Password: ")
        child.sendline(self.sl.PASSWORD)
        child.expect("Enter PASSCODE: ")
        return child

    def attempt(self, source, user, pin):
        child = self.sessions.pop(source, None) or self.login(user, source)
        code = self.w.code()  # real time here
        t0 = time.perf_counter()
        child.sendline(pin + code)
        k = child.expect(["Enter PASSCODE: ", "Permission denied", "Too many authentication failures",
                          self.pexpect.EOF])
        took = time.perf_counter() - t0
        # What came back: the module's message, if any, and the next prompt
        # or the end.
        answer = child.before.strip() + ["<prompt>", "<denied>", "<denied>", "<end>"][k]
        if k == 0:
            self.sessions[source] = child
        else:
            child.expect(self.pexpect.EOF)
            child.close()
        return answer, took

    def sign_in(self, source):
        c = self.login("alice", source)
        c.sendline(self.sl.PIN + self.w.code())
        try:
            self.sl.expect_shell(c)
            return True
        except self.pexpect.ExceptionPexpect:
            print(f"      sign-in from {source}: {c.before!r}")
            return False

    def drop(self, source):
        c = self.sessions.pop(source, None)
        if c:
            c.close(force=True)

    def hang_up(self):
        for c in self.sessions.values():
            c.close(force=True)
        self.sessions.clear()


def run_ssh(attempts):
    try:
        import sshd_logon_test as sl
    except SystemExit:
        print("ssh   skipped: needs root, sshd, ssh and python3-pexpect")
        return True
    import pexpect
    w = sl.World()
    popen = subprocess.Popen

    def with_mallory(args, *rest, **kw):
        # A system user the token store does not know, in the user list
        # before sshd reads it.
        if args and args[0] == sl.SSHD:
            with open(os.path.join(w.root, "passwd")) as f:
                alice = [line for line in f if line.startswith("alice:")][0]
            with open(os.path.join(w.root, "passwd"), "a") as f:
                f.write("mallory" + alice[len("alice"):].replace(":4242:4242:Alice:", ":4243:4242:Mallory:"))
        return popen(args, *rest, **kw)
    try:
        subprocess.Popen = with_mallory
        try:
            w.set_up()
        finally:
            subprocess.Popen = popen
        w.tool("keladmin", "settings", "--next-after", "1000", "--disable-after", "1000")
        return run(Ssh(w, sl, pexpect), "ssh", attempts)
    finally:
        w.tear_down()


# ---- dialhost ------------------------------------------------------------------


class Caller:
    def __init__(self, port, source):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
        self.buf = b""

    def expect(self, *texts):
        """Reads until one of `texts` (bytes) or the end; (index or -1, what came before it)."""
        while True:
            for i, t in enumerate(texts):
                at = self.buf.find(t)
                if at >= 0:
                    before, self.buf = self.buf[:at], self.buf[at + len(t):]
                    return i, before
            # Acknowledged at once: dialhost writes an answer in pieces, and a
            # delayed acknowledgement would hold the next piece ~40 ms.
            self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            data = self.s.recv(4096)
            if not data:
                before, self.buf = self.buf, b""
                return -1, before
            self.buf += data

    def send(self, text):
        self.s.sendall(text.encode() + b"\r")

    def close(self):
        self.s.close()


class Dial:
    """TCP callers of dialhost, one call per address while dialhost keeps it."""

    def __init__(self, port, code):
        self.port, self.code, self.calls = port, code, {}

    def call(self, user, source):
        c = Caller(self.port, source)
        c.expect(b"Username: ")
        c.send(user)
        c.expect(b"DOMAIN: ")
        c.send("lab")
        if c.expect(b"PASSCODE: ")[0] != 0:
            raise RuntimeError("no passcode prompt")
        return c

    def attempt(self, source, user, pin):
        c = self.calls.pop(source, None) or self.call(user, source)
        t0 = time.perf_counter()
        c.send(pin + self.code)
        k, before = c.expect(b"PASSCODE: ", b"Username: ")
        took = time.perf_counter() - t0
        if k == 0:
            self.calls[source] = c
        else:
            c.close()
        return before.decode("utf-8", "replace") + ["<end>", "<prompt>", "<username>"][k + 1], took

    def sign_in(self, source):
        c = self.call("alice", source)
        c.send("1234" + self.code)
        k, _ = c.expect(b"PASSCODE Accepted", b"Access Denied")
        c.close()
        return k == 0

    def drop(self, source):
        c = self.calls.pop(source, None)
        if c:
            c.close()

    def hang_up(self):
        for c in self.calls.values():
            c.close()
        self.calls.clear()


def run_dial(attempts):
    root = tempfile.mkdtemp(prefix="regulation_dial.")
    env = dict(os.environ, TAVRIK_ROOT=root, TAVRIK_FAKE_TIME="1700000000", TAVRIK_EVENT_SYSLOG="0")

    def tool(*args):
        return subprocess.run([os.path.join(BUILD, "bin", args[0]), *args[1:]], env=env, check=True,
                              capture_output=True, text=True).stdout.strip()

    proc = None
    try:
        tool("keladmin", "init")
        tool("keladmin", "settings", "--next-after", "1000", "--disable-after", "1000")
        tool("keladmin", "add", "alice")
        tool("keladmin", "assign", "alice")
        set_pin(env, root, "alice", "1234", 1700000000 - 30)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proc = subprocess.Popen([os.path.join(BUILD, "bin", "dialhost"), "--listen", f"127.0.0.1:{port}",
                                 "--library", os.path.join(BUILD, "lib", "libdialgate.so"),
                                 "--program", "/bin/true"],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = proc.stdout.readline()
        if b"ready" not in line:
            raise RuntimeError("dialhost did not start: %r" % line)
        return run(Dial(port, tool("keladmin", "code", "alice")), "dial", attempts)
    finally:
        if proc:
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(root, ignore_errors=True)


def set_pin(env, root, user, pin, at):
    """Takes a new token out of new-PIN mode as its first logon would, at
    `at`, in a child (the library keeps its root for the process)."""
    pid = os.fork()
    if pid:
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise RuntimeError("setting the PIN failed")
        return
    os.environ.update(TAVRIK_ROOT=root, TAVRIK_FAKE_TIME=str(at))
    try:
        lib = ctypes.CDLL(os.path.join(BUILD, "lib", "libauthclient.so"))
        handle = ctypes.c_uint32()
        assert lib.QV_Init(ctypes.byref(handle)) == 0
        code = subprocess.run([os.path.join(BUILD, "bin", "keladmin"), "code", user, "--time", str(at)],
                              env=dict(env, TAVRIK_ROOT=root), check=True, capture_output=True,
                              text=True).stdout.strip()
        assert lib.QV_Check(handle, code.encode(), user.encode()) == 5  # new PIN required
        assert lib.QV_Pin(handle, pin.encode()) == 6  # accepted
        lib.QV_Close(handle)
    except BaseException:  # noqa: BLE001 - the child reports by its status
        os._exit(1)
    os._exit(0)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--attempts", type=int, default=200)
    p.add_argument("--doors", default="web,ssh,dial")
    p.add_argument("--users", default="known,unknown")
    a = p.parse_args()
    global USERS
    USERS = tuple(a.users.split(","))
    ok = True
    for d in a.doors.split(","):
        ok &= {"web": run_web, "ssh": run_ssh, "dial": run_dial}[d](a.attempts)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
