#include "platform/linux/gtk_overlay_window.h"

#include <gtk/gtk.h>

#include "platform/desktop_coordinates.h"
#include "platform/linux/gdk_screens.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace mc {

namespace {
constexpr int kDefaultWidth = 400;
constexpr int kDefaultHeight = 120;
}  // namespace

GtkOverlayWindow::GtkOverlayWindow(std::string resourceDir) : resourceDir_(std::move(resourceDir)) {}

GtkOverlayWindow::~GtkOverlayWindow() {
    closeAction_ = nullptr;
    if (window_) gtk_widget_destroy(window_);
    if (view_) g_object_unref(view_);
}

void GtkOverlayWindow::onClose(GtkWidget*, void* self) {
    auto* me = static_cast<GtkOverlayWindow*>(self);
    if (me->closeAction_) {
        auto action = me->closeAction_;  // the action may replace itself
        action();
    }
}

std::optional<Size> GtkOverlayWindow::loadView(const std::string& name) {
    if (view_) return size_;
    const std::string dir = resourceDir_.empty() ? resourceDir() : resourceDir_;
    const std::string path = dir + "/" + name + ".ui";
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
        GtkBuilder* builder = gtk_builder_new();
        g_autoptr(GError) error = nullptr;
        if (gtk_builder_add_from_file(builder, path.c_str(), &error)) {
            GObject* view = gtk_builder_get_object(builder, name.c_str());
            GObject* field = gtk_builder_get_object(builder, "recordField");
            GObject* button = gtk_builder_get_object(builder, "closeBtn");
            GObject* placeholder = gtk_builder_get_object(builder, "placeholder");
            if (view && GTK_IS_CONTAINER(view) && !GTK_IS_WINDOW(view) && field && GTK_IS_TEXT_VIEW(field) &&
                button && GTK_IS_BUTTON(button)) {
                view_ = GTK_WIDGET(g_object_ref_sink(view));
                recordField_ = GTK_WIDGET(field);
                closeBtn_ = GTK_WIDGET(button);
                if (placeholder && GTK_IS_LABEL(placeholder)) placeholderLabel_ = GTK_WIDGET(placeholder);
            }
        } else {
            log::warning("the overlay's layout %s cannot be read: %s; a built-in one is used", path.c_str(),
                         error->message);
        }
        g_object_unref(builder);
    }
    if (!view_) buildInCode();

    int w = -1, h = -1;
    gtk_widget_get_size_request(view_, &w, &h);
    if (w <= 0) w = kDefaultWidth;
    if (h <= 0) h = kDefaultHeight;
    gtk_widget_set_size_request(view_, w, h);
    size_ = {static_cast<double>(w), static_cast<double>(h)};

    gtk_text_view_set_editable(GTK_TEXT_VIEW(recordField_), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(recordField_), FALSE);
    gtk_widget_set_can_focus(recordField_, FALSE);
    gtk_widget_set_can_focus(closeBtn_, FALSE);
    g_signal_connect(closeBtn_, "clicked", G_CALLBACK(onClose), this);
    gtk_widget_show_all(view_);
    updatePlaceholder();
    return size_;
}

void GtkOverlayWindow::buildInCode() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    gtk_widget_set_size_request(box, kDefaultWidth, kDefaultHeight);
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    GtkWidget* field = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(scroller), field);
    gtk_container_add(GTK_CONTAINER(overlay), scroller);
    GtkWidget* placeholder = gtk_label_new(nullptr);
    gtk_widget_set_halign(placeholder, GTK_ALIGN_START);
    gtk_widget_set_valign(placeholder, GTK_ALIGN_START);
    gtk_style_context_add_class(gtk_widget_get_style_context(placeholder), "dim-label");
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), placeholder);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), placeholder, TRUE);
    gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);
    GtkWidget* button = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_valign(button, GTK_ALIGN_START);
    gtk_box_pack_end(GTK_BOX(box), button, FALSE, FALSE, 0);
    view_ = GTK_WIDGET(g_object_ref_sink(box));
    recordField_ = field;
    closeBtn_ = button;
    placeholderLabel_ = placeholder;
}

void GtkOverlayWindow::setTextWraps(bool wraps) {
    if (recordField_) gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(recordField_), wraps ? GTK_WRAP_WORD_CHAR : GTK_WRAP_NONE);
}

void GtkOverlayWindow::setText(const std::string& text) {
    if (!recordField_) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(recordField_));
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        gtk_text_buffer_set_text(buffer, text.data(), static_cast<gint>(text.size()));
    } else {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        gtk_text_buffer_set_text(buffer, valid, -1);
        g_free(valid);
    }
    // Keep the newest words in sight.
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(recordField_), &end, 0, FALSE, 0, 0);
    updatePlaceholder();
}

std::string GtkOverlayWindow::text() const {
    if (!recordField_) return {};
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(recordField_));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string out(text ? text : "");
    g_free(text);
    return out;
}

void GtkOverlayWindow::setPlaceholder(const std::string& text) {
    placeholder_ = text;
    updatePlaceholder();
}

void GtkOverlayWindow::updatePlaceholder() {
    if (!placeholderLabel_) return;
    gtk_label_set_text(GTK_LABEL(placeholderLabel_), placeholder_.c_str());
    const bool empty = gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(GTK_TEXT_VIEW(recordField_))) == 0;
    gtk_widget_set_visible(placeholderLabel_, empty && !placeholder_.empty());
}

void GtkOverlayWindow::setCloseAction(std::function<void()> action) { closeAction_ = std::move(action); }

void GtkOverlayWindow::makeWindow(const Rect& frame) {
    if (window_ || !view_) return;
    Rect primary{{0, 0}, {0, 0}};
    gdkPrimaryMonitorRect(primary);
    desktopFrame_ = toDesktopRect(frame, primary);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, "RecordingView");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);
    gtk_window_set_default_size(w, static_cast<int>(frame.size.width), static_cast<int>(frame.size.height));
    gtk_widget_set_size_request(window_, static_cast<int>(frame.size.width), static_cast<int>(frame.size.height));
    gtk_window_move(w, static_cast<int>(desktopFrame_.origin.x), static_cast<int>(desktopFrame_.origin.y));
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_widget_set_visible(view_, FALSE);
    // A destroyed window (for example by the desktop going away) is made anew when asked.
    // The content is ours: taken out before the window's children are destroyed.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget* window, gpointer self) {
                         auto* me = static_cast<GtkOverlayWindow*>(self);
                         if (me->view_ && gtk_widget_get_parent(me->view_) == window)
                             gtk_container_remove(GTK_CONTAINER(window), me->view_);
                         me->window_ = nullptr;
                     }),
                     this);
    gtk_widget_realize(window_);
}

void GtkOverlayWindow::setContentHidden(bool hidden) {
    if (view_) gtk_widget_set_visible(view_, !hidden);
}

void GtkOverlayWindow::orderFront() {
    if (!window_) return;
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_move(w, static_cast<int>(desktopFrame_.origin.x), static_cast<int>(desktopFrame_.origin.y));
    gtk_widget_show(window_);
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
}

void GtkOverlayWindow::orderOut() {
    if (window_) gtk_widget_hide(window_);
}

void GtkOverlayWindow::orderFrontFirstAppWindow() {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (w == window_ || !gtk_widget_get_mapped(w)) continue;
        if (gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_TOPLEVEL) continue;
        if (GdkWindow* gdk = gtk_widget_get_window(w)) gdk_window_raise(gdk);
        break;
    }
    g_list_free(all);
}

}  // namespace mc
