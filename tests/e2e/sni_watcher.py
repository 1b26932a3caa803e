#!/usr/bin/python3
"""A StatusNotifierWatcher for tests, which is also the tray host.

Takes org.kde.StatusNotifierWatcher on the session bus and serves
/StatusNotifierWatcher the way a desktop's tray does, so that a Qt program
creating a QSystemTrayIcon registers a StatusNotifierItem with it. Then it
watches the items as a host would, and reports on standard output, one JSON
object per line:

    {"event": "ready"}                        the name is ours, start the client
    {"event": "registered", "service": BUS_NAME, "path": OBJECT_PATH,
     "sender": UNIQUE_NAME, "properties": {...}}   the item's properties, read
                                              as soon as it registered
    {"event": "tooltip", "service": ..., "tooltip": [icon, pixmaps, title, text]}
                                              after each NewToolTip signal
    {"event": "unregistered", "service": ...} the item left the bus
    {"event": "asked", "count": N}            (--silent) the N-th question
                                              for IsStatusNotifierHostRegistered,
                                              left unanswered
    {"event": "retaken", "count": N}          (--retake) the name was given up
                                              and taken again, the N-th time

A watcher that has hung (--silent: it holds every Get and GetAll of its own
interface and never answers) and one that keeps losing and taking its name
(--retake SECONDS, as a panel in a crash loop) are modes of the same program.

Qt asks for IsStatusNotifierHostRegistered through an interface it builds from
introspection, so Introspect must declare the properties: python3-dbus
generates introspection data for methods and signals only, hence the
hand-written document below. Interface: the "StatusNotifierWatcher" page of
freedesktop.org's StatusNotifierItem documentation.

Run with /usr/bin/python3 (python3-dbus, python3-gi). Ends on SIGTERM or SIGINT.
"""

import argparse
import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
INTROSPECT_IFACE = "org.freedesktop.DBus.Introspectable"

INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface" type="s" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface" type="s"/>
      <arg name="changed" type="a{sv}"/>
      <arg name="invalidated" type="as"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml" type="s" direction="out"/>
    </method>
  </interface>
</node>
"""


def plain(value):
    """D-Bus values as JSON; byte arrays (icon pixels) by their length only."""
    if isinstance(value, (dbus.ByteArray, bytes)):
        return {"bytes": len(value)}
    if isinstance(value, dbus.Array) and value.signature == "y":
        return {"bytes": len(value)}
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


def report(**fields):
    sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus, silent=False):
        super().__init__(bus, WATCHER_PATH)
        self.bus = bus
        self.items = {}  # bus name -> object path
        self.silent = silent
        self.held = []  # the calls a silent watcher never answers

    # --- the watcher's interface ----------------------------------------------

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # The argument is a bus name, or an object path on the caller's
        # connection; both forms are in use.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, ITEM_PATH
        if name in self.items:
            return
        self.items[name] = path
        self.bus.watch_name_owner(name, lambda owner, name=name: self._owner_changed(name, owner))
        self.bus.add_signal_receiver(
            lambda name=name: self._read_tooltip(name), signal_name="NewToolTip",
            dbus_interface=ITEM_IFACE, bus_name=name, path=path)
        self.StatusNotifierItemRegistered(name + path)
        self.bus.get_object(name, path, introspect=False).GetAll(
            ITEM_IFACE, dbus_interface=PROPS_IFACE,
            reply_handler=lambda props: report(event="registered", service=name, path=path,
                                               sender=str(sender), properties=plain(props)),
            error_handler=lambda e: report(event="registered", service=name, path=path,
                                           sender=str(sender), error=str(e)))

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems":
                dbus.Array([n + p for n, p in self.items.items()], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Get(self, interface, name, reply, error):
        if self.silent and interface == WATCHER_IFACE:
            self.held.append((reply, error))
            if name == "IsStatusNotifierHostRegistered":
                report(event="asked", count=len(self.held))
            return
        props = self._properties() if interface == WATCHER_IFACE else {}
        if name not in props:
            error(dbus.exceptions.DBusException(
                "no property %s.%s" % (interface, name),
                name="org.freedesktop.DBus.Error.UnknownProperty"))
            return
        reply(props[name])

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}",
                         async_callbacks=("reply", "error"))
    def GetAll(self, interface, reply, error):
        if self.silent and interface == WATCHER_IFACE:
            self.held.append((reply, error))
            return
        reply(self._properties() if interface == WATCHER_IFACE else {})

    @dbus.service.method(PROPS_IFACE, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        raise dbus.exceptions.DBusException(
            "%s is read-only" % name, name="org.freedesktop.DBus.Error.PropertyReadOnly")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(INTROSPECT_IFACE, in_signature="", out_signature="s",
                         path_keyword="object_path", connection_keyword="connection")
    def Introspect(self, object_path, connection):
        return INTROSPECTION

    # --- the host's side ----------------------------------------------------------

    def _read_tooltip(self, name):
        path = self.items.get(name)
        if path is None:
            return
        self.bus.get_object(name, path, introspect=False).Get(
            ITEM_IFACE, "ToolTip", dbus_interface=PROPS_IFACE,
            reply_handler=lambda tip: report(event="tooltip", service=name, tooltip=plain(tip)),
            error_handler=lambda e: report(event="tooltip", service=name, error=str(e)))

    def _owner_changed(self, name, owner):
        if owner or name not in self.items:
            return
        path = self.items.pop(name)
        self.StatusNotifierItemUnregistered(name + path)
        report(event="unregistered", service=name)


def take_name(bus):
    # Fails rather than queueing behind another watcher: a test must know
    # that the client talks to this one.
    owned = bus.request_name(WATCHER_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    return owned in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER,
                     dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--silent", action="store_true",
                        help="never answer the questions about the watcher's properties")
    parser.add_argument("--retake", type=float, metavar="SECONDS",
                        help="give the name up and take it again this often")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, silent=args.silent)
    if not take_name(bus):
        sys.stderr.write("sni_watcher: %s is taken\n" % WATCHER_NAME)
        return 1
    # A hung watcher sends nothing either.
    if not args.silent:
        watcher.StatusNotifierHostRegistered()
    if args.retake:
        retaken = [0]

        def retake():
            bus.release_name(WATCHER_NAME)
            if take_name(bus):
                retaken[0] += 1
                report(event="retaken", count=retaken[0])
                if not args.silent:
                    watcher.StatusNotifierHostRegistered()
            return True
        GLib.timeout_add(int(args.retake * 1000), retake)
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    report(event="ready")
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
