/* The web engine's floor: one GTK window holding one WebKitWebView as WebKitGTK makes it by
 * default (default web context, default settings, nothing registered), loading the address
 * given on the command line. bench_idle_beside_bare_view measures it beside the application.
 *
 * The window has the size of the application's main window: the work area of the display's
 * first monitor (the application sizes its main window to the main screen's visible frame).
 *
 *   bare_web_view URL
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        GdkRectangle work;
        gdk_monitor_get_workarea(monitor, &work);
        gtk_window_set_default_size(GTK_WINDOW(window), work.width, work.height);
        gtk_window_move(GTK_WINDOW(window), work.x, work.y);
    } else {
        fprintf(stderr, "bare_web_view: no monitor; the window keeps GTK's default size\n");
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
