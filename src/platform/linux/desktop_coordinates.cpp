#include "platform/linux/desktop_coordinates.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace mc::desktop {

Primary primaryMonitor() {
    Primary p;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return p;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        p = {r.x, r.y, r.width, r.height};
    } else {
        GdkScreen* screen = gdk_display_get_default_screen(display);
        GdkWindow* root = gdk_screen_get_root_window(screen);
        p = {0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
    }
    return p;
}

Point fromRoot(double x, double y) {
    Primary p = primaryMonitor();
    return {x - p.x, static_cast<double>(p.y + p.height) - y};
}

Point rootTopLeft(Rect rect) {
    Primary p = primaryMonitor();
    return {rect.minX() + p.x, static_cast<double>(p.y + p.height) - rect.maxY()};
}

}  // namespace mc::desktop
