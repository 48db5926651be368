#!/usr/bin/python3
"""Drives a running vantel-service (127.0.0.1:3000, 160 descriptors, a request body limit of
BODY_SECONDS (VANTEL_BODY_TIME_LIMIT), the unit "stuck", whose backend this script runs) with
the requests that must end only their own connection: fields longer than the library keeps,
trailers, chunk lines, many fields; bodies that never end or trickle; clients that leave while
their request waits at the backend, also after sending a next request. The step "budget" runs
the clients beside the bodies' budget, with the units "stuck" and "healthy" (both backends run
here): announced bodies that never come or drip, large bodies at a backend that does not
answer, clients that give up while their bodies wait, a client that half-closes.

  request_limits_e2e.py SERVICE_PID BODY_SECONDS

Prints one "FAIL: ..." line per failed check and exits 1 after any.
"""
import os
import re
import selectors
import socket
import subprocess
import sys
import threading
import time

FAKE = os.environ["KV_SOURCE_DIR"] + "/testing/fakes/unit_backend.py"
PID = int(sys.argv[1])
BODY_SECONDS = float(sys.argv[2])
ADDRESS = ("127.0.0.1", 3000)
# Waits for what should happen; generous, as under emulation everything is many times slower.
WAIT = 60
failures = 0


def check(name, want, got):
    global failures
    if want != got:
        failures += 1
        print(f"FAIL: {name}: expected {want!r}, got {got!r}", flush=True)


def connect():
    s = socket.create_connection(ADDRESS, timeout=WAIT)
    return s


def read_all(s, seconds=WAIT):
    """Everything the service sends until it closes (or `seconds` pass: then None)."""
    s.settimeout(seconds)
    got = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                return got
            got += b
    except socket.timeout:
        return None
    except OSError:
        return got


def read_all_of(socks, seconds):
    """read_all for every socket at once: None for those not closed within `seconds`."""
    sel = selectors.DefaultSelector()
    got = {}
    for s in socks:
        s.setblocking(False)
        got[s] = b""
        sel.register(s, selectors.EVENT_READ)
    open_ones = set(socks)
    end = time.monotonic() + seconds
    while open_ones and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            try:
                b = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                b = b""
            if b:
                got[key.fileobj] += b
            else:
                sel.unregister(key.fileobj)
                open_ones.discard(key.fileobj)
    sel.close()
    return [None if s in open_ones else got[s] for s in socks]


def status_of(answer):
    if not answer:
        return answer
    return answer.split(b"\r\n", 1)[0].decode(errors="replace")


def exchange(data, seconds=WAIT):
    """Sends `data` (the peer may stop reading early), returns the first status line."""
    s = connect()
    try:
        s.sendall(data)
    except OSError:
        pass
    try:
        return status_of(read_all(s, seconds))
    finally:
        s.close()


