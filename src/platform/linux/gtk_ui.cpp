#include "platform/linux/gtk_ui.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/desktop_coordinates.h"
#include "platform/linux/gdk_screens.h"
#include "platform/menu.h"

namespace mc {

namespace {

// The primary monitor in desktop coordinates: the reference of the application's coordinates
// (origin at its bottom-left), as for the screens (gdk_screens.cpp), so that a window and the
// screens agree whatever the monitors' layout.
Rect primaryDesktopRect() {
    Rect primary;
    if (gdkPrimaryMonitorRect(primary)) return primary;
    GdkScreen* screen = gdk_screen_get_default();
    GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
    if (root) primary.size = {double(gdk_window_get_width(root)), double(gdk_window_get_height(root))};
    return primary;
}

Rect toApp(const GdkRectangle& r) {
    return fromDesktopRect(Rect{{double(r.x), double(r.y)}, {double(r.width), double(r.height)}}, primaryDesktopRect());
}

class WidgetView final : public GtkView {
public:
    explicit WidgetView(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {}
    ~WidgetView() override { g_object_unref(widget_); }
    GtkWidget* widget() override { return widget_; }

private:
    GtkWidget* widget_;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size())
        out.append(text, pos, hit - pos).append(to);
    return out.append(text, pos, std::string::npos);
}

}  // namespace

std::shared_ptr<GtkView> makeGtkView(GtkWidget* widget) { return std::make_shared<WidgetView>(widget); }

void setEditHandler(GtkWidget* widget, std::function<bool(const std::string&)> handler) {
    g_object_set_data_full(G_OBJECT(widget), "mc-edit-handler", new std::function<bool(const std::string&)>(std::move(handler)),
                           [](gpointer p) { delete static_cast<std::function<bool(const std::string&)>*>(p); });
}

struct GtkUi::Impl {
    std::shared_ptr<Menu> mainMenu;
    std::vector<std::weak_ptr<Window>> windows;  // front to back, as last ordered
    GtkUi* owner = nullptr;

