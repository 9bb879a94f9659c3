#!/usr/bin/env python3
"""Concurrent PAM logons through pam_dcfilter.so against one promptsvc.

    bench/policy/pam_load.py [BUILD_DIR] [--logons N] [--concurrency C]

In a private root (root CA, controller certificate, the token user "demo"):
one promptsvc on loopback with scripted answers; a first logon prompts and
leaves a session certificate at the workstation; then N pamtester logons
(default 200), C at a time (default 20), each answered from that cached
certificate. Prints logons per second and p50/p99 latency; exit status 0
when every logon succeeded without a prompt. Bounded: at most 2000 logons
and 120 seconds.

Every logon comes from the same workstation, so the per-workstation lock
lets one challenge run at a time: the figure is the cost of one cached
challenge, queued.
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
src = os.path.dirname(os.path.dirname(here))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(src, "build/release"))
    ap.add_argument("--logons", type=int, default=200)
    ap.add_argument("--concurrency", type=int, default=20)
    a = ap.parse_args()
    logons = max(1, min(a.logons, 2000))
    build = os.path.abspath(a.build)
    bindir, libdir = os.path.join(build, "bin"), os.path.join(build, "lib")
    root = tempfile.mkdtemp(prefix="pam_load.")
    env = dict(os.environ, TAVRIK_ROOT=root, LD_LIBRARY_PATH=libdir, TAVRIK_EVENT_SYSLOG="0")
    svc = None
    try:
        def run(*cmd):
            subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        run(os.path.join(src, "tools/demo/setup-root"), root, bindir, "--user", "demo")
        run(os.path.join(bindir, "keladmin"), "settings", "--window", "8")
        reg = os.path.join(bindir, "regtool")
        run(reg, "set", r"SOFTWARE\Tavrik\Accounts", "Domain", "sz", "DEMO")
        run(reg, "set", r"SOFTWARE\Tavrik\QVNetwork", "Enabled", "dword", "2")

        def code(step):
            t = int(time.time()) + 30 * step
            return subprocess.run([os.path.join(bindir, "keladmin"), "code", "demo", "--time",
                                   str(t)], env=env, check=True, capture_output=True,
                                  text=True).stdout.strip()

        script, record = os.path.join(root, "script"), os.path.join(root, "record")
        with open(script, "w") as f:
            f.write("dialog 101 ok 1003=%s\n" % code(0))
            f.write("dialog 102 ok 1009=1010 1011=1234 1012=1234\n")
            f.write("dialog 101 ok 1003=1234%s\n" % code(1))
        os.makedirs(os.path.join(root, "pam.d"))
        with open(os.path.join(root, "pam.d/netsvc"), "w") as f:
            f.write("auth required pam_permit.so\n")
            f.write("account required %s/pam_dcfilter.so\n" % libdir)
            f.write("account required pam_permit.so\n")
        svc_env = dict(env, TAVRIK_UI="scripted", TAVRIK_UI_SCRIPT=script, TAVRIK_UI_RECORD=record,
                       TAVRIK_INPUT_DESKTOP="Default", TAVRIK_TRACE_LEVEL="8",
                       TAVRIK_TRACE_DEST="2")
        out = open(os.path.join(root, "promptsvc.out"), "w")
        svc = subprocess.Popen([os.path.join(bindir, "promptsvc")], env=svc_env, stdout=out,
                               stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while "Listening on port" not in open(os.path.join(root, "promptsvc.out")).read():
            if time.time() > deadline or svc.poll() is not None:
                sys.exit("promptsvc did not start")
            time.sleep(0.05)

        pam_env = dict(env, LD_PRELOAD="libpam_wrapper.so", PAM_WRAPPER="1",
                       PAM_WRAPPER_SERVICE_DIR=os.path.join(root, "pam.d"))

        def logon(_):
            start = time.monotonic()
            rc = subprocess.run(["pamtester", "-I", "rhost=127.0.0.1", "netsvc", "demo",
                                 "acct_mgmt"], env=pam_env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, timeout=60).returncode
            return rc, time.monotonic() - start

        if logon(0)[0] != 0:
            sys.exit("the first logon failed")
        prompts = len(open(record).readlines())

        latencies, failures = [], 0
        begin = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=a.concurrency) as pool:
            futures = [pool.submit(logon, i) for i in range(logons)]
            for f in concurrent.futures.as_completed(futures, timeout=120):
                rc, seconds = f.result()
                failures += rc != 0
                latencies.append(seconds)
        elapsed = time.monotonic() - begin
        latencies.sort()
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
        extra = len(open(record).readlines()) - prompts
        print("logons=%d concurrency=%d seconds=%.2f logons/s=%.1f p50=%.0fms p99=%.0fms "
              "failures=%d prompts=%d" % (logons, a.concurrency, elapsed, logons / elapsed,
                                          p(0.5), p(0.99), failures, extra))
        return 0 if failures == 0 and extra == 0 else 1
    finally:
        if svc is not None:
            svc.terminate()
            try:
                svc.wait(15)
            except subprocess.TimeoutExpired:
                svc.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
