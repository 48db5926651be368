#!/usr/bin/python3
"""Drives a running vantel-service (127.0.0.1:3000, 256 descriptors) with 300 clients that send
one header byte a second, a keep-alive connection left idle and an idle WebSocket session.
Prints one "FAIL: ..." line per failed check."""
import asyncio
import sys
import time

import websockets

HOST, PORT = "127.0.0.1", 3000
SLOW = 300
failures = 0
start = time.monotonic()


def check(name, want, got):
    global failures
    if want != got:
        failures += 1
        print(f"FAIL: {name}: expected {want!r}, got {got!r}", flush=True)


def now():
    return time.monotonic() - start


class Slow:
    """One client that sends its header a byte a second, for ever."""

    def __init__(self):
        self.closed_at = None
        self.received = b""

    async def run(self):
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError as e:
            self.received = repr(e).encode()
            self.closed_at = now()
            return

        async def read():
            try:
                while True:
                    chunk = await reader.read(4096)
                    if not chunk:
                        break
                    self.received += chunk
            except OSError:
                pass
            self.closed_at = now()

        reading = asyncio.ensure_future(read())
        header = b"GET /config/web-ui/ HTTP/1.1\r\nHost: x\r\nX-Slow: "
        sent = 0
        while self.closed_at is None:
            byte = header[sent:sent + 1] or b"a"
            try:
                writer.write(byte)
                await writer.drain()
            except OSError:
                break
            sent += 1
            await asyncio.sleep(1)
        await reading
        writer.close()


async def probe(timeout):
    """A normal request; its status line, or None when it was not answered in time."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), timeout)
    except (OSError, asyncio.TimeoutError):
        return None
    try:
        writer.write(b"GET /config/web-ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = await asyncio.wait_for(reader.read(), timeout)
        return answer.split(b"\r\n", 1)[0].decode() if answer else None
    except (OSError, asyncio.TimeoutError):
        return None
    finally:
        writer.close()


async def main():
    # Both before the slow clients take every descriptor.
    ws = await websockets.connect(f"ws://{HOST}:{PORT}/config/notification", ping_interval=None)
    r, keep_alive = await asyncio.open_connection(HOST, PORT)
    keep_alive.write(b"GET /config/web-ui/ HTTP/1.1\r\nHost: x\r\n\r\n")
    await keep_alive.drain()
    answer = await asyncio.wait_for(r.readuntil(b"</html>\n"), 60)
    check("keep-alive answer", b"HTTP/1.1 200 OK", answer.split(b"\r\n", 1)[0])

    async def idle_end():
        try:
            await asyncio.wait_for(r.read(), 180)
            return now()
        except (OSError, asyncio.TimeoutError):
            return None
    keep_alive_end = asyncio.ensure_future(idle_end())

    slow = [Slow() for _ in range(SLOW)]
    tasks = [asyncio.ensure_future(s.run()) for s in slow]
    await asyncio.sleep(5)
    # Every descriptor is held: a normal client waits in the listen queue.
    held = await probe(5)
    check("a normal client while the slow ones hold every descriptor", None, held)
    check("no slow client closed yet", 0, sum(s.closed_at is not None for s in slow))

    # The header limit ends them; the ones that waited in the listen queue meanwhile follow one
    # limit later. Before that, once most are gone, a normal client is answered at once.
    deadline = start + 150
    answered = None
    while time.monotonic() < deadline:
        gone = sum(s.closed_at is not None for s in slow)
        if answered is None and gone >= SLOW // 2:
            answered = await probe(20)
        if gone == SLOW:
            break
        await asyncio.sleep(0.5)
    check("normal client once the slow ones are gone", "HTTP/1.1 200 OK", answered)
    check("slow clients closed", SLOW, sum(s.closed_at is not None for s in slow))
    refused = [s.received[:40] for s in slow
               if not s.received.startswith(b"HTTP/1.1 408 Request Timeout\r\n")]
    check("slow clients answered 408", [], refused[:3])
    for t in tasks:
        t.cancel()

    check("idle keep-alive connection closed", True, await keep_alive_end is not None)
    keep_alive.close()

    # The WebSocket session has been idle past both limits, and is still served.
    while now() < 75:
        await asyncio.sleep(1)
    try:
        pong = await ws.ping()
        await asyncio.wait_for(pong, 30)
        check("idle WebSocket session", "open", "open")
    except (websockets.ConnectionClosed, asyncio.TimeoutError) as e:
        check("idle WebSocket session", "open", repr(e))
    await ws.close()
    print(f"done after {now():.0f} s", flush=True)


asyncio.run(main())
sys.exit(1 if failures else 0)
