#pragma once
// The session controller on the fake platform of the unit tests, for the fuzz targets that feed
// it outside input. Every collaborator is a fake of tests/fakes unless the target asks for the
// real class (`real`) before start().

#include <memory>
#include <string>
#include <vector>

#include "common/DataApplication.h"
#include "common/DeviceInfo.h"
#include "device/DataOperate.h"
#include "device/KVHIDDevice.h"
#include "fake_device_ports.h"
#include "fake_hid_manager.h"
#include "fake_http_client.h"
#include "fake_platform.h"
#include "fake_websocket.h"
#include "fake_workspace.h"
#include "speech/AdpcmTools.h"
#include "speech/NQSocketManager.h"
#include "speech/SBCStreamDecoder.h"
#include "speech/iFlyText.h"

namespace mc::fuzz {

// Declared in this order so the platform (and the controller in it) goes first.
struct ControllerRig {
    test::FakeDevicePorts fakes;
    test::FakeWorkspace workspace;
    test::FakeHttpClient http;
    test::FakeWebSocketConnector sockets;
    test::FakeHidManager hidManager;
    AdpcmTools::BlockDecoder adpcm;
    SBCStreamDecoder sbc{&mc_sbc_ffmpeg_api};  // the codec linked in, not loaded
    test::FakePlatform fp;
    // The real classes to use instead of fakes.
    struct Real {
        bool speechClient = false;
        bool decoders = false;  // ADPCM and SBC
        bool hidDevice = false;
    } real;
    DataOperate* op = nullptr;

    ControllerRig() {
        fp.platform.workspace = &workspace;
        fp.platform.http = &http;
        fp.platform.webSockets = &sockets;
        fp.platform.hid = &hidManager;
        fp.settings.set("backend_root_url", "https://backend.test/");
        fp.settings.set("speech_dictation_host", "iat.test");
        fp.settings.set("speech_minority_host", "niche.test");
        fp.settings.set("speech_realtime_host", "rt.test");
        fp.install();
    }

    Services& services() { return fp.services(); }
    DeviceInfo& info() { return *DataApplication::shareInfo().deviceInfo(); }

    // Makes the controller with the fakes and the real classes asked for.
    void start() {
        Services& s = services();
        op = &fakes.makeController(s, nullptr, [&](DataOperate::Collaborators& peers) {
            if (real.speechClient) peers.socketManager = &NQSocketManager::sharedInstance(s);
            if (real.decoders) {
                peers.adpcmTools = &adpcm;
                peers.sbcDecoder = &sbc;
            }
            if (real.hidDevice)
                peers.makeHidDevice = [&s] { return std::make_shared<KVHIDDevice>(&s.mainLoop(), s.platform().hid); };
        });
        fp.loop.runPending();
    }

    // Answers every credential request still open and opens every connection made since, as
    // the back end and the speech service would; then runs posted work.
    void serveSpeech() {
        static const std::string reply =
            R"({"code":200,"data":{"data":"LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLeyJ2YWx1ZSI6IHsiYXBwSWQiOiAiYSIsICJhcGlTZWNyZXQiOiAicyIsICJhcGlLZXkiOiAiayJ9fQ=="}})";
        for (bool again = true; again;) {
            again = false;
            for (size_t i = 0; i < http.calls.size(); ++i) {
                if (!http.calls[i].done) continue;
                http.reply(i, 200, "application/json", reply);
                again = true;
            }
            for (; opened_ < sockets.made.size(); ++opened_) {
                sockets.made[opened_]->playOpen();
                again = true;
            }
            fp.loop.runPending();
        }
    }

    // The connection the speech client made last, or null.
    std::shared_ptr<test::FakeWebSocket> socket() const { return sockets.made.empty() ? nullptr : sockets.made.back(); }

    // The transcript as the controller holds it: every piece not replaced, in order.
    std::string transcript() const {
        std::string joined;
        for (const auto& piece : op->iFlyTextArray())
            if (!piece->deleted() && piece->text()) joined += *piece->text();
        return joined;
    }

    // A frame to the mouse is always a command frame: 10 bytes, 0x0A, 0x03, command, argument,
    // six zeros.
    static bool isCommandFrame(const std::vector<uint8_t>& f) {
        if (f.size() != 10 || f[0] != 0x0A || f[1] != 0x03) return false;
        for (size_t i = 4; i < f.size(); ++i)
            if (f[i] != 0) return false;
        return true;
    }
    // Every frame written over BLE so far is one.
    bool bleWritesAreCommands() const {
        for (const auto& w : fakes.ble->written)
            if (!isCommandFrame(w.data)) return false;
        return true;
    }

private:
    size_t opened_ = 0;
};

}  // namespace mc::fuzz
