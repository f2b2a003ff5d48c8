#!/usr/bin/python3
"""Answers polkit's CheckAuthorization with "authorized" for every subject and action.

fprintd asks polkit before a claim or an enrolment; the benchmark's private bus has no
polkit daemon, and the benchmark runs as root anyway."""
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.PolicyKit1"
PATH = "/org/freedesktop/PolicyKit1/Authority"
IFACE = "org.freedesktop.PolicyKit1.Authority"


class Authority(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})")
    def CheckAuthorization(self, subject, action_id, details, flags, cancellation_id):
        return (True, False, dbus.Dictionary({}, signature="ss"))

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def CancelCheckAuthorization(self, cancellation_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName(NAME, bus)
    Authority(bus, PATH)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
