#include "platform/linux/x11_permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.h"

namespace mc {

namespace {

// The receivers: vendor/product 0xABC8/0xCA88 and 0xABC9/0xCA89.
bool isReceiver(const char* hidId) {
    if (!hidId) return false;
    // HID_ID=0003:0000ABC8:0000CA88 (bus:vendor:product, hex).
    unsigned bus = 0, vendor = 0, product = 0;
    if (std::sscanf(hidId, "%x:%x:%x", &bus, &vendor, &product) != 3) return false;
    return (vendor == 0xABC8 && product == 0xCA88) || (vendor == 0xABC9 && product == 0xCA89);
}

// Whether the node opens for reading and writing: the open the HID link makes, so the answer is
// what the link will meet.
bool opensReadWrite(const char* node) {
    int fd = ::open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        log::debug("the receiver %s does not open: %s", node, std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

bool X11PermissionProbe::isAccessibilityTrusted() {
    // Asked again and again while the permission page shows: each reason is said at debug level.
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        log::debug("no accessibility: cannot open the X display %s", XDisplayName(nullptr));
        return false;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    bool xtest = XTestQueryExtension(display, &event, &error, &major, &minor);
    XCloseDisplay(display);
    if (!xtest) {
        log::debug("no accessibility: the X display has no XTest extension");
        return false;
    }

    g_autoptr(GError) err = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        log::debug("no accessibility: no session bus: %s", err->message);
        return false;
    }
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (!reply) {
        log::debug("no accessibility bus: %s", err->message);
        return false;
    }
    return true;
}

HidAccess X11PermissionProbe::hidListenAccess() {
    udev* u = udev_new();
    if (!u) {
        log::warning("cannot look for USB receivers: udev is not available: %s", std::strerror(errno));
        return HidAccess::Denied;
    }
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "hidraw");
    udev_enumerate_scan_devices(e);
    int found = 0, accessible = 0;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        if (!dev) continue;
        udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
        const char* node = udev_device_get_devnode(dev);
        if (hid && node && isReceiver(udev_device_get_property_value(hid, "HID_ID"))) {
            ++found;
            if (opensReadWrite(node)) ++accessible;
        }
        udev_device_unref(dev);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    // No receiver: nothing to open, nothing missing.
    return accessible == found ? HidAccess::Granted : HidAccess::Denied;
}

bool X11PermissionProbe::requestHidListenAccess() {
    // The desktop has no prompt for device access: the udev rule installed with the
    // application grants it. Nothing can be asked here.
    return false;
}

}  // namespace mc
