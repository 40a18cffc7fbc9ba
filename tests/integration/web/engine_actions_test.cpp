// What a page can ask of the web engine beyond showing itself: saving a file (the download
// element, attachments, the engine's own context-menu items) and printing. The application
// saves nothing from a web view and shows no print dialog, whatever the page and whichever
// view shows it. WebKitGTK under an X server of the test's own; the pages come from two loopback
// servers (the web application's origin and another site's); the home folder, its download
// folder and the user directories are the test's own, set before GTK and WebKit start.

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/HomeViewController.h"
#include "app/WebViewController.h"
#include "integration/web/web_test_support.h"
#include "platform/linux/webkit_web_views.h"

namespace fs = std::filesystem;

namespace mc::test {
namespace {

// What every file the pages ask to save holds.
constexpr const char* kPayload = "[Desktop Entry]\nType=Application\nName=payload\nExec=true\n";

// The site's page. Its query asks for what it does as it loads: "download=NAME" clicks a download
// element for /files/NAME (no user action); "print" prints once the page has loaded, then tells
// the top document that it went on.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>site</title></head><body>
<script>
window.events = [];
window.addEventListener('message', function (e) { window.events.push(String(e.data)); });
function downloadElement(name) {
  var a = document.createElement('a');
  a.href = '/files/' + encodeURIComponent(name);
  a.download = name;
  document.body.appendChild(a);
  a.click();
}
// Puts a link to /files/NAME, or an image of that address, in the page's top left corner;
// window.pointerOver tells when the pointer has moved over it.
function place(kind, name) {
  var e = document.createElement(kind === 'image' ? 'img' : 'a');
  if (kind === 'image') e.src = '/files/' + encodeURIComponent(name) + '?image=1';
  else { e.href = '/files/' + encodeURIComponent(name); e.textContent = 'the file'; }
  e.style.cssText = 'position: fixed; left: 0; top: 0; width: 200px; height: 100px; display: block; z-index: 1';
  window.pointerOver = false;
  e.addEventListener('mousemove', function () { window.pointerOver = true; });
  document.body.appendChild(e);
  window.placed = e;
}
function addFrame(src) {
  var f = document.createElement('iframe');
  f.src = src;
  document.body.appendChild(f);
}
var query = new URLSearchParams(location.search);
if (query.has('download')) downloadElement(query.get('download'));
if (query.has('print')) {
  window.addEventListener('load', function () {
    setTimeout(function () {
      window.print();
      top.postMessage('went on after print', '*');
    }, 0);
  });
}
</script>
</body></html>
)";

// A 1 x 1 PNG image.
constexpr unsigned char kImage[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
    0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9,
    0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A loopback HTTP server of one origin: "/page.html" is the site's page; "/files/NAME" is a file
// the engine cannot show, sent as an attachment named NAME when the query holds "attach", or an
// image when it holds "image".
class SiteServer : public LoopbackHttpServer {
public:
    SiteServer() : LoopbackHttpServer(&SiteServer::handle, this) {}

private:
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer) {
        const std::string p = path;
        if (p == "/page.html") {
            soup_server_message_set_status(msg, 200, nullptr);
            soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_STATIC, kPage,
                                             std::char_traits<char>::length(kPage));
            return;
        }
        if (p.rfind("/files/", 0) == 0) {
            soup_server_message_set_status(msg, 200, nullptr);
            if (query && g_hash_table_contains(query, "image")) {
                soup_server_message_set_response(msg, "image/png", SOUP_MEMORY_STATIC,
                                                 reinterpret_cast<const char*>(kImage), sizeof kImage);
                return;
            }
            if (query && g_hash_table_contains(query, "attach")) {
                const std::string disposition = "attachment; filename=\"" + p.substr(7) + "\"";
                soup_message_headers_append(soup_server_message_get_response_headers(msg), "Content-Disposition",
                                            disposition.c_str());
            }
            soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_STATIC, kPayload,
                                             std::char_traits<char>::length(kPayload));
            return;
        }
        soup_server_message_set_status(msg, 404, nullptr);
    }
};

// What the engine did, as its signals tell it: every download it started and how each ended,
// every response it asked the view to decide on, every print a page asked for. Emission hooks see
// each emission before any handler, whoever handles it.
class EngineRecord {
public:
    struct Download {
        std::string uri;
        bool ended = false;
        bool cancelled = false;    // ended by a cancel
        std::string destination;  // where it was written, as it ended
    };

