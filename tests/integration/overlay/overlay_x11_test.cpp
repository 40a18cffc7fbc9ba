// The overlay, the clipboard and the synthetic keys on a real X server: a private Xvfb with a
// window manager and a private session bus, started and stopped by each test process, and a
// separate GTK program holding a text entry with the keyboard focus.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <tuple>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"
#include "platform/linux/gdk_screens.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/gtk_overlay_window.h"
#include "platform/linux/gtk_pasteboard.h"
#include "platform/linux/xtest_key_events.h"
#include "platform/platform.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "speech/PasteboardTools.h"
#include "speech/RecordingView.h"

namespace mc::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One X desktop per test process, its keyboard with the classic keypad (see classicKeypadKeyboard).
class Desktop {
public:
    // The stages depend on each other: the display number must be in DISPLAY before the window
    // manager starts and XOpenDisplay runs, and the bus address must be set before GTK starts. A
    // failing stage names itself in `why` and yields false through the comma operator. Children
    // already running by then are left to the destructor.
    bool start(std::string& why) {
        char tmpl[] = "/tmp/mc-overlay-XXXXXX";
        if (!mkdtemp(tmpl)) return why = "mkdtemp", false;
        dir_ = tmpl;
        // Set before the first child starts, because ChildProcess::start passes on the current
        // `environ`. The helper programs and GTK in this process therefore see the same private
        // directories and backends.
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("HOME", dir_.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("GDK_BACKEND", "x11", 1);
        unsetenv("WAYLAND_DISPLAY");

        // The changed keymap tree has to be complete before Xvfb starts, since the server is
        // pointed at it with -xkbdir.
        const std::string xkb = dir_ + "/xkb";
        if (!classicKeypadKeyboard(xkb)) return why = "cannot make the keyboard description", false;

        int fds[2];
        // Both ends are close-on-exec. ChildProcess::start clears that flag on the write end only,
        // so Xvfb keeps it under the same number, which is why the number can go into its
        // arguments. The parent's copy is closed after the start, so the read below meets end of
        // file if Xvfb dies, instead of waiting the full 20 s.
        if (pipe2(fds, O_CLOEXEC) != 0) return why = "pipe", false;
        if (!xvfb_.start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1440x900x24", "-nolisten",
                          "tcp", "-noreset", "-xkbdir", xkb},
                         false, false, fds[1], true))
            return why = "Xvfb did not start", false;
        // With -displayfd the server picks a free display by itself and writes its number once it
        // is ready, so test processes running side by side do not clash. A line "7" becomes
        // DISPLAY=":7".
        auto number = readLineFrom(fds[0], 20);
        close(fds[0]);
        if (!number) return why = "Xvfb gave no display", false;
        setenv("DISPLAY", (":" + *number).c_str(), 1);

