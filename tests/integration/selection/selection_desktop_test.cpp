/*
 * Drives the selection code on a real X desktop, with a separate entry application as the program
 * the user selects text in. The tests send that application commands over a pipe and send pointer
 * events through XTest, then run the GLib main context until the code under test has reacted. The
 * first tests take accessibility, copying, the global mouse and the popup panel singly, and the
 * last joins them into one drag, popup and copy. Two coordinate systems meet here: XTest counts y
 * down from the top, while the code under test counts it up from the bottom. Services are
 * installed globally, so tests that install their own set remove it before its parts go out of
 * scope.
 */
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <X11/extensions/XTest.h>

#include <cstdio>
#include <string>

#include "fake_platform.h"
#include "fake_selection.h"
#include "platform/linux/atspi_accessibility.h"
#include "fake_workspace.h"
#include "platform/linux/desktop_coordinates.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/gtk_pasteboard.h"
#include "platform/linux/gtk_popup_windows.h"
#include "platform/linux/x11_global_mouse.h"
#include "platform/linux/xtest_selection_copier.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "selection/MouseSelectionMonitor.h"
#include "selection/SelectionActionView.h"
#include "selection/TransparentTempWindow.h"
#include "speech/PasteboardTools.h"

namespace mc {
namespace {

// Runs the main context until `done` or `seconds` have passed.
template <class Pred>
bool spinUntil(Pred done, double seconds = 20) {
    // The monotonic clock counts microseconds, so the default 20 seconds become 20,000,000, and a
    // change of the wall clock cannot shorten or stretch the wait.
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (!done() && g_get_monotonic_time() < end)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    // The condition is asked once more after the loop, so one that came true in the last iteration
    // still counts. `done` is therefore called again after it has succeeded and must bear that.
    return done();
}

// The predicate never holds, so this runs the full time while still dispatching events. It serves
// where a test must show that nothing happens.
void spinFor(double seconds) {
    spinUntil([] { return false; }, seconds);
}

// GDK's own connection is used, so XSync here also covers the requests GTK has made. It needs the
// X11 backend.
Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// Waits until every shown window of this process is mapped and the X server has handled it, so
// that a click made next lands on them.
bool ownWindowsMapped() {
    // `any` keeps an empty list from passing as mapped: with no visible window this waits out the
    // whole time limit and returns false.
    const bool mapped = spinUntil([] {
        GList* all = gtk_window_list_toplevels();
        bool any = false, ok = true;
        for (GList* l = all; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            if (!gtk_widget_get_visible(w)) continue;
            any = true;
            ok = ok && gtk_widget_get_mapped(w);
        }
        // The list belongs to the caller but the widgets in it do not, so only the list is freed.
        g_list_free(all);
        return any && ok;
    });
    // Mapped is GTK's own view. The round trip makes the server work through the requests sent so
    // far, and the short spin leaves the window manager time to act.
    XSync(xdisplay(), False);
    spinFor(0.2);
    return mapped;
}

// Takes X11 root coordinates, with y counted from the top. Screen -1 means the one the pointer is
// on.
void moveTo(int x, int y) {
    XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
    // Xlib buffers requests, and without the flush the motion could stay in the client while the
    // test waits for its effect.
    XFlush(xdisplay());
}
// Button 1 is the left one. Press and release are separate calls so that a test can move the
// pointer between them and make a drag.
void button(bool down) {
    XTestFakeButtonEvent(xdisplay(), 1, down ? True : False, CurrentTime);
    XFlush(xdisplay());
}

// The entry application in its own process, driven through its stdin.
class EntryApp {
public:
    EntryApp() {
        const char* argv[] = {"/usr/bin/python3", MC_ENTRY_APP, nullptr};
        gint in = -1, out = -1;
        GError* error = nullptr;
        // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the destructor's waitpid. Without it GLib
        // arranges the reaping itself and the pid could not be waited for.
        ok_ = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                       nullptr, &pid_, &in, &out, nullptr, &error);
        // After a failed start both streams stay null and the pid stays 0, so answer() gives "<no
        // answer>" and SetUp fails on its first check.
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        // fdopen takes the descriptors over, so fclose in the destructor closes the pipes too.
        in_ = fdopen(in, "w");
        out_ = fdopen(out, "r");
    }
    ~EntryApp() {
        if (in_) fclose(in_);
        if (ok_) {
            // The child is told to end before it is waited for, as waitpid blocks. Waiting leaves
            // neither a zombie nor an old window for the next test.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    int32_t pid() const { return pid_; }
    // Waits for the next answer line: "ok <selected text>".
    std::string answer() {
        // The read blocks, and the main context does not run meanwhile. The application must
        // therefore be able to answer without being served by this process.
        char line[512];
        if (!out_ || !fgets(line, sizeof line, out_)) return "<no answer>";
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::string command(const std::string& c) {
        // One command gives one answer line. A second line sent without reading the first answer
        // would shift every later answer by one.
        fprintf(in_, "%s\n", c.c_str());
        // A pipe stream is fully buffered, so without the flush the command would stay here and
        // answer() would wait for a reply to it.
        fflush(in_);
        return answer();
    }

private:
    bool ok_ = false;
    GPid pid_ = 0;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// The fixture is built anew for each test, so every test starts with a fresh entry application and
// its initial selection.
class SelectionDesktop : public testing::Test {
protected:
    void SetUp() override {
        // The application sends this first line unasked. Reading it waits for the start-up and
        // keeps later commands paired with their own answers.
        ASSERT_EQ(app.answer(), "ok selected");
        // Being ready is not being in front: the window manager activates the window in its own
        // time, and the tests read whatever application is frontmost.
        ASSERT_TRUE(spinUntil([&] {
            auto front = accessibility.frontmostApplication();
            return front && front->processIdentifier == app.pid();
        })) << "the entry application never became the active window";
    }
    void TearDown() override {
        // A test that stopped between a press and its release leaves no button held for the next.
        for (unsigned int b : {1u, 3u}) XTestFakeButtonEvent(xdisplay(), b, False, CurrentTime);
        XSync(xdisplay(), False);
    }
    EntryApp app;
    AtspiAccessibility accessibility;
};

TEST_F(SelectionDesktop, SelectionOfAnEntryInAnotherProcessIsRead) {
    auto appElement = accessibility.applicationElement(app.pid());
    ASSERT_TRUE(appElement);
    // The selection belongs to the entry, not to the application element, which has to report an
    // unsupported attribute and not an empty text.
    EXPECT_EQ(appElement->selectedText().error, AccessibilityError::attributeUnsupported);

    auto focused = accessibility.focusedElement();
    ASSERT_TRUE(focused.ok());
    ASSERT_TRUE(focused.value && *focused.value);
    auto text = (*focused.value)->selectedText();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value, "selected");
    auto range = (*focused.value)->selectedTextRange();
    ASSERT_TRUE(range.ok());
    // The range is a start and a length: in "hello selected world" the word begins at 6 and is 8
    // characters long.
    EXPECT_EQ(range.value, (TextRange{6, 8}));

    // Another selection, read again; then nothing selected reads as an empty text.
    EXPECT_EQ(app.command("select 0 5"), "ok hello");
    EXPECT_EQ((*accessibility.focusedElement().value)->selectedText().value, "hello");
    EXPECT_EQ(app.command("text 选中 的 文字"), "ok ");
    EXPECT_EQ((*accessibility.focusedElement().value)->selectedText().value, "");
    // Offsets count characters, not bytes: 0 to 2 covers both Chinese characters, which take six
    // bytes in UTF-8.
    EXPECT_EQ(app.command("select 0 2"), "ok 选中");
    EXPECT_EQ((*accessibility.focusedElement().value)->selectedText().value, "选中");

    // The monitor's reading chain on the real accessibility.
    test::FakePlatform fp;
    test::FakePopupWindows windows;
    test::FakeSelectionCopier copier;
    // Only accessibility is real here. The copier and the windows are fakes that count, which
    // shows which way the text was obtained.
    fp.platform.accessibility = &accessibility;
    fp.platform.popupWindows = &windows;
    fp.platform.selectionCopier = &copier;
    fp.install();
    auto monitor = MouseSelectionMonitor::create(fp.services());
    EXPECT_EQ(monitor->getSelectedTextFromFrontApp(), "选中");
    // No copy was made, so the text came from accessibility and not from the copying fallback.
    EXPECT_EQ(copier.copies, 0);
    EXPECT_TRUE(windows.alerts.empty());
}

// The focused entry of another process gets its value through the accessibility interface and
// is confirmed (activated) once.
TEST_F(SelectionDesktop, FocusedEntryOfAnotherProcessTakesAValueAndIsConfirmed) {
    // The number in the answer counts activations: 0 before, 1 once the entry has been confirmed.
    EXPECT_EQ(app.command("value"), "value 0 hello selected world");
    Platform platform;
    platform.accessibility = &accessibility;
    auto services = std::make_shared<Services>(platform);
    Services::install(services);
    PasteboardTools().test();
    Services::install(nullptr);
    std::string value;
    // The value changes in another process, so it is polled until it fits or 20 seconds pass. The
    // check after the loop then shows the last value seen.
    const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while ((value = app.command("value")) != "value 1 Hi!" && g_get_monotonic_time() < end) spinFor(0.05);
    EXPECT_EQ(value, "value 1 Hi!");
}

TEST_F(SelectionDesktop, CopyChordReadsOnlyWhatTheFrontApplicationCopied) {
    XTestSelectionCopier copier;
    // Old text is put on the clipboard first, so a copier that returned whatever lies there would
    // give this and not "selected".
    copier.writeText("older clipboard text");
    spinFor(0.2);
    EXPECT_EQ(copier.copySelectedText(), "selected");
    {
        // The clipboard's text as the other process serves it.
        test::FakePlatform fp;
        GtkPasteboard pasteboard;
        fp.platform.pasteboard = &pasteboard;
        fp.install();
        EXPECT_EQ(MouseSelectionMonitor::create(fp.services())->getSelectedTextFromPasteboardFallback(), "selected");
    }

    // Nothing selected: the application copies nothing, and the older text is not offered.
    copier.writeText("older clipboard text");
    spinFor(0.2);
    EXPECT_EQ(app.command("text nothing selected here"), "ok ");
    // nullopt tells "nothing was copied" apart from a copied text, even though the clipboard still
    // held the older one.
    EXPECT_EQ(copier.copySelectedText(), std::nullopt);
}

TEST_F(SelectionDesktop, GlobalMouseReportsPressesOverOtherWindowsOnly) {
    X11GlobalMouse mouse;
    ASSERT_TRUE(mouse.isAvailable());
    std::vector<std::pair<GlobalMouseEvent, Point>> seen;
    mouse.addGlobalMonitor(GlobalMouseEvent::leftMouseDown, [&](Point p) {
        seen.push_back({GlobalMouseEvent::leftMouseDown, p});
    });
    // Only this handle is kept, because only the release monitor is removed later. The press
    // monitor stays to the end.
    uint64_t up = mouse.addGlobalMonitor(GlobalMouseEvent::leftMouseUp, [&](Point p) {
        seen.push_back({GlobalMouseEvent::leftMouseUp, p});
    });
    // Needed to turn X11 heights round: on a screen 900 high, y 60 from the top is 840 from the
    // bottom.
    const int height = desktop::primaryMonitor().height;

    // Over the entry application (the window manager maximises it on this display).
    // Positions are read when the event is handled: let each one be handled before moving on.
    moveTo(40, 60);
    button(true);
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
    moveTo(140, 70);
    button(false);
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].first, GlobalMouseEvent::leftMouseDown);
    EXPECT_EQ(seen[0].second.x, 40);
    EXPECT_EQ(seen[0].second.y, height - 60) << "y grows upwards from the primary screen's bottom";
    EXPECT_EQ(seen[1].first, GlobalMouseEvent::leftMouseUp);
    EXPECT_EQ(seen[1].second.x, 140);
    EXPECT_EQ(seen[1].second.y, height - 70);
    EXPECT_EQ(mouse.mouseLocation().x, 140);
    EXPECT_EQ(mouse.mouseLocation().y, height - 70);

    // Other buttons are not reported.
    XTestFakeButtonEvent(xdisplay(), 3, True, CurrentTime);
    XTestFakeButtonEvent(xdisplay(), 3, False, CurrentTime);
    XFlush(xdisplay());
    // That no event comes can only be seen by giving one time to arrive.
    spinFor(0.3);
    EXPECT_EQ(seen.size(), 2u);

    // A removed monitor hears nothing; a click over our own window is not reported.
    mouse.removeMonitor(up);
    seen.clear();
    // A popup window is not placed by the window manager, so it stays at 300,300 with size 200 by
    // 200, and 400,400 is its centre.
    GtkWidget* own = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(own), 300, 300);
    gtk_window_resize(GTK_WINDOW(own), 200, 200);
    gtk_widget_show_all(own);
    ASSERT_TRUE(ownWindowsMapped());
    moveTo(400, 400);
    button(true);
    button(false);
    spinFor(0.3);
    EXPECT_TRUE(seen.empty()) << "a press over this process's window was reported";
    gtk_widget_destroy(own);
    spinFor(0.1);
    // The same monitor must still report a press over the other application, which shows that the
    // silence before came from our window and not from a dead monitor.
    moveTo(40, 60);
    button(true);
    button(false);
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
    // The press has been seen by now. The extra time would let a release report arrive and raise
    // the count to 2.
    spinFor(0.2);
    EXPECT_EQ(seen.size(), 1u) << "the release monitor was removed";
}

TEST_F(SelectionDesktop, PopupPanelTakesClicksOnlyOnItsButtons) {
    GtkPopupWindows windows;
    const int height = desktop::primaryMonitor().height;
    auto host = windows.makeHostWindow(Rect{{500, 300}, {300, 800}});
    int searched = 0, copied = 0;
    PopupPanel panel;
    panel.size = {200, 40};
    panel.buttons = {{"AI搜索", Rect{{12, 4}, {80, 32}}, [&] { ++searched; }},
                     {"复制", Rect{{108, 4}, {80, 32}}, [&] { ++copied; }}};
    // The panel lies left of and below the host window's first rectangle.
    host->showPanel(Rect{{300, 200}, {200, 40}}, panel);
    host->orderFront();
    ASSERT_TRUE(ownWindowsMapped());

    // Turns bottom-left coordinates into X11 ones before moving. The pauses let the press be
    // handled before the release, and the button's action run before the caller checks its
    // counter.
    auto click = [&](double x, double y) {  // screen coordinates
        moveTo(static_cast<int>(x), static_cast<int>(height - y));
        button(true);
        spinFor(0.05);
        button(false);
        spinFor(0.3);
    };
    // Panel origin, button origin and half the button size added up: 352, 220. Button rectangles
    // are relative to the panel.
    click(300 + 12 + 40, 200 + 4 + 16);  // centre of the search button
    EXPECT_EQ(searched, 1);
    click(300 + 108 + 40, 200 + 4 + 16);  // centre of the copy button
    EXPECT_EQ(copied, 1);
    click(300 - 4, 200 + 20);  // the shadow margin: passes through
    // The buttons cover 12 to 92 and 108 to 188 across the panel, so 100 falls in the gap between
    // them.
    click(300 + 100, 200 + 20);  // the panel between the buttons
    EXPECT_EQ(searched, 1);
    EXPECT_EQ(copied, 1);

    host->close();
    EXPECT_TRUE(host->isClosed());
    spinFor(0.2);
    // The spot that raised the counter before must do nothing once the host is closed.
    click(300 + 12 + 40, 200 + 4 + 16);
    EXPECT_EQ(searched, 1);
}

// Real popup windows; alerts are recorded and answered with their last button instead of
// being run modally.
class RecordingAlerts final : public PopupWindows {
public:
    GtkPopupWindows real;
    std::vector<std::string> alerts;
    std::shared_ptr<PopupHostWindow> makeHostWindow(Rect contentRect) override {
        return real.makeHostWindow(contentRect);
    }
    void activateFirstWindow() override { real.activateFirstWindow(); }
    int runAlert(AlertStyle, const std::string& message, const std::string&,
                 const std::vector<std::string>& buttons) override {
        alerts.push_back(message);
        // The index of the last button. An empty list would give -1.
        return static_cast<int>(buttons.size()) - 1;
    }
};

TEST_F(SelectionDesktop, DragAcrossTextShowsThePopupAndCopyPutsTheTextOnTheClipboard) {
    const int height = desktop::primaryMonitor().height;
    GlibMainLoop loop;
    Settings settings;
    settings.set("web_search_host", "search.test");
    test::FakeScreens screens;
    const auto p = desktop::primaryMonitor();
    const Rect whole{{0, 0}, {static_cast<double>(p.width), static_cast<double>(p.height)}};
    // One screen, given the full monitor rectangle for both of its areas, so the popup's place
    // does not depend on panels of the desktop.
    screens.list = {{whole, whole}};
    X11GlobalMouse mouse;
    RecordingAlerts windows;
    XTestSelectionCopier copier;
    test::FakeWorkspace workspace;
    Platform platform;
    platform.mainLoop = &loop;
    platform.settings = &settings;
    platform.screens = &screens;
    platform.globalMouse = &mouse;
    platform.accessibility = &accessibility;
    platform.popupWindows = &windows;
    platform.selectionCopier = &copier;
    platform.workspace = &workspace;
    auto services = std::make_shared<Services>(platform);
    // The monitor's parts are locals of this test. The inner block destroys the monitor while they
    // and the installed services still exist.
    Services::install(services);
    {
        auto monitor = MouseSelectionMonitor::create(*services);
        monitor->startMonitoring();

        // Drag across the entry's text (the window manager shows the window at the top left).
        moveTo(4, 17);
        // The motion is given time to be handled before the press, as positions are read on
        // handling and not carried by the event.
        spinFor(0.1);
        button(true);
        // The press must be seen before the pointer moves on, or the drag would seem to start at
        // its end point.
        ASSERT_TRUE(spinUntil([&] { return monitor->isLeftMouseDragging(); })) << "press not seen";
        EXPECT_EQ(monitor->lastFrontAppPID(), app.pid());
        moveTo(260, 17);
        spinFor(0.1);
        button(false);
        ASSERT_TRUE(spinUntil([&] { return !monitor->isLeftMouseDragging(); })) << "release not seen";
        ASSERT_TRUE(spinUntil([&] { return monitor->hasActivePanel(); }))
            << "alerts " << windows.alerts.size() << ", front "
            << (accessibility.frontmostApplication() ? accessibility.frontmostApplication()->processIdentifier : 0)
            << ", text " << monitor->getSelectedTextFromFrontApp().value_or("<none>");
        std::string reported = app.command("report");
        // An answer with no selection is just "ok ", three characters long. More than that also
        // makes substr(3) valid, and it leaves the selected text alone.
        ASSERT_GT(reported.size(), 3u);
        const std::string selected = reported.substr(3);
        ASSERT_FALSE(selected.empty());
        auto view = monitor->actionView();
        ASSERT_TRUE(view);
        // The text is compared with what the application itself reports, since the characters a
        // drag covers depend on font and layout.
        EXPECT_EQ(view->selectedText(), selected);
        EXPECT_EQ(view->targetPoint().x, 260);
        // The popup is aimed at the point of release: 17 from the top, counted from the bottom.
        EXPECT_EQ(view->targetPoint().y, height - 17);

        // Press the copy button: the click on our own popup is not taken for a new press.
        const Rect frame = view->frame();
        // The button's frame is relative to the view, so both origins are added to reach the
        // screen. With a view at y 700 and a button at 4 that is 32 high, the middle is 720, or
        // 180 from the top of a screen 900 high.
        const Rect copyButton = view->pasteButton()->frame;
        ASSERT_TRUE(ownWindowsMapped());
        moveTo(static_cast<int>(frame.minX() + copyButton.minX() + copyButton.size.width / 2),
               static_cast<int>(height - (frame.minY() + copyButton.minY() + copyButton.size.height / 2)));
        button(true);
        spinFor(0.05);
        button(false);
        ASSERT_TRUE(spinUntil([&] { return !monitor->hasActivePanel(); }));
        EXPECT_EQ(windows.alerts, std::vector<std::string>{"复制成功"});
        EXPECT_EQ(monitor->tempWindow(), nullptr);
        // The call runs the main loop until the clipboard's owner answers and returns a new
        // string, which has to be freed.
        gchar* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(std::string(clip), selected);
        g_free(clip);
        // Stopped first, then spun, so that callbacks still queued run while the monitor and the
        // services exist.
        monitor->stopMonitoring();
        spinFor(0.1);
    }
    Services::install(nullptr);
}

}  // namespace
}  // namespace mc

// The tests need GTK running before the first of them, so this replaces gtest's own main. Each
// library takes its own options out of argv, gtest first.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // gtk_init would end the process itself without a display. The checking form lets the run fail
    // with a message and exit code 1.
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
