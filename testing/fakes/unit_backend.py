#!/usr/bin/python3
"""A unit backend on the session bus (DBUS_SESSION_BUS_ADDRESS) that answers late or never.

  unit_backend.py BUS_NAME OBJECT

Serves the seven methods of com.quarn.Vantel1 at OBJECT under BUS_NAME. Every call succeeds with
{"data": KEY} when its path ends in a map key ("items['KEY']"), else with {"data": null}. A key
"sleep-S" is answered after S seconds (a fraction allowed); a key "long-N" with a text of N
letters as its data (some MB for an answer that takes long to turn into the envelope); other
calls at once. Commands on stdin, one a line: "hold" keeps every call from then on unanswered,
"release" answers the held ones, in their order, and ends holding. At the end of stdin it leaves
the bus without answering what it holds. Prints "ready" once the name is owned and "call METHOD
PATH" for every call as it arrives.
"""
import json
import re
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "com.quarn.Vantel1"
KEY = re.compile(r"\['((?:[^'\\]|\\.)*)'\]$")


class Backend(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.holding = False
        self.held = []

    def answer(self, method, path, ok):
        print("call", method, path, flush=True)
        key = KEY.search(path or "")
        data = key.group(1) if key else None
        long = re.fullmatch(r"long-([0-9]+)", data or "")
        text = {"data": "x" * int(long.group(1)) if long else data}
        reply = (dbus.Boolean(True), dbus.String(json.dumps(text)))
        if self.holding:
            self.held.append((ok, reply))
            return
        sleep = re.fullmatch(r"sleep-([0-9.]+)", data or "")
        if sleep:
            GLib.timeout_add(int(float(sleep.group(1)) * 1000), lambda: ok(*reply) and False)
        else:
            ok(*reply)

    def command(self, line):
        if line == "hold":
            self.holding = True
        elif line == "release":
            self.holding = False
            held, self.held = self.held, []
            for ok, reply in held:
                ok(*reply)
        print("done", line, flush=True)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs", async_callbacks=("ok", "err"))
    def Get(self, unit, version, path, request, ok, err):
        self.answer("Get", path, ok)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs", async_callbacks=("ok", "err"))
    def Set(self, unit, version, path, request, ok, err):
        self.answer("Set", path, ok)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs", async_callbacks=("ok", "err"))
    def Add(self, unit, version, path, request, ok, err):
        self.answer("Add", path, ok)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs", async_callbacks=("ok", "err"))
    def Remove(self, unit, version, path, request, ok, err):
        self.answer("Remove", path, ok)

    @dbus.service.method(IFACE, in_signature="sss", out_signature="bs", async_callbacks=("ok", "err"))
    def Backup(self, unit, version, request, ok, err):
        self.answer("Backup", "", ok)

    @dbus.service.method(IFACE, in_signature="sss", out_signature="bs", async_callbacks=("ok", "err"))
    def Restore(self, unit, version, request, ok, err):
        self.answer("Restore", "", ok)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs", async_callbacks=("ok", "err"))
    def TriggerAction(self, unit, version, path, request, ok, err):
        self.answer("TriggerAction", path, ok)


def main():
    name, path = sys.argv[1:3]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = dbus.service.BusName(name, bus, do_not_queue=True)
    backend = Backend(bus, path)
    loop = GLib.MainLoop()

    def on_stdin(fd, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        backend.command(line.strip())
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    print("ready", flush=True)
    loop.run()
    del keep, backend


if __name__ == "__main__":
    main()