        // The same pipe scheme for the bus. `fds` can be used again because start() closed the
        // write end and the read end was closed above.
        if (pipe2(fds, O_CLOEXEC) != 0) return why = "pipe", false;
        if (!bus_.start({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])}, false,
                        false, fds[1], true))
            return why = "dbus-daemon did not start", false;
        auto address = readLineFrom(fds[0], 20);
        close(fds[0]);
        if (!address) return why = "dbus-daemon gave no address", false;
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

        // A true result means only that the process was spawned, not that it manages windows yet,
        // hence the wait that follows.
        if (!wm_.start({"matchbox-window-manager", "-use_titlebar", "no"}, false, false))
            return why = "matchbox-window-manager did not start", false;
        // The window manager is up once it announces itself on the root window.
        Display* d = XOpenDisplay(nullptr);
        // A short-lived connection of its own: GDK has none yet, as gtk_init_check runs only after
        // this method has succeeded.
        if (!d) return why = "cannot open the display", false;
        Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        bool managed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!managed && std::chrono::steady_clock::now() < deadline) {
            Atom type;
            int format;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            // The call also returns Success when the property does not exist, with a null `data`,
            // so both are tested. `n` must be 1 as well, because a property of another type comes
            // back with no items.
            if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                                   &data) == Success &&
                data) {
                managed = n == 1;
                XFree(data);
            }
            if (!managed) usleep(25000);
        }
        XCloseDisplay(d);
        if (!managed) return why = "the window manager did not come up", false;
        return true;
    }

    // Clients go before the server they are connected to, and the directory goes last because Xvfb
    // was started on the keymaps in it. stop() does nothing for a child that never started, so
    // this also cleans up after a start() that failed halfway.
    ~Desktop() {
        wm_.stop();
        bus_.stop();
        xvfb_.stop();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    const std::string& dir() const { return dir_; }

private:
    // The system's keyboard descriptions in `to`, with the keypad of classic keymaps: Shift
    // reaches the digits as NumLock does, and Shift with NumLock on gives the cursor keys.
    static bool classicKeypadKeyboard(const std::string& to) {
        // Everything is linked to the system's files except `types`, which is a real directory, so
        // that the one file `numpad` in it can be replaced by a changed copy.
        const fs::path system = "/usr/share/X11/xkb";
        std::error_code ec;
        fs::create_directories(fs::path(to) / "types", ec);
        for (const auto& entry : fs::directory_iterator(system, ec))
            if (entry.path().filename() != "types") fs::create_symlink(entry.path(), fs::path(to) / entry.path().filename(), ec);
        for (const auto& entry : fs::directory_iterator(system / "types", ec))
            if (entry.path().filename() != "numpad")
                fs::create_symlink(entry.path(), fs::path(to) / "types" / entry.path().filename(), ec);
        std::ifstream in(system / "types" / "numpad");
        std::string numpad((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string none = "map[None] = Level1;";
        // An unreadable file leaves `numpad` empty, so the search fails and the desktop is
        // reported as not started, rather than running with a different keypad.
        const size_t at = numpad.find(none);  // in the default keypad type
        if (at == std::string::npos) return false;
        // Only the 200 characters from the first match on are searched, to stay near that type's
        // own map entries. If Shift already gives Level2 there, the text is copied unchanged;
        // otherwise the entry is inserted right after the map[None] one.
        if (numpad.substr(at, 200).find("map[Shift] = Level2;") == std::string::npos)
            numpad.insert(at + none.size(), "\n\tmap[Shift] = Level2;");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, well before Xvfb reads it.
        std::ofstream(fs::path(to) / "types" / "numpad") << numpad;
        return !ec;
    }

    std::string dir_;
    ChildProcess xvfb_, bus_, wm_;
};

// Shared by the environment below and the tests. An empty `desktopFailure` means that the desktop
// is up and GTK is initialised; otherwise it holds the reason that each test's SetUp reports.
Desktop* desktop = nullptr;
std::string desktopFailure;

class DesktopEnvironment : public testing::Environment {
public:
    void SetUp() override {
        desktop = new Desktop;
        // gtk_init_check runs only if start() succeeded, since it opens the display that start()
        // put into DISPLAY. If GTK is what failed, the reason is still empty and is filled in
        // here. Nothing is asserted at this point; the failure shows up in the tests themselves.
        if (!desktop->start(desktopFailure) || !gtk_init_check(nullptr, nullptr)) {
            if (desktopFailure.empty()) desktopFailure = "gtk_init failed";
        }
    }
    void TearDown() override {
        delete desktop;
        desktop = nullptr;
    }
};
// The variable exists so that the call runs during static initialisation, before the tests are
// run. GoogleTest takes ownership of the environment object and deletes it.
const auto* const registered = testing::AddGlobalTestEnvironment(new DesktopEnvironment);

class OverlayX11 : public testing::Test {
protected:
    // `platform` holds plain pointers to objects the fixture owns, so it is filled in after they
    // are made and before Services is built from it. GoogleTest runs TearDown even when an
    // assertion here fails, so TearDown has to cope with members that are still null.
    void SetUp() override {
        ASSERT_TRUE(desktopFailure.empty()) << desktopFailure;
        loop = std::make_unique<GlibMainLoop>();
        pasteboard = std::make_unique<GtkPasteboard>();
        keys = std::make_unique<XTestKeyEvents>();
        ASSERT_TRUE(keys->isAvailable());
        overlay = std::make_unique<GtkOverlayWindow>(MC_RESOURCE_DIR);
        platform.mainLoop = loop.get();
        platform.settings = &settings;
        platform.pasteboard = pasteboard.get();
        platform.keyEvents = keys.get();
        platform.overlay = overlay.get();
        platform.screens = &screens;
        // Set before Services is constructed; ScreenshotChordFollowsTheSetting keeps the same
        // order when it changes the shortcut.
        settings.set("screenshot_shortcut", "Shift+Control+KP_5");
        services = std::make_shared<Services>(platform);
        Services::install(services);

        // The helper takes one command a line on its stdin and answers on its stdout. The tests
        // talk to it in this way throughout.
        ASSERT_TRUE(helper.start({"/usr/bin/python3", MC_ENTRY_HELPER}, true, true));
        // The main loop is pumped while waiting, so this process goes on handling its own GTK and
        // X events. A timeout gives nullopt, which also fails the comparison.
        auto ready = helper.readLine(30, [this] { pump(); });
        ASSERT_EQ(ready, "ready") << "the entry window never got the focus";
    }
    // Services is uninstalled and released before the objects that `platform` points to are
    // destroyed. The last pump() runs whatever their destruction left queued, so that it does not
    // spill into the next test.
    void TearDown() override {
        helper.stop();
        Services::install(nullptr);
        services.reset();
        overlay.reset();
        keys.reset();
        pasteboard.reset();
        loop.reset();
        pump();
    }

    // Never blocks: it dispatches what is ready and returns when nothing is. A source that is
    // ready again on each pass would keep it here.
    void pump() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    // Runs the main loop until `done` holds or `seconds` have passed.
    template <class Pred>
    bool spinUntil(Pred done, double seconds = 10) {
        // `done` is evaluated once more after the deadline, so a condition that comes true in the
        // last round still counts.
        const double end = loop->now() + seconds;
        while (!done() && loop->now() < end) {
            pump();
            g_usleep(2000);
        }
        return done();
    }
    // Runs the main loop for `seconds`.
    void spin(double seconds) {
        spinUntil([] { return false; }, seconds);
    }
    // Each request has exactly one reply line, and the two must stay paired: a reply left unread
    // would be taken as the answer to the next request. A timeout gives an empty object, on which
    // value("text", ...) falls back to its default.
    json state() {
        EXPECT_TRUE(helper.writeLine("state"));
        auto line = helper.readLine(10, [this] { pump(); });
        if (!line) return json::object();
        return json::parse(*line);
    }
    // Asks the entry for its state until `done` holds it, for up to 10 s of main loop.
    template <class Pred>
    json waitFor(Pred done) {
        json s;
        // Up to 100 rounds with 0.1 s of main loop between them. The last state is returned even
        // if `done` never held, so callers check it again and a failure shows what actually
        // arrived.
        for (int i = 0; i < 100; ++i) {
            s = state();
            if (done(s)) return s;
            spin(0.1);
        }
        return s;
    }
    // The top-level X window that has the keyboard focus, as the server sees it.
    Window focusWindow() {
        Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        return focus;
    }
    // Needs a realised window; overlayViewable() checks for that before it calls this.
    Window overlayXid() { return GDK_WINDOW_XID(gtk_widget_get_window(overlay->window())); }
    bool overlayViewable() {
        if (!overlay->window() || !gtk_widget_get_window(overlay->window())) return false;
        XWindowAttributes a;
        Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        // IsViewable is stricter than mapped: all ancestors must be mapped too, which matters if
        // the window manager puts the window inside a frame.
        return XGetWindowAttributes(d, overlayXid(), &a) && a.map_state == IsViewable;
    }

    // `platform` also points to these two, which live as long as the fixture, so TearDown need not
    // reset them.
    Settings settings;
    GdkScreens screens;
    std::unique_ptr<GlibMainLoop> loop;
    std::unique_ptr<GtkPasteboard> pasteboard;
    std::unique_ptr<XTestKeyEvents> keys;
    std::unique_ptr<GtkOverlayWindow> overlay;
    Platform platform;
    std::shared_ptr<Services> services;
    ChildProcess helper;
};

TEST_F(OverlayX11, DictatedTextLandsInTheFocusedEntryAndTheOverlayNeverTakesTheFocus) {
    RecordingView& view = RecordingView::shareRecordingView();
    // The view is shared by the whole process, and setting a text replaces the one before, so this
    // removes what an earlier test left.
    view.addTextToView("");
    view.showRecordingView();
    ASSERT_TRUE(spinUntil([&] { return overlayViewable(); }));
    spin(0.3);  // time for the focus to move, were it to
    EXPECT_NE(focusWindow(), overlayXid());
    // The focus is checked from both sides: the X server's answer above, and here what the entry
    // program believes about its window and its entry.
    json s = state();
    EXPECT_TRUE(s["active"].get<bool>() && s["focus"].get<bool>()) << s.dump();

    view.addTextToView("héllo wörld");
    // The text goes onto the clipboard and a paste chord follows. The entry then asks this process
    // for the clipboard's content, so the wait has to keep the main loop running, as waitFor()
    // does.
    PasteboardTools::writeToOtherApp(view.getTextFromView());
    s = waitFor([](const json& j) { return j["text"] == "héllo wörld"; });
    EXPECT_EQ(s.value("text", std::string()), "héllo wörld");
    EXPECT_TRUE(s["active"].get<bool>()) << s.dump();

    view.hiddenRecordingView();
    EXPECT_TRUE(spinUntil([&] { return !overlayViewable(); }));
    spin(0.3);
    EXPECT_NE(focusWindow(), overlayXid());
    s = state();
    EXPECT_TRUE(s["active"].get<bool>() && s["focus"].get<bool>()) << s.dump();
    EXPECT_EQ(s.value("text", std::string()), "héllo wörld");

    // A second result replaces the clipboard and is typed after the first.
    view.showRecordingView();
    view.addTextToView(" 再见");
    PasteboardTools::writeToOtherApp(view.getTextFromView());
    s = waitFor([](const json& j) { return j["text"] == "héllo wörld 再见"; });
    EXPECT_EQ(s.value("text", std::string()), "héllo wörld 再见");
    // The clipboard holds only the second text, while the entry holds both.
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), " 再见");
    EXPECT_TRUE(s["active"].get<bool>()) << s.dump();
    EXPECT_NE(focusWindow(), overlayXid());
}

