#!/usr/bin/python3
"""Peers for the D-Bus layer's tests, on the bus named by DBUS_SESSION_BUS_ADDRESS.

  hold NAME FLAGS     request NAME with the wire FLAGS, print the reply code, serve until killed
  mute NAME           own NAME and never read a message (calls to it never get an answer)
  props NAME          serve /props with org.freedesktop.DBus.Properties.GetAll of mixed types
  calls               read {"concurrent": bool, "calls": [call, ...]} as JSON on stdin and print
                      {"unique": our name, "results": [result, ...]} as JSON, one result per call:
                      {"reply": [values]} or {"error": name, "message": text}

A call is {"dest", "path", "iface", "member", "sig", "args"}; an argument {"fd": FILE} is sent as
a unix fd of FILE opened for reading. With "noreply": true the call is sent without expecting a
reply and its result is {"sent": true}.
"""
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def ready(text="ready"):
    print(text, flush=True)


def hold(name, flags):
    bus = dbus.SessionBus()
    code = bus.request_name(name, int(flags))
    ready(str(code))
    GLib.MainLoop().run()


def mute(name):
    bus = dbus.SessionBus()
    bus.request_name(name, 4)
    ready()
    while True:
        time.sleep(3600)


class Props(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s",
                         out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != "com.example.Props1":
            raise dbus.exceptions.DBusException("no such interface",
                                                name="org.freedesktop.DBus.Error.UnknownInterface")
        return {
            "DiskId": dbus.String("disk-1"),
            "MountPoint": dbus.String("/mnt/a"),
            "Size": dbus.UInt64(1 << 40),
            "Count": dbus.Int32(-7),
            "Removable": dbus.Boolean(True),
            "Ratio": dbus.Double(0.5),
            "Device": dbus.ObjectPath("/dev/x"),
            "Labels": dbus.Array(["a", "b"], signature="s"),
            "Extra": dbus.Dictionary({"k": "v"}, signature="ss"),
        }


def props(name):
    bus = dbus.SessionBus()
    Props(bus, "/props")
    bus.request_name(name, 4)
    ready()
    GLib.MainLoop().run()


def convert(arg):
    if isinstance(arg, dict) and "fd" in arg:
        with open(arg["fd"], "rb") as f:
            return dbus.types.UnixFd(f)  # duplicates the descriptor
    return arg


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    return value


def error_of(e):
    return {"error": e.get_dbus_name(), "message": e.get_dbus_message()}


def calls():
    request = json.load(sys.stdin)
    bus = dbus.SessionBus()
    todo = request["calls"]
    results = [None] * len(todo)

    def params(c):
        return (c["dest"], c["path"], c.get("iface") or None, c["member"], c.get("sig", ""),
                [convert(a) for a in c.get("args", [])])

    # Replies arrive as argument lists either way; sequential mode sends each call after the
    # previous one finished.
    concurrent = request.get("concurrent", False)
    loop = GLib.MainLoop()
    left = [len(todo)]

    def send(i):
        c = todo[i]
        if c.get("noreply"):
            obj = bus.get_object(c["dest"], c["path"], introspect=False)
            method = obj.get_dbus_method(c["member"], c.get("iface") or None)
            method(*params(c)[5], signature=c.get("sig", ""), ignore_reply=True)
            finish(i, {"sent": True})
            return
        bus.call_async(*params(todo[i]),
                       reply_handler=lambda *v: finish(i, {"reply": plain(list(v))}),
                       error_handler=lambda e: finish(i, error_of(e)),
                       timeout=20)

    def finish(i, result):
        results[i] = result
        left[0] -= 1
        if left[0] == 0:
            loop.quit()
        elif not concurrent:
            send(i + 1)

    if todo:
        for i in range(len(todo) if concurrent else 1):
            send(i)
        loop.run()
    json.dump({"unique": bus.get_unique_name(), "results": results}, sys.stdout)


if __name__ == "__main__":
    DBusGMainLoop(set_as_default=True)
    mode, args = sys.argv[1], sys.argv[2:]
    {"hold": hold, "mute": mute, "props": props, "calls": calls}[mode](*args)
