/*
 * Carries data both ways between the native side and the web application's page. Outgoing calls
 * are built as script text, with strings passed through page::literal, and go through
 * sendDataTojs, which drops them when target() finds no suitable document. Incoming settings start
 * in getJsMode, whose answers are numbered, put back into request order by drainJsModes and
 * written to the shared device record by applyJsMode. That record is also the source of the status
 * and translation messages, so settings read from the page affect what is sent later.
 */
#include "app/JsParser.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "app/HomeViewController.h"
#include "app/PageScript.h"
#include "common/DataApplication.h"
#include "device/IDataOperate.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "services/IDWKeyChainDataManager.h"

#ifndef MC_APP_VERSION
#define MC_APP_VERSION "0.0.0"
#endif

namespace mc {

namespace {

std::shared_ptr<DeviceInfo> record() { return DataApplication::shareInfo().deviceInfo(); }

// Builds a call with one string argument; the literal supplies its own quoting, so callers pass
// raw text.
std::string call(const char* function, const std::string& argument) {
    return std::string(function) + "(" + page::literal(argument) + ")";
}

}  // namespace

JsParser& JsParser::shareInfo() { return shareInfo(Services::installed()); }

JsParser& JsParser::shareInfo(Services& services) {
    return services.get<JsParser>([](Services&) { return std::make_shared<JsParser>(); });
}

void JsParser::setHomeController(std::shared_ptr<HomeViewController> controller) {
    homeController_ = std::move(controller);
}

// The pointer is borrowed from the home controller, so it is fetched anew for each use and not
// stored.
WebView* JsParser::target() const {
    // Only the web application's own document hears from the native side: not a page of
    // another origin shown in its place, not one that is loading or an error page.
    WebView* view = homeController_ ? homeController_->webView() : nullptr;
    if (!view) return nullptr;
    const std::string origin = HomeViewController::webAppOrigin();
    // The empty test matters: with no origin configured, a view whose own document origin is empty
    // would otherwise count as a match.
    return !origin.empty() && view->documentOrigin() == origin ? view : nullptr;
}

void JsParser::reloadWebViewData(int32_t type) {
    if (homeController_) homeController_->loadWebUrl(type);
}

void JsParser::mouseConnectView() {
    if (homeController_) homeController_->showMouseConnectView();
}

void JsParser::mouseDisconnectView() {
    if (homeController_) homeController_->showMouseDisConnectView();
}

void JsParser::reloadCurView() {
    if (homeController_) homeController_->reloadCurView();
}

void JsParser::sendDataTojs(const std::string& script) {
    if (WebView* view = target()) view->evaluateJavaScriptInDocumentOf(HomeViewController::webAppOrigin(), script, nullptr);
}

void JsParser::MenuJump(int32_t index) { sendDataTojs("MenuJump(" + std::to_string(index) + ")"); }

void JsParser::aiWordChanged(const std::string& text) { sendDataTojs(call("aiWordChanged", text)); }

void JsParser::sendTranslateRequest(const std::string& text) {
    // Checked before the record is touched, so a request that cannot be delivered does not store
    // default languages.
    if (!target()) return;
    auto info = record();
    // The defaults are written as a pair when the source is unset, replacing a target that was set
    // alone.
    if (!info->languageFrom()) {
        info->setLanguageFrom("cn");
        info->setLanguageTo("en");
    }
    sendDataTojs("sendTranslateRequest(" + page::literal(text) + "," + page::literal(info->languageFrom().value_or("")) +
                 "," + page::literal(info->languageTo().value_or("")) + "," + page::literal("12345") + ")");
}

void JsParser::echoMeetingResult(const std::string& frame) {
    auto value = parseOrderedJson(frame);
    if (value.is_discarded()) {
        // The frame carries what was said: only its length is told.
        if (brokenMeetingFrame_.first())
            log::warning("bridge: a meeting result that is not JSON, or nested too deeply, was dropped (%zu bytes)",
                         frame.size());
        return;
    }
    // The page parses the JSON text itself: in an object literal a key "__proto__" would set the
    // object's prototype instead of being a key, JSON.parse makes every key a key.
    sendDataTojs("EchoMeetingResult(JSON.parse(" + page::literal(page::compactJson(value)) + "))");
}

void JsParser::echoMeetingRecordingStatus(const std::string& status) {
    // Rearms the once-only warning of echoMeetingResult, so each meeting can report its first
    // broken frame.
    if (status == "1") brokenMeetingFrame_.reset();  // a meeting starts
    sendDataTojs(call("EchoMeetingRecordingStatus", status));
}

void JsParser::nativeWriteLogToWeb(const std::string& text) {
    sendDataTojs("console.log(" + page::literal("【原生传入】" + text) + ");");
}

std::string JsParser::statusJson() {
    auto info = record();
    const std::string sn = info->sn().value_or("");
    const bool ble = info->deviceBleState();
    const bool usb = info->hidState();
    nlohmann::ordered_json status;
    status["firmware_version"] = "2.1.2";
    status["function"] =
        "语音打字@@@##语音翻译@@@##语音转写@@@##智能写作@@@##智能PPT@@@##文本生成图片@@@##OCR识图@@@##语音搜索@@@##"
        "按键宏定义";
    status["need_to_update"] = 0;
    status["sn"] = sn;
    status["software_version"] = MC_APP_VERSION;
    status["update_url"] = Services::installed().settings().string("update_site_url");
    status["dpi"] = info->dpi();
    status["mKey"] = info->mkey().value_or("");
    status["battery"] = info->cbcNumber();
    // Either link counts as connected, and Bluetooth wins the type: both up gives 1 and "ble",
    // neither gives 0 and "usb".
    status["connected"] = (ble || usb) ? 1 : 0;
    status["type"] = ble ? "ble" : "usb";
    return page::compactJson(status);
}

void JsParser::sendUpdateInfo() {
    if (!target()) return;
    sendDataTojs(call("sendUpdateInfo", statusJson()));
}

void JsParser::sendHardwareStatus() { sendUpdateInfo(); }

std::string JsParser::getDateTimeTOMilliSeconds() {
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    const double seconds = std::chrono::duration<double>(since1970).count();
    char text[32];
    // The cast cuts off fractions of a millisecond: 1.2345 seconds gives "KVSN1234". The prefix,
    // the longest 64-bit number and the terminator fit in 32 bytes.
    std::snprintf(text, sizeof text, "KVSN%lld", static_cast<long long>(seconds * 1000.0));
    return text;
}

std::string JsParser::actionJson(const std::string& url, const std::string& requestId) {
    nlohmann::ordered_json action;
    action["action"] = "OpenTlUrl";
    action["payload"]["url"] = url;
    action["request_id"] = requestId;
    action["timestamp"] = "1234";
    action["type"] = "push";
    action["version"] = "1.0";
    return page::compactJson(action);
}

void JsParser::sendTlUrl(const std::string& url) {
    // Leaving here keeps an undeliverable address from creating and saving an identifier.
    if (!target()) return;
    std::string id;
    auto* keychain = keychain_;
    if (keychain) id = keychain->readUUID().value_or("");
    // A stored identifier is reused for later requests; a missing or empty one is replaced and
    // saved. Without a keychain manager nothing is kept, so each call makes its own.
    if (id.empty()) {
        id = getDateTimeTOMilliSeconds();
        if (keychain) keychain->saveUUID(id);
    }
    sendDataTojs(" brindlex(" + page::literal(actionJson(url, id)) + ")");
}

void JsParser::setJsMode(const std::string& key, const std::string& withValue) {
    sendDataTojs("window.localStorage.setItem(" + page::literal(key) + "," + page::literal(withValue) + ");");
}

void JsParser::getJsMode(const std::string& key) {
    WebView* view = target();
    if (!view) return;
    // Numbers are given out in call order, because the answers may come back in another order.
    const uint64_t number = nextRead_++;
    // The callback holds a plain this pointer, so it must test this reference before touching a
    // member; the parser may be gone when the answer arrives.
    auto alive = alive_.ref();
    view->evaluateJavaScriptInDocumentOf(HomeViewController::webAppOrigin(),
                                         "window.localStorage.getItem(" + page::literal(key) + ");",
                                         [this, alive, number, key](const ScriptResult& result) {
                                 if (!alive) return;
                                 arrived_[number] = Arrived{key, result};
                                 drainJsModes();
                             });
}

void JsParser::drainJsModes() {
    // Applies answers only up to the first gap. If reads 5 and 6 are pending and 6 answers first,
    // it waits in arrived_; when 5 answers, both are applied, 5 first.
    for (auto it = arrived_.find(nextApplied_); it != arrived_.end(); it = arrived_.find(nextApplied_)) {
        Arrived next = std::move(it->second);
        arrived_.erase(it);
        // The entry is removed and the counter advanced before the answer is applied, so a nested
        // call would not apply it twice. The loop then looks up the next number afresh and keeps
        // no erased iterator.
        ++nextApplied_;
        applyJsMode(next.key, next.result);
    }
}

void JsParser::applyJsMode(const std::string& key, const ScriptResult& result) {
    // Failed reads still reach this point, so they use up their number and do not block later
    // answers.
    if (!result.isString()) return;  // an error, or the key is not stored
    const std::string value = page::storedText(result.text);
    auto info = record();
    // Keys match by substring and the first hit wins, so the order of the branches decides for a
    // key containing several of these names.
    auto has = [&](const char* name) { return key.find(name) != std::string::npos; };
    if (has("accent")) {
        info->setAccent(value);
    } else if (has("typeValue")) {
        info->setInputModeType(page::integerOfText(value));
    } else if (has("inputValue")) {
        info->setInputLanguage(value);
    } else if (has("isCut")) {
        info->setIcCut(page::integerOfText(value));
    } else if (has("dpi")) {
        info->setDpi(page::integerOfText(value));
        // The call takes no value, so the record must hold the new one first.
        if (controller_) controller_->writeDPIToDevice();
    } else if (has("value2")) {
        info->setLanguageFrom(value);
        // Depends on the mode already in the record, which is why answers are applied in request
        // order: a typeValue read requested earlier takes effect first. In translate mode the
        // source language also becomes the input language, and the accent is overwritten.
        if (info->inputModeType() == kInputModeTranslate) {
            info->setInputLanguage(value);
            info->setAccent("mandarin");
        }
    } else if (has("valueRight")) {
        info->setLanguageTo(value);
    } else if (key == "mkey") {
        info->setMkey(value);
    } else if (has("mkeyOpenWebUrl")) {
        info->setGotoUrl(value);
    }
}

}  // namespace mc
