#!/usr/bin/python3
"""Backend calls of vantel-service under load, driven over HTTP (run by backend_calls_e2e_test.sh).

  backend_calls_e2e.py TMPDIR

Starts the service on the test units "stuck" and "healthy", each with its own backend
(testing/fakes/unit_backend.py), on a bus with dbus-daemon's own limits. Prints FAIL lines and
exits 1 on any failure.
"""
import os
import re
import resource
import select
import selectors
import socket
import subprocess
import sys
import threading
import time

T = sys.argv[1]
SERVICE = os.environ["KV_BIN"] + "/vantel-service"
SRC = os.environ["KV_SOURCE_DIR"]
FAKE = SRC + "/testing/fakes/unit_backend.py"
UNITS = SRC + "/vantel-api/src/dbus_handling/testdata"
ADDRESS = ("127.0.0.1", 3000)
REST = "/config/rest"
# Waits for what should happen; generous, as under emulation everything is many times slower.
WAIT = 120
# The most one GET of the healthy unit may take while the stuck backend holds its calls. A GET
# that has to wait for the stuck calls never ends at all (they end only when the test ends them),
# so this separates the two however slow the machine is.
HEALTHY_BOUND = 20.0

failures = []


def fail(text):
    print("FAIL:", text, flush=True)
    failures.append(text)


def deadline_wait(what, predicate, seconds=WAIT):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    fail("timed out waiting for " + what)
    return False


class Fake:
    """A unit backend process; records the item keys of the calls it receives."""

    def __init__(self, name):
        self.name = name
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKE, f"com.quarn.{name}1", f"/com/quarn/{name}1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.calls = []
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()
        deadline_wait(name + " backend ready", lambda: self.saw("ready"))

    def read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            with self.lock:
                self.lines.append(line)
                m = re.fullmatch(r"call \w+ items\['(.*)'\]", line)
                if m:
                    self.calls.append(m.group(1))

    def saw(self, line):
        with self.lock:
            return line in self.lines

    def keys(self):
        with self.lock:
            return list(self.calls)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        deadline_wait(f"{self.name} backend: {text}", lambda: self.saw("done " + text))

    def leave(self):
        self.proc.stdin.close()
        self.proc.wait(WAIT)


def send_get(path):
    s = socket.create_connection(ADDRESS, timeout=WAIT)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
    return s


def parse(data):
    head, _, body = data.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    return status, body.decode(errors="replace")


def collect(socks, seconds=WAIT):
    """Reads every socket to its end; (status, body) per socket, (0, "") for one that never ended."""
    sel = selectors.DefaultSelector()
    data = {}
    for s in socks:
        s.setblocking(False)
        data[s] = b""
        sel.register(s, selectors.EVENT_READ)
    left = len(socks)
    end = time.monotonic() + seconds
    while left and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if chunk:
                data[s] += chunk
            else:
                sel.unregister(s)
                left -= 1
    sel.close()
    for s in socks:
        s.close()
    return [parse(data[s]) if data[s] else (0, "") for s in socks]


def answered(socks):
    """The sockets among `socks` that have something to read (an answer, or their end)."""
    p = select.poll()
    for s in socks:
        p.register(s, select.POLLIN)
    by_fd = {s.fileno(): s for s in socks}
    return [by_fd[fd] for fd, _ in p.poll(0)]


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def log_count(pattern):
    with open(T + "/out", errors="replace") as f:
        return sum(1 for line in f if pattern in line)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stuck = Fake("Stuck")
    healthy = Fake("Healthy")
    out = open(T + "/out", "w")
    svc = subprocess.Popen([SERVICE, "--cu-dir-1", UNITS, "--resource-dir", T + "/res",
                            "--log-level", "debug"], stdout=out, stderr=subprocess.STDOUT)
    try:
        def listening():
            try:
                socket.create_connection(ADDRESS, timeout=5).close()
                return True
            except OSError:
                return False
        if not deadline_wait("the service", listening):
            return
        run(svc, stuck, healthy)
    finally:
        svc.terminate()
        svc.wait(WAIT)
        for f in (stuck, healthy):
            if f.proc.poll() is None:
                f.proc.kill()
                f.proc.wait()