// Finals that come close together, typed into a program that handles each paste chord late (busy
// for a while, as a heavy editor is): each text is typed once, in order; none replaces the
// clipboard before the program has read the one before it.
TEST_F(OverlayX11, TextsTypedInABurstReachABusyProgramEachOnceInOrder) {
    struct Case {
        double busy;       // seconds the program is busy before it handles a paste chord
        double apart;      // seconds between the texts
    };
    // With 0.3 s per chord, four texts keep the program busy for about 1.2 s, while writing them
    // 0.05 s apart takes about 0.2 s. Later texts are thus handed over while earlier ones are
    // still unread. The last case covers a program that reads at once.
    for (const Case& c : {Case{0.3, 0.0}, Case{0.3, 0.05}, Case{0.0, 0.0}}) {
        SCOPED_TRACE(testing::Message() << "busy " << c.busy << " s, texts " << c.apart << " s apart");
        helper.writeLine("clear");
        // The reply is read and dropped, so that the next state() does not take it for its own.
        helper.readLine(10, [this] { pump(); });
        helper.writeLine("busy " + std::to_string(c.busy));
        helper.readLine(10, [this] { pump(); });
        // The trailing spaces and different words make a lost, repeated or swapped text visible in
        // the joined string.
        const std::vector<std::string> texts = {"alpha ", "beta ", "gamma ", "delta"};
        const double began = loop->now();
        for (const auto& text : texts) {
            PasteboardTools::writeToOtherApp(text);
            if (c.apart > 0) spin(c.apart);
        }
        const std::string all = "alpha beta gamma delta";
        json s = waitFor([&](const json& j) { return j["text"] == all; });
        const double took = loop->now() - began;
        std::printf("busy %.1f s, texts %.2f s apart: all typed after %.2f s\n", c.busy, c.apart, took);
        EXPECT_EQ(s.value("text", std::string()), all);
        spin(0.5);  // nothing more comes
        // A repeated paste could come after the full text was first seen, so the entry is looked
        // at again after a pause.
        EXPECT_EQ(state().value("text", std::string()), all);
        EXPECT_EQ(PasteboardTools::readFromPasteboard(), "delta");
        EXPECT_TRUE(s["active"].get<bool>()) << s.dump();
    }
}

