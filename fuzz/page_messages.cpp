// The page is outside input: any message body, any local-storage value and any meeting frame
// must be handled without a crash, and every text handed back to the page must stay one
// script string literal that decodes to the same text.
//
// Input: byte 0 picks the message name, byte 1 the local-storage key; the rest is the body.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../tests/fakes/fake_web_view.h"
#include "app/HomeViewController.h"
#include "app/JsParser.h"
#include "app/PageScript.h"
#include "common/DataApplication.h"
#include "common/DataOperateTools.h"
#include "platform/main_loop.h"
#include "platform/services.h"
#include "platform/settings.h"

namespace {

// Queues posted work; it runs after each input.
class QueueLoop final : public mc::MainLoop {
public:
    std::deque<std::function<void()>> queue;
    void post(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
    std::shared_ptr<mc::Timer> schedule(double, bool, std::function<void()>) override { std::abort(); }
    double now() const override { return 0; }
    bool isMainThread() const override { return true; }
    void drain() {
        while (!queue.empty()) {
            auto fn = std::move(queue.front());
            queue.pop_front();
            fn();
        }
    }
};

void checkLiteral(const std::string& text) {
    const std::string lit = mc::page::literal(text);
    for (unsigned char c : lit)
        if (c < 0x20) std::abort();
    auto decoded = nlohmann::json::parse(lit, nullptr, false);
    if (!decoded.is_string()) std::abort();
    if (mc::isValidUtf8(text) && decoded.get<std::string>() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* names[] = {"openNewWindow", "openUrlBySystemBrowser", "sendDownloadSettings",
                                  "SendMeetingOperateRequest", "sendMeetingSettings", "sendTranslateResult",
                                  "sendsettings", "sendReset", "sendInitValue", "log"};
    static const char* keys[] = {"typeValue", "inputValue", "accent", "isCut", "dpi",
                                 "mkey", "mkeyOpenWebUrl", "value2", "valueRight"};
    const uint8_t pick = size > 0 ? data[0] : 0;
    const uint8_t key = size > 1 ? data[1] : 0;
    const std::string body = size > 2 ? std::string(reinterpret_cast<const char*>(data) + 2, size - 2) : std::string();

    QueueLoop loop;
    mc::test::FakeWebViewFactory factory;
    mc::Settings settings;
    settings.set("web_app_origin", "https://app.test");
    mc::Platform platform;
    platform.mainLoop = &loop;
    platform.webViews = &factory;
    platform.settings = &settings;
    auto services = std::make_shared<mc::Services>(platform);
    mc::Services::install(services);
    {
        auto home = std::make_shared<mc::HomeViewController>(factory);
        home->viewDidLoad();
        mc::JsParser::shareInfo().setHomeController(home);
        mc::test::FakeWebView& page = factory.homeViews.at(0)->view;

        // The page posts the input as a message from its main frame, then once more as a text
        // in a window of its own.
        page.post(names[pick % 10], body, true, std::string("https://app.test"));
        page.post("openNewWindow", mc::page::compactJson({{"URL", "https://x.test/" + std::to_string(pick)},
                                                          {"TYPE", body}}),
                  true, std::string("https://app.test"));
        // The input is a stored setting and a meeting frame.
        mc::JsParser::shareInfo().getJsMode(keys[key % 9]);
        mc::JsParser::shareInfo().echoMeetingResult(body);
        mc::JsParser::shareInfo().aiWordChanged(body);
        page.answerAll([&](const std::string&) { return mc::ScriptResult::string(body); });
        for (auto* window : std::vector<mc::test::FakeWebWindow*>(factory.windows)) window->close();
        loop.drain();

        checkLiteral(body);
        for (const auto& script : page.scripts())
            if (script.find('\n') != std::string::npos) std::abort();
        mc::JsParser::shareInfo().setHomeController(nullptr);
        if (auto list = mc::DataApplication::shareInfo().deviceInfo()->webUrlList()) list->clear();
        loop.drain();
    }
    mc::Services::install(nullptr);
    return 0;
}