    EngineRecord() {
        g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_DOWNLOAD));
        hook(WEBKIT_TYPE_WEB_CONTEXT, "download-started", &EngineRecord::started);
        hook(WEBKIT_TYPE_DOWNLOAD, "failed", &EngineRecord::failed);
        hook(WEBKIT_TYPE_DOWNLOAD, "finished", &EngineRecord::finished);
        hook(WEBKIT_TYPE_WEB_VIEW, "decide-policy", &EngineRecord::decided);
        hook(WEBKIT_TYPE_WEB_VIEW, "print", &EngineRecord::printed);
    }
    ~EngineRecord() {
        for (auto [id, hookId] : hooks_) g_signal_remove_emission_hook(id, hookId);
        clear();
    }

    void clear() {
        for (auto& [download, record] : downloads_) g_object_unref(download);
        downloads_.clear();
        responses.clear();
        prints = 0;
    }
    std::vector<Download> downloads() const {
        std::vector<Download> out;
        for (const auto& [download, record] : downloads_) out.push_back(record);
        return out;
    }
    bool allDownloadsEnded() const {
        for (const auto& [download, record] : downloads_)
            if (!record.ended) return false;
        return true;
    }
    // The engine has taken the address up: as a download, or as a response for a view to decide.
    bool tookUp(const std::string& path) const {
        for (const auto& [download, record] : downloads_)
            if (record.uri.find(path) != std::string::npos) return true;
        for (const auto& uri : responses)
            if (uri.find(path) != std::string::npos) return true;
        return false;
    }

    std::vector<std::string> responses;
    int prints = 0;

private:
    using Hook = gboolean (*)(GSignalInvocationHint*, guint, const GValue*, gpointer);
    void hook(GType type, const char* signal, Hook function) {
        const guint id = g_signal_lookup(signal, type);
        ASSERT_NE(id, 0u) << signal;
        hooks_.emplace_back(id, g_signal_add_emission_hook(id, 0, function, this, nullptr));
    }
    Download* find(const GValue* instance) {
        auto it = downloads_.find(static_cast<WebKitDownload*>(g_value_get_object(instance)));
        return it == downloads_.end() ? nullptr : &it->second;
    }
    static gboolean started(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        auto* self = static_cast<EngineRecord*>(data);
        auto* download = WEBKIT_DOWNLOAD(g_value_get_object(&values[1]));
        Download record;
        WebKitURIRequest* request = webkit_download_get_request(download);
        if (request && webkit_uri_request_get_uri(request)) record.uri = webkit_uri_request_get_uri(request);
        self->downloads_.emplace(WEBKIT_DOWNLOAD(g_object_ref(download)), record);
        return TRUE;
    }
    static gboolean failed(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        auto* self = static_cast<EngineRecord*>(data);
        if (Download* d = self->find(&values[0])) {
            const auto* error = static_cast<const GError*>(g_value_get_boxed(&values[1]));
            d->cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
            end(*d, values);
        }
        return TRUE;
    }
    static gboolean finished(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        if (Download* d = static_cast<EngineRecord*>(data)->find(&values[0])) end(*d, values);
        return TRUE;
    }
    static void end(Download& d, const GValue* values) {
        d.ended = true;
        const gchar* destination = webkit_download_get_destination(WEBKIT_DOWNLOAD(g_value_get_object(&values[0])));
        if (destination) d.destination = destination;
    }
    static gboolean decided(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        if (g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
        auto* decision = WEBKIT_RESPONSE_POLICY_DECISION(g_value_get_object(&values[1]));
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
        if (request && webkit_uri_request_get_uri(request))
            static_cast<EngineRecord*>(data)->responses.push_back(webkit_uri_request_get_uri(request));
        return TRUE;
    }
    static gboolean printed(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
        ++static_cast<EngineRecord*>(data)->prints;
        return TRUE;
    }

    std::map<WebKitDownload*, Download> downloads_;
    std::vector<std::pair<guint, gulong>> hooks_;
};

// Every regular file under a folder with its content, and every folder (name ending in "/").
using Tree = std::map<std::string, std::string>;

Tree tree(const fs::path& root) {
    Tree out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = fs::relative(it->path(), root).string();
        if (it->is_directory()) {
            out[name + "/"] = "";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            out[name] = content.str();
        }
    }
    return out;
}

std::string describe(const Tree& before, const Tree& after) {
    std::string out;
    for (const auto& [name, content] : after) {
        auto it = before.find(name);
        if (it == before.end()) out += "  new: " + name + "\n";
        else if (it->second != content) out += "  changed: " + name + " now holds \"" + content.substr(0, 40) + "\"\n";
    }
    for (const auto& [name, content] : before)
        if (!after.count(name)) out += "  removed: " + name + "\n";
    return out;
}

