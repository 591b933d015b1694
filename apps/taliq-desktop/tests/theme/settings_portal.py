#!/usr/bin/python3
"""A stand-in for the desktop portal's Settings interface on the session bus.

Answers Read("org.freedesktop.appearance", "color-scheme") with the scheme given on the
command line, wrapped in one or two variants as portals of different ages do, and every
other key with the portal's NotFound error. With --change-to, it switches to that scheme
after --after-ms milliseconds and announces it with SettingChanged, after a signal about
another setting that listeners must ignore. Prints "ready" once it owns the portal's name.
"""
import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
SETTINGS = "org.freedesktop.portal.Settings"


class NotFound(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.portal.Error.NotFound"


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme, wraps):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme
        self.wraps = wraps

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise NotFound("no such setting")
        # variant_level is the number of variants around the value in the reply.
        return dbus.UInt32(self.scheme, variant_level=self.wraps)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    def change(self, scheme):
        self.SettingChanged("org.freedesktop.appearance", "accent-color", dbus.UInt32(1, variant_level=1))
        self.scheme = scheme
        self.SettingChanged("org.freedesktop.appearance", "color-scheme", dbus.UInt32(scheme, variant_level=1))
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scheme", type=int, required=True)
    parser.add_argument("--wraps", type=int, choices=(1, 2), default=2)
    parser.add_argument("--change-to", type=int)
    parser.add_argument("--after-ms", type=int, default=300)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(PORTAL, bus)
    portal = Settings(bus, args.scheme, args.wraps)
    if args.change_to is not None:
        GLib.timeout_add(args.after_ms, portal.change, args.change_to)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
