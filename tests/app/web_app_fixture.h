#pragma once
// A home view controller on fake web views, with the bridge pointed at it and recording
// stand-ins for the session controller, the keychain and the workspace.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/HomeViewController.h"
#include "app/JsParser.h"
#include "common/DataApplication.h"
#include "fake_app_ports.h"
#include "fake_platform.h"
#include "fake_web_view.h"
#include "fake_workspace.h"

namespace mc::test {

inline constexpr const char* kAppOrigin = "https://app.test";

class WebAppTest : public testing::Test {
protected:
    WebAppTest() {
        fp.platform.webViews = &factory;
        fp.platform.workspace = &workspace;
        fp.settings.set("web_app_origin", kAppOrigin);
        fp.settings.set("update_site_url", "https://update.test/");
        fp.settings.set("web_user_agent_removed_token", "Shelf-iPad");
        fp.install();
        // The bridge of these services, given the stand-ins, as the composition gives it the real ones.
        auto bridge = std::make_shared<JsParser>(&keychain);
        bridge->setSessionController(&op);
        fp.services().put(bridge);
        op.currentDpi = [] { return DataApplication::shareInfo().deviceInfo()->dpi(); };
        home = std::make_shared<HomeViewController>(factory, &op);
        home->viewDidLoad();
        JsParser::shareInfo().setHomeController(home);
        page().forgetEvaluations();
    }

    FakeHomeView& homeView() { return *factory.homeViews.at(0); }
    FakeWebView& page() { return homeView().view; }
    static std::shared_ptr<DeviceInfo> info() { return DataApplication::shareInfo().deviceInfo(); }
    // The page on the web application's host posts a message.
    void post(const std::string& name, std::optional<std::string> body) {
        page().post(name, std::move(body), true, std::string(kAppOrigin));
    }

    // Declared before the platform: the application's objects, destroyed with the platform's
    // Services, still reach them.
    FakeWebViewFactory factory;
    FakeWorkspace workspace;
    FakeDataOperate op;
    FakeKeyChain keychain;
    FakePlatform fp;
    std::shared_ptr<HomeViewController> home;
};

// The single argument of a call script "name(<argument>)", decoded as the page's script engine
// would read it (a JSON text is a script expression).
inline nlohmann::json callArgument(const std::string& script, const std::string& function) {
    const std::string head = function + "(";
    size_t start = script.find(head);
    if (start == std::string::npos || script.back() != ')') return nlohmann::json::value_t::discarded;
    std::string inner = script.substr(start + head.size(), script.size() - start - head.size() - 1);
    return nlohmann::json::parse(inner, nullptr, false);
}

}  // namespace mc::test
