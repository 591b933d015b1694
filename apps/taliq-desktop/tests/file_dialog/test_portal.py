#!/usr/bin/python3
"""A stand-in for the desktop portal's FileChooser on a private session bus.

Answers every OpenFile and SaveFile call with the response code and URIs given on the
command line (or, with --quit, leaves the bus without answering), and appends each call as
one JSON line (method, parent window, title, options) to the log file. With --forge, a
second connection first sends a Response with another URI on the same request path, which
the client must ignore. Prints "ready" once it owns the portal's name.
"""
import argparse
import json
import os

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
REQUEST = "org.freedesktop.portal.Request"
CHOOSER = "org.freedesktop.portal.FileChooser"


def plain(value):
    """D-Bus values as JSON-friendly Python values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (int, float)):
        return int(value) if isinstance(value, int) else float(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return str(value)


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


class FileChooser(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.args = args
        self.requests = []

    def answer(self, method, parent, title, options, sender):
        with open(self.args.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": method, "parent": str(parent), "title": str(title),
                                  "options": plain(options)}) + "\n")
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path)
        self.requests.append(request)
        if self.args.quit:
            GLib.timeout_add(100, loop.quit)
        else:
            if self.args.forge:
                self.forge(path)
            results = {"uris": dbus.Array(self.args.uri, signature="s")} if self.args.uri else {}
            GLib.timeout_add(300 if self.args.forge else 50, lambda: request.Response(dbus.UInt32(self.args.response),
                                                          dbus.Dictionary(results, signature="sv")) and False)
        return dbus.ObjectPath(path)

    def forge(self, path):
        other = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        message = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
        message.append(dbus.UInt32(0), dbus.Dictionary({"uris": dbus.Array([self.args.forge], signature="s")},
                                                       signature="sv"), signature="ua{sv}")
        other.send_message(message)
        other.flush()
        self.forged = other  # stays connected until the real answer is out

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        return self.answer("OpenFile", parent, title, options, sender)

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def SaveFile(self, parent, title, options, sender=None):
        return self.answer("SaveFile", parent, title, options, sender)


parser = argparse.ArgumentParser()
parser.add_argument("--log", required=True)
parser.add_argument("--response", type=int, default=0)
parser.add_argument("--uri", action="append", default=[])
parser.add_argument("--quit", action="store_true")
parser.add_argument("--forge")
args = parser.parse_args()

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
session = dbus.SessionBus()
chooser = FileChooser(session, args)
name = dbus.service.BusName(PORTAL, session)
loop = GLib.MainLoop()
print("ready", flush=True)
loop.run()