// The visible menus on the screen (GTK shows each in a popup window of its own).
std::vector<GtkMenuShell*> shownMenus() {
    std::vector<GtkMenuShell*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* i = all; i; i = i->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) out.push_back(GTK_MENU_SHELL(child));
    }
    g_list_free(all);
    return out;
}

// Chooses the item of `action` from the engine's own context menu as a user would: the pointer
// goes over the element the page placed (its place()), the right button opens the menu, the item
// is activated and the menu closed. Returns why when a step did not come; empty when all did.
std::string chooseFromContextMenu(GtkWebView& view, WebKitContextMenuAction action) {
    struct Menu {
        WebKitContextMenuAction wanted;
        bool opened = false;
        GAction* item = nullptr;
    } menu{action};
    auto opened = +[](WebKitWebView*, WebKitContextMenu* items, GdkEvent*, WebKitHitTestResult*, gpointer data) {
        auto* m = static_cast<Menu*>(data);
        m->opened = true;
        for (GList* i = webkit_context_menu_get_items(items); i; i = i->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
            if (webkit_context_menu_item_get_stock_action(item) == m->wanted && !m->item)
                m->item = G_ACTION(g_object_ref(webkit_context_menu_item_get_gaction(item)));
        }
        return gboolean(FALSE);  // the engine shows its menu, wired to its items
    };
    const gulong id = g_signal_connect(view.webkitView(), "context-menu", G_CALLBACK(opened), &menu);
    std::string failure;
    Display* display = movePointerOnto(view.widget(), 100, 50);  // inside the placed element
    if (!spinUntil([&] { return evaluate(view, "String(window.pointerOver)").text == "true"; }, 10)) {
        failure = "the pointer never reached the element";
    } else {
        XTestFakeButtonEvent(display, 3, True, CurrentTime);
        XTestFakeButtonEvent(display, 3, False, CurrentTime);
        XFlush(display);
        if (!spinUntil([&] { return menu.opened && !shownMenus().empty(); }, 10)) failure = "no context menu opened";
        else if (!menu.item) failure = "the menu has no such item";
        else g_action_activate(menu.item, nullptr);
        for (GtkMenuShell* shown : shownMenus()) gtk_menu_shell_cancel(shown);
    }
    g_signal_handler_disconnect(view.webkitView(), id);
    if (menu.item) g_object_unref(menu.item);
    return failure;
}

class EngineActions : public testing::Test {
protected:
    static void SetUpTestSuite() {
        app = new SiteServer;
        other = new SiteServer;
        factory = new WebKitWebViewFactory;
        homeView = factory->createHomeView(HomeViewController::configuration(HomeViewController::scriptMessageNames()));
        homeWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(homeWindow), 700, 500);
        gtk_container_add(GTK_CONTAINER(homeWindow), static_cast<GtkWidget*>(homeView->nativeView()));
        gtk_widget_show_all(homeWindow);
        WebViewConfiguration extra = HomeViewController::configuration(WebViewController::scriptMessageNames());
        webWindow = factory->createWebWindow(extra, 600, 400);
        gtk_window_move(GTK_WINDOW(static_cast<GtkWebWindow&>(*webWindow).window()), 720, 0);  // beside it
        webWindow->makeKeyAndOrderFront();
        record = new EngineRecord;
    }
    static void TearDownTestSuite() {
        delete record;
        webWindow.reset();
        gtk_container_remove(GTK_CONTAINER(homeWindow), static_cast<GtkWidget*>(homeView->nativeView()));
        homeView.reset();
        gtk_widget_destroy(homeWindow);
        delete factory;
        delete other;
        delete app;
    }

    static GtkWebView& home() { return static_cast<GtkWebView&>(homeView->webView()); }
    static GtkWebView& extra() { return static_cast<GtkWebView&>(webWindow->webView()); }

    // Loads a new document of the site's page and marks it, so that a test can tell whether the
    // view still shows that document.
    static void showPage(GtkWebView& view, const std::string& url, const std::string& mark) {
        view.loadURL(url);
        ASSERT_TRUE(spinUntil([&] { return loaded(view, url); })) << url << " (at " << view.url() << ")";
        ASSERT_EQ(evaluate(view, "window.mark = " + nlohmann::json(mark).dump()).text, mark);
    }

    static inline SiteServer* app = nullptr;
    static inline SiteServer* other = nullptr;
    static inline WebKitWebViewFactory* factory = nullptr;
    static inline std::unique_ptr<HomeView> homeView;
    static inline GtkWidget* homeWindow = nullptr;
    static inline std::unique_ptr<WebWindow> webWindow;
    static inline EngineRecord* record = nullptr;
};

