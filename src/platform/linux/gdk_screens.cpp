#include "platform/linux/gdk_screens.h"

#include <gdk/gdk.h>

#include "platform/desktop_coordinates.h"

namespace mc {

namespace {

GdkMonitor* primaryMonitor(GdkDisplay* display) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    return primary;
}

Rect toRect(const GdkRectangle& r) {
    return {{static_cast<double>(r.x), static_cast<double>(r.y)},
            {static_cast<double>(r.width), static_cast<double>(r.height)}};
}

}  // namespace

bool gdkPrimaryMonitorRect(Rect& desktopRect) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GdkMonitor* primary = primaryMonitor(display);
    if (!primary) return false;
    GdkRectangle r;
    gdk_monitor_get_geometry(primary, &r);
    desktopRect = toRect(r);
    return true;
}

std::vector<ScreenInfo> GdkScreens::screens() {
    std::vector<ScreenInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = primaryMonitor(display);
    if (!primary) return out;
    GdkRectangle p;
    gdk_monitor_get_geometry(primary, &p);
    const Rect reference = toRect(p);
    auto add = [&](GdkMonitor* m) {
        GdkRectangle geometry, work;
        gdk_monitor_get_geometry(m, &geometry);
        gdk_monitor_get_workarea(m, &work);
        out.push_back({fromDesktopRect(toRect(geometry), reference), fromDesktopRect(toRect(work), reference)});
    };
    add(primary);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (m && m != primary) add(m);
    }
    return out;
}

}  // namespace mc
