// The GTK windows, menus and permissions page on a real X server (run by scripts/run_with_desktop.sh).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "app/AppDelegate.h"
#include "platform/linux/gtk_ui.h"

namespace mc {

// gtest finds this printer by argument-dependent lookup, so it stands outside the unnamed
// namespace, where that lookup would not see it.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << r.size.width << "x" << r.size.height << " at (" << r.origin.x << ", " << r.origin.y << ")";
}

namespace {

// Handles events for the full time: 200 ms are 200,000 microseconds on the monotonic clock. The
// short sleep keeps an idle wait from using a whole core.
void spin(int ms = 200) {
    gint64 end = g_get_monotonic_time() + ms * 1000;
    while (g_get_monotonic_time() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(2000);
    }
}

template <class Pred>
bool spinUntil(Pred done, int ms = 20000) {
    gint64 end = g_get_monotonic_time() + ms * 1000;
    // The pending events are drained between two tests of the condition, and it is asked again at
    // the end, so a change made by the last batch counts.
    while (!done() && g_get_monotonic_time() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(2000);
    }
    return done();
}

TEST(GtkUiGeometry, FramesAreInBottomLeftCoordinatesOfTheScreen) {
    GtkUi ui;
    auto w = ui.createWindow(Rect{{100, 200}, {400, 300}}, WindowStyleBorderless, true);
    w->orderFront();
    spin();
    auto screen = w->screen();
    ASSERT_TRUE(screen);
    // The figures in these tests assume a display of exactly 1440 by 900.
    EXPECT_EQ(screen->frame.size, (Size{1440, 900}));
    Rect f = w->frame();
    EXPECT_EQ(f.size, (Size{400, 300}));
    // Bottom-left y 200 is X11 top-left y 900 - 200 - 300 = 400; frame() converts back.
    EXPECT_NEAR(f.origin.x, 100, 1);
    EXPECT_NEAR(f.origin.y, 200, 1);
    w->orderOut();
    EXPECT_FALSE(w->isVisible());
    // The window still exists here but is hidden, so firstWindow() must pass over it.
    EXPECT_EQ(ui.firstWindow(), nullptr);
}

// X11 geometry of the window's own X window (top-left origin), as the server has it now.
GdkRectangle x11Geometry(GtkWidget* content) {
    // Stays all zero while the widget has no X window yet, so a caller that polls simply sees a
    // geometry that does not match.
    GdkRectangle r{};
    if (GdkWindow* g = gtk_widget_get_window(gtk_widget_get_toplevel(content)))
        gdk_window_get_geometry(g, &r.x, &r.y, &r.width, &r.height);
    return r;
}

TEST(GtkUiGeometry, AShownWindowTakesTheSizeItsContentAsksForAndReportsFramesAtOnce) {
    GtkUi ui;
    auto w = ui.createWindow(Rect{{0, 25}, {1440, 875}}, WindowStyleTitled | WindowStyleResizable, true);
    w->orderFront();
    spin();
    // The shrinking below proves something only if the window really had the large size before.
    ASSERT_EQ(w->frame().size, (Size{1440, 875}));

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(content, 300, 200);
    // The old frame's top edge is at 25 + 875 = 900. Keeping it with a height of 200 puts the new
    // origin at y 700.
    w->setContentView(makeGtkView(content));
    // At once, before the X server has seen the new size: the frame is the content's size, the
    // top-left corner where it was.
    EXPECT_EQ(w->frame(), (Rect{{0, 700}, {300, 200}}));

    // Placed right after, as the permissions page is: the frame asked for, at once.
    const Rect placed{{570, 380}, {300, 200}};
    w->setFrame(placed, true);
    EXPECT_EQ(w->frame(), placed);
    // And the X window takes it: top-left y = 900 - 380 - 200.
    GdkRectangle r{};
    // The server and the window manager apply the change later, so it is polled. `r` lives outside
    // the lambda so that the failure message can show the last geometry.
    EXPECT_TRUE(spinUntil([&] {
        r = x11Geometry(content);
        return r.x == 570 && r.y == 320 && r.width == 300 && r.height == 200;
    })) << "X11 geometry " << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
    // Checked again because the events that came back from the server meanwhile must not have
    // moved the stored frame.
    EXPECT_EQ(w->frame(), placed);
    w->setContentView(nullptr);
}

TEST(GtkUi, MenuBarItemsAndEditActionsReachTheFocusedEntry) {
    GtkUi ui;
    ui.setMainMenu(AppDelegate::defaultMainMenu());
    auto w = ui.createWindow(Rect{{0, 0}, {500, 200}}, 15, true);
    w->setMenu(ui.mainMenu());
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "hello world");
    auto view = makeGtkView(entry);
    w->setContentView(view);
    w->makeKeyAndOrderFront();
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_has_focus(entry) || gtk_widget_is_focus(entry); }));
    GtkWidget* toplevel = gtk_widget_get_toplevel(entry);
    // Focus inside the window is not enough: gtk_widget_is_focus already holds in a window that is
    // not active, so activation is waited for separately.
    ASSERT_TRUE(spinUntil([&] { return gtk_window_is_active(GTK_WINDOW(toplevel)); }));

    // Starts from an empty selection, so the 0 to 11 found below, the whole of "hello world", can
    // only come from the action.
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, 0);
    EXPECT_TRUE(ui.sendEditAction("selectAll:"));
    int start = -1, end = -1;
    gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 11);

    EXPECT_TRUE(ui.sendEditAction("cut:"));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    gchar* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(clip, nullptr);
    EXPECT_STREQ(clip, "hello world");
    g_free(clip);

    EXPECT_TRUE(ui.sendEditAction("paste:"));
    // Pasting asks for the clipboard's text and inserts it when the answer arrives through the
    // main loop, so the entry may still be empty right after the call.
    ASSERT_TRUE(spinUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "hello world"; }));
    EXPECT_FALSE(ui.sendEditAction("undo:"));  // a GTK 3 entry keeps no undo history
}