// Where the user's files are: HOME, and the download folder that the user directories may name.
// GLib reads those once per process, so a run has a download folder or none (the engine's default
// destination then is the home folder); ctest runs the test both ways.
fs::path homeFolder() { return fs::path(g_get_home_dir()); }
bool downloadFolderNamed = true;

// No page makes the engine write, replace or remove a file: the download element (clicked by a
// script, no user action), attachments and files the view cannot show, at the top and in frames,
// from the web application's origin and another's, in the home view and an extra window, and the
// engine's own context-menu items "Download Linked File" and "Save Image As". Each
// download the engine starts ends cancelled without a destination; a response the view cannot
// show leaves the view with the document it had. A file of the download's name where the engine
// would save it keeps its content; without one, none appears.
TEST_F(EngineActions, NoPageMakesTheEngineWriteReplaceOrRemoveAFile) {
    enum class Start { AppPage, OtherPage };
    // What the page (or the user) is made to do, with the file's name.
    using Act = std::function<void(GtkWebView&, const std::string& name)>;
    struct Case {
        const char* name;
        bool inExtraWindow;
        Start start;
        Act act;
    };
    auto json = [](const std::string& s) { return nlohmann::json(s).dump(); };
    const std::string appOrigin = app->origin(), otherOrigin = other->origin();
    // The page clicks a download element of its own.
    const Act downloadElement = [&](GtkWebView& view, const std::string& n) {
        evaluate(view, "downloadElement(" + json(n) + "); 'clicked'");
    };
    // The page goes to the file itself, sent as an attachment or not.
    auto goTo = [&](const char* query) -> Act {
        return [&, query](GtkWebView& view, const std::string& n) {
            evaluate(view, "location.assign(" + json("/files/" + n + query) + "); 'going'");
        };
    };
    // The page gets a frame of `origin` with the site's page clicking its download element, or with
    // the file as an attachment.
    auto frame = [&](const std::string& origin, bool attachment) -> Act {
        return [&, origin, attachment](GtkWebView& view, const std::string& n) {
            const std::string src = origin + (attachment ? "/files/" + n + "?attach=1" : "/page.html?download=" + n);
            evaluate(view, "addFrame(" + json(src) + "); 'added'");
        };
    };
    // The user chooses an item of the engine's context menu on a link or an image.
    auto contextMenu = [&](const char* kind, WebKitContextMenuAction item) -> Act {
        return [&, kind, item](GtkWebView& view, const std::string& n) {
            evaluate(view, "place('" + std::string(kind) + "', " + json(n) + "); 'placed'");
            if (std::string(kind) == "image") {
                ASSERT_TRUE(spinUntil([&] { return evaluate(view, "String(window.placed.naturalWidth)").text == "1"; }))
                    << "the image never loaded";
            }
            EXPECT_EQ(chooseFromContextMenu(view, item), "");
        };
    };
    const Case cases[] = {
        {"download element, application's page", false, Start::AppPage, downloadElement},
        {"download element, another site's page", false, Start::OtherPage, downloadElement},
        {"download element, another site's frame in the application's page", false, Start::AppPage,
         frame(otherOrigin, false)},
        {"download element, a frame of the application's origin", false, Start::AppPage, frame(appOrigin, false)},
        {"download element, another site's page in an extra window", true, Start::OtherPage, downloadElement},
        {"attachment at the top, application's page", false, Start::AppPage, goTo("?attach=1")},
        {"attachment at the top, another site's page", false, Start::OtherPage, goTo("?attach=1")},
        {"attachment at the top, another site's page in an extra window", true, Start::OtherPage, goTo("?attach=1")},
        {"attachment in another site's frame", false, Start::AppPage, frame(otherOrigin, true)},
        {"attachment in a frame of the application's origin", false, Start::AppPage, frame(appOrigin, true)},
        {"a file the view cannot show, at the top", false, Start::OtherPage, goTo("")},
        {"the engine's context menu: Download Linked File", false, Start::OtherPage,
         contextMenu("link", WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK)},
        {"the engine's context menu: Save Image As, in an extra window", true, Start::OtherPage,
         contextMenu("image", WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK)},
    };
    const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    ASSERT_EQ(named != nullptr, downloadFolderNamed);
    const fs::path destination = named ? fs::path(named) : homeFolder();
    ASSERT_TRUE(fs::is_directory(destination));
    int number = 0;
    for (bool userHasTheFile : {true, false}) {
        for (const Case& c : cases) {
            ++number;
            SCOPED_TRACE(std::string(c.name) + (userHasTheFile ? ", the user has a file of its name" : "") + " in " +
                         destination.string());
            const std::string name = "launcher-" + std::to_string(number) + ".desktop";
            GtkWebView& view = c.inExtraWindow ? extra() : home();
            const std::string page = (c.start == Start::AppPage ? appOrigin : otherOrigin) + "/page.html?case=" +
                                     std::to_string(number);
            showPage(view, page, "case " + std::to_string(number));
            if (userHasTheFile) std::ofstream(destination / name) << "ORIGINAL";
            const auto before = tree(homeFolder());
            record->clear();

            c.act(view, name);
            // Done when the engine has taken the address up, its answer to the page has come back
            // and every download it started has ended.
            ASSERT_TRUE(spinUntil([&] { return record->tookUp("/files/" + name); })) << "the engine never asked for it";
            evaluate(view, "'round trip'");
            ASSERT_TRUE(spinUntil([&] { return record->allDownloadsEnded(); })) << "a download never ended";

            const auto after = tree(homeFolder());
            EXPECT_TRUE(before == after) << "the home folder changed:\n" << describe(before, after);
            if (userHasTheFile) {
                std::ifstream in(destination / name);
                const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(content, "ORIGINAL") << "the user's " << destination / name;
            }
            for (const auto& d : record->downloads()) {
                EXPECT_TRUE(d.cancelled) << d.uri << " was not cancelled";
                EXPECT_EQ(d.destination, "") << d.uri;
            }
            EXPECT_EQ(view.url(), page) << "the view left the page";
            EXPECT_EQ(evaluate(view, "String(window.mark)").text, "case " + std::to_string(number))
                << "the view no longer shows the page's document";
            // Frames of the page's own origin can be read by it; none shows the file.
            EXPECT_EQ(evaluate(view, "Array.from(document.querySelectorAll('iframe')).map(function (f) {"
                                     "  return f.contentDocument ? f.contentDocument.body.textContent : '';"
                                     "}).join('').indexOf('[Desktop Entry]')")
                          .text,
                      "-1")
                << "a frame shows the file";
            std::error_code ignored;
            fs::remove(destination / name, ignored);
        }
    }
}

