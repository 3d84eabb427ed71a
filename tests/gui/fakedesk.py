#!/usr/bin/env python3
"""fakedesk.py LOG [--watcher WLOG] [--no-notifications]: a notification
server and a StatusNotifierItem watcher for the GUI tests, on the session bus
of DBUS_SESSION_BUS_ADDRESS, and their control.

- org.freedesktop.Notifications at /org/freedesktop/Notifications:
  GetCapabilities (["actions", "body"]), GetServerInformation, Notify (each
  call appended to LOG as one JSON line: id, app, summary, body, actions,
  timeout) and CloseNotification (answered by NotificationClosed(id, 3)).
- org.zelvo.FakeDesk at /org/zelvo/FakeDesk, for the test: Invoke(id, key)
  emits ActionInvoked(id, key); Close(id, reason) emits
  NotificationClosed(id, reason).

- With --watcher: org.kde.StatusNotifierWatcher at /StatusNotifierWatcher:
  RegisterStatusNotifierItem(service) appends {"service", "sender"} to WLOG
  as one JSON line and emits StatusNotifierItemRegistered; the properties
  RegisteredStatusNotifierItems, IsStatusNotifierHostRegistered (true) and
  ProtocolVersion (0). The item's object is the service when it is a path
  (on the sender's connection), else /StatusNotifierItem on the service.
  With ZELVO_FAKEDESK_REFUSE=N in its environment the first N registrations
  are refused (a D-Bus error, as from a watcher that fails or times out):
  each is appended to WLOG.refused instead.
- With --no-notifications the notification server stays out.

Writes "ready" on its standard output once the names are its own."""
import json
import os
import sys
import time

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


WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, WATCHER_PATH)
        self.log = log
        self.items = []
        self.refuse = int(os.environ.get("ZELVO_FAKEDESK_REFUSE") or 0)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        service = str(service)
        if self.refuse > 0:
            self.refuse -= 1
            with open(self.log + ".refused", "a", encoding="utf-8") as f:
                f.write(json.dumps({"service": service, "sender": str(sender), "time": time.time()}) + "\n")
            raise dbus.exceptions.DBusException("the watcher is not ready",
                                                name="org.freedesktop.DBus.Error.Failed")
        item = f"{sender}{service}" if service.startswith("/") else f"{service}/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"service": service, "sender": str(sender), "time": time.time()}) + "\n")
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self.props()
        if interface != WATCHER or name not in props:
            raise dbus.exceptions.DBusException(f"no property {interface}.{name}",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props() if interface == WATCHER else {}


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
    watcher_log = None
    notifications = True
    args = list(argv)
    if "--no-notifications" in args:
        args.remove("--no-notifications")
        notifications = False
    if "--watcher" in args:
        i = args.index("--watcher")
        if i + 1 >= len(args):
            args = []
        else:
            watcher_log = args[i + 1]
            del args[i:i + 2]
    if len(args) != 1:
        print("usage: fakedesk.py LOG [--watcher WLOG] [--no-notifications]", file=sys.stderr)
        return 2
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, args[0])
    Control(bus, server)
    names = []
    if notifications:
        names.append(NAME)
    if watcher_log:
        Watcher(bus, watcher_log)
        names.append(WATCHER)
    for name in names:
        reply = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            print(f"fakedesk: {name} is taken ({reply})", file=sys.stderr)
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