TEST_F(OverlayX11, EmptyTextPastesNothingAndTheClipboardStaysServedToOtherProcesses) {
    PasteboardTools::writeToOtherApp("abc");
    ASSERT_EQ(waitFor([](const json& j) { return j["text"] == "abc"; })["text"], "abc");
    PasteboardTools::writeToOtherApp("");
    // There is no change to wait for when nothing should happen, so a fixed time is given for a
    // stray paste to show.
    spin(0.3);
    EXPECT_EQ(state().value("text", std::string()), "abc");
    // An empty text still replaces "abc" on the clipboard and is read back as an empty string, not
    // as nullopt.
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), "");

    PasteboardTools::writeToPasteboard("served after the call");
    ChildProcess reader;
    ASSERT_TRUE(reader.start({"xclip", "-o", "-selection", "clipboard"}, false, true));
    // xclip gets the text from this process, so the main loop must run while its output is read;
    // without pump() the request would go unanswered.
    EXPECT_EQ(reader.readAll(10, [this] { pump(); }), "served after the call");
}

TEST_F(OverlayX11, ModeScreenshotAndUndoKeysArriveAsTheirDesktopKeys) {
    // The X modifier bits ShiftMask and ControlMask, as the helper reports them in the second
    // field of each key.
    constexpr int kShift = 1, kControl = 4;
    PasteboardTools::writeToOtherApp("abc");
    ASSERT_EQ(waitFor([](const json& j) { return j["text"] == "abc"; })["text"], "abc");
    // This clears the recorded keys as well as the text: the expected list below has a single "v",
    // the one that pasted "xyz".
    helper.writeLine("clear");
    helper.readLine(10, [this] { pump(); });
    PasteboardTools::writeToOtherApp("xyz");
    ASSERT_EQ(waitFor([](const json& j) { return j["text"] == "xyz"; })["text"], "xyz");

    PasteboardTools::backDelCurrent();
    json s = waitFor([](const json& j) { return j["text"] == "xy"; });
    EXPECT_EQ(s.value("text", std::string()), "xy");

    PasteboardTools::enterCurrent();
    s = waitFor([](const json& j) { return j["activations"] == 1; });
    EXPECT_EQ(s["activations"], 1) << "keypad Enter activates the entry";

    PasteboardTools::savePng();
    PasteboardTools::undoAllActions();
    // The third "z" is the last key sent, and keys arrive in order, so once it is there the list
    // is complete and can be compared as a whole.
    s = waitFor([](const json& j) {
        int undo = 0;
        for (const auto& k : j["keys"])
            if (k[0] == "z") ++undo;
        return undo == 3;
    });
    std::vector<std::pair<std::string, int>> pressed;  // without the modifier keys themselves
    for (const auto& k : s["keys"]) {
        const std::string name = k[0];
        // Modifier keys have events of their own, with names such as Control_L, and rfind(..., 0)
        // == 0 is a prefix test that drops them. Their effect is still checked through the state
        // of the key they accompany.
        if (name.rfind("Control", 0) == 0 || name.rfind("Shift", 0) == 0) continue;
        pressed.emplace_back(name, k[1].get<int>());
        // XTest events pass through the server as device input and carry no send_event mark,
        // unlike those made with XSendEvent.
        EXPECT_FALSE(k[2].get<bool>()) << name << " came as a synthetic event, not from the device level";
    }
    const std::vector<std::pair<std::string, int>> expected = {
        {"v", kControl},     {"BackSpace", 0}, {"KP_Enter", 0}, {"KP_5", kShift | kControl},
        {"z", kControl},     {"z", kControl},  {"z", kControl}};
    EXPECT_EQ(pressed, expected) << s["keys"].dump();
}

