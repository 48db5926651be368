#!/usr/bin/python3
"""Feeds a running vantel-service (127.0.0.1:3000, the unit "notify" of the notification tests)
outside text from each of its sources and then checks its log.

  log_lines_e2e.py drive      owns the unit's backend com.quarn.Notify1 and sends REST requests
                              and WebSocket messages; prints one "FAIL: ..." line per failed check
  log_lines_e2e.py check LOG  checks the log the service wrote meanwhile (and the unit directory's
                              odd names, made by the calling script)

Every text holds a line feed followed by a forged log line and a journal priority, a CR, an ESC
sequence and DEL; where the source allows it, bytes that are not UTF-8; and once more with 8 MiB
around it. The log must show each as one escaped line under 16 KiB.
"""
import asyncio
import json
import re
import sys
import threading
import urllib.parse

HOST, PORT = "127.0.0.1", 3000
LINE_BOUND = 16 * 1024
failures = 0


def fail(text):
    global failures
    failures += 1
    print("FAIL:", text, flush=True)


def forging(tag):
    """The text sent and the text the log must show."""
    return (f"{tag}\n<3>ERROR [vantel_api::server] forged {tag}\r\x1b[2J\x7f",
            f"{tag}\\n<3>ERROR [vantel_api::server] forged {tag}\\r\\x1b[2J\\x7f")


def huge(tag):
    sent, logged = forging(tag)
    return sent + "h" * (8 << 20) + sent, logged


# The backend's answers, by the map key of the path it is asked for.
ANSWERS = {}


def backend():
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    class Backend(dbus.service.Object):
        @dbus.service.method("com.quarn.Vantel1", in_signature="ssss", out_signature="bs")
        def Get(self, unit, version, path, request):
            key = re.search(r"\['([^']*)'\]$", path)
            kind, text = ANSWERS.get(key.group(1) if key else path, ("data", None))
            if kind == "dbus-error":
                raise dbus.exceptions.DBusException(text, name="com.quarn.Notify1.Error.Failed")
            if kind == "reserved":
                return False, json.dumps({"code": 1, "message": text})
            if kind == "member":
                return True, json.dumps({"data": {"b": "x", text: "y"}})
            return True, json.dumps({"data": text})

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    assert bus.request_name("com.quarn.Notify1", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == 1
    Backend(bus, "/com/quarn/Notify1")
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()


async def get(path):
    r, w = await asyncio.open_connection(HOST, PORT)
    try:
        w.write(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        await w.drain()
        status = (await r.readline()).decode().split(" ")[1]
        await r.read()
    except ConnectionError:  # a target too long for the service may be cut off while it is sent
        status = "closed"
    w.close()
    return status


async def drive():
    import websockets
    # (name, text as logged, lines that quote it, length of the 8 MiB text or 0)
    expected = []
    n = 0
    for make in (forging, huge):
        # The backend's error (a D-Bus error, a message with a code reserved for the service) for
        # an item of a map property, whose key is a path segment of its own: the backend is asked
        # for "items['k1']"; and a member name in its data.
        for kind, calls in (("dbus-error", 1), ("reserved", 1), ("member", 1)):
            n += 1
            sent, logged = make(f"b{n}-")
            ANSWERS[f"k{n}"] = (kind, sent)
            path = "/config/rest/notify/v1/a" if kind == "member" else f"/config/rest/notify/v1/items/k{n}"
            if kind == "member":
                ANSWERS["a"] = (kind, sent)
            status = await get(path)
            if status != "500":
                fail(f"backend {kind} {make.__name__}: status {status}")
            expected.append((f"backend {kind} {make.__name__}", logged, calls,
                             len(sent) if make is huge else 0))
        n += 1
        async with websockets.connect(f"ws://{HOST}:{PORT}/config/notification",
                                      max_size=None) as ws:
            sent, logged = make(f"w{n}-")
            await ws.send(sent)
            await ws.send(json.dumps({"filter": [sent]}))
            await ws.close()
        expected.append((f"websocket message {make.__name__}", logged, 1,
                         len(sent) if make is huge else 0))
    # A map key in the URL, quoted in the debug line of the backend call.
    sent, logged = forging("u1-")
    await get("/config/rest/notify/v1/items/" + urllib.parse.quote(sent, safe=""))
    expected.append(("URL key", "Calling Get operation with path: items['" + logged + "']", 1, 0))
    # An 8 MiB key is refused with the URL, before any line quotes it (checked with every line).
    sent, logged = huge("u2-")
    status = await get("/config/rest/notify/v1/items/" + urllib.parse.quote(sent, safe=""))
    if status not in ("414", "431", "closed"):
        fail(f"URL key (8 MiB): status {status}")
    # Bytes that are not UTF-8 in a key are refused before any line quotes them.
    await get("/config/rest/notify/v1/items/u3-%0A%FF%C3")
    with open(sys.argv[2], "w") as f:
        json.dump(expected, f)


def check(log_path, expected_path):
    with open(log_path, "rb") as f:
        data = f.read()
    with open(expected_path) as f:
        expected = json.load(f)
    # The unit directory's odd names, made by the calling script.
    for name, tag, end in (("file that is no unit file", "f1-", ".yaml"),
                           ("unit file that does not parse", "f2-", "-v1-model.yaml"),
                           ("directory", "d1-", ""), ("name that is not UTF-8", "f3-", "\ufffd")):
        expected.append((name, forging(tag)[1] + end, 1, 0))
    lines = data.split(b"\n")
    for i, line in enumerate(lines):
        show = line[:120]
        if len(line) >= LINE_BOUND:
            fail(f"line {i} has {len(line)} bytes: {show!r}")
        if any(b < 0x20 or b == 0x7F for b in line):
            fail(f"line {i} holds a control character: {show!r}")
        try:
            line.decode("utf-8")
        except UnicodeDecodeError:
            fail(f"line {i} is not UTF-8: {show!r}")
        if line and not re.match(rb"(ERROR|WARN |INFO |DEBUG) \[", line):
            fail(f"line {i} is not a line of the service: {show!r}")
    text = data.decode("utf-8", "replace").split("\n")
    for name, logged, calls, size in expected:
        showing = [line for line in text if logged in line]
        if len(showing) != calls:
            fail(f"{name}: {len(showing)} lines, not {calls}, show {logged!r}: "
                 + repr([line[:300] for line in showing]))
        # An 8 MiB text is cut: its start (and, where the service holds the whole text, its end)
        # before its length.
        for line in showing if size else []:
            m = re.search(r"\.\.\..* \((\d+) bytes\)", line)
            if not m or int(m.group(1)) < size:
                fail(f"{name}: not cut with its length: {line[:300]!r}...{line[-300:]!r}")


def main():
    if sys.argv[1] == "drive":
        backend()
        asyncio.run(drive())
    else:
        check(sys.argv[2], sys.argv[3])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
