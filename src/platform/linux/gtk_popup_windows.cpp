#include "platform/linux/gtk_popup_windows.h"

#include <gtk/gtk.h>

#include <cmath>
#include <list>

#include "platform/linux/desktop_coordinates.h"

namespace mc {

namespace {

constexpr int kShadowMargin = 8;
constexpr const char* kHostMarker = "mc-popup-host";

int px(double v) { return static_cast<int>(std::lround(v)); }

class GtkHostWindow final : public PopupHostWindow {
public:
    explicit GtkHostWindow(Rect contentRect) {
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        g_object_ref_sink(window_);
        g_object_set_data(G_OBJECT(window_), kHostMarker, this);
        gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_POPUP_MENU);
        gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_widget_set_app_paintable(window_, TRUE);
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
        g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                             cairo_set_source_rgba(cr, 0, 0, 0, 0);
                             cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                             cairo_paint(cr);
                             return FALSE;
                         }),
                         nullptr);
        Point topLeft = desktop::rootTopLeft(contentRect);
        gtk_window_move(GTK_WINDOW(window_), px(topLeft.x), px(topLeft.y));
        gtk_window_resize(GTK_WINDOW(window_), std::max(1, px(contentRect.size.width)),
                          std::max(1, px(contentRect.size.height)));
        // Nothing takes input until a panel is shown.
        gtk_widget_realize(window_);
        setInputRegion(nullptr);
    }

    ~GtkHostWindow() override { close(); }

    void showPanel(Rect screenFrame, const PopupPanel& panel) override {
        if (!window_) return;
        removePanel();
        actions_.clear();
        const int w = std::max(1, px(panel.size.width)), h = std::max(1, px(panel.size.height));

        GtkWidget* fixed = gtk_fixed_new();
        GtkWidget* box = gtk_fixed_new();
        gtk_widget_set_name(box, "mc-selection-panel");
        gtk_widget_set_size_request(box, w, h);
        GtkCssProvider* css = gtk_css_provider_new();
        gchar* rule = g_strdup_printf(
            "#mc-selection-panel { background-color: #8e8e93; border-radius: %dpx;"
            " box-shadow: %dpx %dpx %dpx rgba(0,0,0,%.2f); }",
            px(panel.cornerRadius), px(panel.shadowOffset.width), px(panel.shadowOffset.height),
            px(panel.shadowRadius), panel.shadowOpacity);
        gtk_css_provider_load_from_data(css, rule, -1, nullptr);
        g_free(rule);
        gtk_style_context_add_provider(gtk_widget_get_style_context(box), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);

        for (const PopupButton& b : panel.buttons) {
            GtkWidget* button = gtk_button_new_with_label(b.title.c_str());
            gtk_widget_set_can_focus(button, FALSE);
            gtk_widget_set_size_request(button, px(b.frame.size.width), px(b.frame.size.height));
            // Button frames are bottom-left based inside the panel.
            gtk_fixed_put(GTK_FIXED(box), button, px(b.frame.minX()), h - px(b.frame.maxY()));
            actions_.push_back(b.action);
            g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                                 // Copy: the action may remove this panel and with it the list.
                                 auto action = *static_cast<std::function<void()>*>(data);
                                 if (action) action();
                             }),
                             &actions_.back());
        }
        gtk_fixed_put(GTK_FIXED(fixed), box, kShadowMargin, kShadowMargin);
        gtk_container_add(GTK_CONTAINER(window_), fixed);
        content_ = fixed;

        Point topLeft = desktop::rootTopLeft(screenFrame);
        gtk_window_move(GTK_WINDOW(window_), px(topLeft.x) - kShadowMargin, px(topLeft.y) - kShadowMargin);
        gtk_window_resize(GTK_WINDOW(window_), w + 2 * kShadowMargin, h + 2 * kShadowMargin);
        cairo_rectangle_int_t panelRect{kShadowMargin, kShadowMargin, w, h};
        cairo_region_t* region = cairo_region_create_rectangle(&panelRect);
        setInputRegion(region);
        cairo_region_destroy(region);

        fadeStart_ = 0;
        fadeSeconds_ = panel.fadeInSeconds;
        gtk_widget_set_opacity(window_, fadeSeconds_ > 0 ? 0.0 : 1.0);
        gtk_widget_show_all(window_);
        if (fadeSeconds_ > 0 && !tick_) tick_ = gtk_widget_add_tick_callback(window_, &GtkHostWindow::fade, this, nullptr);
    }

    void removePanel() override {
        if (!window_ || !content_) return;
        gtk_container_remove(GTK_CONTAINER(window_), content_);
        content_ = nullptr;
        setInputRegion(nullptr);
        gtk_widget_hide(window_);
    }

    bool hasPanel() const override { return content_ != nullptr; }

    void orderFront() override {
        if (window_ && gtk_widget_get_realized(window_)) gdk_window_raise(gtk_widget_get_window(window_));
    }

    void close() override {
        if (!window_) return;
        if (tick_) gtk_widget_remove_tick_callback(window_, tick_);
        tick_ = 0;
        removePanel();
        g_object_set_data(G_OBJECT(window_), kHostMarker, nullptr);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        window_ = nullptr;
    }

    bool isClosed() const override { return window_ == nullptr; }

private:
    void setInputRegion(cairo_region_t* region) {
        if (!gtk_widget_get_realized(window_)) return;
        if (region) {
            gdk_window_input_shape_combine_region(gtk_widget_get_window(window_), region, 0, 0);
        } else {
            cairo_region_t* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gtk_widget_get_window(window_), empty, 0, 0);
            cairo_region_destroy(empty);
        }
    }

    static gboolean fade(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
        auto* self = static_cast<GtkHostWindow*>(data);
        const gint64 now = gdk_frame_clock_get_frame_time(clock);
        if (!self->fadeStart_) self->fadeStart_ = now;
        const double t = (now - self->fadeStart_) / 1e6 / self->fadeSeconds_;
        gtk_widget_set_opacity(widget, std::min(1.0, t));
        if (t < 1.0) return G_SOURCE_CONTINUE;
        self->tick_ = 0;
        return G_SOURCE_REMOVE;
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* content_ = nullptr;
    std::list<std::function<void()>> actions_;  // stable addresses for the signal handlers
    guint tick_ = 0;
    gint64 fadeStart_ = 0;
    double fadeSeconds_ = 0;
};

}  // namespace

std::shared_ptr<PopupHostWindow> GtkPopupWindows::makeHostWindow(Rect contentRect) {
    return std::make_shared<GtkHostWindow>(contentRect);
}

void GtkPopupWindows::activateFirstWindow() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (g_object_get_data(G_OBJECT(w), kHostMarker)) continue;
        if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
        // Raised, not activated: the application the user works in keeps the focus (activating
        // this one would also count as switching applications and take the popup away).
        if (gtk_widget_get_realized(GTK_WIDGET(w))) gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(w)));
        break;
    }
    g_list_free(windows);
}

int GtkPopupWindows::runAlert(AlertStyle style, const std::string& message, const std::string& informativeText,
                              const std::vector<std::string>& buttons) {
    GtkMessageType type = style == AlertStyle::critical  ? GTK_MESSAGE_ERROR
                          : style == AlertStyle::warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
    if (!informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informativeText.c_str());
    for (size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response >= 0 ? response : -1;
}

}  // namespace mc