// Turns NumLock on or off by pressing its key, as the user does; true once the server reports
// that state.
bool lockNumLock(bool on) {
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // Both lookups give 0 when the keymap has no NumLock, and then nothing is pressed.
    const unsigned mask = XkbKeysymToModifiers(d, XK_Num_Lock);
    const KeyCode key = XKeysymToKeycode(d, XK_Num_Lock);
    if (!mask || !key) return false;
    auto locked = [&] {
        XkbStateRec state;
        // `locked_mods` holds only locked modifiers, so a modifier merely held down does not
        // count.
        return XkbGetState(d, XkbUseCoreKbd, &state) == Success && (state.locked_mods & mask) != 0;
    };
    // The key toggles, so it is pressed only when the state differs. The release is needed too: in
    // XKB it is the release that ends an existing lock.
    if (locked() != on) {
        XTestFakeKeyEvent(d, key, True, CurrentTime);
        XTestFakeKeyEvent(d, key, False, CurrentTime);
        XSync(d, False);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (locked() != on && std::chrono::steady_clock::now() < deadline) usleep(5000);
    return locked() == on;
}

TEST_F(OverlayX11, ScreenshotChordArrivesAsTheSameKeyWhateverTheNumLockState) {
    constexpr int kShift = 1, kControl = 4;
    // The desktop is shared by the tests of this process, so NumLock is switched off even when an
    // ASSERT leaves the test early.
    struct Unlock {
        ~Unlock() { lockNumLock(false); }
    } unlockAtEnd;
    // In the classic keymap, Shift with NumLock on selects KP_Begin instead of KP_5, so the chord
    // cannot be sent the same way in both states and still arrive as the same key.
    for (bool numLock : {true, false}) {
        SCOPED_TRACE(numLock ? "NumLock on" : "NumLock off");
        ASSERT_TRUE(lockNumLock(numLock));
        helper.writeLine("clear");
        helper.readLine(10, [this] { pump(); });
        PasteboardTools::savePng();
        // Either keysym ends the wait, so a wrong key fails the comparison at once instead of
        // running into the timeout.
        json s = waitFor([](const json& j) {
            for (const auto& k : j["keys"])
                if (k[0] == "KP_5" || k[0] == "KP_Begin") return true;
            return false;
        });
        std::vector<std::pair<std::string, int>> pressed;
        for (const auto& k : s["keys"]) {
            const std::string name = k[0];
            // Num_Lock is dropped too: pressing it around the chord is allowed as long as the lock
            // ends up as it was, which is checked below.
            if (name.rfind("Control", 0) == 0 || name.rfind("Shift", 0) == 0 || name == "Num_Lock") continue;
            pressed.emplace_back(name, k[1].get<int>());
        }
        const std::vector<std::pair<std::string, int>> expected = {{"KP_5", kShift | kControl}};
        EXPECT_EQ(pressed, expected) << s["keys"].dump();
        // The user's lock is left as it was.
        XkbStateRec state;
        Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        ASSERT_EQ(XkbGetState(d, XkbUseCoreKbd, &state), Success);
        EXPECT_EQ((state.locked_mods & XkbKeysymToModifiers(d, XK_Num_Lock)) != 0, numLock);
    }
}

TEST_F(OverlayX11, ScreenshotChordFollowsTheSetting) {
    // SetUp has already built its Services with the other shortcut, so a new one is made and
    // installed after the change.
    settings.set("screenshot_shortcut", "Alt+F9");
    services = std::make_shared<Services>(platform);
    Services::install(services);
    PasteboardTools::savePng();
    json s = waitFor([](const json& j) {
        for (const auto& k : j["keys"])
            if (k[0] == "F9") return true;
        return false;
    });
    // True only if F9 came with exactly the Alt bit; an additional Shift or Control would fail.
    bool seen = false;
    for (const auto& k : s["keys"])
        if (k[0] == "F9") seen = k[1] == 8;  // Mod1, Alt
    EXPECT_TRUE(seen) << s["keys"].dump();
}

// GTK 3 programs read their keys through XInput 2 and never see events sent to a window, so
// the named-application path is checked on a plain X client that reads core key events.
TEST_F(OverlayX11, KeysForANamedApplicationAreSentToItsWindowOnly) {
    // A second connection makes this window belong to a separate client, whose events can be read
    // here without the GTK main loop.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    char name[] = "McRawClient";
    // The instance name and the class are the same, so the test does not depend on which of them
    // is matched.
    XClassHint hint{name, name};
    XSetClassHint(d, w, &hint);
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask);
    XMapWindow(d, w);
    XSync(d, False);
    // Managed once the window manager lists it.
    Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    bool listed = false;
    const auto listDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listed && std::chrono::steady_clock::now() < listDeadline) {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 1024, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success && data) {
            // Xlib hands out 32-bit properties as an array of unsigned long, even where that type
            // has 64 bits, so the data must be read with that type.
            for (unsigned long k = 0; k < n; ++k)
                if (reinterpret_cast<unsigned long*>(data)[k] == w) listed = true;
            XFree(data);
        }
        if (!listed) usleep(20000);
    }
    ASSERT_TRUE(listed);

    // No window has this name, so the key must not turn up anywhere: neither in `got` as an extra
    // event nor in the entry's list.
    keys->post({"w", true, modifier::NoModifiers, EventTarget::toApplication("NoSuchApplication")});
    keys->post({"v", true, modifier::Control, EventTarget::toApplication("McRawClient")});
    keys->post({"v", false, modifier::Control, EventTarget::toApplication("McRawClient")});
    std::vector<std::tuple<int, KeySym, unsigned, bool>> got;  // type, keysym, state, sent
    const auto keysDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 2 && std::chrono::steady_clock::now() < keysDeadline) {
        // XNextEvent blocks when nothing is queued, so XPending guards it and the deadline keeps
        // its effect.
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            // Some events, such as MappingNotify, reach clients that never asked for them, so the
            // type is checked.
            if (e.type == KeyPress || e.type == KeyRelease)
                got.emplace_back(e.type, XLookupKeysym(&e.xkey, 0), e.xkey.state, e.xkey.send_event);
        }
        usleep(10000);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    // The Control bit is in the state although no Control key event came, and the last field shows
    // that the events were sent to the window and not typed through the device.
    const std::vector<std::tuple<int, KeySym, unsigned, bool>> expected = {{KeyPress, XK_v, ControlMask, true},
                                                                           {KeyRelease, XK_v, ControlMask, true}};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(state()["keys"].empty()) << "nothing went to the focused entry";
}