TEST(GtkUi, PermissionsPageShowsRowsAndRewritesItsTexts) {
    GtkUi ui;
    auto page = ui.createPermissionsPage();
    auto w = ui.createWindow(Rect{{0, 0}, {600, 400}}, 15, true);
    w->setContentView(std::dynamic_pointer_cast<View>(page));
    w->orderFront();
    spin(100);
    // The two rows get opposite settings, so a call that reached the wrong row or mixed up button
    // and label would show.
    page->setButtonHidden(PermissionRow::Accessibility, false);
    page->setLabelHidden(PermissionRow::Accessibility, true);
    page->setButtonHidden(PermissionRow::Microphone, true);
    page->setLabelHidden(PermissionRow::Microphone, false);
    EXPECT_FALSE(page->isButtonHidden(PermissionRow::Accessibility));
    EXPECT_TRUE(page->isLabelHidden(PermissionRow::Accessibility));
    EXPECT_TRUE(page->isButtonHidden(PermissionRow::Microphone));

    int updates = 0;
    std::vector<PermissionRow> rows;
    page->setActions([&](PermissionRow r) { rows.push_back(r); }, [&] { ++updates; });
    // Click every button of the page through GTK.
    auto* gv = dynamic_cast<GtkView*>(page.get());
    ASSERT_NE(gv, nullptr);
    std::vector<GtkWidget*> buttons;
    // A std::function, because the lambda calls itself to go down through nested containers. The
    // child list is freed, the children are not.
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* wd) {
        if (GTK_IS_BUTTON(wd)) buttons.push_back(wd);
        if (GTK_IS_CONTAINER(wd)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(wd));
            for (GList* l = children; l; l = l->next) walk(GTK_WIDGET(l->data));
            g_list_free(children);
        }
    };
    walk(gv->widget());
    // One button for each of the four permission rows and one for the update action.
    ASSERT_EQ(buttons.size(), 5u);
    // The signal is emitted directly, without a pointer, so the hidden microphone button is
    // clicked too and its row is reported.
    for (GtkWidget* b : buttons) gtk_button_clicked(GTK_BUTTON(b));
    // Sorted, so the check does not depend on the order in which the page holds its buttons.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<PermissionRow>{PermissionRow::Accessibility, PermissionRow::InputMonitoring,
                                                PermissionRow::Microphone, PermissionRow::ScreenRecording}));
    EXPECT_EQ(updates, 1);

    page->replaceText("开启", "ON");
    int rewritten = 0;
    // Each comparison adds 0 or 1. Only the matching part of a label is replaced, so "去开启" becomes
    // "去ON" on the four row buttons, and the fifth does not count.
    for (GtkWidget* b : buttons) rewritten += std::string(gtk_button_get_label(GTK_BUTTON(b))) == "去ON";
    EXPECT_EQ(rewritten, 4);
    w->setContentView(nullptr);
}

}  // namespace
}  // namespace mc

// GTK has to be up before a test creates a window, so gtest's ready-made main is not used. With no
// display the run fails and does not pass with nothing tested.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
