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

// The rule's fixed cases, each with its outcome written out instead of computed, so that a
// misreading the oracle above shares with the code still shows. Every input is also a named seed
// of the corpus (fuzz/corpus/page_addresses/rule_<name>), which the replay runs as a unit test.
// Words follow the address line; they come from the address's own origin, so only those of
// https://app.test are taken.
enum class Outcome { Load, System, Refused };  // Refused: cancelled, but not a web address to open
struct FixedCase {
    std::string_view name;
    std::string_view input;
    Outcome outcome;
};
constexpr FixedCase kRuleTable[] = {
    // The built-in words.
    {"builtin_png", "https://app.test/files/report.png", Outcome::System},
    {"builtin_excelfile", "https://app.test/excelfile/1", Outcome::System},
    {"builtin_wordfile", "https://app.test/export/wordfile", Outcome::System},
    {"builtin_storage", "https://app.test/storage/abc", Outcome::System},
    {"builtin_dmg", "https://app.test/setup.dmg", Outcome::System},
    {"builtin_aippt", "https://app.test/aippt/deck", Outcome::System},
    {"builtin_aippt_page", "https://app.test/aippt/index.html", Outcome::Load},
    {"builtin_aippt_htm_in_query", "https://app.test/aippt/deck?view=htm", Outcome::System},
    {"builtin_png_in_page", "https://app.test/viewer.html/report.png", Outcome::System},
    {"builtin_word_in_query", "https://app.test/home?file=report.png", Outcome::Load},
    {"builtin_word_in_fragment", "https://app.test/home#report.png", Outcome::Load},
    {"builtin_case", "https://app.test/REPORT.PNG", Outcome::Load},
    {"builtin_escaped", "https://app.test/report.%70ng", Outcome::System},
    {"builtin_not_web", "file:///tmp/report.png", Outcome::Refused},
    {"builtin_no_word", "https://app.test/brindlex_zorvik/", Outcome::Load},
    // The page's words replace the built-in ones.
    {"page_words_replace_builtin", "https://app.test/setup.dmg\nwordfile", Outcome::Load},
    {"page_word", "https://app.test/export/wordfile\nwordfile", Outcome::System},
    {"page_aippt_word", "https://app.test/myaippt/slides\nmyaippt", Outcome::System},
    {"page_aippt_word_in_page", "https://app.test/myaippt/slides.htm\nmyaippt", Outcome::Load},
    {"page_other_word_in_aippt_page", "https://app.test/docs/aippt.htm\naippt\ndocs", Outcome::System},
    {"page_word_htm", "https://app.test/page.htm\nhtm", Outcome::System},
    {"page_word_case", "https://app.test/Report.PDF\npdf", Outcome::Load},
    {"page_empty_word", "https://app.test/report.png\n", Outcome::Load},
    // Words from another origin are not taken: the built-in ones still apply.
    {"foreign_words", "https://other.test/setup.dmg\nwordfile", Outcome::System},
};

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

        const Outcome outcome = policy != mc::NavigationPolicy::Cancel ? Outcome::Load
                                : opened                               ? Outcome::System
                                                                       : Outcome::Refused;
        for (const FixedCase& c : kRuleTable)
            if (c.input == input && c.outcome != outcome) __builtin_trap();
    }
    return 0;
}
