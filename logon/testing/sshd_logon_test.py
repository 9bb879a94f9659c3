#!/usr/bin/env python3
"""A user logging in over ssh through pam_unix and pam_logongate.so.

A real sshd listens on a loopback port with a PAM stack (pam_wrapper) of
pam_unix then pam_logongate.so; the user comes from nss_wrapper. An ssh
client on a pty (pexpect) logs in through keyboard-interactive: password,
passcode, shell. Exit status 77 when the test cannot run here (not root, no
sshd or pexpect).
"""
import ctypes
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
BUILD = os.environ.get("QV_BUILD_DIR", os.getcwd())
SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
PASSWORD = "secret"
PIN = "2468"
RESERVE = "Reserve-1234"

try:
    import pexpect
except ImportError:
    sys.exit(SKIP)
if os.geteuid() != 0 or not os.path.exists(SSHD) or not shutil.which("ssh"):
    sys.exit(SKIP)


def run(*args, stdin=None, env=None):
    subprocess.run(args, check=True, input=stdin, env=env, stdout=subprocess.DEVNULL,
                   text=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class World:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="sshd_logon.")
        os.chmod(self.root, 0o755)  # the user's shell starts in a home below it
        self.env = dict(os.environ, TAVRIK_ROOT=self.root, TAVRIK_EVENT_SYSLOG="0")
        self.env.pop("TAVRIK_FAKE_TIME", None)
        self.sshd = None

    def tool(self, name, *args, stdin=None, env=None):
        run(os.path.join(BUILD, "bin", name), *args, stdin=stdin, env=env or self.env)

    def setting(self, key, name, kind, value):
        self.tool("regtool", "set", key, name, kind, value)

    def set_up(self):
        self.setting(r"SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName",
                     "ComputerName", "sz", "WKS7")
        self.setting(r"SOFTWARE\Tavrik\LOGONGATE", "Enabled", "dword", "2")
        self.tool("keladmin", "init")
        self.tool("keladmin", "add", "alice", "--mode", "2", "--min", "4", "--max", "8")
        self.tool("keladmin", "assign", "alice")
        self.set_pin()
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        os.chown(home, 4242, 4242)
        hashed = subprocess.run(["openssl", "passwd", "-6", PASSWORD], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open("/etc/passwd") as f:
            system = f.read()
        with open(os.path.join(self.root, "passwd"), "w") as f:
            f.write(system)
            for name in ("alice", "CORP\\alice"):
                f.write(f"{name}:{hashed}:4242:4242:Alice:{home}:/bin/sh\n")
        shutil.copy("/etc/group", os.path.join(self.root, "group"))
        with open(os.path.join(self.root, "group"), "a") as f:
            f.write("alice:x:4242:\n")
        pam = os.path.join(self.root, "pam.d")
        os.makedirs(pam)
        with open(os.path.join(pam, "sshd"), "w") as f:
            f.write("auth requisite pam_unix.so\n"
                    f"auth required {BUILD}/lib/pam_logongate.so root={self.root}\n"
                    "account required pam_permit.so\n"
                    "session required pam_permit.so\n"
                    "password required pam_deny.so\n")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
            os.path.join(self.root, "hostkey"))
        os.makedirs("/run/sshd", exist_ok=True)
        self.port = free_port()
        config = os.path.join(self.root, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\n"
                    f"HostKey {self.root}/hostkey\nPidFile {self.root}/sshd.pid\n"
                    "UsePAM yes\nKbdInteractiveAuthentication yes\n"
                    "PasswordAuthentication no\nPubkeyAuthentication no\n"
                    "AuthenticationMethods keyboard-interactive\nPermitRootLogin no\n"
                    "StrictModes no\nUseDNS no\nPrintMotd no\nPrintLastLog no\n"
                    "LoginGraceTime 60\nMaxAuthTries 1\n")
        sshd_env = dict(self.env,
                        LD_PRELOAD="libpam_wrapper.so:libnss_wrapper.so", PAM_WRAPPER="1",
                        PAM_WRAPPER_SERVICE_DIR=pam,
                        NSS_WRAPPER_PASSWD=os.path.join(self.root, "passwd"),
                        NSS_WRAPPER_GROUP=os.path.join(self.root, "group"))
        # sshd clears the environment of its PAM stack: the root is the
        # module's argument.
        self.sshd = subprocess.Popen([SSHD, "-D", "-e", "-r", "-f", config], env=sshd_env,
                                     stderr=open(os.path.join(self.root, "sshd.log"), "w"))
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.1)
        raise RuntimeError("sshd did not start")

    def set_pin(self):
        """Takes the new token out of new-PIN mode, as its first logon would,
        one time step ago (so the logon's own tokencode is a fresh one)."""
        earlier = int(time.time()) - 30
        os.environ.update(TAVRIK_ROOT=self.root, TAVRIK_FAKE_TIME=str(earlier))
        lib = ctypes.CDLL(os.path.join(BUILD, "lib", "libauthclient.so"))
        handle = ctypes.c_uint32()
        assert lib.QV_Init(ctypes.byref(handle)) == 0
        code = self.code(earlier)
        assert lib.QV_Check(handle, code.encode(), b"alice") == 5  # new PIN required
        assert lib.QV_Pin(handle, PIN.encode()) == 6  # accepted
        lib.QV_Close(handle)

    def code(self, at=None):
        when = ["--time", str(at)] if at is not None else []
        return subprocess.run([os.path.join(BUILD, "bin", "keladmin"), "code", "alice"] + when,
                              env=self.env, check=True, capture_output=True,
                              text=True).stdout.strip()

    def ssh(self, user):
        return pexpect.spawn(
            "ssh", ["-F", "/dev/null", "-p", str(self.port), "-o", "StrictHostKeyChecking=no",
                    "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                    "-o", "PreferredAuthentications=keyboard-interactive",
                    "-o", "NumberOfPasswordPrompts=1", "-l", user, "127.0.0.1"],
            encoding="utf-8", timeout=30)

    def events(self, code):
        path = os.path.join(self.root, "var", "log", "tavrik", "events.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [e for e in map(json.loads, f) if e["code"] == code]

    def tear_down(self):
        if self.sshd:
            self.sshd.terminate()
            self.sshd.wait(10)
        # pam_wrapper copies the stack to /tmp/pam.?; a stopped sshd leaves it.
        for copy in glob.glob("/tmp/pam.?"):
            try:
                with open(os.path.join(copy, "sshd")) as f:
                    ours = self.root in f.read()
            except OSError:
                ours = False
            if ours:
                shutil.rmtree(copy, ignore_errors=True)
        shutil.rmtree(self.root, ignore_errors=True)


def expect_shell(child):
    child.sendline("echo LOGGED_IN_$((40+2))")
    child.expect("LOGGED_IN_42")
    child.sendline("exit")
    child.expect(pexpect.EOF)


def passcode_lets_the_user_in(w):
    child = w.ssh("alice")
    child.expect("Password: ")
    child.sendline(PASSWORD)
    child.expect("Enter PASSCODE: ")
    child.sendline(PIN + w.code())
    expect_shell(child)
    assert len(w.events("0x40000BC1")) == 1


def wrong_passcode_is_refused(w):
    child = w.ssh("alice")
    child.expect("Password: ")
    child.sendline(PASSWORD)
    for _ in range(3):
        child.expect("Enter PASSCODE: ")
        child.sendline("99990000")
    child.expect(["Permission denied", "Too many authentication failures"])
    child.expect(pexpect.EOF)
    assert len(w.events("0xC0000BBD")) == 1


def reserve_password_when_the_server_cannot_be_reached(w):
    key = r"SOFTWARE\Tavrik\LOGONGATE"
    w.setting(key, "UseKelProxy", "sz", "1")
    w.tool("logongate-admin", "reserve-password", "set", "--option", "on",
           stdin=RESERVE + "\n")
    child = w.ssh("CORP\\alice")
    child.expect("Password: ")
    child.sendline(PASSWORD)
    child.expect("Reserve Password: ")
    child.sendline(RESERVE)
    expect_shell(child)
    assert len(w.events("0x40000BC6")) == 1


def main():
    failures = 0
    for case in (passcode_lets_the_user_in, wrong_passcode_is_refused,
                 reserve_password_when_the_server_cannot_be_reached):
        w = World()
        try:
            w.set_up()
            case(w)
            print(f"[ OK ] {case.__name__}")
        except Exception as error:  # noqa: BLE001 - report and go on
            failures += 1
            print(f"[FAIL] {case.__name__}: {error!r}")
            log = os.path.join(w.root, "sshd.log")
            if os.path.exists(log):
                print(open(log).read()[-3000:])
        finally:
            w.tear_down()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