TEST_F(OverlayX11, OverlaySitsAtItsPlaceOnTheScreenAndTheCloseButtonHidesIt) {
    const auto all = screens.screens();
    ASSERT_EQ(all.size(), 1u);
    // The size given to Xvfb with -screen; the positions below are worked out from it.
    EXPECT_EQ(all[0].frame, (Rect{{0, 0}, {1440, 900}}));
    RecordingView& view = RecordingView::shareRecordingView();
    view.addTextToView("kept");
    view.showRecordingView();
    ASSERT_TRUE(spinUntil([&] { return overlayViewable(); }));
    // 1440 - 400 - 20 = 1020 from the left; 120 - 20 = 100 above the bottom, so its top is
    // 900 - 100 - 120 = 680 from the top.
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    int x = 0, y = 0;
    Window child;
    // The x and y in the window attributes are relative to the parent, which may be a window
    // manager's frame, so the position is translated to the root window.
    XTranslateCoordinates(d, overlayXid(), DefaultRootWindow(d), 0, 0, &x, &y, &child);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(d, overlayXid(), &a));
    EXPECT_EQ(x, 1020);
    EXPECT_EQ(y, 680);
    EXPECT_EQ(a.width, 400);
    EXPECT_EQ(a.height, 120);

    gtk_button_clicked(GTK_BUTTON(overlay->closeButton()));
    EXPECT_TRUE(spinUntil([&] { return !overlayViewable(); }));
    // Closing hides the overlay but leaves its text in place.
    EXPECT_EQ(view.getTextFromView(), "kept");
}

