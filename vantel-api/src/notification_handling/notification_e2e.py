#!/usr/bin/python3
"""Drives a running vantel-service (127.0.0.1:3000, unit directory testdata/) over its WebSocket
endpoint with websockets clients, and over the bus as the unit backend com.quarn.Notify1 (which
this script owns) and as a foreign connection. Prints one "FAIL: ..." line per failed check."""
import asyncio
import json
import socket
import sys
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
    w.write(request.encode())
    await w.drain()
    head = await r.readuntil(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:] if ": " in l)}
    length = 0 if request.startswith("HEAD") else int(headers.get("content-length", "0"))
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
    check("no extra", [], await receive(keyed, 1, timeout=0.2))

    await silent.send("hello")
    await silent.ping()
    await silent.send(b"\x01")
    await silent.close()
    for ws in (everything, keyed, entities):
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


async def main():
    await handshakes()
    await sessions()
    await limit()
    await lag()


asyncio.run(main())
print("done", flush=True)
sys.exit(1 if failures else 0)