    void raise(const std::shared_ptr<Window>& w) {
        std::erase_if(windows, [&](const std::weak_ptr<Window>& e) { return e.expired() || e.lock() == w; });
        windows.insert(windows.begin(), w);
    }
};

namespace {

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
public:
    GtkWindowImpl(GtkUi::Impl* ui, const Rect& rect, int style, bool activatable) : ui_(ui) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref_sink(window_);
        gtk_window_set_decorated(GTK_WINDOW(window_), (style & WindowStyleTitled) != 0);
        gtk_window_set_deletable(GTK_WINDOW(window_), (style & WindowStyleClosable) != 0);
        gtk_window_set_resizable(GTK_WINDOW(window_), (style & WindowStyleResizable) != 0 || style == 0);
        if (!activatable) {
            gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
            gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
            gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        }
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        content_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(box_), content_box_, TRUE, TRUE, 0);
        gtk_widget_show(box_);
        gtk_widget_show(content_box_);
        g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                             gdk_window_add_filter(gtk_widget_get_window(w), &GtkWindowImpl::answered, self);
                         }),
                         this);
        setFrame(rect, false);
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                             if (!static_cast<GtkWindowImpl*>(self)->hidesOnClose_) return FALSE;
                             gtk_widget_hide(w);
                             return TRUE;
                         }),
                         this);
    }

    ~GtkWindowImpl() override {
        if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_remove_filter(g, &GtkWindowImpl::answered, this);
        if (content_) detachContent();
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }

    void setContentView(std::shared_ptr<View> view) override {
        if (content_) detachContent();
        content_ = std::move(view);
        auto* gv = dynamic_cast<GtkView*>(content_.get());
        if (!gv) return;
        GtkWidget* w = gv->widget();
        if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(parent), w);
        gtk_box_pack_start(GTK_BOX(content_box_), w, TRUE, TRUE, 0);
        // Only the view itself: which of its parts show is the view's own state (the home view
        // chose it as it was about to appear, while being packed here).
        gtk_widget_show(w);
        // The window takes the size its content asks for, its top-left corner staying put; a
        // frame set afterwards replaces it.
        GtkRequisition natural{};
        gtk_widget_get_preferred_size(window_, nullptr, &natural);
        Rect desktop = toDesktopRect(frame(), primaryDesktopRect());
        desktop.size = {double(natural.width), double(natural.height)};
        ask(desktop, /*move=*/false);
    }

    std::shared_ptr<View> contentView() const override { return content_; }
    void setTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
    std::string title() const override {
        const char* t = gtk_window_get_title(GTK_WINDOW(window_));
        return t ? t : "";
    }

    Rect frame() const override {
        if (asked_) return fromDesktopRect(*asked_, primaryDesktopRect());
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        GdkRectangle r{x, y, w, h};
        return toApp(r);
    }

    void setFrame(const Rect& frame, bool) override { ask(toDesktopRect(frame, primaryDesktopRect()), /*move=*/true); }

    void center() override {
        auto s = screen();
        if (!s) return;
        Rect f = frame();
        f.origin = {s->frame.origin.x + (s->frame.size.width - f.size.width) / 2,
                    s->frame.origin.y + (s->frame.size.height - f.size.height) / 2};
        setFrame(f, false);
    }

    void orderFront() override {
        gtk_widget_show(window_);
        if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_raise(g);
        ui_->raise(shared_from_this());
    }

    void orderOut() override {
        gtk_widget_hide(window_);
        std::erase_if(ui_->windows, [&](const std::weak_ptr<Window>& e) { return e.lock().get() == this; });
    }

    void makeKeyAndOrderFront() override {
        gtk_widget_show(window_);
        gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
        ui_->raise(shared_from_this());
    }

    bool isVisible() const override { return gtk_widget_get_visible(window_); }

    std::optional<ScreenInfo> screen() const override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* g = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, g);
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle geometry, work;
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &work);
        return ScreenInfo{toApp(geometry), toApp(work)};
    }

    void setMenu(std::shared_ptr<Menu> menu) override {
        menu_ = std::move(menu);
        if (menubar_) gtk_widget_destroy(menubar_);
        menubar_ = nullptr;
        if (!menu_) return;
        menubar_ = gtk_menu_bar_new();
        fill(GTK_MENU_SHELL(menubar_), *menu_);
        gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
        gtk_widget_show_all(menubar_);
    }

    void setHidesOnClose(bool hides) override { hidesOnClose_ = hides; }

    GtkWidget* gtkWindow() const { return window_; }

