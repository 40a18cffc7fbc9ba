#!/usr/bin/python3
"""A stand-in for the BlueZ daemon on a private bus: adapters, devices, GATT services and
characteristics under org.bluez with the object manager at "/", as bluetoothd exports them.

Usage: bluez_standin.py <bus address>. Prints "READY" once it owns org.bluez.
The test steers it through org.mctest.Control at / and reads back every method call
made on the org.bluez objects with Calls().
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BLUEZ = "org.bluez"
OM = "org.freedesktop.DBus.ObjectManager"
PROPS = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHRC = "org.bluez.GattCharacteristic1"
CONTROL = "org.mctest.Control"

calls = []  # every method call on the bluez objects, in order
failing_writes = False  # WriteValue answers with BlueZ's error, as for a link that is going


class Obj(dbus.service.Object):
    def __init__(self, bus, path, iface, props):
        super().__init__(bus, path)
        self.path = path
        self.iface = iface
        self.props = props

    def record(self, method, *args):
        calls.append({"path": self.path, "interface": self.iface, "method": method, "args": args})

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props if iface == self.iface else {}

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, iface, name, value):
        self.record("Set", name, bool(value) if isinstance(value, dbus.Boolean) else str(value))
        root.set_prop(self, name, value)

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    # Device1
    @dbus.service.method(DEVICE)
    def Connect(self):
        self.record("Connect")

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        self.record("Disconnect")
        root.set_connected(self, False)

    # Adapter1
    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        self.record("StartDiscovery")

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        self.record("StopDiscovery")

    # GattCharacteristic1
    @dbus.service.method(CHRC, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        self.record("ReadValue")
        value = self.props["Value"]
        # bluetoothd stores what it read and announces it as a change of Value.
        self.PropertiesChanged(CHRC, {"Value": value}, [])
        return value

    @dbus.service.method(CHRC, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        self.record("WriteValue", bytes(value).hex(), str(options.get("type", "")))
        if failing_writes:
            raise dbus.exceptions.DBusException("Not connected", name="org.bluez.Error.Failed")

    @dbus.service.method(CHRC)
    def StartNotify(self):
        self.record("StartNotify")
        if not self.props["Notifying"]:
            root.set_prop(self, "Notifying", dbus.Boolean(True))

    @dbus.service.method(CHRC)
    def StopNotify(self):
        self.record("StopNotify")
        if self.props["Notifying"]:
            root.set_prop(self, "Notifying", dbus.Boolean(False))


class Root(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/")
        self.bus = bus
        self.objects = {}

    @dbus.service.method(OM, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {dbus.ObjectPath(p): {o.iface: o.props} for p, o in self.objects.items()}

    @dbus.service.signal(OM, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass

    def add(self, path, iface, props):
        o = Obj(self.bus, path, iface, props)
        self.objects[path] = o
        self.InterfacesAdded(dbus.ObjectPath(path), {iface: props})
        return o

    def remove(self, path):
        o = self.objects.pop(path, None)
        if o is None:
            return
        o.remove_from_connection()
        self.InterfacesRemoved(dbus.ObjectPath(path), [o.iface])

    def set_prop(self, o, name, value):
        o.props[name] = value
        o.PropertiesChanged(o.iface, {name: value}, [])
        if o.iface == ADAPTER and name == "Powered" and not value:
            for d in list(self.objects.values()):
                if d.iface == DEVICE and d.path.startswith(o.path + "/") and d.props["Connected"]:
                    self.set_connected(d, False)

    def set_connected(self, dev, connected):
        if not connected:
            # bluetoothd drops the GATT objects of a device that goes away.
            for p in sorted(self.objects, reverse=True):
                if p.startswith(dev.path + "/"):
                    self.remove(p)
            self.set_prop(dev, "ServicesResolved", dbus.Boolean(False))
        self.set_prop(dev, "Connected", dbus.Boolean(connected))

    # --- control

    @dbus.service.method(CONTROL, in_signature="sb")
    def AddAdapter(self, path, powered):
        self.add(path, ADAPTER, {"Address": "00:11:22:33:44:55", "Powered": dbus.Boolean(powered)})

    @dbus.service.method(CONTROL, in_signature="sasbb")
    def AddDevice(self, path, uuids, connected, resolved):
        self.add(path, DEVICE, {
            "Address": path[-17:].replace("_", ":"),
            "Name": "Mouse",
            "Adapter": dbus.ObjectPath(path.rsplit("/", 1)[0]),
            "UUIDs": dbus.Array(uuids, signature="s"),
            "Connected": dbus.Boolean(connected),
            "ServicesResolved": dbus.Boolean(resolved),
        })

    @dbus.service.method(CONTROL, in_signature="ss")
    def AddService(self, path, uuid):
        self.add(path, SERVICE, {
            "UUID": uuid, "Primary": dbus.Boolean(True),
            "Device": dbus.ObjectPath(path.rsplit("/", 1)[0]),
        })

    @dbus.service.method(CONTROL, in_signature="ssasay")
    def AddCharacteristic(self, path, uuid, flags, value):
        self.add(path, CHRC, {
            "UUID": uuid,
            "Service": dbus.ObjectPath(path.rsplit("/", 1)[0]),
            "Flags": dbus.Array(flags, signature="s"),
            "Value": dbus.ByteArray(bytes(value)),
            "Notifying": dbus.Boolean(False),
        })

    @dbus.service.method(CONTROL, in_signature="sb")
    def SetConnected(self, path, connected):
        self.set_connected(self.objects[path], connected)

    @dbus.service.method(CONTROL, in_signature="ssb")
    def SetProperty(self, path, name, value):
        self.set_prop(self.objects[path], name, dbus.Boolean(value))

    @dbus.service.method(CONTROL, in_signature="s")
    def Remove(self, path):
        for p in sorted(self.objects, reverse=True):
            if p == path or p.startswith(path + "/"):
                self.remove(p)

    @dbus.service.method(CONTROL, in_signature="say", out_signature="b")
    def Notify(self, path, value):
        """Sends a notification as bluetoothd does, only while notifying."""
        o = self.objects[path]
        if not o.props["Notifying"]:
            return False
        o.props["Value"] = dbus.ByteArray(bytes(value))
        o.PropertiesChanged(CHRC, {"Value": o.props["Value"]}, [])
        return True

    @dbus.service.method(CONTROL, in_signature="b")
    def FailWrites(self, failing):
        """From now on every WriteValue is recorded and answered with org.bluez.Error.Failed."""
        global failing_writes
        failing_writes = bool(failing)

    @dbus.service.method(CONTROL, out_signature="s")
    def Calls(self):
        return json.dumps(calls)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    global root
    root = Root(bus)
    name = dbus.service.BusName(BLUEZ, bus)  # kept: the name goes with the object
    print("READY", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
