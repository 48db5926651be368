#!/usr/bin/python3
"""A stand-in for the device's storage manager on the system bus (DBUS_SYSTEM_BUS_ADDRESS):
com.quarn.Storage with /com/quarn/Storage/S0, whose Properties.GetAll("com.quarn.Storage.Device")
answers DiskId and MountPoint.

  storage_manager.py --disk-id ID --mount DIR [--fail-first N] [--without DiskId] [--diskid-as-int]
                     [--disk-id-file FILE] [--mount-file FILE] [--error-file FILE]

--fail-first N answers the first N calls with an error; --without drops a property; --diskid-as-int
sends DiskId as an integer. --disk-id-file and --mount-file give DiskId and MountPoint as the text
of FILE (a text of any length or content), --error-file answers every call with an error whose
message is the text of FILE. Prints "ready" once it owns the name, and one line "call N" per call.
"""
import argparse

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DEVICE = "com.quarn.Storage.Device"


def read_text(path):
    # newline="": a CR stays a CR.
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


class Storage(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, "/com/quarn/Storage/S0")
        self.args = args
        self.calls = 0

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        self.calls += 1
        print("call", self.calls, flush=True)
        if self.args.error_file:
            raise dbus.exceptions.DBusException(read_text(self.args.error_file),
                                                name="com.quarn.Storage.Error.Failed")
        if self.calls <= self.args.fail_first:
            raise dbus.exceptions.DBusException("not ready yet", name="com.quarn.Storage.Error.NotReady")
        if interface != DEVICE:
            raise dbus.exceptions.DBusException("no such interface",
                                                name="org.freedesktop.DBus.Error.UnknownInterface")
        disk_id = read_text(self.args.disk_id_file) if self.args.disk_id_file else self.args.disk_id
        mount = read_text(self.args.mount_file) if self.args.mount_file else self.args.mount
        props = {
            "DiskId": dbus.Int32(7) if self.args.diskid_as_int else dbus.String(disk_id),
            "MountPoint": dbus.String(mount),
            "Size": dbus.UInt64(1 << 40),
        }
        for name in self.args.without:
            props.pop(name, None)
        return dbus.Dictionary(props, signature="sv")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--disk-id", default="HDD_DISK")
    p.add_argument("--mount", required=True)
    p.add_argument("--fail-first", type=int, default=0)
    p.add_argument("--without", action="append", default=[])
    p.add_argument("--diskid-as-int", action="store_true")
    p.add_argument("--disk-id-file")
    p.add_argument("--mount-file")
    p.add_argument("--error-file")
    args = p.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    Storage(bus, args)
    bus.request_name("com.quarn.Storage", 4)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