// The content from the shipped interface description and the one built when it is missing
// behave alike.
TEST_F(OverlayX11, ContentFromTheDescriptionOrBuiltInCodeHoldsTheExactText) {
    GtkBuilder* builder = gtk_builder_new();
    GError* error = nullptr;
    ASSERT_TRUE(gtk_builder_add_from_file(builder, MC_RESOURCE_DIR "/RecordingView.ui", &error))
        << (error ? error->message : "");
    EXPECT_TRUE(GTK_IS_BOX(gtk_builder_get_object(builder, "RecordingView")));
    EXPECT_TRUE(GTK_IS_TEXT_VIEW(gtk_builder_get_object(builder, "recordField")));
    EXPECT_TRUE(GTK_IS_BUTTON(gtk_builder_get_object(builder, "closeBtn")));
    g_object_unref(builder);
    // The second directory does not exist, which forces the content built in code.
    for (const std::string& dir : {std::string(MC_RESOURCE_DIR), desktop->dir() + "/no-such-dir"}) {
        GtkOverlayWindow o(dir);
        ASSERT_EQ(o.loadView("RecordingView"), (Size{400, 120})) << dir;
        ASSERT_TRUE(o.closeButton()) << dir;
        int clicks = 0;
        o.setCloseAction([&] { ++clicks; });
        // The empty text comes last, so it also shows that earlier text is removed.
        for (const char* text : {"héllo wörld", "第一行\n第二行 and a long line that has to wrap around", ""}) {
            o.setText(text);
            EXPECT_EQ(o.text(), text) << dir;
        }
        // 0xff and 0xfe never occur in UTF-8. The result must be valid and keep the good start;
        // what stands in for the bad bytes is left open.
        o.setText(std::string("ok\xff\xfe"));
        EXPECT_TRUE(g_utf8_validate(o.text().c_str(), -1, nullptr)) << dir;
        EXPECT_EQ(o.text().rfind("ok", 0), 0u) << dir;
        gtk_button_clicked(GTK_BUTTON(o.closeButton()));
        EXPECT_EQ(clicks, 1) << dir;
        // Loading the content does not make a window; makeWindow() does.
        EXPECT_FALSE(o.hasWindow());
        o.makeWindow({{10, 10}, {400, 120}});
        EXPECT_TRUE(o.hasWindow());
    }
}