def alive(name):
    check(f"{name}: service running", True, os.path.exists(f"/proc/{PID}/status") and
          "zombie" not in open(f"/proc/{PID}/status").read())
    check(f"{name}: a GET after it", "HTTP/1.1 200 OK",
          exchange(b"GET /config/web-ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))


def open_fds():
    return len(os.listdir(f"/proc/{PID}/fd"))


def cpu_over(seconds):
    """The CPU time (user and system) the service takes in the next `seconds`."""
    def used():
        fields = open(f"/proc/{PID}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    before = used()
    time.sleep(seconds)
    return used() - before


def wait_for(predicate, seconds=WAIT):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


GET = b"GET /config/web-ui/ HTTP/1.1\r\nHost: x\r\n"
CHUNKED = (b"PUT /config/rest/stuck/v1/items/k HTTP/1.1\r\nHost: x\r\n"
           b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")


def long_fields():
    """Fields the HTTP library cannot keep (over 65,533 bytes) are refused with 431; others pass."""
    cases = [
        ("value of 70,000 bytes", GET + b"X-Long: " + b"v" * 70000 + b"\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"),
        ("value of 65,533 bytes", GET + b"X-Long: " + b"v" * 65533 + b"\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK"),
        ("value of 65,534 bytes", GET + b"X-Long: " + b"v" * 65534 + b"\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"),
        ("name of 70,000 bytes", GET + b"X" * 70000 + b": v\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"),
        ("folded value of 3 x 30,000 bytes",
         GET + b"X-Long: " + b"\r\n ".join([b"v" * 30000] * 3) + b"\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"),
        ("20,000 small fields", GET + b"a: b\r\n" * 20000 + b"Connection: close\r\n\r\n",
         "HTTP/1.1 200 OK"),
        ("trailer field of 70,000 bytes",
         CHUNKED + b"2\r\n{}\r\n0\r\nX-Trailer: " + b"t" * 70000 + b"\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"),
        ("trailer of 400 KiB in small fields",
         CHUNKED + b"2\r\n{}\r\n0\r\n" + b"t: u\r\n" * 70000 + b"\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"),
        ("chunk extension of 400 KiB",
         CHUNKED + b"2;" + b"e" * 400000 + b"\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        ("chunked body over the route's limit",
         CHUNKED + (b"f4240\r\n" + b" " * 1000000 + b"\r\n") + b"1\r\n \r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"),
    ]
    for name, data, want in cases:
        check(name, want, exchange(data))
        alive(name)


def slow_bodies():
    """Bodies that do not arrive in time are answered 408 and closed, with every descriptor
    taken by them; a body that trickles in is ended all the same; a prompt one is read."""
    head = (b"PUT /config/rest/stuck/v1/items/k HTTP/1.1\r\nHost: x\r\n"
            b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n")
    socks = []
    for _ in range(150):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(ADDRESS)
        socks.append(s)
    time.sleep(0.5)
    for s in socks:
        s.setblocking(True)
        s.sendall(head + b"abcd")
    start = time.monotonic()
    answers = [status_of(a) for a in read_all_of(socks, WAIT + 3 * BODY_SECONDS)]
    took = time.monotonic() - start
    late = [a for a in answers if a != "HTTP/1.1 408 Request Timeout"]
    check("150 stalled bodies answered 408", [], late[:3])
    if took > WAIT:
        check("150 stalled bodies ended in time", f"<= {WAIT} s", f"{took:.0f} s")
    for s in socks:
        s.close()
    alive("stalled bodies")

    # One byte well inside each body limit, for ever: the limit is for the whole body.
    s = connect()
    s.sendall(head)
    s.settimeout(BODY_SECONDS / 5)
    start, answer = time.monotonic(), b""
    while time.monotonic() - start < 10 * BODY_SECONDS + WAIT / 2:
        try:
            s.sendall(b" ")
            answer = s.recv(4096)
            break
        except socket.timeout:
            continue
        except OSError:
            break
    took = time.monotonic() - start
    check("a trickling body", "HTTP/1.1 408 Request Timeout", status_of(answer))
    if took < BODY_SECONDS * 0.9:
        check("a trickling body gets its time", f">= {BODY_SECONDS} s", f"{took:.1f} s")
    s.close()

    body = b'{"data": "' + b"x" * 999000 + b'"}'
    prompt = head.replace(b"Content-Length: 100", b"Connection: close\r\nContent-Length: %d" % len(body))
    answer = exchange(prompt + body)
    check("a prompt body of about 1 MB is read", True,
          answer is not None and answer.startswith("HTTP/1.1 4") and " 408 " not in answer)


def leaving_clients():
    """Clients whose requests wait at a backend that never answers, and that leave: after a
    next request sent on the same connection, or without one. Their connections are let go; a
    client that stays and sent a next request gets both answers once the backend answers."""
    base = open_fds()
    stays = connect()
    stays.sendall(b"GET /config/rest/stuck/v1/items/stays HTTP/1.1\r\nHost: x\r\n\r\n")
    groups = {"after a next request": [], "without one": []}
    for name, group in groups.items():
        for i in range(40):
            s = connect()
            s.sendall(b"GET /config/rest/stuck/v1/items/k%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
            group.append(s)
    check("120 waiting requests hold their connections", True,
          wait_for(lambda: open_fds() >= base + 81))
    time.sleep(1)
    stays.sendall(b"GET /config/web-ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    for s in groups["after a next request"]:
        s.sendall(GET + b"\r\n")
    for group in groups.values():
        for s in group:
            s.close()
    check("the connections of the 80 clients that left are let go", True,
          wait_for(lambda: open_fds() <= base + 1 + 5))
    print("descriptors: %d before, %d with the clients that stayed" % (base, open_fds()),
          flush=True)
    # The client that stayed has its next request waiting, unread, behind the one at the
    # backend: watching for its going away must leave the service idle meanwhile.
    used = cpu_over(3)
    check("service CPU while a client with a next request waits", True, used < 0.5)
    print(f"service CPU over 3 s while the client that stayed waits: {used:.2f} s", flush=True)
    return stays


def after_release(stays):
    answer = read_all(stays)
    stays.close()
    check("the client that stayed: both answers", [b"HTTP/1.1 200 OK"] * 2,
          re.findall(rb"HTTP/1\.1 [0-9]{3} [A-Za-z ]+", answer or b""))


class Backend:
    """The backend of the unit "stuck" (or another: testing/fakes/unit_backend.py), commanded on
    its stdin."""

    def __init__(self, name="Stuck"):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKE, f"com.quarn.{name}1", f"/com/quarn/{name}1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()
        check("backend ready", True, wait_for(lambda: self.saw("ready")))

    def read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def saw(self, line):
        with self.lock:
            return line in self.lines

    def count(self, prefix):
        with self.lock:
            return sum(1 for line in self.lines if line.startswith(prefix))

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        check(f"backend: {text}", True, wait_for(lambda: self.saw("done " + text)))

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def leaving_and_staying():
    backend = Backend()
    try:
        backend.command("hold")
        stays = leaving_clients()
        backend.command("release")
        after_release(stays)
    finally:
        backend.stop()


HEALTHY = b"/config/rest/healthy/v1/items/"
TEXTS = b"/config/rest/stuck/v1/texts/"


def put(path, body, close=True):
    return (b"PUT %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n%s"
            b"Content-Length: %d\r\n\r\n" % (path, b"Connection: close\r\n" if close else b"",
                                             len(body)) + body)


def text_of(n):
    return b'{"data": "' + b"x" * n + b'"}'


def beside(what):
    """A small PUT and one of 300 kB to the healthy unit, each answered within its time."""
    for name, size, within in (("a small PUT", 20, 1.0), ("a PUT of 300 kB", 300000, 3.0)):
        start = time.monotonic()
        answer = exchange(put(HEALTHY + b"k", text_of(size)))
        took = time.monotonic() - start
        check(f"{name} beside {what}", "HTTP/1.1 200 OK", answer)
        check(f"{name} beside {what}: answered within {within} s", True, took < within)
        print(f"{name} beside {what}: {took:.2f} s", flush=True)


def announcements():
    """Connections that announce 1 MB bodies and send nothing, or a byte now and then, with a
    length, chunked or on a GET, hold no other client's body."""
    announce = b"PUT %sk HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" % TEXTS
    kinds = [
        ("silent", announce + b"Content-Length: 1000000\r\n\r\n", 34, False),
        ("silent chunked", announce + b"Transfer-Encoding: chunked\r\n\r\nf4240\r\n", 3, False),
        ("silent GET", b"GET %sk HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" % HEALTHY,
         3, False),
        ("dripping", announce + b"Content-Length: 1000000\r\n\r\n", 40, True),
    ]
    socks, drips = [], []
    for _, data, n, drip in kinds:
        for _ in range(n):
            s = connect()
            s.sendall(data)
            socks.append(s)
            if drip:
                drips.append(s)
    stop = threading.Event()

    def drip():
        while not stop.wait(0.5):
            for s in drips:
                try:
                    s.send(b" ")
                except OSError:
                    pass
    dripper = threading.Thread(target=drip)
    dripper.start()
    try:
        time.sleep(0.3)
        beside("80 announced bodies of 1 MB that never come or drip")
    finally:
        stop.set()
        dripper.join()
        for s in socks:
            s.close()


def bodies_at_a_stuck_backend(stuck):
    """Large PUTs whose calls wait at a backend that does not answer hold no other client's
    body: their share of the budget goes back once their calls are sent."""
    stuck.command("hold")
    before = stuck.count("call Set")
    socks = []
    # The four of 1 MB reach the backend first: with their shares still held, they alone would
    # fill the budget. The 40 of 100 kB follow, so that none of them waits behind the large ones
    # for the budget and none misses its body deadline on a loaded machine.
    for sizes, reached in (([999000] * 4, 4), ([100000] * 40, 44)):
        for size in sizes:
            s = connect()
            s.sendall(put(TEXTS + b"big%d" % len(socks), text_of(size)))
            socks.append(s)
        check(f"{reached} large PUTs at the stuck backend", True,
              wait_for(lambda: stuck.count("call Set") - before >= reached))
    beside("44 large PUTs at a backend that does not answer")
    for s in socks:
        s.close()
    stuck.command("release")


def given_up_waiters():
    """Clients that give up while their bodies wait for the budget are let go within a second;
    a GET on a new connection is answered meanwhile."""
    base = open_fds()
    holders = []
    for i in range(4):
        s = connect()
        s.sendall(put(TEXTS + b"hold%d" % i, text_of(999000))[:-100])
        holders.append(s)
    time.sleep(0.5)
    waiters = []
    for i in range(80):
        s = connect()
        s.setblocking(False)
        try:
            s.send(put(TEXTS + b"w%d" % i, text_of(100000)))
        except OSError:
            pass
        waiters.append(s)
    check("80 bodies that wait for the budget hold their connections", True,
          wait_for(lambda: open_fds() >= base + 80))
    for s in waiters:
        s.close()
    gone = time.monotonic()
    check("the 80 clients that gave up are let go within a second", True,
          wait_for(lambda: open_fds() <= base + 4 + 3, 1.0))
    print("descriptors: %d before, %d %.2f s after the 80 clients gave up" %
          (base, open_fds(), time.monotonic() - gone), flush=True)
    start = time.monotonic()
    answer = exchange(b"GET %sk HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % HEALTHY)
    check("a GET while the budget is held", "HTTP/1.1 200 OK", answer)
    check("a GET while the budget is held: answered within 1 s", True,
          time.monotonic() - start < 1.0)
    for s in holders:
        s.close()


def half_close(healthy):
    """A client that shuts its sending side down after its request reads the backend's real
    answer, over a call that takes a while."""
    before = healthy.count("call Set items['sleep-0.6']")
    s = connect()
    s.sendall(put(HEALTHY + b"sleep-0.6", text_of(10)))
    s.shutdown(socket.SHUT_WR)
    check("a half-closed client reads the backend's answer", "HTTP/1.1 200 OK",
          status_of(read_all(s)))
    s.close()
    check("the backend made the change", True,
          wait_for(lambda: healthy.count("call Set items['sleep-0.6']") > before, 5))


def budget():
    stuck, healthy = Backend(), Backend("Healthy")
    try:
        for step in (announcements, lambda: bodies_at_a_stuck_backend(stuck), given_up_waiters,
                     lambda: half_close(healthy)):
            step()
            alive("budget")
    finally:
        stuck.stop()
        healthy.stop()


if __name__ == "__main__":
    # The steps named by the third argument ("fields,bodies,leaving,budget"), else all but the
    # budget's, which wants a longer body limit.
    steps = {"fields": long_fields, "bodies": slow_bodies, "leaving": leaving_and_staying,
             "budget": budget}
    for name in (sys.argv[3].split(",") if len(sys.argv) > 3 else ["fields", "bodies", "leaving"]):
        began = time.monotonic()
        steps[name]()
        print(f"{name}: {time.monotonic() - began:.1f} s", flush=True)
    print(f"{failures} failure(s)" if failures else "request limits: all passed", flush=True)
    sys.exit(1 if failures else 0)
