// The windows of the web views: the home view (the web view over its native fallback) and the
// extra web windows with their bar. GTK only: the web view itself is webkit_web_view.cpp.

#include "platform/linux/webkit_web_views.h"

#include "platform/log.h"

#include <gtk/gtk.h>

#include <set>

namespace mc {

// ---------------------------------------------------------------------------------------------
// GtkHomeView: the web view laid over the fallback (picture, disconnected text, hint and retry).

struct GtkHomeView::Signals {
    static void onHintClicked(GtkWidget*, gpointer self) {
        // The signal's user data is the object given to connect() in the constructor, a bare
        // pointer that stays valid because the destructor disconnects first. The check matters:
        // calling an empty std::function throws, and here that would happen inside a GTK signal
        // emission.
        auto* home = static_cast<GtkHomeView*>(self);
        if (home->hintAction_) home->hintAction_();
    }
    // Mapped: about to be drawn in a shown window, each time it is put in one or its window
    // comes back.
    static void onMap(GtkWidget*, gpointer self) {
        auto* home = static_cast<GtkHomeView*>(self);
        if (home->willAppear_) home->willAppear_();
    }
};

GtkHomeView::GtkHomeView(WebKitWebContext* context, const WebViewConfiguration& configuration)
    : view_(context, configuration) {
    root_ = gtk_overlay_new();
    // Sinks the floating reference so this object owns the overlay whatever container it is put in
    // or taken out of. The destructor gives this reference back.
    g_object_ref_sink(root_);
    GtkWidget* fallback = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(fallback, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(fallback, GTK_ALIGN_CENTER);
    picture_ = gtk_image_new();
    disconnectLabel_ = gtk_label_new("");
    hintLabel_ = gtk_label_new("网络连接不可用，请检查网络后重试");
    hintButton_ = gtk_button_new_with_label("重试");
    gtk_box_pack_start(GTK_BOX(fallback), picture_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(fallback), disconnectLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(fallback), hintLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(fallback), hintButton_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(root_), fallback);
    GtkWidget* web = view_.widget();
    gtk_widget_set_hexpand(web, TRUE);
    gtk_widget_set_vexpand(web, TRUE);
    // The engine's accessible for the web view tells nothing of whether it shows; the box that
    // holds it shows and hides with it, so assistive tools see whether the page is there.
    page_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(page_), web, TRUE, TRUE, 0);
    // An overlay child is drawn above the main child, so a visible page covers the fallback and
    // hiding the web view uncovers it. Nothing here hides the fallback itself.
    gtk_overlay_add_overlay(GTK_OVERLAY(root_), page_);
    gtk_widget_show_all(root_);
    // One way only, from the web view to its box: show or hide the web view, not the box. It comes
    // after gtk_widget_show_all, which makes both visible, and SYNC_CREATE copies the current
    // state at once.
    g_object_bind_property(web, "visible", page_, "visible", G_BINDING_SYNC_CREATE);
    connections_.connect(hintButton_, "clicked", G_CALLBACK(Signals::onHintClicked), this);
    connections_.connect(root_, "map", G_CALLBACK(Signals::onMap), this);
}

// The order matters. Handlers go first, so that tearing the widgets down cannot call back into
// this object. The web view is then taken out of its box, because destroying the root destroys
// every widget still inside it, while view_ is a member that lives until after this body.
GtkHomeView::~GtkHomeView() {
    connections_.disconnectAll();
    gtk_container_remove(GTK_CONTAINER(page_), view_.widget());
    gtk_widget_destroy(root_);
    g_object_unref(root_);
}

// The setters for the parts of the fallback are independent of each other and of the web view: a
// part set visible still can't be seen while the page covers it.
void GtkHomeView::setHintHidden(bool hidden) { gtk_widget_set_visible(hintLabel_, !hidden); }
void GtkHomeView::setHintButtonHidden(bool hidden) { gtk_widget_set_visible(hintButton_, !hidden); }
void GtkHomeView::setPictureHidden(bool hidden) { gtk_widget_set_visible(picture_, !hidden); }
void GtkHomeView::setDisconnectText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(disconnectLabel_), text.c_str());
}
void GtkHomeView::setDisconnectTextHidden(bool hidden) { gtk_widget_set_visible(disconnectLabel_, !hidden); }

