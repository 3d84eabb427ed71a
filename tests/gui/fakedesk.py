#!/usr/bin/env python3
"""fakedesk.py LOG: a notification server for the GUI tests, on the session
bus of DBUS_SESSION_BUS_ADDRESS, and its control.

- org.freedesktop.Notifications at /org/freedesktop/Notifications:
  GetCapabilities (["actions", "body"]), GetServerInformation, Notify (each
  call appended to LOG as one JSON line: id, app, summary, body, actions,
  timeout) and CloseNotification (answered by NotificationClosed(id, 3)).
- org.zelvo.FakeDesk at /org/zelvo/FakeDesk, for the test: Invoke(id, key)
  emits ActionInvoked(id, key); Close(id, reason) emits
  NotificationClosed(id, reason).

Writes "ready" on its standard output once the name is its own."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
CONTROL = "org.zelvo.FakeDesk"
CONTROL_PATH = "/org/zelvo/FakeDesk"
SERVER = ("fakedesk", "zelvo-tests", "1.0", "1.2")


class Server(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self.log = log
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return SERVER

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        if replaces:
            nid = int(replaces)
        else:
            self.last_id += 1
            nid = self.last_id
        record = {"id": nid, "app": str(app), "summary": str(summary), "body": str(body),
                  "actions": [str(a) for a in actions], "timeout": int(timeout)}
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        return nid

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, key):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, server):
        super().__init__(bus, CONTROL_PATH)
        self.server = server

    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def Invoke(self, nid, key):
        self.server.ActionInvoked(nid, key)

    @dbus.service.method(CONTROL, in_signature="uu", out_signature="")
    def Close(self, nid, reason):
        self.server.NotificationClosed(nid, reason)


def main(argv):
    if len(argv) != 1:
        print("usage: fakedesk.py LOG", file=sys.stderr)
        return 2
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, argv[0])
    Control(bus, server)
    reply = bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f"fakedesk: {NAME} is taken ({reply})", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()

    def ready():
        print("ready", flush=True)
        return False
    GLib.idle_add(ready)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