private:
    // Asks for the frame (desktop coordinates): its size at once, or at the window's next layout
    // when only the size changes. A shown window takes the frame when the window system answers
    // (a window manager may answer otherwise); until then frame() is the frame asked for.
    void ask(const Rect& desktop, bool move) {
        const int w = std::max(1, static_cast<int>(desktop.size.width));
        const int h = std::max(1, static_cast<int>(desktop.size.height));
        const int x = static_cast<int>(desktop.origin.x), y = std::max(0, static_cast<int>(desktop.origin.y));
        GdkWindow* g = gtk_widget_get_window(window_);
        const bool shown = gtk_widget_get_mapped(window_) && g && GDK_IS_X11_WINDOW(g);
        if (shown) askedSerial_ = XNextRequest(GDK_WINDOW_XDISPLAY(g));
        gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
        gtk_window_resize(GTK_WINDOW(window_), w, h);
        if (move) {
            gtk_container_check_resize(GTK_CONTAINER(window_));  // the new size goes out before the move
            gtk_window_move(GTK_WINDOW(window_), x, y);
        }
        // A hidden window reports what it will be shown with.
        asked_ = shown ? std::optional<Rect>(Rect{{double(x), double(y)}, {double(w), double(h)}}) : std::nullopt;
    }

    // The window system's first word on the window's geometry since the last request.
    static GdkFilterReturn answered(GdkXEvent* xevent, GdkEvent*, gpointer self) {
        auto* event = static_cast<XEvent*>(xevent);
        auto* window = static_cast<GtkWindowImpl*>(self);
        if (event->type == ConfigureNotify && window->asked_ && event->xconfigure.serial >= window->askedSerial_)
            window->asked_.reset();
        return GDK_FILTER_CONTINUE;
    }

    void detachContent() {
        if (auto* gv = dynamic_cast<GtkView*>(content_.get())) {
            GtkWidget* w = gv->widget();
            if (gtk_widget_get_parent(w) == content_box_) gtk_container_remove(GTK_CONTAINER(content_box_), w);
        }
        content_.reset();
    }

    void fill(GtkMenuShell* shell, const Menu& menu) {
        for (const auto& item : menu.items()) {
            if (item.separator) {
                gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* mi = gtk_menu_item_new_with_label(item.title.c_str());
            if (item.submenu) {
                GtkWidget* sub = gtk_menu_new();
                fill(GTK_MENU_SHELL(sub), *item.submenu);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
            } else {
                auto* target = new MenuTarget{item.handler, item.action, ui_->owner};
                g_signal_connect_data(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                                          auto* t = static_cast<MenuTarget*>(p);
                                          if (t->handler)
                                              t->handler();
                                          else if (t->ui)
                                              t->ui->sendEditAction(t->action);
                                      }),
                                      target, +[](gpointer p, GClosure*) { delete static_cast<MenuTarget*>(p); },
                                      GConnectFlags(0));
            }
            gtk_menu_shell_append(shell, mi);
        }
    }

    struct MenuTarget {
        std::function<void()> handler;
        std::string action;
        GtkUi* ui;
    };

    GtkUi::Impl* ui_;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* content_box_ = nullptr;
    GtkWidget* menubar_ = nullptr;
    std::shared_ptr<View> content_;
    std::shared_ptr<Menu> menu_;
    bool hidesOnClose_ = false;
    std::optional<Rect> asked_;  // desktop coordinates; set while the window system has not answered
    unsigned long askedSerial_ = 0;
};

class IndicatorItem final : public StatusItem {
public:
    IndicatorItem(AppIndicator* indicator, GtkWidget* menu, std::vector<std::function<void()>>* actions)
        : indicator_(indicator), menu_(menu), actions_(actions) {}
    ~IndicatorItem() override {
        g_object_unref(indicator_);
        g_object_unref(menu_);
        delete actions_;
    }

private:
    AppIndicator* indicator_;
    GtkWidget* menu_;
    std::vector<std::function<void()>>* actions_;
};

const char* const kRowNames[] = {"辅助功能", "输入监控", "麦克风", "屏幕录制"};