def run(svc, stuck, healthy):
    # A call the backend answers after 30 s, longer than any default reply timeout of the bus
    # library: the client gets the answer. It runs beside everything below.
    late = send_get(f"{REST}/healthy/v1/items/sleep-30")
    late_start = time.monotonic()

    # 1. 1,000 requests held open to a backend that never answers.
    stuck.command("hold")
    held = {f"k{i}": send_get(f"{REST}/stuck/v1/items/k{i}") for i in range(1000)}
    deadline_wait("1000 Get operations of the stuck unit",
                  lambda: log_count("Calling Get operation with path: items['k") >= 1000)
    deadline_wait("calls at the stuck backend", lambda: len(stuck.keys()) >= 1)
    # The service sends the backend's part at once; wait until no more calls come.
    seen, quiet, end = -1, time.monotonic(), time.monotonic() + WAIT
    while time.monotonic() - quiet < 3 and time.monotonic() < end:
        if len(stuck.keys()) != seen:
            seen, quiet = len(stuck.keys()), time.monotonic()
        time.sleep(0.1)
    sent = set(stuck.keys())
    # Two backends share the bus's 128 pending replies: the stuck one holds half of them at most.
    if not 1 <= len(sent) <= 64:
        fail(f"the stuck backend received {len(sent)} calls, not its part of 128 (at most 64)")

    # 2. The healthy unit answers all the while, each GET on its own.
    for i in range(100):
        start = time.monotonic()
        s = send_get(f"{REST}/healthy/v1/items/h{i}")
        [(status, body)] = collect([s], HEALTHY_BOUND)
        took = time.monotonic() - start
        if status != 200 or f'"data": "h{i}"' not in body:
            fail(f"healthy GET {i}: {status} {body!r}")
            break
        if took > HEALTHY_BOUND:
            fail(f"healthy GET {i} took {took:.1f} s")
    early = answered(list(held.values()))
    if early:
        fail(f"{len(early)} requests to the stuck backend were answered while it held them")

    # 3. Clients that go away while they wait: their calls leave the queue, never sent.
    # The last ones opened: they came last, so they wait far behind the calls that were sent.
    waiting = [k for k in held if k not in sent]
    gone = set(waiting[-400:])
    fds = open_fds(svc.pid)
    for k in gone:
        held.pop(k).close()
    deadline_wait("400 waiting calls to leave the queue",
                  lambda: log_count("not sent: its client has gone away") >= 400)
    deadline_wait("the service to let go of 400 waiting requests",
                  lambda: open_fds(svc.pid) <= fds - 400)
    stuck.command("release")
    results = collect(list(held.values()))
    bad = [r for r in results if r[0] != 200]
    if bad:
        fail(f"{len(bad)} of {len(results)} released requests did not answer 200, e.g. {bad[0]}")
    deadline_wait("the released calls", lambda: len(stuck.keys()) >= 600, 30)
    received = stuck.keys()
    if sorted(received) != sorted(set(received)) or set(received) != set(f"k{i}" for i in range(1000)) - gone:
        sent_gone = sorted(gone & set(received))
        fail(f"the stuck backend received {len(received)} calls ({len(sent_gone)} of clients that"
             f" had gone, e.g. {sent_gone[:3]}), not the 600 whose clients waited")

    # 4. The backend leaves the bus while it holds calls: they end with the bus's error, and its
    # slots are free again.
    stuck.command("hold")
    before = len(stuck.keys())
    held = [send_get(f"{REST}/stuck/v1/items/again{i}") for i in range(200)]
    deadline_wait("calls at the stuck backend again", lambda: len(stuck.keys()) > before)
    stuck.leave()
    results = collect(held)
    bad = [r for r in results if r[0] != 500 or '"message": "Internal error"' not in r[1]]
    if bad:
        fail(f"{len(bad)} of 200 requests to the departed backend did not end 500, e.g. {bad[0]}")
    if log_count("Error communicating with backend for confunit 'stuck': ") < 200:
        fail("the departed backend's calls were not logged as bus errors")
    stuck = Fake("Stuck")
    results = collect([send_get(f"{REST}/stuck/v1/items/sleep-0.5") for _ in range(200)])
    bad = [r for r in results if r[0] != 200]
    if bad:
        fail(f"{len(bad)} of 200 requests to the returned backend did not answer 200, e.g. {bad[0]}")
    stuck.leave()

    # 5. 300 concurrent calls of 0.5 s to one backend: none is refused for the bus's limit.
    results = collect([send_get(f"{REST}/healthy/v1/items/sleep-0.5") for _ in range(300)])
    bad = [r for r in results if r[0] != 200 or '"data": "sleep-0.5"' not in r[1]]
    if bad:
        fail(f"{len(bad)} of 300 concurrent requests did not answer 200, e.g. {bad[0]}")
    if log_count("maximum number of pending replies") != 0:
        fail("the bus refused calls for its limit of pending replies")

    [(status, body)] = collect([late], max(5.0, late_start + 30 + WAIT - time.monotonic()))
    if status != 200 or '"data": "sleep-30"' not in body:
        fail(f"the call answered after 30 s: {status} {body!r}")
    healthy.leave()


if __name__ == "__main__":
    main()
    print(f"{len(failures)} failure(s)" if failures else "backend calls: all passed", flush=True)
    sys.exit(1 if failures else 0)
