#include "app/Composition.h"

#include "app/HomeViewController.h"
#include "app/JsParser.h"
#include "app/JsonTriggerParser.h"
#include "common/DataApplication.h"
#include "device/BluetoothDataManager.h"
#include "device/DataOperate.h"
#include "device/DataParser.h"
#include "device/KVHIDDevice.h"
#include "device/SendBleDataOperate.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "speech/KQZVADAQRecorder.h"
#include "speech/NQSocketManager.h"
#include "speech/RecordingView.h"
#include "speech/SBCStreamDecoder.h"

namespace mc {

namespace {

// Places a handle of `object` in `services` for its class's shared operation.
template <class T>
void place(Services& services, const std::shared_ptr<T>& object) {
    services.place<T>(*object);
}

// Takes the handle back, then lets the object go.
template <class T>
void release(Services& services, std::shared_ptr<T>& object) {
    if (!object) return;
    services.remove<T>();
    object.reset();
}

}  // namespace

Composition::Composition(Services& services, MakeView makeView) : services_(services), makeView_(std::move(makeView)) {
    const Platform& platform = services.platform();

    // Speech: the client, the overlay, the decoders, the recorder, typing.
    speechClient_ = std::make_shared<NQSocketManager>(services);
    place(services, speechClient_);
    overlay_ = std::make_shared<RecordingView>(platform.overlay, platform.screens, platform.mainLoop);
    place(services, overlay_);
    sbcDecoder_ = std::make_shared<SBCStreamDecoder>();
    place(services, sbcDecoder_);
    recorder_ = std::make_shared<KQZVADAQRecorder>(platform.audio);
    place(services, recorder_);

    // What the session controller calls up to: the trigger list, the bridge to the page (with
    // the keychain store), the shell.
    triggers_ = std::make_shared<JsonTriggerParser>(resourcePath(JsonTriggerParser::kResourceName));
    place(services, triggers_);
    bridge_ = std::make_shared<JsParser>(&keychain_);
    place(services, bridge_);
    app_ = std::make_unique<AppDelegate>(wiring());
    AppDelegate::install(app_.get());

    // The device side: the BLE receive queue (its worker starts on the next turn of the loop),
    // the BLE link that fills it, the BLE write queue.
    receiveQueue_ = std::make_shared<DataParser>(services.mainLoop());
    place(services, receiveQueue_);
    receiveQueue_->checkPageData();
    bleLink_ = std::make_shared<BluetoothDataManager>(services, receiveQueue_.get());
    place(services, bleLink_);
    bleWriteQueue_ = std::make_shared<SendBleDataOperate>(services.mainLoop(), *bleLink_, DataApplication::shareInfo(services));
    place(services, bleWriteQueue_);
    bleWriteQueue_->sendDataTimer();

    // The session controller, which makes and owns the USB link.
    DataOperate::Collaborators peers;
    peers.receiveQueue = receiveQueue_.get();
    peers.bleWriteQueue = bleWriteQueue_.get();
    peers.socketManager = speechClient_.get();
    peers.recordingView = overlay_.get();
    peers.pasteboardTools = &typing_;
    peers.adpcmTools = &adpcmDecoder_;
    peers.sbcDecoder = sbcDecoder_.get();
    peers.recorder = recorder_.get();
    peers.jsParser = bridge_.get();
    peers.appDelegate = app_.get();
    peers.triggerParser = triggers_.get();
    MainLoop* loop = &services.mainLoop();
    HidManager* hid = platform.hid;
    peers.makeHidDevice = [loop, hid] { return std::make_shared<KVHIDDevice>(loop, hid); };
    controller_ = DataOperate::create(services, std::move(peers));
    place(services, controller_);

    // The web interface: the bridge and the home page reach the controller.
    bridge_->setSessionController(controller_.get());
    if (WebViewFactory* factory = platform.webViews) home_ = std::make_shared<HomeViewController>(*factory, controller_.get());
}

Composition::~Composition() {
    // The audio threads stop before anything their hand-overs reach goes: the BLE receive worker
    // ends, and the microphone stops delivering.
    receiveQueue_->stopWorker();
    recorder_->stop();
    recorder_->releaseStream();  // a delivery under way returns before the controller goes
    // The queue lets go of the controller, so that the controller goes in its turn below.
    receiveQueue_->setFileDataDelegate(nullptr);

    homeView_.reset();
    home_.reset();
    if (bridge_) bridge_->setSessionController(nullptr);
    release(services_, controller_);
    release(services_, bleWriteQueue_);
    release(services_, bleLink_);
    release(services_, receiveQueue_);
    app_.reset();
    release(services_, bridge_);
    release(services_, triggers_);
    release(services_, recorder_);
    release(services_, sbcDecoder_);
    release(services_, overlay_);
    release(services_, speechClient_);
}

AppDelegate::Wiring Composition::wiring() {
    // The objects are made by the constructor; start-up only starts the BLE link, loads the
    // home page and hands it to the bridge.
    AppDelegate::Wiring w;
    w.startBleLink = [this] { bleLink_->scanForPeripherals(true); };
    w.homeView = [this] {
        if (!homeView_ && home_ && makeView_) {
            home_->viewDidLoad();  // builds the web view and starts loading the page
            homeView_ = makeView_(*home_);
        }
        return homeView_;
    };
    w.connectBridge = [this] {
        if (home_) bridge_->setHomeController(home_);
    };
    return w;
}

}  // namespace mc
