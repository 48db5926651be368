#!/usr/bin/python3
"""The measuring side of vantel_filter_bench.sh: WebSocket sessions on 127.0.0.1:3000 and the
backend of unit network (it owns com.quarn.Network1 on the session bus).

  vantel_filter_bench.py cpu PID LENGTH default|worst|own CALLS
    64 sessions, each with the default filter or with the worst 32 filters this bench knows for
    paths of LENGTH characters (none lets the measured update through); then CALLS CUUpdated
    calls, one after the other, each with one update of network.v1.host_aliases[<key>] whose
    path is LENGTH characters long, and a last update that every session lets through ("own":
    the worst filters made different for each session, so that none is shared). Prints
    the CPU microseconds process PID spent per call, once every session has read that last one.
  vantel_filter_bench.py sessions PID
    65 sessions, each with 3 patterns of its own of the longest length allowed. Prints "<idle
    KiB> <holding KiB> <left KiB> <request bytes>": the resident size of PID before, while they
    are open, and 5 s after they have left, and the bytes of their upgrade requests' queries.
  vantel_filter_bench.py rss PID MIB
    65 sessions with the default filter; one CUUpdated call with an update whose key is MIB MiB.
    Prints "<idle KiB> <peak KiB> <update bytes>": the resident size of PID before the call and
    its peak until every session has read the update's messages.
"""
import asyncio
import json
import os
import sys
import urllib.parse

import dbus
import websockets

URL = "ws://127.0.0.1:3000/config/notification"
PREFIX = "network.v1.host_aliases["


