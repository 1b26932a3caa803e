#!/usr/bin/python3
"""A StatusNotifierWatcher for tests, which is also the tray host.

Takes org.kde.StatusNotifierWatcher on the session bus and serves
/StatusNotifierWatcher the way a desktop's tray does, so that a Qt program
creating a QSystemTrayIcon registers a StatusNotifierItem with it. Then it
watches the items as a host would, and reports on standard output, one JSON
object per line:

    {"event": "ready", "name": ..., "unique_name": ...}
                                              the name is ours, start the client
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
introspection, so Introspect declares the properties (see
tests/harness/dbus_standin.py). Interface: the "StatusNotifierWatcher" page
of freedesktop.org's StatusNotifierItem documentation.

Run with /usr/bin/python3 (python3-dbus, python3-gi). Ends on SIGTERM or SIGINT.
"""

import argparse
import os
import sys

import dbus
import dbus.service
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from dbus_standin import (  # noqa: E402
    PROPS_IFACE, ServedObject, plain, report, serve_on_session_bus, take_name)

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"

WATCHER_XML = """  <interface name="org.kde.StatusNotifierWatcher">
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
"""


class Watcher(ServedObject):
    def __init__(self, bus, silent=False):
        super().__init__(bus, WATCHER_PATH)
        self.items = {}  # bus name -> object path
        self.silent = silent  # holds its properties' calls and never releases them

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

    def interfaces_xml(self):
        return WATCHER_XML

    def properties(self, interface):
        if interface != WATCHER_IFACE:
            return {}
        return {
            "RegisteredStatusNotifierItems":
                dbus.Array([n + p for n, p in self.items.items()], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def holds(self, call, interface=None, name=None):
        if not (self.silent and interface == WATCHER_IFACE):
            return False
        if name == "IsStatusNotifierHostRegistered":
            report(event="asked", count=len(self.held) + 1)
        return True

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--silent", action="store_true",
                        help="never answer the questions about the watcher's properties")
    parser.add_argument("--retake", type=float, metavar="SECONDS",
                        help="give the name up and take it again this often")
    args = parser.parse_args()
    def build(bus):
        watcher = Watcher(bus, silent=args.silent)

        def owned():
            # A hung watcher sends nothing either.
            if not args.silent:
                watcher.StatusNotifierHostRegistered()
            if args.retake:
                retaken = [0]

                def retake():
                    bus.release_name(WATCHER_NAME)
                    if take_name(bus, WATCHER_NAME):
                        retaken[0] += 1
                        report(event="retaken", count=retaken[0])
                        if not args.silent:
                            watcher.StatusNotifierHostRegistered()
                    return True
                GLib.timeout_add(int(args.retake * 1000), retake)
        return owned
    return serve_on_session_bus("sni_watcher", WATCHER_NAME, build)

if __name__ == "__main__":
    sys.exit(main())
