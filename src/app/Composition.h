#pragma once
// The application's objects, made and owned in one place. The constructor makes them in
// start-up order and hands each the collaborators it calls (none looks another up); the
// destructor stops the audio threads and then destroys them in the reverse order. A handle of
// each is placed in the Services, so that a class's shared operation
// (NQSocketManager::sharedInstance(), DataOperate::shareInfo(), ...) returns the composition's
// object; the destructor takes each handle back before its object goes.
//
// Main thread.

#include <functional>
#include <memory>

#include "app/AppDelegate.h"
#include "services/DWKeyChainDataManager.h"
#include "speech/AdpcmTools.h"
#include "speech/PasteboardTools.h"

namespace mc {

class BluetoothDataManager;
class DataOperate;
class DataParser;
class HomeViewController;
class JsParser;
class JsonTriggerParser;
class KQZVADAQRecorder;
class NQSocketManager;
class RecordingView;
class SBCStreamDecoder;
class SendBleDataOperate;
class Services;

class Composition {
public:
    // Turns the home controller's native view into a view a window can show.
    using MakeView = std::function<std::shared_ptr<View>(HomeViewController&)>;

    // Makes every object on `services` (which outlives the composition). Without a web view
    // factory in the platform there is no home page.
    explicit Composition(Services& services, MakeView makeView = {});
    // Stops the audio threads (the BLE receive worker, the microphone), then destroys the
    // objects newest first.
    ~Composition();
    Composition(const Composition&) = delete;
    Composition& operator=(const Composition&) = delete;

    // The application shell; its start-up steps are the composition's (see wiring()).
    AppDelegate& app() { return *app_; }
    DataOperate& sessionController() { return *controller_; }
    NQSocketManager& speechClient() { return *speechClient_; }
    DataParser& receiveQueue() { return *receiveQueue_; }
    BluetoothDataManager& bleLink() { return *bleLink_; }
    KQZVADAQRecorder& recorder() { return *recorder_; }
    SBCStreamDecoder& sbcDecoder() { return *sbcDecoder_; }
    JsParser& bridge() { return *bridge_; }
    std::shared_ptr<HomeViewController> homeController() const { return home_; }

private:
    AppDelegate::Wiring wiring();

    Services& services_;
    MakeView makeView_;
    // Speech: the client, the overlay, the decoders, the recorder, typing.
    std::shared_ptr<NQSocketManager> speechClient_;
    std::shared_ptr<RecordingView> overlay_;
    std::shared_ptr<SBCStreamDecoder> sbcDecoder_;
    AdpcmTools::BlockDecoder adpcmDecoder_;
    std::shared_ptr<KQZVADAQRecorder> recorder_;
    PasteboardTools::Typing typing_;
    // What the session controller calls up to: the keychain store, the trigger list, the
    // bridge to the page, the shell.
    DWKeyChainDataManager::Store keychain_;
    std::shared_ptr<JsonTriggerParser> triggers_;
    std::shared_ptr<JsParser> bridge_;
    std::unique_ptr<AppDelegate> app_;
    // The device side: the BLE receive queue, the BLE link, the BLE write queue (the controller
    // makes and owns the USB link), the session controller.
    std::shared_ptr<DataParser> receiveQueue_;
    std::shared_ptr<BluetoothDataManager> bleLink_;
    std::shared_ptr<SendBleDataOperate> bleWriteQueue_;
    std::shared_ptr<DataOperate> controller_;
    // The web interface: the home page's controller and its view, once loaded.
    std::shared_ptr<HomeViewController> home_;
    std::shared_ptr<View> homeView_;
};

}  // namespace mc