void GtkHomeView::setPicture(const std::string& path) {
    GError* error = nullptr;
    GdkPixbufAnimation* animation = gdk_pixbuf_animation_new_from_file(path.c_str(), &error);
    if (!animation) {
        // The picture shown before stays. Said once a run for each picture: the view is asked for
        // it again at every change of the link's state.
        static std::set<std::string> reported;
        // insert().second is true only when the path was not in the set yet: a missing a.png asked
        // for three times logs one warning, and a missing b.png then logs its own. The set is
        // static, so all home views share it.
        if (reported.insert(path).second)
            log::warning("home view: the picture %s was not shown: %s", path.c_str(),
                         error && error->message ? error->message : "no reason given");
        if (error) g_error_free(error);
        return;
    }
    gtk_image_set_from_animation(GTK_IMAGE(picture_), animation);
    // The image widget holds its own reference to the animation, so the one from loading is
    // dropped here.
    g_object_unref(animation);
}

// ---------------------------------------------------------------------------------------------
// GtkWebWindow

struct GtkWebWindow::Signals {
    static gboolean onDeleteEvent(GtkWidget* window, GdkEvent*, gpointer) {
        gtk_widget_hide(window);  // closing only hides: the window can come back
        // TRUE stops GTK's default handling of the event, which would destroy the window and the
        // web view in it. The hide above still emits "hide", so onHide runs for a close by the
        // user too.
        return TRUE;
    }
    static void onShow(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        // GTK emits "show" only when a hidden window becomes visible, so bringing an already
        // visible window to the front does not call this again.
        if (self->didAppear_) self->didAppear_();
    }
    static void onHide(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        // "hide" runs GTK's own handler first, so the window is already hidden when this callback
        // runs, and isVisible() returns false inside it.
        if (self->willDisappear_) self->willDisappear_();
    }
    static void onBackClicked(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (self->onBack_) self->onBack_();
    }
    static void onForwardClicked(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (self->onForward_) self->onForward_();
    }
    static void onReloadClicked(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (self->onReload_) self->onReload_();
    }
};