class GtkPermissionsPage final : public PermissionsPage, public GtkView {
public:
    GtkPermissionsPage() {
        root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        g_object_ref_sink(root_);
        gtk_container_set_border_width(GTK_CONTAINER(root_), 24);
        // In the middle of a window larger than the page (one that a window manager sizes).
        gtk_widget_set_halign(root_, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(root_, GTK_ALIGN_CENTER);
        GtkWidget* heading = gtk_label_new("请授予以下权限，以便鼠标的语音输入和按键正常工作。");
        gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
        gtk_box_pack_start(GTK_BOX(root_), heading, FALSE, FALSE, 0);
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 16);
        for (int row = 0; row < 4; ++row) {
            gtk_grid_attach(GTK_GRID(grid), gtk_label_new(kRowNames[row]), 0, row, 1, 1);
            labels_[row] = gtk_label_new("已开启");
            buttons_[row] = gtk_button_new_with_label("去开启");
            gtk_grid_attach(GTK_GRID(grid), labels_[row], 1, row, 1, 1);
            gtk_grid_attach(GTK_GRID(grid), buttons_[row], 2, row, 1, 1);
            // A row keeps its size whichever of the two shows: the page does not shift under
            // the user's pointer when a check changes them.
            GtkSizeGroup* same = gtk_size_group_new(GTK_SIZE_GROUP_VERTICAL);
            gtk_size_group_add_widget(same, labels_[row]);
            gtk_size_group_add_widget(same, buttons_[row]);
            g_object_unref(same);
            rows_[row] = {this, static_cast<PermissionRow>(row)};
            g_signal_connect(buttons_[row], "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                                 auto* r = static_cast<RowRef*>(p);
                                 if (r->page->rowAction_) r->page->rowAction_(r->row);
                             }),
                             &rows_[row]);
        }
        gtk_box_pack_start(GTK_BOX(root_), grid, FALSE, FALSE, 0);
        update_ = gtk_button_new_with_label("重新检测");
        g_signal_connect(update_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                             auto* page = static_cast<GtkPermissionsPage*>(p);
                             if (page->updateAction_) page->updateAction_();
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(root_), update_, FALSE, FALSE, 0);
        help_ = gtk_label_new("");
        gtk_label_set_line_wrap(GTK_LABEL(help_), TRUE);
        gtk_label_set_selectable(GTK_LABEL(help_), TRUE);
        gtk_box_pack_start(GTK_BOX(root_), help_, FALSE, FALSE, 0);
        gtk_widget_show_all(root_);
        // Screen capture needs no grant on X11: that row only says so.
        setButtonHidden(PermissionRow::ScreenRecording, true);
    }
    ~GtkPermissionsPage() override {
        if (GtkWidget* parent = gtk_widget_get_parent(root_)) gtk_container_remove(GTK_CONTAINER(parent), root_);
        g_object_unref(root_);
    }

    GtkWidget* widget() override { return root_; }
    void setButtonHidden(PermissionRow row, bool hidden) override {
        gtk_widget_set_visible(buttons_[static_cast<int>(row)], !hidden);
        gtk_widget_set_no_show_all(buttons_[static_cast<int>(row)], TRUE);
    }
    void setLabelHidden(PermissionRow row, bool hidden) override {
        gtk_widget_set_visible(labels_[static_cast<int>(row)], !hidden);
        gtk_widget_set_no_show_all(labels_[static_cast<int>(row)], TRUE);
    }
    bool isButtonHidden(PermissionRow row) const override { return !gtk_widget_get_visible(buttons_[static_cast<int>(row)]); }
    bool isLabelHidden(PermissionRow row) const override { return !gtk_widget_get_visible(labels_[static_cast<int>(row)]); }
    void setHelpText(const std::string& text) override { gtk_label_set_text(GTK_LABEL(help_), text.c_str()); }
    void setActions(std::function<void(PermissionRow)> row, std::function<void()> update) override {
        rowAction_ = std::move(row);
        updateAction_ = std::move(update);
    }
    void replaceText(const std::string& from, const std::string& to) override { replaceIn(root_, from, to); }

private:
    static void replaceIn(GtkWidget* w, const std::string& from, const std::string& to) {
        auto swap = [&](const char* text, auto&& set) {
            if (!text) return;
            std::string s(text);
            if (s.find(from) != std::string::npos) set(replaceAll(s, from, to).c_str());
        };
        if (GTK_IS_ENTRY(w)) {
            swap(gtk_entry_get_text(GTK_ENTRY(w)), [&](const char* t) { gtk_entry_set_text(GTK_ENTRY(w), t); });
            swap(gtk_entry_get_placeholder_text(GTK_ENTRY(w)),
                 [&](const char* t) { gtk_entry_set_placeholder_text(GTK_ENTRY(w), t); });
        } else if (GTK_IS_LABEL(w)) {
            swap(gtk_label_get_text(GTK_LABEL(w)), [&](const char* t) { gtk_label_set_text(GTK_LABEL(w), t); });
        } else if (GTK_IS_BUTTON(w)) {
            swap(gtk_button_get_label(GTK_BUTTON(w)), [&](const char* t) { gtk_button_set_label(GTK_BUTTON(w), t); });
            return;  // the button's label child is the same text
        } else if (GTK_IS_TEXT_VIEW(w)) {
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
            GtkTextIter a, b;
            gtk_text_buffer_get_bounds(buffer, &a, &b);
            char* text = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
            swap(text, [&](const char* t) { gtk_text_buffer_set_text(buffer, t, -1); });
            g_free(text);
        }
        if (GTK_IS_CONTAINER(w)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList* l = children; l; l = l->next) replaceIn(GTK_WIDGET(l->data), from, to);
            g_list_free(children);
        }
    }

    struct RowRef {
        GtkPermissionsPage* page = nullptr;
        PermissionRow row = PermissionRow::Accessibility;
    };
    GtkWidget* root_;
    GtkWidget* labels_[4]{};
    GtkWidget* buttons_[4]{};
    GtkWidget* update_ = nullptr;
    GtkWidget* help_ = nullptr;
    RowRef rows_[4];
    std::function<void(PermissionRow)> rowAction_;
    std::function<void()> updateAction_;
};

}  // namespace

