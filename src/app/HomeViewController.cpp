/*
 * Creates the home web view, loads the web application's page in it and acts on what that page
 * does. viewDidLoad builds the view and starts the load; from then on the view calls back, with
 * navigations to allow, cancel or pass to the system browser, and with script messages. A message
 * must pass an origin check before it is dispatched by name to a handler. Handlers write to the
 * shared device record first and then call IDataOperate when there is one, while settings travel
 * back through JsParser. Extra windows are listed in the device record, and unlisted_ keeps the
 * open ones that were taken off that list.
 */
#include "app/HomeViewController.h"

#include <algorithm>
#include <cctype>

#include "app/JsParser.h"
#include "app/PageScript.h"
#include "app/WebUrlInfo.h"
#include "app/WebViewController.h"
#include "app/ports/IDataOperate.h"
#include "app/ports/Port.h"
#include "common/DataApplication.h"
#include "common/DataOperateTools.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"

namespace mc {

namespace {

// Fetched afresh on each call. Callers use the result without a null check, so the device record
// must exist whenever this controller runs.
std::shared_ptr<DeviceInfo> record() { return DataApplication::shareInfo().deviceInfo(); }

bool contains(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // An empty `from` is found at every position, so the loop below would never end.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again: "a" to "aa" turns "aba" into "aabaa" and stops.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The body as a JSON object, or null when it is missing, does not parse or is no object; then
// `why` says which.
std::optional<nlohmann::ordered_json> objectBody(const std::optional<std::string>& body, const char*& why) {
    if (!body) {
        why = "its body is not a text; it is dropped";
        return std::nullopt;
    }
    auto value = parseOrderedJson(*body);
    if (value.is_discarded() || !value.is_object()) {
        why = value.is_discarded() ? "its body is not JSON or is nested too deeply; it is dropped"
                                   : "its body is not a JSON object; it is dropped";
        return std::nullopt;
    }
    return value;
}

// One line for a page message that its handler could not use as it is, with the reason, once
// per message and reason until `said` is cleared (the next page load): a page posts its messages
// again and again. Never the body: it may carry addresses with tokens or the user's text.
void unusable(std::map<std::string, log::Once>& said, const char* name, const char* why,
              log::Level level = log::Level::Warning) {
    const std::string line = std::string("home view: page message ") + name + ": " + why;
    // The index operator makes the entry when a line is first seen. The map stays small because
    // names and reasons are fixed texts of this file, never text from the page.
    if (said[line].first()) log::write(level, line);
}

// A missing member and one of another type give the same empty result. Nothing is converted: the
// number 5 does not become "5".
std::optional<std::string> textMember(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The pointer leads into `object` and is good only while that object lives. A member that is
// present but null gives a pointer to a JSON null, not a null pointer.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

constexpr const char* kProductToken = "Safari/605.1.15";
constexpr const char* kSecondPagePath = "/brindlex_zorvik/";

}  // namespace

// Only keeps a reference to the factory, which must outlive this object. homeView_ stays empty
// until viewDidLoad, which is why the methods below test it.
HomeViewController::HomeViewController(WebViewFactory& factory) : factory_(factory) {}

HomeViewController::~HomeViewController() {
    // The view holds this controller as a plain pointer, so it is taken back before the controller
    // goes. There is no view when viewDidLoad never ran.
    if (homeView_) homeView_->webView().setDelegate(nullptr);
}

// ---- configuration shared with the extra windows ----

const std::vector<std::string>& HomeViewController::scriptMessageNames() {
    // Keep this list in step with the branches of userContentController. "log" has no branch there
    // but must stay: consoleWrapper posts to that handler, and without it the wrapped console.log
    // would throw in the page.
    static const std::vector<std::string> names = {
        "sendMeetingSettings", "SendMeetingOperateRequest", "sendTranslateResult", "sendsettings", "sendReset",
        "sendInitValue", "sendDownloadSettings", "openUrlBySystemBrowser", "openNewWindow", "log"};
    return names;
}

const char* HomeViewController::consoleWrapper() {
    // The outer function runs at once and keeps the present console.log as oriLogFunc. The wrapper
    // must call that saved function, since calling console.log by name would call the wrapper
    // again without end.
    return "console.log = (function(oriLogFunc){    return function(str)    {    "
           "window.webkit.messageHandlers.log.postMessage(str);    oriLogFunc.call(console,str);    }    "
           "})(console.log);";
}

// `names` should include "log", which the console script added below posts to. The process pool is
// left unset here; viewDidLoad fills it in for the home view.
WebViewConfiguration HomeViewController::configuration(const std::vector<std::string>& names) {
    WebViewConfiguration c;
    c.minimumFontSize = 0;
    c.javaScriptEnabled = true;
    c.javaScriptCanOpenWindowsAutomatically = true;
    c.mediaPlaybackRequiresUserAction = false;
    c.applicationNameForUserAgent = kProductToken;
    c.allowFileAccessFromFileURLs = true;
    c.scriptMessageNames = names;
    showConsole(c);
    c.allowsMagnification = true;
    c.allowsBackForwardNavigationGestures = true;
    return c;
}

void HomeViewController::showConsole(WebViewConfiguration& configuration) {
    // Runs at document start, ahead of the page's own scripts, so that their first console output
    // goes through the wrapper too.
    configuration.userScriptsAtDocumentStart.push_back(consoleWrapper());
}

namespace {
// A type of this file's own, under which the Services can hold the pool.
struct SharedProcessPool {
    std::shared_ptr<WebProcessPool> pool;
};
}  // namespace

// `factory` counts only in the call that makes the pool. Later callers get that same pool,
// whatever factory they pass.
std::shared_ptr<WebProcessPool> HomeViewController::sharedProcessPool(WebViewFactory& factory) {
    return Services::installed()
        .get<SharedProcessPool>([&](Services&) {
            return std::make_shared<SharedProcessPool>(SharedProcessPool{factory.makeProcessPool()});
        })
        .pool;
}

std::shared_ptr<WebProcessPool> HomeViewController::getProcessPool() { return sharedProcessPool(factory_); }

// Looks at the path alone, case-sensitively. Words given by the page replace the built-in ones
// completely. With no words, "/files/aippt/a.pptx" is a download but "/aippt/index.html" is not,
// because "htm" marks a page to show; the other built-in words have no such exception.
bool HomeViewController::isDownloadPath(const std::vector<std::string>& words, const std::string& url) {
    const std::string path = pathOf(url);
    const bool htm = contains(path, "htm");
    if (words.empty()) {
        for (const char* word : {"excelfile", "wordfile", "storage", "dmg", "png"})
            if (contains(path, word)) return true;
        return contains(path, "aippt") && !htm;
    }
    for (const std::string& word : words) {
        if (word.empty()) continue;  // would match every path
        // The "htm" exception follows the word, not the path: with the words "aippt" and "zip",
        // "/aippt/view.html" stays in the view while "/zip/view.html" is a download.
        if (contains(path, word) && (!contains(word, "aippt") || !htm)) return true;
    }
    return false;
}

bool HomeViewController::openWithSystem(const std::string& url) {
    // Only web addresses reach the system, so a page cannot start another application through some
    // other scheme. False also means that there is no workspace or that it did not open the
    // address.
    if (!isWebUrl(url)) return false;
    Workspace* workspace = Services::installed().platform().workspace;
    return workspace && workspace->openURL(url);
}

// "(iPad) Mobile/1" becomes "(Macintosh) /1 Safari/605.1.15" when the settings token does not
// occur in it. The token is looked for after "iPhone" has been replaced, so a token containing
// "iPhone" never matches. An empty token changes nothing.
std::string HomeViewController::rewrittenUserAgent(std::string agent) {
    replaceAll(agent, "iPhone", "Macintosh");
    replaceAll(agent, Services::installed().settings().string("web_user_agent_removed_token"), "");
    replaceAll(agent, "iPad", "Macintosh");
    replaceAll(agent, "Mobile", "");
    return agent + " " + kProductToken;
}

// The agent is read by a script, so the change happens in the completion, after this method may
// have returned.
void HomeViewController::rewriteUserAgent(WebView& view) {
    // The view drops its completions when it goes, so it outlives this one.
    view.evaluateJavaScript("navigator.userAgent", [&view](const ScriptResult& result) {
        if (!result.isString()) return;  // no text: the configured agent stays
        const std::string agent = rewrittenUserAgent(result.text);
        Services::installed().userDefaults().registerVolatile("UserAgent", agent);
        view.setCustomUserAgent(agent);
        view.evaluateJavaScript("navigator.userAgent", nullptr);
    });
}

std::string HomeViewController::webAppOrigin() {
    return originOf(Services::installed().settings().string("web_app_origin"));
}

bool HomeViewController::isWebAppOrigin(const std::string& origin) {
    const std::string own = webAppOrigin();
    // Without the empty test, a missing setting would match a message or document that has no
    // origin.
    return !own.empty() && origin == own;
}

bool HomeViewController::isFileUrl(const std::string& url) {
    static const std::string scheme = "file:";
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

// Type 0 is the root page and any other value the second page. With an empty origin the result is
// only a path.
std::string HomeViewController::pageUrl(int32_t type) {
    return webAppOrigin() + (type == 0 ? "/" : kSecondPagePath);
}

// ---- the view ----

void HomeViewController::viewDidLoad() {
    // Until the page sends its own download words, isDownloadPath goes by the built-in ones.
    downloadNameList_.clear();
    WebViewConfiguration c = configuration(scriptMessageNames());
    c.processPool = getProcessPool();
    homeView_ = factory_.createHomeView(c);
    WebView& view = homeView_->webView();
    // Set before the first load, so that the policy check and didFinishNavigation see that load as
    // well.
    view.setDelegate(this);
    homeView_->setHintAction([this] { hintAction(); });
    homeView_->setWillAppearAction([this] { viewWillAppear(); });
    rewriteUserAgent(view);
    loadWebType_ = 0;
    loadWebUrl(0);
    deleteWebCache();
    homeView_->setPicture(resourcePath("loading.gif"));
    homeView_->setDisconnectText("请检查智能鼠标连接!");
}

// Without a network both the page and the picture are hidden. With one, either link, BLE or HID,
// is enough to show the page.
void HomeViewController::viewWillAppear() {
    if (!homeView_) return;
    if (DataOperateTools::haveNetwork()) {
        homeView_->webView().setHidden(false);
        auto info = record();
        if (info->deviceBleState() || info->hidState()) showMouseConnectView();
        else showMouseDisConnectView();
    } else {
        homeView_->webView().setHidden(true);
        homeView_->setPictureHidden(true);
    }
}

void HomeViewController::loadWebUrl(int32_t type) {
    // Remembered even when there is no view yet, because hintAction loads this type again.
    loadWebType_ = type;
    if (WebView* view = webView()) view->loadURL(pageUrl(type));
}

// A plain reload of the fallback page would reach the policy check with fallbackLoad_ empty and be
// cancelled there.
void HomeViewController::reloadCurView() {
    WebView* view = webView();
    if (!view) return;
    // The fallback page is loaded again as the view's own load: a reload of a file: document
    // is not one.
    if (isFileUrl(view->url())) loadFileUrl();
    else view->reload();
}

void HomeViewController::showMouseConnectView() {
    if (!homeView_) return;
    homeView_->webView().setHidden(false);
    homeView_->setHintHidden(false);
    homeView_->setHintButtonHidden(false);
    homeView_->setDisconnectTextHidden(true);
    homeView_->setPictureHidden(true);
}

// The page is hidden but stays loaded, so showMouseConnectView can bring it back without a new
// load.
void HomeViewController::showMouseDisConnectView() {
    if (!homeView_) return;
    homeView_->webView().setHidden(true);
    homeView_->setPictureHidden(false);
    homeView_->setDisconnectTextHidden(false);
    homeView_->setHintHidden(true);
    homeView_->setHintButtonHidden(true);
    homeView_->setPicture(resourcePath("mouseDisconnect.jpg"));
}

void HomeViewController::deleteWebCache() {
    if (WebView* view = webView()) view->removeCaches();
}

// Runs after each finished navigation and when the page asks with sendsettings or sendReset,
// because a newly loaded page starts without these values.
void HomeViewController::sendsettings() {
    JsParser& bridge = JsParser::shareInfo();
    for (const char* key :
         {"typeValue", "inputValue", "accent", "isCut", "dpi", "mkey", "mkeyOpenWebUrl", "value2", "valueRight"})
        bridge.getJsMode(key);
}

bool HomeViewController::isDownloadRequest(const std::string& url) const {
    return isDownloadPath(downloadNameList_, url);
}

void HomeViewController::hintAction() {
    if (!homeView_) return;
    if (!DataOperateTools::haveNetwork()) {
        homeView_->webView().setHidden(true);
        return;
    }
    homeView_->webView().setHidden(false);
    // Loads the last chosen page by its address instead of reloading, so this also leads from the
    // fallback page back to the web application.
    loadWebUrl(loadWebType_);
}

void HomeViewController::windowWillClose() { stopMeeting(); }

void HomeViewController::stopMeeting() {
    // The stream type goes back to dictation even when there is no IDataOperate to tell.
    record()->setStreamType(kStreamDictation);
    if (auto* op = port<IDataOperate>()) op->stopMeeting();
}

void HomeViewController::loadFileUrl() {
    WebView* view = webView();
    if (!view) return;
    // Must be set before loadURL: the policy check lets a file: address through only when its path
    // matches this one.
    fallbackLoad_ = "file://" + resourcePath("res/index.html");
    view->loadURL(fallbackLoad_);
}

// ---- web view delegate ----

NavigationPolicy HomeViewController::decidePolicyForNavigationAction(WebView& view, const NavigationAction& action) {
    if (isFileUrl(action.url)) {
        // The one file: document shown is the fallback page, as the view's own load of it; a
        // drop, a link, a redirect or a script gets no local file.
        // Compared by path: the engine may write the address with escapes the view's own did not.
        const bool own = !fallbackLoad_.empty() && pathOf(action.url) == pathOf(fallbackLoad_) &&
                         !action.targetsNewWindow;
        // Cleared after the comparison and whether or not it matched, so one loadFileUrl() admits
        // at most one file: navigation.
        fallbackLoad_.clear();
        if (own) return NavigationPolicy::Allow;
        log::message("home view: a file: navigation was cancelled");
        return NavigationPolicy::Cancel;
    }
    if (!isDownloadRequest(action.url)) return NavigationPolicy::Allow;
    // The system browser opens for the web application's own page, or once for each of the
    // user's clicks; another site, shown in its place or framed inside it, opens nothing by itself.
    if (isApplicationsOwn(view, action) || takeGesture(handedGesture_, action)) openWithSystem(action.url);
    // Cancelled whether or not the browser was opened, so the page shown stays where it is.
    return NavigationPolicy::Cancel;
}

// `handed` holds the number of the last click that was used. After click 7 has opened an address,
// a second navigation carrying 7 is refused and one carrying 8 passes. The number 0 identifies no
// click and is refused. The log line is kept to navigations marked as user gestures; others are
// refused silently.
bool HomeViewController::takeGesture(std::uint64_t& handed, const NavigationAction& action) {
    if (!action.isUserGesture || action.userGesture == 0 || action.userGesture == handed) {
        if (action.isUserGesture) log::message("web view: a download address was not handed on: its click has been used");
        return false;
    }
    handed = action.userGesture;
    return true;
}

// Both tests are needed: the first rules out another site shown in the view, the second a frame of
// another site inside the application's page. An empty origin setting makes nothing the
// application's own.
bool HomeViewController::isApplicationsOwn(const WebView& view, const NavigationAction& action) {
    const std::string origin = webAppOrigin();
    return !origin.empty() && view.documentOrigin() == origin && action.initiatorOrigin == origin;
}

void HomeViewController::didFinishNavigation(WebView&) {
    unusableMessages_.clear();  // a new page says again what it posts that cannot be used
    auto info = record();
    if (info->deviceBleState() || info->hidState()) showMouseConnectView();
    else showMouseDisConnectView();
    // Sent only now, when the page has loaded and its scripts can receive the values.
    sendsettings();
    JsParser::shareInfo().sendHardwareStatus();
}

void HomeViewController::runOpenPanel(WebView& view, const OpenPanelParameters& parameters,
                                      OpenPanelCompletion completion) {
    // The completion moves to the view, which then has the duty of calling it.
    view.showOpenPanel(parameters, std::move(completion));
}

void HomeViewController::runJavaScriptAlertPanel(WebView&, const std::string&, std::function<void()> completion) {
    // The alert's text is not shown. The completion must still be called, because the page's
    // script waits in alert() until then.
    completion();
}

void HomeViewController::didReceiveScriptMessage(WebView&, const ScriptMessage& message) {
    userContentController(message);
}

// ---- page messages ----

bool HomeViewController::acceptsMessage(const ScriptMessage& message) const {
    // The gate in front of every message handler. A message from a subframe is dropped even when
    // its origin is right, and with no origin in the settings all messages are dropped.
    const std::string origin = webAppOrigin();
    return message.isMainFrame && !origin.empty() && message.origin == origin;
}

void HomeViewController::userContentController(const ScriptMessage& message) {
    if (!acceptsMessage(message)) return;
    const std::string& name = message.name;
    // Names are matched by substring and the first match wins, so a new name that contains an
    // older one must be tested before it. The match is case-sensitive, which keeps
    // "sendMeetingSettings" apart from "sendsettings". "log" matches no branch and ends here.
    const auto& body = message.body;
    if (contains(name, "openNewWindow")) openWebView(body);
    else if (contains(name, "openUrlBySystemBrowser")) openUrlBySystemBrowser(body);
    else if (contains(name, "sendDownloadSettings")) sendDownloadSettings(body);
    else if (contains(name, "SendMeetingOperateRequest")) sendMeetingOperateRequest(body);
    else if (contains(name, "sendMeetingSettings")) sendMeetingSettings(body);
    else if (contains(name, "sendTranslateResult")) sendTranslateResult(body);
    else if (contains(name, "sendsettings")) {
        // The new resolution is stored before the settings are sent, so that the reply comes after
        // the change.
        resolutionStep(body);
        sendsettings();
    } else if (contains(name, "sendReset")) sendReset(body);
    else if (contains(name, "sendInitValue")) sendInitValue(body);
}

void HomeViewController::openUrlBySystemBrowser(const std::optional<std::string>& body) {
    if (!body) return unusable(unusableMessages_, "openUrlBySystemBrowser", "its body is not a text; it is dropped");
    // Tested here as well as in openWithSystem, so that the refusal can be logged with its reason.
    if (!isWebUrl(*body))
        return unusable(unusableMessages_, "openUrlBySystemBrowser", "its body is not a web address; nothing is opened");
    openWithSystem(*body);
}

void HomeViewController::openNewWindow(const std::optional<std::string>& body) {
    if (body) openWithSystem(*body);
}

void HomeViewController::sendDownloadSettings(const std::optional<std::string>& body) {
    const char* why = nullptr;
    auto object = objectBody(body, why);
    if (!object) return unusable(unusableMessages_, "sendDownloadSettings", why);
    // Reached only with a JSON object, so an unreadable body leaves the old words in place. An
    // object without a "download" array clears them, and the built-in words apply again. Elements
    // that are not texts are skipped: ["zip", 5] gives just "zip".
    downloadNameList_.clear();
    const auto* words = member(*object, "download");
    if (!words || !words->is_array())
        return unusable(unusableMessages_, "sendDownloadSettings",
                        "its download is not an array; the download words are cleared");
    for (const auto& word : *words)
        if (word.is_string()) downloadNameList_.push_back(word.get<std::string>());
}

void HomeViewController::sendMeetingOperateRequest(const std::optional<std::string>& body) {
    const char* why = nullptr;
    auto object = objectBody(body, why);
    if (!object) return unusable(unusableMessages_, "SendMeetingOperateRequest", why);
    auto info = record();
    IDataOperate* op = port<IDataOperate>();
    // Each case sets the stream type before it calls the operation, which therefore finds the new
    // type in the record; with no IDataOperate only the type changes. Pausing goes back to
    // dictation just as stopping does, and continuing returns to meeting. 3 has no case and is
    // dropped like any unknown number.
    switch (page::integerOfJson(member(*object, "op_id"))) {
        case 1:
            info->setStreamType(kStreamMeeting);
            if (op) op->startMeeting();
            break;
        case 2:
            info->setStreamType(kStreamDictation);
            if (op) op->stopMeeting();
            break;
        case 4:
            info->setStreamType(kStreamDictation);
            if (op) op->pauseMeeting();
            break;
        case 5:
            info->setStreamType(kStreamMeeting);
            if (op) op->continueMeeting();
            break;
        default:  // an operation the page may have, not this application
            unusable(unusableMessages_, "SendMeetingOperateRequest",
                     "its op_id names no operation of this application; it is dropped", log::Level::Debug);
            break;
    }
}

void HomeViewController::sendMeetingSettings(const std::optional<std::string>& body) {
    const char* why = nullptr;
    auto object = objectBody(body, why);
    if (!object) return unusable(unusableMessages_, "sendMeetingSettings", why);
    auto info = record();
    auto config = info->meetingConfig();
    if (!config) {
        // Made on first use and stored in the record, so later messages change this same object.
        config = std::make_shared<MeetingConfig>();
        info->setMeetingConfig(config);
    }
    // Static because `values` below is a reference and needs an object that outlives the
    // expression. Reading from the empty object finds no members, which is what clears the
    // settings.
    static const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
    const auto* settings = member(*object, "meetingConfig");
    if (!settings || !settings->is_object())
        unusable(unusableMessages_, "sendMeetingSettings",
                 "its meetingConfig is not an object; the meeting settings are cleared");
    const auto& values = settings && settings->is_object() ? *settings : empty;
    // All four values are replaced each time, so a message that carries only meetingIsTrans clears
    // both languages.
    config->setMeetingAudioLanquage(textMember(values, "meetingAudioLanguage"));
    config->setMeetingTransLanguage(textMember(values, "meetingTransLanguage"));
    config->setMeetingIsTrans(page::integerOfJson(member(values, "meetingIsTrans")));
    config->setMeetingIsDistinguishRoles(page::integerOfJson(member(values, "meetingIsDistinguishRoles")));
}

void HomeViewController::sendTranslateResult(const std::optional<std::string>& body) {
    if (!body) return unusable(unusableMessages_, "sendTranslateResult", "its body is not a text; it is dropped");
    // Dropped before the text is handed on, so that pasteboardWord runs with the flag already
    // false.
    record()->setMInputTranslate(false);
    if (auto* op = port<IDataOperate>()) op->pasteboardWord(*body);
}

// Acts only on a body like {"type":"dpi","data":1600}. Other types return silently, and the caller
// still sends the settings.
void HomeViewController::resolutionStep(const std::optional<std::string>& body) {
    if (!body) return;  // a settings read without a resolution
    const char* why = nullptr;
    auto object = objectBody(body, why);
    if (!object) return unusable(unusableMessages_, "sendsettings", why);
    auto type = textMember(*object, "type");
    if (!type || *type != "dpi") return;
    // Must come before writeDPIToDevice, which takes no argument and so is not told the value.
    record()->setDpi(page::integerOfJson(member(*object, "data")));
    if (auto* op = port<IDataOperate>()) op->writeDPIToDevice();
}

void HomeViewController::sendReset(const std::optional<std::string>&) {
    deleteWebCache();
    sendsettings();
}

void HomeViewController::sendInitValue(const std::optional<std::string>&) { JsParser::shareInfo().sendUpdateInfo(); }

// ---- extra windows ----

void HomeViewController::openWebView(const std::optional<std::string>& body) {
    // Checks the request, settles what happens to windows already listed, and then opens a new one
    // unless "dedupe" found its address. The body needs a text "URL"; a missing "TYPE" counts as
    // empty and simply opens another window.
    const char* why = nullptr;
    auto object = objectBody(body, why);
    if (!object) return unusable(unusableMessages_, "openNewWindow", why);
    const auto url = textMember(*object, "URL");
    const std::string type = textMember(*object, "TYPE").value_or("");
    // Only web addresses get a window of their own.
    if (!url) return unusable(unusableMessages_, "openNewWindow", "its URL is not a text; no window opens");
    if (!isWebUrl(*url)) return unusable(unusableMessages_, "openNewWindow", "its URL is not a web address; no window opens");

    auto info = record();
    auto list = info->webUrlList();
    if (!list) {
        list = std::make_shared<WebUrlList>();
        info->setWebUrlList(list);
    }
    // An entry with the same address is brought forward for "dedupe" or taken off the list for
    // "blank". An entry with another address is closed for "self", and the first such entry makes
    // room for the new window. Otherwise the entry stays and the search goes on.
    for (auto it = list->begin(); it != list->end(); ++it) {
        // A copy of the pointer, so the entry outlives its removal from the list within this pass.
        std::shared_ptr<WebUrlInfo> entry = *it;
        if (entry->webUrl() == *url) {
            if (contains(type, "dedupe")) {
                if (WebWindow* window = entry->webMouseWindow()) window->makeKeyAndOrderFront();
                return;
            }
            if (contains(type, "blank")) {
                // The window stays open, unlisted, until the user closes it.
                auto controller = entry->webViewController();
                list->erase(it);
                // Only a window still on screen needs a new owner; otherwise the controller may go
                // with its entry.
                if (controller && controller->window() && controller->window()->isVisible()) {
                    unlisted_.push_back(controller);
                    // The hook can run after this object is gone. A weak pointer lets it notice; a
                    // shared copy would keep alive_ from ever expiring.
                    std::weak_ptr<int> alive = alive_;
                    // Captures the controller as a plain pointer: a shared one, stored in the
                    // controller's own hook, would keep it alive for good. The pointer serves only
                    // to find the entry in unlisted_.
                    controller->setClosedHook([this, alive, raw = controller.get()] {
                        if (!alive.expired()) releaseUnlisted(raw);
                    });
                }
                // The loop must end here, because erase has made `it` invalid.
                break;
            }
        } else if (contains(type, "self")) {
            if (WebWindow* window = entry->webMouseWindow()) window->close();
            list->erase(it);
            break;
        }
    }

    auto [width, height] = factory_.mainScreenSize();
    auto controller = std::make_shared<WebViewController>(factory_);
    controller->setWebUrl(*url);
    controller->setDownloadNameList(downloadNameList_);
    auto entry = std::make_shared<WebUrlInfo>();
    entry->setWebUrl(*url);
    entry->setWebType(type);
    entry->setWebViewController(controller);
    list->push_back(entry);
    // Must run before window() is read: the pointer is used below without a null check.
    controller->viewDidLoad(width, height);
    WebWindow* window = controller->window();
    window->makeKeyAndOrderFront();
    window->center();
    factory_.activateApplication();
}

void HomeViewController::releaseUnlisted(WebViewController* controller) {
    // Released on a later turn: the window is still inside its own close handler now.
    auto it = std::find_if(unlisted_.begin(), unlisted_.end(), [&](auto& c) { return c.get() == controller; });
    // Not in the list means that it was already released, so a second call does nothing.
    if (it == unlisted_.end()) return;
    std::shared_ptr<WebViewController> keep = *it;
    unlisted_.erase(it);
    // The task is empty on purpose. Its captured copy holds the controller until the loop has run
    // it, so the controller is not destroyed inside its own close handler.
    Services::installed().mainLoop().post([keep] {});
}

}  // namespace mc
