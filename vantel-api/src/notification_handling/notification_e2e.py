#!/usr/bin/python3
"""Drives a running vantel-service (127.0.0.1:3000, unit directory testdata/) over its WebSocket
endpoint with websockets clients, and over the bus as the unit backend com.quarn.Notify1 (which
this script owns) and as a foreign connection. Prints one "FAIL: ..." line per failed check."""
import asyncio
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

import dbus
import websockets

HOST, PORT = "127.0.0.1", 3000
URL = f"ws://{HOST}:{PORT}/config/notification"
failures = 0


def check(name, want, got):
    global failures
    if want != got:
        failures += 1
        print(f"FAIL: {name}: expected {want!r}, got {got!r}", flush=True)


bus = dbus.SessionBus()
assert bus.request_name("com.quarn.Notify1", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == 1
foreign = dbus.bus.BusConnection(dbus.bus.BusConnection.TYPE_SESSION)


proxies = {}


def cu_updated(conn, texts):
    if id(conn) not in proxies:
        proxies[id(conn)] = conn.get_object("com.quarn.Vantel1", "/com/quarn/Vantel1/Notification",
                                            introspect=False)
    obj = proxies[id(conn)]
    try:
        obj.CUUpdated(dbus.Array(texts, signature="s"),
                      dbus_interface="com.quarn.Vantel1.Notification")
        return "ok"
    except dbus.DBusException as e:
        return f"{e.get_dbus_name()}: {e.get_dbus_message()}"


def update(path, kind):
    return json.dumps({"cu_id": "notify", "version": "1", "path": path,
                       "notification_type": kind})


async def raw(request):
    """Status line, content type and body of the answer to a raw request."""
    r, w = await asyncio.open_connection(HOST, PORT)
    w.write(request if isinstance(request, bytes) else request.encode())
    await w.drain()
    head = await r.readuntil(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:] if ": " in l)}
    length = 0 if request[:4] in ("HEAD", b"HEAD") else int(headers.get("content-length", "0"))
    body = await r.readexactly(length)
    w.close()
    return lines[0].split(" ", 1)[1], headers.get("content-type"), body.decode()


