// Addresses from the page: the origin its messages are trusted by, the path the download test
// reads, and the download decision itself, as the home view makes it for a navigation after
// the page sent its download words.
//
// Input: the first line is the address; every further line is a download word the page sends
// (no further line: the page sends none and the built-in words apply).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/HomeViewController.h"
#include "fake_platform.h"
#include "fake_web_view.h"
#include "fake_workspace.h"
#include "platform/web_view.h"
#include "platform/workspace.h"

namespace {

constexpr char kAppOrigin[] = "https://app.test";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The download rule: a word (the page's, else the built-in ones) in the address's path; a word
// with "aippt" counts only outside pages ("htm" in the path).
bool downloadRule(const std::vector<std::string>& pageWords, const std::string& path) {
    static const std::vector<std::string> builtIn = {"excelfile", "wordfile", "storage", "dmg", "png", "aippt"};
    for (const auto& word : pageWords.empty() ? builtIn : pageWords)
        if (!word.empty() && contains(path, word) && !(contains(word, "aippt") && contains(path, "htm"))) return true;
    return false;
}

void checkOrigin(const std::string& url) {
    const std::string origin = mc::originOf(url);
    if (origin.empty()) return;
    // "scheme://host[:port]": a lower-case scheme, nothing of a path, query or fragment.
    const size_t sep = origin.find("://");
    if (sep == std::string::npos || sep == 0 || origin.find_first_of("/?#", sep + 3) != std::string::npos)
        __builtin_trap();
    for (size_t i = 0; i < sep; ++i)
        if (origin[i] >= 'A' && origin[i] <= 'Z') __builtin_trap();
    // An origin is its own origin, also with a path, query and fragment after it.
    if (mc::originOf(origin) != origin || mc::originOf(origin + "/a?b#c") != origin) __builtin_trap();
}

void checkPath(const std::string& url) {
    // The query and the fragment are not part of the path.
    if (url.find_first_of("?#") == std::string::npos && mc::pathOf(url + "?q=/x#/y") != mc::pathOf(url))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t firstEnd = std::min(input.find('\n'), input.size());
    const std::string url(input.substr(0, firstEnd));
    std::vector<std::string> words;
    for (size_t at = firstEnd + 1; at <= input.size();) {
        size_t end = std::min(input.find('\n', at), input.size());
        words.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
    checkOrigin(url);
    checkPath(url);

    mc::test::FakePlatform fp;
    mc::test::FakeWebViewFactory factory;
    mc::test::FakeWorkspace workspace;
    fp.settings.set("web_app_origin", kAppOrigin);
    fp.platform.webViews = &factory;
    fp.platform.workspace = &workspace;
    fp.install();
    {
        mc::HomeViewController home(factory);
        home.viewDidLoad();
        mc::test::FakeWebView& page = factory.homeViews.at(0)->view;

        // The words come in a message from a page at the address: taken only from the web
        // application's own origin, in its main frame.
        if (firstEnd < input.size()) {
            const std::string body = nlohmann::json{{"download", words}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
            page.post("sendDownloadSettings", body, true, mc::originOf(url));
            const bool trusted = mc::originOf(url) == kAppOrigin;
            if (trusted == home.downloadNameList().empty()) __builtin_trap();
        }

        // A navigation to the address: a download goes to the system (web addresses only) and the
        // page stays; anything else is loaded.
        const auto policy = page.navigate(url);
        const bool download = downloadRule(home.downloadNameList(), mc::pathOf(url));
        if ((policy == mc::NavigationPolicy::Cancel) != download) __builtin_trap();
        const bool opened = !workspace.opened.empty();
        if (opened != (download && mc::isWebUrl(url)) || (opened && workspace.opened.back() != url)) __builtin_trap();
    }
    return 0;
}
