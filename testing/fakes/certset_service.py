#!/usr/bin/python3
"""A fake of the device's certificate-set service (com.quarn.Morvane) on the system bus named by
DBUS_SYSTEM_BUS_ADDRESS.

  certset_service.py CONTROL CALLS

CONTROL is a JSON file read again at every call, so a test can change the answers on the fly:
  {"create": "ok" | "exists" | "fail", "delete": "ok" | "fail",
   "path": "<directory>" | null (fails), "pathType": "s" | "i", "createError": "<text>"}
"createError" is the message of the error that "create": "fail" answers.
Every call is appended to CALLS as one JSON line [member, arg, ...]. Prints "ready" once the name
is owned.
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "com.quarn.Morvane"
FAILED = "org.freedesktop.DBus.Error.Failed"


class Morvane(dbus.service.Object):
    def __init__(self, bus, control, calls):
        super().__init__(bus, "/com/quarn/Morvane")
        self.control = control
        self.calls = calls

    def conf(self):
        with open(self.control) as f:
            return json.load(f)

    def record(self, *args):
        with open(self.calls, "a") as f:
            f.write(json.dumps([str(a) for a in args]) + "\n")

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="")
    def CertSetCreateUnpriv(self, name, owner, kind, proto):
        self.record("CertSetCreateUnpriv", name, owner, kind, proto)
        mode = self.conf().get("create", "ok")
        if mode == "exists":
            raise dbus.exceptions.DBusException(
                "Certificate set name '%s' exists" % name, name=FAILED)
        if mode == "fail":
            raise dbus.exceptions.DBusException(
                self.conf().get("createError", "no room for another set"), name=FAILED)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def CertSetDeleteUnpriv(self, name):
        self.record("CertSetDeleteUnpriv", name)
        if self.conf().get("delete", "ok") == "fail":
            raise dbus.exceptions.DBusException("no such set", name=FAILED)

    def _get_path(self, name):
        self.record("CertSetGetPath", name)
        conf = self.conf()
        path = conf.get("path")
        if path is None:
            raise dbus.exceptions.DBusException("set %s unknown" % name, name=FAILED)
        if conf.get("pathType", "s") == "i":
            return dbus.Int32(7)
        return dbus.String(path)


def main():
    control, calls = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    obj = Morvane(bus, control, calls)

    # CertSetGetPath answers a string or, on demand, an integer: a plain message filter does it.
    def on_message(connection, message):
        if (message.get_type() == 1 and message.get_interface() == IFACE
                and message.get_member() == "CertSetGetPath"):
            args = message.get_args_list()
            try:
                value = obj._get_path(args[0] if args else "")
                reply = dbus.lowlevel.MethodReturnMessage(message)
                if isinstance(value, dbus.Int32):
                    reply.append(value, signature="i")
                else:
                    reply.append(value, signature="s")
            except dbus.exceptions.DBusException as e:
                reply = dbus.lowlevel.ErrorMessage(message, e.get_dbus_name(), str(e.args[0]))
            connection.send_message(reply)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    bus.add_message_filter(on_message)
    bus.request_name(IFACE, 4)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