async def handshakes():
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    full = (f"Host: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
            f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n")
    plain = "text/plain; charset=utf-8"
    rows = [
        ("GET /config/notification HTTP/1.1\r\nHost: x\r\n\r\n",
         "400 Bad Request", "Connection header did not include 'upgrade'"),
        ("HEAD /config/notification HTTP/1.1\r\n" + full + "\r\n",
         "405 Method Not Allowed", ""),
        ("GET /config/notification HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\n\r\n",
         "400 Bad Request", "`Upgrade` header did not include 'websocket'"),
        ("GET /config/notification HTTP/1.1\r\n" + full.replace("Version: 13", "Version: 12")
         + "\r\n", "400 Bad Request", "`Sec-WebSocket-Version` header did not include '13'"),
        ("GET /config/notification HTTP/1.1\r\n" + full.replace(f"Sec-WebSocket-Key: {key}\r\n", "")
         + "\r\n", "400 Bad Request", "`Sec-WebSocket-Key` header missing"),
        ("GET /config/notification HTTP/1.0\r\n" + full + "\r\n", "426 Upgrade Required",
         "WebSocket request couldn't be upgraded since no upgrade state was present"),
        ("GET /config/notification HTTP/1.1\r\n" + full.replace(key, key + "AAAA") + "\r\n",
         "426 Upgrade Required",
         "WebSocket request couldn't be upgraded since no upgrade state was present"),
        ("GET /config/notification?filters= HTTP/1.1\r\n" + full + "\r\n",
         "400 Bad Request", "Invalid JSON data"),
        ('GET /config/notification?filters={"pattern":"abc"} HTTP/1.1\r\n' + full + "\r\n",
         "400 Bad Request", "Failed to validate filters"),
        ("GET /config/notification?filters=%7B%22pattern%22%3A%22a***%22%7D HTTP/1.1\r\n" + full
         + "\r\n", "400 Bad Request", "Invalid filter pattern"),
    ]
    for request, status, body in rows:
        got = await raw(request)
        check(f"handshake {request.splitlines()[0]} {body}", (status, plain, body),
              (got[0], got[1], got[2]))


async def upgrade_bodies():
    """An upgrade request with a body is refused before the 101, and its body is never taken for
    frames; one with an empty body is upgraded."""
    text = frame(0x1, b"from-body", mask=b"\0\0\0\0")
    chunked = b"%x\r\n" % len(text) + text + b"\r\n0\r\n\r\n"
    want = ("400 Bad Request", "text/plain; charset=utf-8",
            "WebSocket upgrade request must not have a body")
    for name, fields, body in [
            ("Content-Length", f"Content-Length: {len(text)}\r\n", text),
            ("Content-Length and more", f"Content-Length: {len(text)}\r\n", text + CLOSE_NORMAL),
            ("chunked", "Transfer-Encoding: chunked\r\n", chunked)]:
        got = await raw(ws_request(fields=fields, extra=body)[1])
        check(f"upgrade with a body ({name})", want, got)

    def run():
        s = RawSession(fields="Content-Length: 0\r\n", extra=frame(0x9, b"empty body"))
        check("upgrade with an empty body", "HTTP/1.1 101 Switching Protocols", s.status)
        try:
            check("upgrade with an empty body: frames read", (0xA, b"empty body"), s.read_frame())
        except OSError as e:
            check("upgrade with an empty body: frames read", "a pong", repr(e))
        s.sock.close()
    await in_thread(run)


async def receive(ws, n, timeout=10):
    out = []
    try:
        while len(out) < n:
            out.append(await asyncio.wait_for(ws.recv(), timeout))
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        pass
    return out


def paths(messages):
    return [(json.loads(m)["params"]["path"], json.loads(m)["params"]["notification_type"])
            for m in messages]


async def call(conn, texts):
    return await asyncio.get_running_loop().run_in_executor(None, cu_updated, conn, texts)


def q(filters):
    return URL + "?filters=" + urllib.parse.quote(json.dumps(filters))


async def sessions():
    everything = await websockets.connect(URL)
    keyed = await websockets.connect(q([{"pattern": "notify.v1.items[*]", "object_type": "PROP"},
                                        {"pattern": "nothing", "id": "abc", "name": "n"}]))
    silent = await websockets.connect(URL + "?other=1")
    entities = await websockets.connect(q({"pattern": "notify.**", "object_type": "ENT"}))
    # Its final "." must be matched: no path ends in one.
    final_dot = await websockets.connect(q([{"pattern": "notify.**."},
                                            {"pattern": "notify.v1.items.**."}]))
    await asyncio.sleep(0.3)  # a session counts once the server has finished its upgrade
    check("owner call", "ok", await call(bus, [update("items[k1]", 2)]))
    check("foreign call", "org.freedesktop.DBus.Error.Failed: The sender is not the backend of "
          "configuration unit notify 1. Cannot send notification",
          await call(foreign, [update("name", 2)]))
    check("refused call", "org.freedesktop.DBus.Error.Failed: Invalid path specified",
          await call(bus, [update("name", 2), update("reboot", 2)]))
    check("reconfigure call", "ok", await call(bus, [update("", 3)]))

    got = await receive(everything, 4)
    check("default filter", [("notify.v1", "Update"), ("notify.v1.items", "Update"),
                             ("notify.v1.items[k1]", "Update"), ("notify.v1", "Reconfigure")],
          paths(got))
    check("message form", '{\n  "jsonrpc": "2.0",\n  "method": "notify",\n  "params": {\n'
          '    "path": "notify.v1",\n    "notification_type": "Update"\n  }\n}', got[0])
    check("keyed filter", [("notify.v1.items[k1]", "Update")], paths(await receive(keyed, 1)))
    check("entity filter", [("notify.v1", "Update"), ("notify.v1", "Reconfigure")],
          paths(await receive(entities, 2)))
    # Nothing more for anyone, and nothing at all for the empty table.
    check("silent session", [], await receive(silent, 1, timeout=0.5))
    check("a filter ending in a separator", [], await receive(final_dot, 1, timeout=0.5))
    check("no extra", [], await receive(keyed, 1, timeout=0.2))

    await silent.send("hello")
    await silent.ping()
    await silent.send(b"\x01")
    await silent.close()
    for ws in (everything, keyed, entities, final_dot):
        await ws.close()


async def limit():
    await asyncio.sleep(0.3)  # the closed sessions of before are gone
    open_ = [await websockets.connect(URL + "?") for _ in range(65)]
    await asyncio.sleep(0.3)  # a session counts once the server has finished its upgrade
    try:
        await websockets.connect(q({"pattern": "bad"}))
        check("66th session", "refused", "accepted")
    except websockets.InvalidStatusCode as e:
        check("66th session", 409, e.status_code)
    # One leaves with a Close, one by a reset: two new ones fit again.
    await open_.pop().close()
    s = open_.pop()
    s.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                     b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.transport.abort()
    await asyncio.sleep(0.3)
    open_.append(await websockets.connect(URL + "?"))
    open_.append(await websockets.connect(URL + "?"))
    for ws in open_:
        await ws.close()
    await asyncio.sleep(0.3)
    accepted = 0
    for _ in range(70):
        ws = await websockets.connect(URL + "?")
        accepted += 1
        await ws.close()
    check("sessions in a row", 70, accepted)


async def lag():
    # A client that never reads: the service's writes to it stop, and it falls behind while one
    # waits.
    stuck = await in_thread(RawSession, "", b"", "", 4096)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((HOST, PORT))
    # No keep-alive pings: their answers would queue behind the unread messages.
    ws = await websockets.connect(URL, sock=sock, max_queue=1, read_limit=4096,
                                  ping_interval=None)
    batch = [update("name", 2)]
    def flood():
        for _ in range(4400):
            if cu_updated(bus, batch) != "ok":
                return "call failed"
        return "ok"
    check("flood", "ok", await asyncio.get_running_loop().run_in_executor(None, flood))
    # The backlog drains as fast as the tiny buffers let it; on a loaded machine a stalled window
    # can take long to reopen, so only the whole drain is bounded, not the gap between messages.
    received = 0
    deadline = asyncio.get_running_loop().time() + 150
    try:
        while True:
            left = deadline - asyncio.get_running_loop().time()
            if left <= 0:
                raise asyncio.TimeoutError
            await asyncio.wait_for(ws.recv(), left)
            received += 1
    except websockets.ConnectionClosed:
        pass
    except asyncio.TimeoutError:
        check("lagging session ended", "closed", f"still open after {received} messages")
    if received >= 4400 * 2:
        check("lagging session missed items", "fewer", received)
    check("the slot of a client that never reads given back", True, await in_thread(admits, 65, 30))
    check("a client that never reads: connection reset", True,
          await in_thread(reset_within, stuck.sock, 3))
    stuck.sock.settimeout(30)
    check("a client that never reads: connection ended", True,
          await in_thread(stuck.closed_by_server))
    stuck.sock.close()


async def write_limit():
    """With a write limit of 2 s: a client that never reads is closed once a write has made no
    progress for that long, though it is not behind the channel; one that reads slowly but keeps
    up gets every message, however long the whole backlog takes."""
    batch = [update("name", 2)]

    def flood(n):
        for _ in range(n):
            if cu_updated(bus, batch) != "ok":
                return "call failed"
        return "ok"

    def never_reads():
        stuck = RawSession(rcvbuf=4096)
        check("flood to a client that never reads", "ok", flood(300))
        check("the slot of a client that never reads given back at the write limit", True,
              admits(65, 20))
        check("a client that never reads: connection reset at the write limit", True,
              reset_within(stuck.sock, 3))
        stuck.sock.settimeout(30)
        check("a client that never reads: ended at the write limit", True,
              stuck.closed_by_server())
        stuck.sock.close()

    def reads_slowly():
        s = RawSession(rcvbuf=4096)
        check("a slow reader's session subscribed", True, s.subscribed(60))
        sender = threading.Thread(target=lambda: check("flood to a slow reader", "ok",
                                                       flood(300)))
        sender.start()
        got = 0
        start = time.monotonic()
        try:
            # A few kilobytes every 0.2 s, so the backlog drains for longer than the limit.
            while got < 600:
                chunk = s.sock.recv(4096)
                if not chunk:
                    raise ConnectionError("closed")
                s.buf += chunk
                while got < 600 and s.has_frame():
                    opcode, payload = s.read_frame()
                    got += opcode == 0x1 and not is_probe(payload)
                time.sleep(0.2)
        except OSError as e:
            check("a slow reader keeps its session", "open", repr(e))
        sender.join()
        took = time.monotonic() - start
        print(f"slow reader: {got} messages in {took:.1f} s", flush=True)
        check("a slow reader gets every message", 600, got)
        s.sock.sendall(CLOSE_NORMAL)
        try:
            check("a slow reader's session still open", (0x8, struct.pack("!H", 1000)),
                  s.read_frame())
        except OSError as e:
            check("a slow reader's session still open", "a Close answer", repr(e))
        s.sock.close()

    await in_thread(never_reads)
    await in_thread(reads_slowly)


def ws_request(query="", extra=b"", fields=""):
    """A raw upgrade request, with more header fields, and bytes to send right behind it in the
    same segment."""
    key = base64.b64encode(os.urandom(16)).decode()
    head = (f"GET /config/notification{query} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
            f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
            f"{fields}\r\n")
    return key, head.encode() + extra


def frame(opcode, payload, fin=True, length=None, mask=None):
    """A masked client frame; `length` announces another length than the payload's."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    mask = os.urandom(4) if mask is None else mask
    body = payload
    if body:
        m = (mask * (len(body) // 4 + 1))[:len(body)]
        body = (int.from_bytes(body, "big") ^ int.from_bytes(m, "big")).to_bytes(len(body), "big")
    return head + mask + body


class RawSession:
    """A WebSocket client on a plain socket, which does only what it is told."""

    def __init__(self, query="", extra=b"", fields="", rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(60)
        self.sock.connect((HOST, PORT))
        key, request = ws_request(query, extra, fields)
        self.sock.sendall(request)
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        self.status = lines[0]
        self.headers = [tuple(l.split(": ", 1)) for l in lines[1:]]
        self.accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def has_frame(self):
        """Whether a whole server frame has been received."""
        if len(self.buf) < 2:
            return False
        n, at = self.buf[1] & 0x7F, 2
        if n >= 126:
            at = 4 if n == 126 else 10
            if len(self.buf) < at:
                return False
            n = int.from_bytes(self.buf[2:at], "big")
        return len(self.buf) >= at + n

    def read_frame(self):
        """(opcode, payload) of the next server frame."""
        self._need(2)
        opcode, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(at + n)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return opcode, payload

    def subscribed(self, timeout):
        """True once the session receives updates, within `timeout` seconds. The 101 reaches the
        client before the session has subscribed to the channel, and what is sent in between is
        never seen by it: so probes (a reconfiguration of the whole unit, which `is_probe` tells
        apart) are sent until one arrives. A late one may still arrive among later messages."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if cu_updated(bus, [PROBE]) != "ok":
                    return False
                self.sock.settimeout(1)
                try:
                    while not self.has_frame():
                        chunk = self.sock.recv(65536)
                        if not chunk:
                            return False
                        self.buf += chunk
                    if is_probe(self.read_frame()[1]):
                        return True
                except socket.timeout:
                    pass
            return False
        finally:
            self.sock.settimeout(60)

    def closed_by_server(self):
        """True when the server ends the connection within the socket's time-out, by closing
        it or by resetting it."""
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except OSError:
            return False


CLOSE_NORMAL = frame(0x8, struct.pack("!H", 1000))
PROBE = update("", 3)


def is_probe(payload):
    return json.loads(payload)["params"]["notification_type"] == "Reconfigure"


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


async def upgrade_answer():
    """The 101 answer has exactly its three header fields; bytes sent in the segment of the
    upgrade request are read."""
    def run():
        ping = frame(0x9, b"same segment ping")
        s = RawSession(extra=frame(0x1, b"same segment text") + ping)
        check("101 status", "HTTP/1.1 101 Switching Protocols", s.status)
        check("101 fields", [("Connection", "upgrade"), ("Upgrade", "websocket"),
                             ("Sec-WebSocket-Accept", s.accept)], s.headers)
        try:
            check("frames behind the upgrade request", (0xA, b"same segment ping"),
                  s.read_frame())
        except OSError as e:
            check("frames behind the upgrade request", "a pong", repr(e))
        s.sock.sendall(CLOSE_NORMAL)
        s.sock.close()
    await in_thread(run)


async def long_filter():
    """A filter pattern of the longest length the filter schema allows is read and accepted."""
    try:
        ws = await websockets.connect(q({"pattern": "a" * 65535}))
        await ws.close()
        check("longest filter pattern", "accepted", "accepted")
    except Exception as e:  # noqa: BLE001 - any refusal is the failure
        check("longest filter pattern", "accepted", repr(e))


def service_cpu_seconds():
    """User and system CPU time the service has used so far."""
    with open(f"/proc/{os.environ['SVC_PID']}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def long_filters_cost():
    """Filters of the longest patterns the schema allows cost next to nothing for an update
    whose path is shorter than what they need, whether they are literal runs, runs of stars or
    one huge set; the filter among them that matches still decides."""
    longest = ["*" + "z" * 65534, "*z" * 32767 + "*", "*[" + "z" * 65532 + "]"]
    filters = json.dumps([{"pattern": p} for p in longest] + [{"pattern": "notify.v1.name"}],
                         separators=(",", ":"))
    def open_all():
        return [RawSession("?filters=" + filters) for _ in range(4)]
    held = await in_thread(open_all)
    check("long filter sessions", ["HTTP/1.1 101 Switching Protocols"] * 4,
          [s.status for s in held])
    await asyncio.sleep(0.3)  # a session counts once the server has finished its upgrade
    before = service_cpu_seconds()
    key = "k" * 4000
    for _ in range(3):
        check("update with a long key", "ok", await call(bus, [update(f"items[{key}]", 2)]))
    check("update behind them", "ok", await call(bus, [update("name", 2)]))
    def first_message(s):
        try:
            return json.loads(s.read_frame()[1])["params"]["path"]
        except (OSError, ValueError) as e:
            return repr(e)
    got = await asyncio.gather(*(in_thread(first_message, s) for s in held))
    spent = service_cpu_seconds() - before
    print(f"long filters: {spent:.3f} s of service CPU for 4 updates to 4 sessions", flush=True)
    check("long filters let the matching update through", ["notify.v1.name"] * 4, got)
    # Matching took minutes of CPU when it visited every token for every character.
    check("long filters within 10 s of CPU", True, spent < 10)
    for s in held:
        s.sock.sendall(CLOSE_NORMAL)
        s.sock.close()

    # Paths longer than what the patterns need: every pattern position stays reachable for
    # every character to a matcher that follows them all, seconds of CPU per update.
    key = "k" * 8000
    shaped = ["*[!x]" * 4000, "*?" * 4000, "*k" * 4000 + "*z*", "*" + "?" * 7000 + "z*",
              "*" + "[!z]" * 3000 + "z*", "**/" + "?" * 7000 + "z/**"]
    filters = json.dumps([{"pattern": p} for p in shaped[2:]] + [{"pattern": "notify.v1.name"}],
                         separators=(",", ":"))
    held = await in_thread(lambda: [RawSession("?filters=" + filters) for _ in range(4)])
    first = await websockets.connect(q([{"pattern": p} for p in shaped[:2]]),
                                     max_size=1 << 20)
    await asyncio.sleep(0.3)  # a session counts once the server has finished its upgrade
    before = service_cpu_seconds()
    for _ in range(3):
        check("update with a key longer than the patterns", "ok",
              await call(bus, [update(f"items[{key}]", 2)]))
    check("update behind them", "ok", await call(bus, [update("name", 2)]))
    got = await asyncio.gather(*(in_thread(first_message, s) for s in held))
    spent = service_cpu_seconds() - before
    print(f"paths longer than the filters: {spent:.3f} s of service CPU", flush=True)
    check("filters on paths longer than them let the matching update through",
          ["notify.v1.name"] * 4, got)
    # Where "*[!x]" and "*?" repeated match, the update reaches that session.
    check("repeated single-character runs match a longer path",
          [(f"notify.v1.items[{key}]", "Update")] * 3, paths(await receive(first, 3)))
    check("paths longer than the filters within 5 s of CPU", True, spent < 5)
    for s in held:
        s.sock.sendall(CLOSE_NORMAL)
        s.sock.close()
    await first.close()


def service_kib(field):
    with open(f"/proc/{os.environ['SVC_PID']}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


async def large_update_memory():
    """One update of a long path costs a few times its size, whatever the number of sessions
    that receive it: none of them makes a copy of its own."""
    await asyncio.sleep(0.5)
    sessions = [await websockets.connect(URL, max_size=64 << 20, max_queue=None)
                for _ in range(65)]
    await asyncio.sleep(0.3)  # a session counts once the server has finished its upgrade
    check("update before the large one", "ok", await call(bus, [update("name", 2)]))
    for ws in sessions:
        await receive(ws, 2)
    await asyncio.sleep(0.5)
    idle = service_kib("VmRSS")
    with open(f"/proc/{os.environ['SVC_PID']}/clear_refs", "w") as f:
        f.write("5")
    key = "k" * (2 << 20)
    check("large update", "ok", await call(bus, [update(f"items[{key}]", 2)]))
    got = await asyncio.gather(*(receive(ws, 3, timeout=120) for ws in sessions))
    peak = service_kib("VmHWM")
    check("large update read by every session", [3] * 65, [len(g) for g in got])
    over = (peak - idle) * 1024 / len(key)
    print(f"one update of {len(key)} bytes to 65 sessions: {over:.1f} times its size", flush=True)
    # Each session made the path's code points, four bytes a character: 65 times and more. (The
    # sanitizer's allocator, the more so on a loaded machine, adds to the peak: the bound here is
    # looser than the benchmark's 6 times, which a Release build meets.)
    check("one large update's memory within 12 times its size", True, over < 12)
    for ws in sessions:
        await ws.close()


async def long_patterns_memory():
    """Sessions holding the longest patterns hold little more than the patterns' text."""
    await asyncio.sleep(0.5)
    idle = service_kib("VmRSS")
    sent = 0

    def open_all():
        nonlocal sent
        held = []
        for i in range(65):
            # Each its own, so that none is shared with another session.
            patterns = [f"{i:02d}{n}" + "z" * 65532 for n in range(3)]
            query = "?filters=" + json.dumps([{"pattern": p} for p in patterns],
                                             separators=(",", ":"))
            sent += len(query)
            held.append(RawSession(query))
        return held
    held = await in_thread(open_all)
    await asyncio.sleep(0.5)
    grown = (service_kib("VmRSS") - idle) * 1024
    check("sessions with the longest patterns", ["HTTP/1.1 101 Switching Protocols"] * 65,
          [s.status for s in held])
    print(f"65 sessions of 3 long patterns: {grown / sent:.2f} times their requests", flush=True)
    # They held seven times their request: the code points, the tokens and the request. (The
    # sanitizer's allocator keeps its threads' freed blocks: the bound here is looser than the
    # benchmark's, which a Release build meets.)
    check("sessions with the longest patterns within 4 times their requests", True,
          grown < 4 * sent)
    for s in held:
        s.sock.sendall(CLOSE_NORMAL)
        s.sock.close()


async def frame_limits():
    """Frames over 16 MiB are refused with 1009; a frame of 16 MiB and a message of 20 MiB in
    two frames are read, and logged cut short."""
    def run():
        s = RawSession()
        s.sock.sendall(frame(0x1, b"a" * (16 << 20)))
        s.sock.sendall(frame(0x1, b"b" * (10 << 20), fin=False) + frame(0x0, b"b" * (10 << 20)))
        s.sock.sendall(frame(0x9, b"after"))
        try:
            check("16 MiB frame and 20 MiB message read", (0xA, b"after"), s.read_frame())
        except OSError as e:
            check("16 MiB frame and 20 MiB message read", "a pong", repr(e))
        s.sock.close()

        s = RawSession()
        over = (16 << 20) + 1
        sender = threading.Thread(target=lambda: s.sock.sendall(frame(0x1, b"c" * over)),
                                  daemon=True)
        sender.start()
        try:
            got = s.read_frame()
        except OSError as e:
            got = repr(e)
        check("frame over 16 MiB", (0x8, struct.pack("!H", 1009)), got)
        check("frame over 16 MiB: connection ended", True, s.closed_by_server())
        sender.join(60)
        s.sock.close()
    await in_thread(run)


async def closed_sessions():
    """Sessions whose closing handshake is done no longer count, even while their clients keep
    the connection open."""
    await asyncio.sleep(0.5)
    def run():
        held = [RawSession("?") for _ in range(65)]
        return held
    held = await in_thread(run)
    await asyncio.sleep(0.5)  # a session counts once the server has finished its upgrade
    try:
        ws = await websockets.connect(URL + "?")
        await ws.close()
        check("66th session before the closes", 409, "accepted")
    except websockets.InvalidStatusCode as e:
        check("66th session before the closes", 409, e.status_code)

    def close_all():
        replies = []
        for s in held:
            s.sock.sendall(CLOSE_NORMAL)
            try:
                replies.append(s.read_frame())
            except OSError as e:
                replies.append(repr(e))
        return replies
    replies = await in_thread(close_all)
    check("close replies", [(0x8, struct.pack("!H", 1000))] * 65, replies)
    # The client sockets stay open; new sessions fit at once.
    accepted = "refused"
    deadline = asyncio.get_running_loop().time() + 60
    while asyncio.get_running_loop().time() < deadline:
        try:
            ws = await websockets.connect(URL + "?")
            await ws.close()
            accepted = "accepted"
            break
        except websockets.InvalidStatusCode:
            await asyncio.sleep(0.2)
    check("session after 65 closing handshakes", "accepted", accepted)
    def all_ended():
        until = time.monotonic() + 60
        ended = []
        for s in held:
            s.sock.settimeout(max(0.1, until - time.monotonic()))
            ended.append(s.closed_by_server())
        return ended
    ended = await in_thread(all_ended)
    check("connections ended after their closing handshake", [True] * 65, ended)
    for s in held:
        s.sock.close()


async def close_codes():
    """A Close frame's code is echoed when the protocol defines it, 1012 to 1014 and the
    private codes included, and refused with 1002 otherwise; also when the frame arrives a byte
    at a time."""
    rows = [(1000, 1000), (1012, 1012), (1013, 1013), (1014, 1014), (3000, 3000), (4999, 4999),
            (999, 1002), (1004, 1002), (1015, 1002), (2999, 1002), (5000, 1002), (65535, 1002)]

    def one(code, drip, reason=b""):
        s = RawSession()
        data = frame(0x8, struct.pack("!H", code) + reason)
        if drip:
            s.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for i in range(len(data)):
                s.sock.sendall(data[i:i + 1])
                time.sleep(0.02)
        else:
            s.sock.sendall(data)
        try:
            got = s.read_frame()
            got = (got[0], struct.unpack("!H", got[1])[0] if len(got[1]) == 2 else got[1])
        except OSError as e:
            got = repr(e)
        s.sock.close()
        return got

    def run():
        for code, want in rows:
            check(f"close code {code}", (0x8, want), one(code, False))
        for code, want in [(1014, 1014), (5000, 1002), (1012, 1012)]:
            check(f"close code {code} a byte at a time", (0x8, want), one(code, True))
        check("close code 1014 with a reason", (0x8, 1014), one(1014, False, b"bye"))
        check("close code 5000 with a reason", (0x8, 1002), one(5000, False, b"bye"))
    await in_thread(run)


TCP_CLOSE = 7


def reset_within(sock, seconds):
    """Whether the connection ends (the server resets it) within `seconds`, without a byte of it
    read: a server that closes it with data queued leaves it open while the kernel trickles that
    out."""
    until = time.monotonic() + seconds
    while True:
        if sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == TCP_CLOSE:
            return True
        if time.monotonic() > until:
            return False
        time.sleep(0.05)


def admits(n, timeout):
    """Whether n new sessions are upgraded at once, tried again until `timeout` seconds have
    passed (sessions that are ending may still count for a moment)."""
    until = time.monotonic() + timeout
    while True:
        held = []
        try:
            while len(held) < n:
                if len(held) == n - 1:
                    time.sleep(0.3)  # the others surely count by now
                held.append(RawSession("?"))
                if held[-1].status != "HTTP/1.1 101 Switching Protocols":
                    break
            upgraded = sum(s.status == "HTTP/1.1 101 Switching Protocols" for s in held)
        finally:
            for s in held:
                try:
                    s.sock.sendall(CLOSE_NORMAL)
                except OSError:
                    pass
                s.sock.close()
        if upgraded == n:
            return True
        if time.monotonic() > until:
            print(f"{upgraded} of {n} sessions upgraded", flush=True)
            return False
        time.sleep(0.3)


def status_line(sock):
    buf = b""
    while b"\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            return "closed"
        buf += chunk
    return buf.split(b"\r\n", 1)[0].decode()


async def upgrade_burst():
    """Upgrades sent back to back get at most the limit's sessions; a slot taken by an upgrade
    that fails (the client went away, the filters are refused) is given back."""
    await asyncio.sleep(0.3)  # the closed sessions of before are gone

    def run():
        socks = [socket.create_connection((HOST, PORT)) for _ in range(100)]
        for c in socks:
            c.settimeout(60)
        for c in socks:
            c.sendall(ws_request("?")[1])
        statuses = [status_line(c) for c in socks]
        for c in socks:
            try:
                c.sendall(CLOSE_NORMAL)
            except OSError:
                pass
            c.close()
        check("upgrades back to back", {"HTTP/1.1 101 Switching Protocols": 65,
                                        "HTTP/1.1 409 Conflict": 35},
              {k: statuses.count(k) for k in set(statuses)})
        time.sleep(0.5)

        for _ in range(65):
            c = socket.create_connection((HOST, PORT))
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.sendall(ws_request("?")[1])
            c.close()
        time.sleep(0.5)
        bad = "?filters=" + urllib.parse.quote(json.dumps({"pattern": "a***"}))
        refused = []
        for _ in range(65):
            c = socket.create_connection((HOST, PORT))
            c.settimeout(60)
            c.sendall(ws_request(bad)[1])
            refused.append(status_line(c))
            c.close()
        check("upgrades with invalid filters", ["HTTP/1.1 400 Bad Request"] * 65, refused)
        check("slots of failed upgrades given back", True, admits(65, 20))
    await in_thread(run)


async def selector_scan():
    """A path of a million "[" is refused at once, and another unit's call does not wait."""
    second = dbus.bus.BusConnection(dbus.bus.BusConnection.TYPE_SESSION)
    assert second.request_name("com.quarn.Second1", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == 1

    def timed(conn, texts):
        start = time.monotonic()
        obj = conn.get_object("com.quarn.Vantel1", "/com/quarn/Vantel1/Notification",
                              introspect=False)
        try:
            obj.CUUpdated(dbus.Array(texts, signature="s"),
                          dbus_interface="com.quarn.Vantel1.Notification", timeout=120)
            got = "ok"
        except dbus.DBusException as e:
            got = f"{e.get_dbus_name()}: {e.get_dbus_message()}"
        return got, time.monotonic() - start

    big = asyncio.ensure_future(in_thread(timed, bus, [update("[" * 1000000, 2)]))
    await asyncio.sleep(0.05)
    other = await in_thread(timed, second, [json.dumps(
        {"cu_id": "second", "version": "1", "path": "name", "notification_type": 2})])
    big = await big
    # Linear work takes milliseconds here (a second or two under emulation); the quadratic scan
    # took hours for this path.
    print(f"a million [: {big[1]:.3f} s; the other unit's call: {other[1]:.3f} s", flush=True)
    check("a million [", "org.freedesktop.DBus.Error.Failed: Invalid path specified", big[0])
    check("a million [ within 20 s", True, big[1] < 20)
    check("the other unit's call", "ok", other[0])
    check("the other unit's call within 20 s", True, other[1] < 20)


async def ring_bytes():
    """The broadcast ring is bounded in bytes too: a session that stops reading while updates
    with long keys go by is closed as lagging long before it is 4096 items behind."""
    stuck = await in_thread(RawSession)
    await asyncio.sleep(0.3)  # a session counts once the server has finished its upgrade
    key = "k" * 2800
    calls = 3000  # some 10 MB of items, well under 4096 of them
    def flood():
        for i in range(calls):
            if cu_updated(bus, [update(f"items[{i:04d}{key}]", 2)]) != "ok":
                return "call failed"
        return "ok"
    check("flood of long keys", "ok", await in_thread(flood))
    def read_until_closed():
        messages = 0
        try:
            while True:
                opcode, _ = stuck.read_frame()
                if opcode == 0x8:
                    return "closed", messages
                messages += opcode == 0x1
        except socket.timeout:
            return "still open", messages
        except OSError:
            return "closed", messages
    state, messages = await in_thread(read_until_closed)
    check("session behind by megabytes ended", "closed", state)
    check("session behind by megabytes missed items", True, messages < 3 * calls)
    stuck.sock.close()
    fresh = await websockets.connect(URL)
    await asyncio.sleep(0.3)
    check("update after the flood", "ok", await call(bus, [update("name", 2)]))
    check("update after the flood read", [("notify.v1", "Update"), ("notify.v1.name", "Update")],
          paths(await receive(fresh, 2)))
    await fresh.close()


async def main():
    if sys.argv[1:] == ["write-limit"]:
        await write_limit()
        return
    if sys.argv[1:] == ["memory"]:
        await long_patterns_memory()
        await large_update_memory()
        return
    await handshakes()
    await upgrade_bodies()
    await sessions()
    await limit()
    await upgrade_burst()
    await upgrade_answer()
    await long_filter()
    await long_filters_cost()
    await frame_limits()
    await closed_sessions()
    await close_codes()
    await selector_scan()
    await ring_bytes()
    await lag()


asyncio.run(main())
print("done", flush=True)
sys.exit(1 if failures else 0)