def cpu_us(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e6 / os.sysconf("SC_CLK_TCK")


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def worst_filters(length, own=None):
    """32 filters that cost the matcher most on the match text of a path of `length`
    characters, network/v1/host_aliases[k...k], within the request's 256 KiB header limit (some
    7 KiB a pattern): runs of single characters that each match at once and a last one that is
    never found after them, long runs of "?" and sets searched bit-parallel through the whole
    text, huge sets, and runs that fail only at their last character."""
    size = min(7000, 65535)
    n = min(length, size)
    key = "k"
    # The character each run ends in: one the path holds ("network", "host_aliases"), but never
    # after such a run, so that no run is refused up front for a character the path lacks.
    late = "e"
    patterns = []
    # A run per character of the text, then one that is nowhere: every run is searched.
    singles = "*".join(key * 1 for _ in range(max(1, n // 2 - 20)))
    patterns.append("*" + singles + "*" + late + "*")
    # One run of "?" as long as fits, ending in a character that is nowhere.
    patterns.append("*" + "?" * max(1, min(n - 30, size - 4)) + late + "*")
    # The same with sets: every character is looked up.
    sets = ("[!" + late + "]") * max(1, min(n - 30, size // 4 - 2))
    patterns.append("*" + sets + late + "*")
    # Literal runs that fail at their last character, again and again (a naive search would
    # compare each anew).
    run = key * max(1, min(n // 4, 2000))
    patterns.append("*" + run + late + "*")
    patterns.append("*" + (run + "*") * 2 + late)
    # A huge set that holds no character of the text (refused up front).
    patterns.append("*[" + "y" * (size - 4) + "]*")
    # Mixed: sets and characters with "?", searched bit-parallel.
    mix = "[a-j]?" * max(1, min(n // 2 - 20, size // 6 - 2))
    patterns.append("*" + mix + "*")
    # Double stars with long runs after a separator.
    patterns.append("**/" + "?" * max(1, min(n - 30, size - 8)) + late + "/**")
    while len(patterns) < 31:
        i = len(patterns)
        patterns.append("*" + key * max(1, (n - 30) // (i + 1)) + "?" * (i % 7) + late + "*")
    if own is not None:
        # A set of its own at the end, which every character of the text is in: the same work,
        # but no pattern another session holds.
        mine = "[!" + chr(0x4E00 + own) + "]*"
        patterns = [(p[:-1] if p.endswith("**") else p) + mine for p in patterns]
    patterns.append("network.v1.dns")
    return json.dumps([{"pattern": p} for p in patterns], separators=(",", ":"))


class Backend:
    def __init__(self):
        self.bus = dbus.SessionBus()
        assert self.bus.request_name("com.quarn.Network1",
                                     dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == 1
        self.obj = self.bus.get_object("com.quarn.Vantel1", "/com/quarn/Vantel1/Notification",
                                       introspect=False)

    def call(self, paths):
        self.obj.CUUpdated(dbus.Array([json.dumps({"cu_id": "network", "version": "1",
                                                   "path": p, "notification_type": 2})
                                       for p in paths], signature="s"),
                           dbus_interface="com.quarn.Vantel1.Notification", timeout=600)


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


class Sessions:
    def __init__(self, count, target, mark):
        self.count, self.mark = count, mark
        self.targets = target if isinstance(target, list) else [target] * count
        self.marks = [0] * count
        self.changed = asyncio.Event()

    async def open(self):
        self.ws = []
        for _ in range(self.count):
            self.ws.append(await websockets.connect(self.targets[len(self.ws)], max_size=64 << 20,
                                                    max_queue=None, ping_interval=None))
        self.readers = [asyncio.ensure_future(self.read(i)) for i in range(self.count)]

    async def read(self, i):
        try:
            async for m in self.ws[i]:
                if self.mark in m[:200]:
                    self.marks[i] += 1
                    self.changed.set()
        except websockets.ConnectionClosed:
            pass

    async def until_all_beyond(self, before, resend=None, timeout=600):
        end = asyncio.get_running_loop().time() + timeout
        while any(m <= b for m, b in zip(self.marks, before)):
            if asyncio.get_running_loop().time() > end:
                raise TimeoutError("the sessions did not see the mark")
            if resend:
                await in_thread(resend)
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), 0.05 if resend else 1)
            except asyncio.TimeoutError:
                pass

    async def close(self):
        for ws in self.ws:
            await ws.close()
        for r in self.readers:
            r.cancel()


async def cpu(pid, length, mode, calls):
    backend = Backend()
    targets = [URL if mode == "default" else URL + "?filters=" + urllib.parse.quote(
        worst_filters(length, i if mode == "own" else None)) for i in range(64)]
    s = Sessions(64, targets, '"network.v1.dns"')
    await s.open()
    await s.until_all_beyond([0] * 64, resend=lambda: backend.call(["dns"]), timeout=60)
    await asyncio.sleep(0.3)
    before = list(s.marks)
    key = "k" * max(1, length - len(PREFIX) - 1)
    path = "host_aliases[" + key + "]"
    start = cpu_us(pid)
    for _ in range(calls):
        await in_thread(backend.call, [path])
    await in_thread(backend.call, ["dns"])
    await s.until_all_beyond(before)
    spent = cpu_us(pid) - start
    await s.close()
    print(f"{spent / calls:.0f}")


async def rss(pid, mib):
    backend = Backend()
    s = Sessions(65, URL, "host_aliases[")
    await s.open()
    await asyncio.sleep(0.5)
    await in_thread(backend.call, ["host_aliases[warm]"])
    await s.until_all_beyond([0] * 65, timeout=60)
    await asyncio.sleep(1.0)
    idle = status_kib(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    before = list(s.marks)
    key = "k" * (mib << 20)
    await in_thread(backend.call, ["host_aliases[" + key + "]"])
    await s.until_all_beyond(before)
    peak = status_kib(pid, "VmHWM")
    await s.close()
    print(f"{idle} {peak} {len(key)}")


async def sessions(pid):
    """65 sessions, each with 3 patterns of its own of the longest length allowed."""
    await asyncio.sleep(0.5)
    idle = status_kib(pid, "VmRSS")
    held, sent = [], 0
    for i in range(65):
        patterns = [f"{i:02d}{n}" + "z" * 65532 for n in range(3)]
        target = URL + "?filters=" + json.dumps([{"pattern": p} for p in patterns],
                                                separators=(",", ":"))
        sent += len(target) - len(URL)
        held.append(await websockets.connect(target, ping_interval=None))
    await asyncio.sleep(1.0)
    holding = status_kib(pid, "VmRSS")
    for ws in held:
        await ws.close()
    await asyncio.sleep(5.0)
    left = status_kib(pid, "VmRSS")
    print(f"{idle} {holding} {left} {sent}")


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "cpu":
        asyncio.run(cpu(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])))
    elif len(sys.argv) == 3 and sys.argv[1] == "sessions":
        asyncio.run(sessions(int(sys.argv[2])))
    elif len(sys.argv) == 4 and sys.argv[1] == "rss":
        asyncio.run(rss(int(sys.argv[2]), int(sys.argv[3])))
    else:
        sys.exit(__doc__)


main()
