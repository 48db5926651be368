#!/usr/bin/python3
"""A worker turning a large backend answer into its envelope goes on serving its other
connections (run by busy_worker_e2e_test.sh).

  busy_worker_e2e.py TMPDIR

Starts vantel-service with one worker (its CPU affinity narrowed to one processor) on the test
unit "healthy", whose backend (testing/fakes/unit_backend.py) holds a GET with an answer of some
MB and then a small GET, and lets both answers go in that order. The small GET must be answered
before the first byte of the large answer goes out. Prints FAIL lines and exits 1 on any failure.
"""
import os
import queue
import selectors
import socket
import struct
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
REST = "/config/rest/healthy/v1/items"
LONG = 8_000_000
# Waits for what should happen; generous, as under emulation everything is many times slower.
WAIT = 120

failures = []


def fail(text):
    print("FAIL:", text, flush=True)
    failures.append(text)


class Backend:
    """The unit backend; its output lines arrive in `lines`."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKE, "com.quarn.Healthy1", "/com/quarn/Healthy1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        self.expect("ready")

    def read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, line):
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            try:
                if self.lines.get(timeout=1) == line:
                    return True
            except queue.Empty:
                pass
        fail(f"the backend did not say {line!r}")
        return False

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.expect("done " + text)


def send_get(path):
    s = socket.create_connection(ADDRESS, timeout=WAIT)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
    return s


# Linux's SO_TIMESTAMPNS: every read tells when the kernel received its first byte.
SO_TIMESTAMPNS = 35


def read_with_arrival(socks):
    """Reads every socket to its end; for each, what it received and when its first byte reached
    the kernel (the kernel's clock: the order does not depend on when this process got to run)."""
    sel = selectors.DefaultSelector()
    data = [b""] * len(socks)
    first = [None] * len(socks)
    for i, s in enumerate(socks):
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    left = len(socks)
    end = time.monotonic() + WAIT
    while left and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            i = key.data
            try:
                chunk, ancillary, _, _ = key.fileobj.recvmsg(1 << 20, socket.CMSG_SPACE(16))
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk, ancillary = b"", []
            if not chunk:
                sel.unregister(key.fileobj)
                left -= 1
                continue
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and first[i] is None:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    first[i] = seconds * 10**9 + nanoseconds
            data[i] += chunk
    sel.close()
    return data, first


def run(backend):
    if not backend.command("hold"):
        return
    heavy = send_get(f"{REST}/long-{LONG}")
    backend.expect(f"call Get items['long-{LONG}']")
    small = send_get(f"{REST}/small")
    backend.expect("call Get items['small']")
    # The backend answers the large one first; the bus delivers its answers in that order.
    backend.command("release")
    data, first = read_with_arrival([heavy, small])
    if None in first:
        fail(f"no arrival time of an answer: {first}")
    elif first[1] >= first[0]:
        fail(f"the small GET was answered {(first[1] - first[0]) / 1e6:.3f} ms after the large"
             " one began, not before it")
    if not data[1].startswith(b"HTTP/1.1 200 ") or b'"data": "small"' not in data[1]:
        fail(f"small GET: {data[1][:300]!r}")
    if not data[0].startswith(b"HTTP/1.1 200 ") or len(data[0]) < LONG:
        fail(f"large GET: {len(data[0])} bytes: {data[0][:300]!r}")


def main():
    backend = Backend()
    out = open(T + "/out", "w")
    svc = subprocess.Popen(["taskset", "-c", "0", SERVICE, "--cu-dir-1", UNITS, "--resource-dir",
                            T + "/res"], stdout=out, stderr=subprocess.STDOUT)
    try:
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            try:
                socket.create_connection(ADDRESS, timeout=5).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            fail("the service did not listen")
            return
        run(backend)
        if svc.poll() is not None:
            fail(f"the service ended with {svc.returncode}")
    finally:
        svc.terminate()
        svc.wait(WAIT)
        backend.proc.kill()
        backend.proc.wait()


if __name__ == "__main__":
    main()
    print(f"{len(failures)} failure(s)" if failures else "busy worker: all passed", flush=True)
    sys.exit(1 if failures else 0)
