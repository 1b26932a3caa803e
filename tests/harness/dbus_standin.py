"""What every D-Bus stand-in shares: JSON-lines reports, D-Bus values made
plain for them, an object with read-only properties and hand-written
introspection whose calls may be held unanswered, and the life of a
stand-in: its objects on the session bus, its name owned (never queued
behind another owner: a test must know that the client talks to this
one), {"event": "ready"} on standard output, until SIGTERM or SIGINT.

Introspection is written by hand because python3-dbus generates it for
methods and signals only, while clients such as Qt build their proxies
from it and must see the properties.

Run stand-ins with /usr/bin/python3 (python3-dbus, python3-gi).
"""

import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PROPS_IFACE = "org.freedesktop.DBus.Properties"
INTROSPECT_IFACE = "org.freedesktop.DBus.Introspectable"
UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty"
READ_ONLY = "org.freedesktop.DBus.Error.PropertyReadOnly"

_HEADER = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
"""

_STANDARD_XML = """  <interface name="org.freedesktop.DBus.Properties">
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
"""


def introspection(interfaces_xml, children=()):
    """The introspection document of an object with these interfaces (XML
    of <interface> elements), the standard ones and these child nodes."""
    nodes = "".join('  <node name="%s"/>\n' % child for child in children)
    return _HEADER + interfaces_xml + _STANDARD_XML + nodes + "</node>\n"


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


class JsonLineWriter:
    """Writes JSON objects one per line to a stream (none: writes nothing)."""

    def __init__(self, stream):
        self.stream = stream

    @classmethod
    def appending(cls, path):
        return cls(open(path, "a", encoding="utf-8") if path else None)

    def write(self, **fields):
        if self.stream is None:
            return
        self.stream.write(json.dumps(fields, ensure_ascii=False) + "\n")
        self.stream.flush()


report = JsonLineWriter(sys.stdout).write


def answer(work, reply, error):
    """Replies to a call with work()'s result, or with its D-Bus error."""
    try:
        result = work()
    except dbus.exceptions.DBusException as e:
        error(e)
        return
    if result is None:
        reply()
    else:
        reply(result)


class ServedObject(dbus.service.Object):
    """An object with read-only properties and introspection. A subclass
    tells its properties (properties), its own interfaces' XML
    (interfaces_xml, children) and which calls it leaves unanswered for now
    (holds); release() answers those, in the order they came."""

    children = ()

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.bus = bus
        self.held = []   # (work, reply, error) of calls not answered yet

    # --- what a subclass tells ------------------------------------------------------

    def interfaces_xml(self):
        return ""

    def properties(self, interface):
        """INTERFACE's properties by name; may raise for an unknown interface."""
        return {}

    def no_such_property(self, interface, name):
        return dbus.exceptions.DBusException("no property %s.%s" % (interface, name),
                                             name=UNKNOWN_PROPERTY)

    def holds(self, call, interface=None, name=None):
        """Whether to leave this call unanswered until release()."""
        return False

    # --- serving ---------------------------------------------------------------------

    def serve(self, call, work, reply, error, interface=None, name=None):
        if self.holds(call, interface, name):
            self.held.append((work, reply, error))
            return
        answer(work, reply, error)

    def release(self):
        """Answers the held calls; returns how many there were."""
        held, self.held = self.held, []
        for work, reply, error in held:
            answer(work, reply, error)
        return len(held)

    def property_value(self, interface, name, sender):
        props = self.properties(interface)
        if name not in props:
            raise self.no_such_property(interface, name)
        return props[name]

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def Get(self, interface, name, sender=None, reply=None, error=None):
        self.serve("Get", lambda: self.property_value(interface, name, sender), reply, error,
                   interface, name)

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}",
                         async_callbacks=("reply", "error"))
    def GetAll(self, interface, reply=None, error=None):
        self.serve("GetAll", lambda: dbus.Dictionary(self.properties(interface), signature="sv"),
                   reply, error, interface)

    @dbus.service.method(PROPS_IFACE, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        raise dbus.exceptions.DBusException("%s is read-only" % name, name=READ_ONLY)

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(INTROSPECT_IFACE, in_signature="", out_signature="s",
                         path_keyword="object_path", connection_keyword="connection")
    def Introspect(self, object_path, connection):
        return introspection(self.interfaces_xml(), self.children)


def take_name(bus, name):
    """Owns NAME, failing rather than queueing behind another owner."""
    owned = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    return owned in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER,
                     dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER)


def serve_on_session_bus(prog, name, build):
    """Runs a stand-in: build(bus) makes its objects and returns what to do
    once NAME is owned (or None); then {"event": "ready"} is reported and
    the main loop runs until SIGTERM or SIGINT. Returns the exit status."""
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    owned = build(bus)
    if not take_name(bus, name):
        sys.stderr.write("%s: %s is taken\n" % (prog, name))
        return 1
    if owned is not None:
        owned()
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    report(event="ready", name=name, unique_name=str(bus.get_unique_name()))
    loop.run()
    return 0