// window.print() shows nothing, from any page and any frame, in the home view and in an extra
// window, and the page goes on.
TEST_F(EngineActions, PrintOpensNoWindowAndThePageGoesOn) {
    struct Case {
        const char* name;
        bool inExtraWindow;
        std::string page;
        std::string frame;  // a frame of the page that prints; none: the page prints
    };
    const Case cases[] = {
        {"the application's page", false, app->origin() + "/page.html", ""},
        {"another site's page", false, other->origin() + "/page.html", ""},
        {"another site's frame in the application's page", false, app->origin() + "/page.html",
         other->origin() + "/page.html?print=1"},
        {"another site's page in an extra window", true, other->origin() + "/page.html", ""},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GtkWebView& view = c.inExtraWindow ? extra() : home();
        const std::string page = c.page + "?print-case=" + std::to_string(++number);
        showPage(view, page, "printing");
        record->clear();
        NewWindowWatch windows;
        if (c.frame.empty()) {
            EXPECT_EQ(evaluate(view, "window.print(); 'went on after print'").text, "went on after print");
        } else {
            evaluate(view, "addFrame(" + nlohmann::json(c.frame).dump() + "); 'added'");
            ASSERT_TRUE(spinUntil([&] {
                return evaluate(view, "window.events.join()").text.find("went on after print") != std::string::npos;
            }));
        }
        EXPECT_EQ(record->prints, 1) << "the engine was not asked to print";
        evaluate(view, "'round trip'");
        EXPECT_EQ(windows.seen(), std::vector<std::string>{}) << "a window opened";
        EXPECT_EQ(evaluate(view, "String(window.mark)").text, "printing");
    }
}

}  // namespace
}  // namespace mc::test

// The test's own home folder, download folder and user directories, in place before GTK and
// WebKit start (GLib keeps the home folder it first reads).
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // MC_TEST_DOWNLOAD_FOLDER=none: the user directories name no download folder.
    const char* folder = std::getenv("MC_TEST_DOWNLOAD_FOLDER");
    mc::test::downloadFolderNamed = !(folder && std::string(folder) == "none");
    return mc::test::runTestsOnXvfbInFolder(argc, argv, "1280x800x24", "engine-actions", [](const fs::path& root) {
        const fs::path config = mc::test::usePrivateHome(root);
        if (mc::test::downloadFolderNamed) fs::create_directories(root / "home" / "Downloads");
        std::ofstream dirs(config / "user-dirs.dirs");
        dirs << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
        if (mc::test::downloadFolderNamed) dirs << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        return true;
    });
}