GtkWebWindow::GtkWebWindow(WebKitWebContext* context, const WebViewConfiguration& configuration, int width,
                           int height)
    : view_(context, configuration) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK keeps its own reference to a toplevel window until it is destroyed; this second one
    // keeps window_ a valid pointer until the destructor drops it.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), "");
    // A zero or negative width or height leaves the default size unset, and GTK then sizes the
    // window from its content.
    if (width > 0 && height > 0) gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    back_ = gtk_button_new_from_icon_name("go-previous", GTK_ICON_SIZE_BUTTON);
    forward_ = gtk_button_new_from_icon_name("go-next", GTK_ICON_SIZE_BUTTON);
    reload_ = gtk_button_new_from_icon_name("view-refresh", GTK_ICON_SIZE_BUTTON);
    for (GtkWidget* b : {back_, forward_, reload_}) {
        gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
        gtk_box_pack_start(GTK_BOX(bar_), b, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view_.widget(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // Shows the content but not the window, which stays hidden until makeKeyAndOrderFront().
    gtk_widget_show_all(box);
    connections_.connect(window_, "delete-event", G_CALLBACK(Signals::onDeleteEvent), this);
    connections_.connect(window_, "show", G_CALLBACK(Signals::onShow), this);
    connections_.connect(window_, "hide", G_CALLBACK(Signals::onHide), this);
    connections_.connect(back_, "clicked", G_CALLBACK(Signals::onBackClicked), this);
    connections_.connect(forward_, "clicked", G_CALLBACK(Signals::onForwardClicked), this);
    connections_.connect(reload_, "clicked", G_CALLBACK(Signals::onReloadClicked), this);
}

GtkWebWindow::~GtkWebWindow() {
    connections_.disconnectAll();
    // As in the home view, the web view must leave the window before the window is destroyed,
    // since view_ is destroyed only after this body. The parent is looked up because the widget
    // may no longer be in the box.
    if (GtkWidget* parent = gtk_widget_get_parent(view_.widget()))
        gtk_container_remove(GTK_CONTAINER(parent), view_.widget());
    gtk_widget_destroy(window_);
    g_object_unref(window_);
}

// Replaces all three actions at once; an empty function leaves its button without effect.
void GtkWebWindow::setBarActions(std::function<void()> back, std::function<void()> forward,
                                 std::function<void()> reload) {
    onBack_ = std::move(back);
    onForward_ = std::move(forward);
    onReload_ = std::move(reload);
}

void GtkWebWindow::setVisibilityHandlers(std::function<void()> didAppear, std::function<void()> willDisappear) {
    didAppear_ = std::move(didAppear);
    willDisappear_ = std::move(willDisappear);
}

void GtkWebWindow::styleBar() {
    GtkStyleContext* style = gtk_widget_get_style_context(bar_);
    // The class doubles as the mark that the provider is already attached, so repeated calls only
    // redraw and don't stack up providers.
    if (gtk_style_context_has_class(style, "mc-web-bar")) {
        gtk_widget_queue_draw(bar_);
        return;
    }
    GtkCssProvider* css = gtk_css_provider_new();
    g_autoptr(GError) error = nullptr;
    if (!gtk_css_provider_load_from_data(css, "box.mc-web-bar { background-color: rgba(0,0,0,0.06); }", -1, &error))
        log::warning("web window: its bar's style was not taken: %s", error ? error->message : "no reason given");
    // A provider added to one widget's style context applies to that widget alone, not to the
    // buttons inside the bar. The context takes its own reference, hence the unref below.
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "mc-web-bar");
    g_object_unref(css);
    gtk_widget_queue_draw(bar_);
}

void GtkWebWindow::makeKeyAndOrderFront() {
    gtk_widget_show(window_);
    // Showing does nothing for a window that is already visible; presenting is what raises it and
    // asks for the focus.
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkWebWindow::center() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some displays name no primary monitor; the first one is used then, and with no monitor at
    // all the window stays where it is.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // With a work area at (0, 30) of 1920x1050 and a window of 800x600, this gives x = 560 and y =
    // 30 + 225 = 255. A window larger than the area starts before its edge: a width of 2000 gives
    // x = -40.
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

// Takes the same path as the user's close: the window is hidden, not destroyed, and willDisappear_
// is called if it was visible.
void GtkWebWindow::close() { gtk_widget_hide(window_); }
bool GtkWebWindow::isVisible() const { return gtk_widget_get_visible(window_); }

Rect GtkWebWindow::frameRectForContentRect(const Rect& contentRect) const {
    GdkWindow* g = gtk_widget_get_window(window_);
    // Borders can be measured only on a mapped window; before that the content rectangle comes
    // back unchanged, as if there were no frame.
    if (!g || !gtk_widget_get_mapped(window_)) return contentRect;
    // The frame the window manager put around the window, and the window inside it (root
    // coordinates, y down).
    GdkRectangle frame;
    gdk_window_get_frame_extents(g, &frame);
    int x = 0, y = 0;
    gdk_window_get_origin(g, &x, &y);
    const int width = gdk_window_get_width(g), height = gdk_window_get_height(g);
    // Clamps to zero, so that an extent reported inside the window never shrinks the result.
    auto edge = [](int pixels) { return pixels > 0 ? static_cast<double>(pixels) : 0.0; };
    const double left = edge(x - frame.x), top = edge(y - frame.y);
    const double right = edge(frame.x + frame.width - x - width);
    const double bottom = edge(frame.y + frame.height - y - height);
    // Rect has y pointing up, so its origin is the bottom left corner and moves down by the bottom
    // border, not the top one. For a frame at (100, 100) of 810x640 around a window at (105, 130)
    // of 800x600, the borders are left 5, top 30, right 5, bottom 10; content at (200, 300) of
    // 800x600 then gives a frame at (195, 290) of 810x640.
    return Rect{{contentRect.origin.x - left, contentRect.origin.y - bottom},
                {contentRect.size.width + left + right, contentRect.size.height + top + bottom}};
}

}  // namespace mc
