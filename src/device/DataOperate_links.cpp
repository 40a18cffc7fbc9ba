// Creation, command frames and their output paths, heartbeats, serial request, link events.

#include <cassert>
#include <stdexcept>

#include "common/DataApplication.h"
#include "device/DataOperate.h"
#include "device/DataParser.h"
#include "device/SendBleDataOperate.h"
#include "platform/main_loop.h"
#include "platform/services.h"
#include "platform/settings.h"

namespace mc {

namespace {
// These names must match those the notifications are posted under, or the link events do not
// arrive here.
constexpr char kConnectSuccess[] = "NOT_BT_CONNECT_SUCCESS";
constexpr char kConnectFail[] = "NOT_BT_CONNECT_FAIL";
constexpr size_t kCommandFrameSize = 10;
}  // namespace

DataOperate::DataOperate(Key, Services& services, Collaborators collaborators)
    : loop_(services.mainLoop()),
      notifications_(services.notifications()),
      workspace_(services.platform().workspace),
      application_(DataApplication::shareInfo(services)),
      serialKey_(services.settings().string("serial_key")),
      ports_(std::move(collaborators)) {}

// Detaches this object from everything that could still call it: observers, timers, and the speech
// client and recorder, which hold it as a plain pointer.
DataOperate::~DataOperate() {
    for (auto token : observers_) notifications_.removeObserver(token);
    for (auto* timer :
         {&timer_, &meetingTimer_, &velmoraTimer_, &allTimer_, &meetingPauseTimer_, &snTimer_, &linkLossCloseTimer_})
        stopTimer(*timer);
    for (auto& pending : pendingFillerStarts_) stopTimer(pending);
    if (ports_.socketManager) ports_.socketManager->setDelegete(nullptr);
    if (hidRecorder_) hidRecorder_->setDelegate(nullptr);
}

DataOperate& DataOperate::shareInfo() { return shareInfo(Services::installed()); }

DataOperate& DataOperate::shareInfo(Services& services) {
    auto controller = services.find<DataOperate>();
    // create returns its controller without registering it with the services, so that must be done
    // before this lookup can succeed.
    if (!controller) throw std::logic_error("no session controller was made for these services");
    return *controller;
}

std::shared_ptr<DataOperate> DataOperate::create(Services& services, Collaborators collaborators) {
    const Collaborators& c = collaborators;
    // Checked once here, so the methods use these collaborators without null tests.
    if (!c.receiveQueue || !c.bleWriteQueue || !c.socketManager || !c.recordingView || !c.pasteboardTools ||
        !c.adpcmTools || !c.sbcDecoder || !c.recorder || !c.jsParser || !c.appDelegate || !c.triggerParser ||
        !c.makeHidDevice)
        throw std::logic_error("the session controller is missing a collaborator");
    // Built in two steps because shared_from_this and weak_from_this need an owning shared_ptr,
    // which does not exist yet inside the constructor.
    auto controller = std::make_shared<DataOperate>(Key{}, services, std::move(collaborators));
    controller->runCreation();
    return controller;
}

void DataOperate::runCreation() {
    // 1. The BLE receive queue hands its values here.
    ports_.receiveQueue->setFileDataDelegate(shared_from_this());
    // 2. The speech client reports here.
    ports_.socketManager->setDelegete(this);
    // 3. A new USB link, with this controller as its delegate; its result is not looked at.
    hidDevice_ = ports_.makeHidDevice();
    (void)hidDevice_->initialize(this);
    // 4. The BLE link's connect and disconnect notifications.
    std::weak_ptr<DataOperate> weak = weak_from_this();
    // The observers hold a weak pointer, so they do not keep the controller alive, and a
    // notification after its end does nothing.
    observers_.push_back(notifications_.addObserver(kConnectSuccess, [weak](const Notification& n) {
        if (auto self = weak.lock()) self->connectDeviceSuccess(&n);
    }));
    observers_.push_back(notifications_.addObserver(kConnectFail, [weak](const Notification& n) {
        if (auto self = weak.lock()) self->connectDeviceFail(&n);
    }));
    // 5. The SBC decoder.
    ports_.sbcDecoder->initSBCDecodec();
    // 6. The microphone recorder.
    hidRecorder_ = ports_.recorder;
    hidRecorder_->setDelegate(this);
    // 7. The USB output queue.
    sendDataTimer();
    // 8. The transcript and the segment assembly.
    clearTranscript();
    tpcmData_.clear();
    curAudioState_ = 0;
}

std::shared_ptr<DeviceInfo> DataOperate::info() const { return application_.deviceInfo(); }

// The timer holds only a weak pointer, so it does not prolong the controller's life. An earlier
// timer is not cancelled here: callers that replace one stop it first.
std::shared_ptr<Timer> DataOperate::scheduleAction(double interval, bool repeats, Action action) {
    std::weak_ptr<DataOperate> weak = weak_from_this();
    return loop_.schedule(interval, repeats, [weak, action] {
        if (auto self = weak.lock()) ((*self).*action)();
    });
}

// Used from the audio threads to bring work to the main loop, for example when a late chunk asks
// for the recorder to stop.
void DataOperate::postAction(Action action) {
    std::weak_ptr<DataOperate> weak = weak_from_this();
    loop_.post([weak, action] {
        if (auto self = weak.lock()) ((*self).*action)();
    });
}

// Accepts an empty pointer. The reset matters as well as the cancel, since a null member means
// that nothing is scheduled.
void DataOperate::stopTimer(std::shared_ptr<Timer>& timer) {
    if (timer) timer->cancel();
    timer.reset();
}

// ---- command frames ----

void DataOperate::sendCommand(uint8_t code, uint8_t argument) {
    // The code is at offset 2 and the argument at offset 3, with the rest zero. For 1200 dpi,
    // writeDPIToDevice gives 0A 03, the resolution code, 20, then six zeros.
    uint8_t frame[kCommandFrameSize] = {0x0A, 0x03, code, argument, 0, 0, 0, 0, 0, 0};
    writeDataToDevice(frame, static_cast<int32_t>(kCommandFrameSize));
}

void DataOperate::writeDataToDevice(const uint8_t* data, int32_t withSize) {
    assert(loop_.isMainThread());
    std::vector<uint8_t> frame;
    if (data && withSize > 0) frame.assign(data, data + withSize);
    // BLE wins when both links are up. Its frames go straight to the write queue, while USB frames
    // wait here to be spaced out.
    if (info()->deviceBleState()) {
        ports_.bleWriteQueue->sendCMDData(frame);
    } else {
        allSendDataList_.push_back(std::move(frame));
        // A tick may be pending as a posted call or as a timer, so both are tested; a second one
        // would break the spacing between writes.
        if (!usbTickPosted_ && !(timer_ && timer_->isValid())) scheduleUsbTick();
    }
}

void DataOperate::sendDataTimer() {
    // Frames still waiting are dropped. A tick already posted finds the queue empty and returns.
    allSendDataList_.clear();
    stopTimer(timer_);
    // The tick runs only while frames wait: the first frame queued schedules it.
}

void DataOperate::scheduleUsbTick() {
    // Keeps writes at least kUsbOutputInterval apart. With the last write at 10.0 and the clock at
    // 10.25, the wait is the interval less 0.25; before the first write, or once the interval has
    // passed, it is zero or less and the tick is posted.
    const double wait = lastUsbWriteAt_ ? *lastUsbWriteAt_ + kUsbOutputInterval - loop_.now() : 0.0;
    if (wait > 0) {
        timer_ = scheduleAction(wait, false, &DataOperate::usbOutputTick);
        return;
    }
    usbTickPosted_ = true;
    std::weak_ptr<DataOperate> weak = weak_from_this();
    loop_.post([weak] {
        if (auto self = weak.lock()) {
            // Cleared before the tick runs, because the tick tests it before scheduling the next
            // one; left set, the remaining frames would stay in the queue.
            self->usbTickPosted_ = false;
            self->usbOutputTick();
        }
    });
}

void DataOperate::usbOutputTick() {
    if (allSendDataList_.empty()) return;
    std::vector<uint8_t> frame = std::move(allSendDataList_.front());
    allSendDataList_.pop_front();
    // Noted before the write, so a failed write also counts for the spacing.
    lastUsbWriteAt_ = loop_.now();
    // Without an open receiver the write fails and the frame is lost.
    (void)hidDevice_->hidWrite(frame.data(), static_cast<int64_t>(frame.size()));
    // One frame goes out per tick; the next tick is scheduled only while more are waiting.
    if (!allSendDataList_.empty() && !usbTickPosted_ && !(timer_ && timer_->isValid())) scheduleUsbTick();
}

void DataOperate::heartData() { sendCommand(kCmdHeartbeat); }

void DataOperate::startHeartTimer() {
    // Cancelled first so that a second start does not double the beats. The first beat comes after
    // one full interval.
    stopTimer(allTimer_);
    allTimer_ = scheduleAction(kHeartbeatInterval, true, &DataOperate::heartData);
}

void DataOperate::velmoraheartData() {
    // Counts beats without an answer; handleCommand sets the count back to zero when an answer
    // arrives.
    ++velmoraHreatNumber_;
    // Tested for equality so that the links are reported down once and not on every later beat.
    if (velmoraHreatNumber_ == kCustomerHeartbeatMisses) {
        // Both links reported down; the receiver itself stays open.
        connectDeviceFail(nullptr);
        usbLinkDown();
    }
    // Holds the count one above the limit. With a limit of 3, the third beat leaves 4, and the
    // next goes to 5 and back to 4: the equality above is not met again, while idrData still sees
    // the mouse as gone.
    if (velmoraHreatNumber_ >= kCustomerHeartbeatMisses) velmoraHreatNumber_ = kCustomerHeartbeatMisses + 1;
    // Beats go on after the links are reported down, so a mouse that returns has something to
    // answer. With the BLE state cleared by then, they take the USB queue.
    sendCommand(kCmdCustomerHeartbeat);
    heartData();
}

void DataOperate::velmoraStartVoiceBackData() { sendCommand(kCmdVoiceStartAck); }
void DataOperate::velmoraEndVoiceBackData() { sendCommand(kCmdVoiceEndAck); }
void DataOperate::velmoraErrorVoiceBackData() { sendCommand(kCmdVoiceErrorAck); }

// Repeats until writeSnCode ends it. Callers set the link state and empty the serial first, or the
// first tick would stop the timer without asking.
void DataOperate::getSnCode() {
    stopTimer(snTimer_);
    snTimer_ = scheduleAction(kSerialRequestInterval, true, &DataOperate::writeSnCode);
}

void DataOperate::writeSnCode() {
    auto record = info();
    // With both links down there is no device to ask; the next connection starts the requests
    // again.
    if (!record->hidState() && !record->deviceBleState()) {
        stopTimer(snTimer_);
        return;
    }
    auto sn = record->sn();
    if (sn && !sn->empty()) {
        stopTimer(snTimer_);
        return;
    }
    sendCommand(kCmdSerialRequest);
}

void DataOperate::writeDPIToDevice() {
    // A resolution outside the four below is sent as 0x00.
    uint8_t code = 0x00;
    switch (info()->dpi()) {
        case 800: code = 0x15; break;
        case 1200: code = 0x20; break;
        case 1600: code = 0x2A; break;
        case 2400: code = 0x3F; break;
        default: break;
    }
    sendCommand(kCmdResolution, code);
}

void DataOperate::startUSBRecord() {
    auto record = info();
    // Only a receiver with this vendor ID is recorded from. dictationStarts applies the same test
    // to tie the dictation to the USB link.
    if (record->hidState() && record->vid() == kMicrophoneVendorId) hidRecorder_->start();
}

void DataOperate::stopUSBRecord() {
    auto record = info();
    if (record->hidState() && record->vid() == kMicrophoneVendorId) hidRecorder_->stop();
}

// ---- link events ----

void DataOperate::connectDeviceSuccess(const Notification*) {
    // The notification is not read, so idrData can call this with null when the mouse speaks
    // again.
    auto record = info();
    record->setDeviceBleState(true);
    // Emptied so that getSnCode asks again and assembleSerial accepts the serial of the device now
    // connected.
    record->setSn(std::string());
    ports_.jsParser->mouseConnectView();
    ports_.jsParser->reloadCurView();
    getSnCode();
}

// Also called by velmoraheartData when answers stop. The customer heartbeat timer is left running,
// so a later answer can still bring the link back.
void DataOperate::connectDeviceFail(const Notification*) {
    auto record = info();
    record->setDeviceBleState(false);
    record->setMouseMode(kMouseModeNone);
    ports_.jsParser->mouseDisconnectView();
    // Ends a dictation that depends on this link and closes its connection after a delay;
    // otherwise only the recording view is hidden.
    linkWentDown(kLinkBle);
    stopTimer(meetingTimer_);
    stopTimer(meetingPauseTimer_);
    record->setSn(std::string());
    ports_.jsParser->sendUpdateInfo();
}

void DataOperate::idrReaderOpened(uint32_t vendorId) {
    // Kept apart from the record's vendor ID, which usbLinkDown clears although the receiver may
    // still be open.
    openReceiverVid_ = vendorId;
    auto record = info();
    record->setHidState(true);
    record->setVid(static_cast<int32_t>(vendorId));
    record->setSn(std::string());
    getSnCode();
    ports_.jsParser->mouseConnectView();
    ports_.jsParser->reloadCurView();
}

void DataOperate::idrReaderClosed(uint32_t) {
    // This is a real close, unlike the heartbeat's call to usbLinkDown, so the remembered vendor
    // ID goes too.
    openReceiverVid_ = 0;
    usbLinkDown();
}

void DataOperate::usbLinkDown() {
    auto record = info();
    // While hidState and vid still describe the closing receiver.
    stopUSBRecord();
    // For USB this also throws away a half-collected audio block, so later segments are not joined
    // to it.
    linkWentDown(kLinkUsb);
    record->setHidState(false);
    record->setVid(0);
    ports_.jsParser->mouseDisconnectView();
    stopTimer(meetingTimer_);
    stopTimer(meetingPauseTimer_);
    record->setSn(std::string());
    ports_.jsParser->sendUpdateInfo();
}

}  // namespace mc