GtkUi::GtkUi() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }
GtkUi::~GtkUi() = default;

std::shared_ptr<Window> GtkUi::createWindow(const Rect& contentRect, int styleMask, bool alwaysActivatable) {
    return std::make_shared<GtkWindowImpl>(impl_.get(), contentRect, styleMask, alwaysActivatable);
}

std::shared_ptr<Window> GtkUi::firstWindow() {
    for (auto& w : impl_->windows)
        if (auto locked = w.lock(); locked && locked->isVisible()) return locked;
    return nullptr;
}

void GtkUi::activateIgnoringOtherApps() {
    // X11 has no application activation of its own: the window presented next takes the focus.
}

std::unique_ptr<StatusItem> GtkUi::addStatusItem(const std::string& imagePath, const std::string& menuTitle,
                                                 const std::vector<StatusMenuEntry>& entries) {
    std::filesystem::path image(imagePath);
    AppIndicator* indicator = app_indicator_new("mousecompanion", image.stem().c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator, image.parent_path().c_str());
    app_indicator_set_title(indicator, menuTitle.c_str());
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    auto* actions = new std::vector<std::function<void()>>();
    actions->reserve(entries.size());
    for (const auto& entry : entries) {
        actions->push_back(entry.action);
        GtkWidget* item = gtk_menu_item_new_with_label(entry.title.c_str());
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                             auto& fn = *static_cast<std::function<void()>*>(p);
                             if (fn) fn();
                         }),
                         &actions->back());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::make_unique<IndicatorItem>(indicator, menu, actions);
}

std::shared_ptr<PermissionsPage> GtkUi::createPermissionsPage() { return std::make_shared<GtkPermissionsPage>(); }

std::shared_ptr<Menu> GtkUi::mainMenu() { return impl_->mainMenu; }
void GtkUi::setMainMenu(std::shared_ptr<Menu> menu) { impl_->mainMenu = std::move(menu); }

bool GtkUi::sendEditAction(const std::string& action) {
    GtkWidget* focus = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l && !focus; l = l->next)
        if (gtk_window_is_active(GTK_WINDOW(l->data))) focus = gtk_window_get_focus(GTK_WINDOW(l->data));
    g_list_free(toplevels);
    if (!focus) return false;

    static const std::map<std::string, const char*> signals = {
        {"cut:", "cut-clipboard"}, {"copy:", "copy-clipboard"}, {"paste:", "paste-clipboard"}};
    if (GTK_IS_EDITABLE(focus) || GTK_IS_TEXT_VIEW(focus)) {
        if (auto it = signals.find(action); it != signals.end()) {
            g_signal_emit_by_name(focus, it->second);
            return true;
        }
        if (action == "selectAll:") {
            if (GTK_IS_EDITABLE(focus))
                gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
            else
                g_signal_emit_by_name(focus, "select-all", TRUE);
            return true;
        }
        return false;  // GTK 3 entries keep no undo history
    }
    // Other widgets (the web view) take the action through the edit handler they attached
    // with setEditHandler(), when they have one.
    auto* handler = static_cast<std::function<bool(const std::string&)>*>(g_object_get_data(G_OBJECT(focus), "mc-edit-handler"));
    return handler && (*handler)(action);
}

void GtkUi::exitNow(int status) {
    if (beforeExit_) beforeExit_();
    std::_Exit(status);
}

}  // namespace mc
