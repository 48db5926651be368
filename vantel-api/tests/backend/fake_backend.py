#!/usr/bin/python3
"""A unit backend on the session bus (DBUS_SESSION_BUS_ADDRESS), for tests and `make run-vantel`.

  fake_backend.py BUS_NAME OBJECT REPLIES [CALL_LOG]

Serves the seven methods of com.quarn.Vantel1 at OBJECT under BUS_NAME. Each call is answered
from the JSON object in the file REPLIES, read anew on every call: the entry "<Method> <path>"
(for Backup and Restore just "<Method>"), else "<Method>", else success with {"data": null}.
An entry is [success, "json text"]. With CALL_LOG, every call is appended to it as one JSON
line [method, id, version, path, request]. Prints "ready" once the name is owned.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "com.quarn.Vantel1"


class Backend(dbus.service.Object):
    def __init__(self, bus, path, replies, log):
        super().__init__(bus, path)
        self.replies = replies
        self.log = log

    def answer(self, method, unit, version, path, request):
        if self.log:
            with open(self.log, "a") as f:
                f.write(json.dumps([method, unit, version, path, request]) + "\n")
        with open(self.replies) as f:
            table = json.load(f)
        key = method if path is None else f"{method} {path}"
        success, text = table.get(key, table.get(method, [True, '{"data": null}']))
        return dbus.Boolean(success), dbus.String(text)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs")
    def Get(self, unit, version, path, request):
        return self.answer("Get", unit, version, path, request)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs")
    def Set(self, unit, version, path, request):
        return self.answer("Set", unit, version, path, request)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs")
    def Add(self, unit, version, path, request):
        return self.answer("Add", unit, version, path, request)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs")
    def Remove(self, unit, version, path, request):
        return self.answer("Remove", unit, version, path, request)

    @dbus.service.method(IFACE, in_signature="sss", out_signature="bs")
    def Backup(self, unit, version, request):
        return self.answer("Backup", unit, version, None, request)

    @dbus.service.method(IFACE, in_signature="sss", out_signature="bs")
    def Restore(self, unit, version, request):
        return self.answer("Restore", unit, version, None, request)

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="bs")
    def TriggerAction(self, unit, version, path, request):
        return self.answer("TriggerAction", unit, version, path, request)


def main():
    name, path, replies = sys.argv[1:4]
    log = sys.argv[4] if len(sys.argv) > 4 else None
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = dbus.service.BusName(name, bus, do_not_queue=True)
    backend = Backend(bus, path, replies, log)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep, backend


if __name__ == "__main__":
    main()