TEST_F(OverlayX11, PngFilesAndClipboardImagesRoundTrip) {
    Image image{3, 2, {}};
    for (int i = 0; i < 6; ++i) {
        // For i = 1 the pixel is {40, 215, 7, 101}. The largest value is 5 * 40 = 200, so nothing
        // wraps. The differing, partly transparent alphas reveal swapped channels and lost or
        // premultiplied alpha.
        const uint8_t v = static_cast<uint8_t>(i * 40);
        image.rgba.insert(image.rgba.end(), {v, static_cast<uint8_t>(255 - v), 7, static_cast<uint8_t>(100 + i)});
    }
    const std::string path = desktop->dir() + "/out.png";
    PasteboardTools::savePNGImage(image, path);
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_TRUE(loaded) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(loaded), 3);
    EXPECT_EQ(gdk_pixbuf_get_height(loaded), 2);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(loaded));
    const guint8* px = gdk_pixbuf_read_pixels(loaded);
    const int stride = gdk_pixbuf_get_rowstride(loaded);
    // Rows are compared one by one because a pixbuf may pad them, while the image is packed at 3 *
    // 4 = 12 bytes a row.
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(std::vector<uint8_t>(px + y * stride, px + y * stride + 12),
                  std::vector<uint8_t>(image.rgba.begin() + y * 12, image.rgba.begin() + y * 12 + 12));
    g_object_unref(loaded);
    // A 2 by 2 image needs 16 bytes and this one has 3, so it must be refused. The next call shows
    // that missing directories are not created.
    EXPECT_FALSE(pasteboard->savePNG(Image{2, 2, {1, 2, 3}}, desktop->dir() + "/bad.png"));
    EXPECT_FALSE(pasteboard->savePNG(image, desktop->dir() + "/missing/dir/x.png"));

    // Another program offers the PNG on the clipboard; it is read back decoded.
    ChildProcess owner;
    // With -quiet xclip stays in the foreground, so the process that owns the clipboard is the one
    // the ChildProcess destructor ends.
    ASSERT_TRUE(owner.start({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path}, false,
                            false, -1, true));
    std::optional<Image> read;
    // xclip takes the clipboard some time after it was spawned, so reading is repeated until an
    // image comes back.
    ASSERT_TRUE(spinUntil([&] { return (read = pasteboard->readImage()).has_value(); }, 20));
    EXPECT_EQ(*read, image);
    // The clipboard offers only an image now, so reading text gives nullopt rather than an empty
    // string.
    EXPECT_EQ(PasteboardTools::readFromPasteboard(), std::nullopt);
}

}  // namespace
}  // namespace mc::test
