"""webgated against hostile peers, from outside the process: an upstream
that answers with lies, garbage, interim answers and stalls; clients that
stay silent, trickle their head, stall their body, read a large file slowly
or open more connections than their share. After each, the door still
answers a fresh client correctly, with bounded memory.

    robustness_test.py BINDIR SRCDIR
"""
import os
import resource
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door import Checks, Door  # noqa: E402

bindir, srcdir = sys.argv[1:3]
# A sanitized webgated sets freed memory aside for a while, which its
# resident size would count: it keeps little aside here.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
check = Checks()
WAIT = 30  # the longest any wait on webgated may last before a check fails


def connect(port, source="127.0.0.1", rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(WAIT)
    s.connect(("127.0.0.1", port))
    return s


class Reader:
    """Reads answers off one connection strictly by their framing: a body is
    exactly Content-Length bytes, so a wrong length shows in the next answer."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def answer(self, head_request=False):
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1."):
            raise ValueError("not an answer: %r" % lines[0][:60])
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        length = 0
        if not head_request and status not in (204, 304) and status >= 200:
            if "content-length" not in headers:
                raise ValueError("no Content-Length")
            length = int(headers["content-length"][0])
        while len(self.buf) < length:
            self._more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, headers, body


def request(method, target, extra=""):
    return ("%s %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (method, target, extra)).encode()


def get(port, target, source="127.0.0.1"):
    s = connect(port, source)
    try:
        s.sendall(request("GET", target, "Connection: close\r\n"))
        return Reader(s).answer()
    finally:
        s.close()


def closed_by_peer(sock, seconds=WAIT):
    """True once the peer closes (EOF or reset) within `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([sock], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            return False
        try:
            if not sock.recv(65536):
                return True
        except (ConnectionResetError, BrokenPipeError):
            return True
    return False


def count_closed(socks, enough, seconds=WAIT):
    """How many of `socks` the peer closed, waiting until `enough` are."""
    closed = set()
    end = time.monotonic() + seconds
    while len(closed) < enough and time.monotonic() < end:
        open_ones = [s for s in socks if s not in closed]
        ready, _, _ = select.select(open_ones, [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        for s in ready:
            try:
                if not s.recv(65536):
                    closed.add(s)
            except (ConnectionResetError, BrokenPipeError):
                closed.add(s)
    return len(closed)


def close_all(door, socks):
    for s in socks:
        s.close()
    door.close()


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# ---------------------------------------------------------------- upstream

# The upstream's answer for each path: raw bytes, then what it does next
# ("close", or "stall" for longer than upstream_timeout).
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
HOSTILE = {
    "/x-head-length-text": (b"HTTP/1.1 200 OK\r\nX-Head-Length: abc\r\nContent-Length: 5\r\n\r\nhello", "close"),
    "/x-head-length-zero": (b"HTTP/1.1 200 OK\r\nX-Head-Length: 0\r\nContent-Length: 5\r\n\r\nhello", "close"),
    "/x-head-length-huge": (b"HTTP/1.1 200 OK\r\nX-Head-Length: 99999999999999999999999999\r\n"
                            b"Content-Length: 5\r\n\r\nhello", "close"),
    "/continue-first": (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter", "close"),
    "/switch": (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\nxx", "close"),
    "/odd-status": (b"HTTP/1.1 700 Odd\r\nContent-Length: 2\r\n\r\nxx", "close"),
    "/no-content-with-body": (b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "close"),
    "/chunked": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "close"),
    "/short-body": (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", "close"),
    "/stall-in-body": (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", "stall"),
    "/stall-in-head": (b"HTTP/1.1 200 OK\r\nContent-Le", "stall"),
    "/garbage": (b"NOT HTTP AT ALL\r\n\r\n", "close"),
    "/huge-header": (b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 70000 + b"\r\nContent-Length: 2\r\n\r\nxx", "close"),
    "/head": (b"HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n", "close"),
}
# Long answers with their length: announced and sent bytes.
PATTERN = bytes(range(256))
LONG = {"/long": (48 << 20, 48 << 20), "/long-cut": (48 << 20, 2 << 20)}

# What the client gets: status and body (None: not checked).
EXPECTED = {
    "/x-head-length-text": (200, b"hello"),
    "/x-head-length-zero": (200, b"hello"),
    "/x-head-length-huge": (200, b"hello"),
    "/continue-first": (200, b"after"),
    "/switch": (502, None),
    "/odd-status": (502, None),
    "/no-content-with-body": (204, b""),
    "/chunked": (200, b"abcde"),
    "/short-body": (502, None),
    "/stall-in-body": (502, None),
    "/stall-in-head": (502, None),
    "/garbage": (502, None),
    "/huge-header": (502, None),
}


class Upstream:
    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(WAIT)
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(4096)
                if not more:
                    return
                data += more
            path = data.split(b" ", 2)[1].decode()
            path = path[len("/public"):] if path.startswith("/public/") else path
            if path in LONG:
                # Sent as the door takes it: a reader that stops stops this.
                length, sent = LONG[path]
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % length)
                block = PATTERN * (1 << 12)
                for _ in range(sent // len(block)):
                    conn.sendall(block)
                return
            answer, then = HOSTILE.get(path, (OK, "close"))
            conn.sendall(answer)
            if then == "stall":
                self.stop.wait(8)
        except OSError:
            pass
        finally:
            conn.close()


def hostile_upstream():
    upstream = Upstream()
    door = Door(bindir, srcdir)
    try:
        door.start(content="  upstream 127.0.0.1:%d\n" % upstream.port, global_lines="upstream_timeout 2\n")
        for path, (status, body) in EXPECTED.items():
            # Each on a kept-alive connection: the next answer on it must be
            # framed right after this one.
            s = connect(door.port)
            try:
                r = Reader(s)
                s.sendall(request("GET", "/public" + path))
                got, headers, got_body = r.answer()
                s.sendall(request("GET", "/public/ok"))
                after = r.answer()
                check(got == status and (body is None or got_body == body) and after[0] == 200 and after[2] == b"ok",
                      "upstream %s: the client gets %d%s and the connection stays in step (got %d %r, then %d %r)"
                      % (path, status, "" if body is None else " %r" % body, got, got_body[:20], after[0], after[2]))
            except (OSError, ValueError, EOFError) as e:
                check(False, "upstream %s: %s" % (path, e))
            finally:
                s.close()
            if door.proc.poll() is not None:
                check(False, "webgated is still running after the upstream's %s" % path)
                return
        # The answer to a HEAD has the upstream's length and no body, at once.
        s = connect(door.port)
        try:
            r = Reader(s)
            s.sendall(request("HEAD", "/public/head"))
            status, headers, _ = r.answer(head_request=True)
            s.sendall(request("GET", "/public/ok"))
            after = r.answer()
            check(status == 200 and headers.get("content-length") == ["12345"] and after[2] == b"ok",
                  "a HEAD through the upstream has its length and no body (got %d %s, then %r)"
                  % (status, headers.get("content-length"), after[2]))
        except (OSError, ValueError, EOFError) as e:
            check(False, "a HEAD through the upstream: %s" % e)
        finally:
            s.close()
        # A long answer is relayed as it comes: slow readers hold a chunk
        # each, not the answer; a reader that reads gets it all, exactly.
        before = rss_kib(door.proc.pid)
        readers = []
        for _ in range(10):
            s = connect(door.port, rcvbuf=4096)
            s.sendall(request("GET", "/public/long"))
            s.recv(1024)
            readers.append(s)
        try:
            s = connect(door.port)
            r = Reader(s)
            s.sendall(request("GET", "/public/long"))
            status, _, body = r.answer()
            s.sendall(request("GET", "/public/ok"))
            after = r.answer()
            s.close()
            whole = body == PATTERN * ((48 << 20) // 256)
            check(status == 200 and whole and after[2] == b"ok",
                  "a 48 MiB upstream answer arrives whole and in step (%d, %d bytes)" % (status, len(body)))
            growth = (rss_kib(door.proc.pid) - before) // 1024
            check(growth < 64, "ten slow readers of it grow resident memory by %d MiB, under 64 MiB (480 read whole)"
                  % growth)
        finally:
            for s in readers:
                s.close()
        # Cut short after its head: the client sees the connection close
        # before the announced length, never a next answer in its place.
        s = connect(door.port)
        try:
            s.sendall(request("GET", "/public/long-cut"))
            Reader(s).answer()
            cut = "not cut"
        except EOFError:
            cut = "closed"
        except (OSError, ValueError) as e:
            cut = str(e)
        finally:
            s.close()
        check(cut == "closed", "an upstream answer cut short closes the client's connection (%s)" % cut)
        check(door.proc.poll() is None, "webgated outlived every hostile upstream answer")
    finally:
        upstream.stop.set()
        upstream.listener.close()
        door.close()


# ---------------------------------------------------------------- clients

def exhaustion():
    """Slow readers of a large file, silent connections beyond one client's
    share and stalled bodies at once: a fresh client is served, memory and
    descriptors stay bounded. webgated starts with a low soft descriptor
    limit, as a service without LimitNOFILE would."""
    door = Door(bindir, srcdir)
    big = os.path.join(door.www, "public/big.bin")
    with open(big, "wb") as f:
        f.truncate(100 << 20)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    held = []
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        try:
            door.start(global_lines="max_connections_per_client 40\n")
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        # Raised for every connection and descriptor the hard limit allows.
        limits = open("/proc/%d/limits" % door.proc.pid).read()
        line = [ln for ln in limits.splitlines() if ln.startswith("Max open files")][0].split()
        check(line[3] == line[4], "webgated raises its soft descriptor limit to the hard one (%s)" % line[3:5])
        check(get(door.port, "/public/1k.txt")[0] == 200, "a first client is served")
        before = rss_kib(door.proc.pid)
        readers = []
        for _ in range(10):
            s = connect(door.port, "127.0.0.3", rcvbuf=4096)
            s.sendall(request("GET", "/public/big.bin"))
            readers.append(s)
        for s in readers:
            s.recv(1024)  # a first piece, then nothing more
        held += readers
        stalled = []
        for _ in range(20):
            s = connect(door.port, "127.0.0.4")
            s.sendall(request("POST", "/public/form", "Content-Length: %d\r\n" % (1 << 20)) + b"x" * (512 << 10))
            stalled.append(s)
        held += stalled
        silent = []
        for _ in range(300):
            silent.append(connect(door.port, "127.0.0.1"))
        held += silent
        status, _, body = get(door.port, "/public/1k.txt", source="127.0.0.2")
        check(status == 200 and len(body) == 1024, "a fresh client is served meanwhile (%d)" % status)
        growth = (rss_kib(door.proc.pid) - before) // 1024
        # Reading the large file whole would take 1000 MiB; the stalled bodies
        # hold 10 MiB.
        check(growth < 64, "resident memory grows by %d MiB, under 64 MiB" % growth)
        refused = count_closed(silent, 300 - 40)
        check(refused >= 300 - 40, "connections beyond one client's 40 are closed (%d of 300)" % refused)
        fds = open_descriptors(door.proc.pid)
        check(fds < 40 + 10 + 20 + 40, "webgated holds %d descriptors" % fds)
        # A slow reader that takes its time still gets the whole file, right.
        r = readers[0]
        r.settimeout(WAIT)
        received = 0
        deadline = time.monotonic() + 120
        while received < (100 << 20) and time.monotonic() < deadline:
            data = r.recv(1 << 20)
            if not data:
                break
            received += len(data)
        check(received + 1024 >= (100 << 20), "a slow reader gets the whole 100 MiB file in the end (%d)" % received)
        check(door.proc.poll() is None, "webgated is still running")
    finally:
        close_all(door, held)


def slow_clients():
    door = Door(bindir, srcdir)
    try:
        door.start(global_lines="header_timeout 1\nbody_timeout 1\nmax_body_size 1k\n")
        # A head trickled a few bytes at a time is cut off.
        s = connect(door.port)
        s.sendall(b"GET /public/1k.txt HTTP/1.1\r\nHost: localhost\r\n")
        cut = False
        for _ in range(200):
            try:
                s.sendall(b"X-Slow: 1\r\n")
            except OSError:
                cut = True
                break
            if closed_by_peer(s, 0.3):
                cut = True
                break
        s.close()
        check(cut, "a client trickling its head is closed")
        s = connect(door.port)
        check(closed_by_peer(s), "a silent connection is closed after header_timeout")
        s.close()
        s = connect(door.port)
        s.sendall(request("POST", "/public/form", "Content-Length: 100\r\n") + b"only some")
        check(closed_by_peer(s), "a stalled body is closed after body_timeout")
        s.close()
        # Bodies over max_body_size: told so, by length or as they grow.
        for what, extra, body in (
                ("announced", "Content-Length: 2048\r\n", b""),
                ("chunked", "Transfer-Encoding: chunked\r\n", (b"400\r\n" + b"y" * 1024 + b"\r\n") * 3 + b"0\r\n\r\n")):
            s = connect(door.port)
            try:
                s.sendall(request("POST", "/Lantra/webgate.dll", extra) + body)
                status = Reader(s).answer()[0]
            except (OSError, ValueError, EOFError) as e:
                status = str(e)
            s.close()
            check(status == 413, "a body over max_body_size (%s) gets 413 (%s)" % (what, status))
        # A client that waits for leave to send its body is given it.
        s = connect(door.port)
        s.sendall(request("POST", "/public/form", "Content-Length: 5\r\nExpect: 100-continue\r\n"))
        r = Reader(s)
        interim = r.answer()[0]
        s.sendall(b"hello")
        final = r.answer()[0]
        s.close()
        check(interim == 100 and final == 405, "Expect: 100-continue gets 100, then the answer (%d, %d)"
              % (interim, final))
        check(get(door.port, "/public/1k.txt")[0] == 200, "a fresh client is served")
    finally:
        door.close()


def per_client_caps():
    """One address gets its share; a trusted proxy, carrying many clients, is
    not capped."""
    door = Door(bindir, srcdir, site_lines="  trusted_proxy 127.0.0.5\n")
    held = []
    try:
        door.start(global_lines="max_connections_per_client 2\n")
        for source, opened, served in (("127.0.0.6", 4, 2), ("127.0.0.5", 6, 6)):
            socks = [connect(door.port, source) for _ in range(opened)]
            held += socks
            ok = 0
            for s in socks:
                try:
                    s.sendall(request("GET", "/public/1k.txt"))
                    ok += Reader(s).answer()[0] == 200
                except (OSError, ValueError, EOFError):
                    pass
            check(ok == served, "%s: %d of %d connections served (%d expected)" % (source, ok, opened, served))
    finally:
        close_all(door, held)


def long_files():
    """Files longer than what goes out in one write: whole, by range, HEAD."""
    door = Door(bindir, srcdir)
    data = bytes((i * 7 + i // 251) % 256 for i in range(300000))
    with open(os.path.join(door.www, "public/long.bin"), "wb") as f:
        f.write(data)
    try:
        door.start()
        s = connect(door.port)
        r = Reader(s)
        s.sendall(request("GET", "/public/long.bin"))
        whole = r.answer()
        s.sendall(request("GET", "/public/long.bin", "Range: bytes=1000-200999\r\n"))
        part = r.answer()
        s.sendall(request("HEAD", "/public/long.bin"))
        head = r.answer(head_request=True)
        s.sendall(request("GET", "/public/1k.txt"))
        after = r.answer()
        s.close()
        check(whole[0] == 200 and whole[2] == data, "a long file is served whole")
        check(part[0] == 206 and part[2] == data[1000:201000], "a long range is served exactly")
        check(head[0] == 200 and head[1].get("content-length") == ["300000"], "HEAD announces the length")
        check(after[0] == 200 and len(after[2]) == 1024, "the connection stays in step")
    finally:
        door.close()


for part in (hostile_upstream, slow_clients, per_client_caps, long_files, exhaustion):
    try:
        part()
    except Exception as e:  # noqa: BLE001 - a part that breaks is a failed check, the others still run
        check(False, "%s: %r" % (part.__name__, e))
if check.failures:
    print("%d check(s) failed" % len(check.failures))
    sys.exit(1)
print("all checks passed")
