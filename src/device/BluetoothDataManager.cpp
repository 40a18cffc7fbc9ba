#include "device/BluetoothDataManager.h"

#include <algorithm>
#include <cassert>
#include <cctype>

#include "common/DataApplication.h"
#include "device/IDataParser.h"
#include "platform/main_loop.h"
#include "platform/notification_center.h"
#include "platform/services.h"
#include "platform/user_defaults.h"

namespace mc {

namespace {
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
}  // namespace

BluetoothDataManager::BluetoothDataManager(Services& services, IDataParser* receiveQueue)
    : services_(services), receiveQueue_(receiveQueue), alive_(this) {
    setupCentral();
}

BluetoothDataManager::~BluetoothDataManager() {
    alive_.end();
    if (watchedRecord_) watchedRecord_->unwatchDeviceBleState(bleStateWatch_);
    if (pollTimer_) pollTimer_->cancel();
    if (bleCentral_) bleCentral_->setDelegate(nullptr);
}

BluetoothDataManager& BluetoothDataManager::shareBluetoothDataManager() {
    return shareBluetoothDataManager(Services::installed());
}

BluetoothDataManager& BluetoothDataManager::shareBluetoothDataManager(Services& services) {
    return services.get<BluetoothDataManager>(
        [](Services& s) { return std::make_shared<BluetoothDataManager>(s, nullptr); });
}

// The record of the link's own Services (the installed one in the application).
std::shared_ptr<DeviceInfo> BluetoothDataManager::info() const { return DataApplication::shareInfo(services_).deviceInfo(); }

void BluetoothDataManager::post(const char* name) { services_.notifications().post(name); }

// --- set-up and the connect poll

void BluetoothDataManager::setupCentral() {
    isUserScan_ = false;
    bleCentral_ = services_.platform().ble;
    // The central reports its state (and so the power announcements) and the connect chain to
    // this one delegate.
    if (bleCentral_) bleCentral_->setDelegate(this);
    // The connect poll runs exactly while no mouse is linked: every change of deviceBleState
    // starts or stops it, on the main thread.
    if (watchedRecord_) watchedRecord_->unwatchDeviceBleState(bleStateWatch_);
    watchedRecord_ = info();
    MainLoop* loop = &services_.mainLoop();
    bleStateWatch_ = watchedRecord_->watchDeviceBleState([alive = alive_.ref(), loop] {
        if (loop->isMainThread()) {
            if (auto* self = alive.get()) self->updatePoll();
            return;
        }
        loop->post([alive] {
            if (auto* self = alive.get()) self->updatePoll();
        });
    });
    updatePoll();
}

void BluetoothDataManager::updatePoll() {
    // Without a BLE central a poll has nothing to ask.
    if (watchedRecord_->deviceBleState() || !bleCentral_) {
        if (pollTimer_) pollTimer_->cancel();
        pollTimer_.reset();
        return;
    }
    if (pollTimer_ && pollTimer_->isValid()) return;
    auto alive = alive_.ref();
    pollTimer_ = services_.mainLoop().schedule(kPollInterval, true, [alive] {
        if (auto* self = alive.get()) self->connectByList();
    });
}

void BluetoothDataManager::scanForPeripherals(bool) { connectByList(); }

bool BluetoothDataManager::connectByList() {
    if (info()->deviceBleState()) return true;
    if (!bleCentral_) return false;
    const auto list = bleCentral_->retrieveConnectedPeripherals({kHidService, kVendorService});
    if (list.empty()) {
        passedOver_.clear();
        return false;
    }
    auto candidate = nextCandidate(list);
    if (!candidate) {
        // Every listed peripheral was passed over: a new round looks at each again.
        passedOver_.clear();
        candidate = list.front();
    }
    startChain(*candidate);
    return true;
}

std::optional<BlePeripheralId> BluetoothDataManager::nextCandidate(const std::vector<BlePeripheralId>& listed) {
    // Forget the ones the system no longer lists.
    std::erase_if(passedOver_, [&](const BlePeripheralId& p) {
        return std::find(listed.begin(), listed.end(), p) == listed.end();
    });
    // A chain that never finishes (services never resolved) does not hold up the others.
    if (chainRunning_ && !currPeripheral_.empty() &&
        services_.mainLoop().now() - chainStartedAt_ >= kPollInterval - 1e-6)
        passedOver_.insert(currPeripheral_);
    for (const auto& p : listed)
        if (!passedOver_.count(p)) return p;
    return std::nullopt;
}

void BluetoothDataManager::startChain(const BlePeripheralId& peripheral) {
    // One attempt at a time: while a connect step is pending, the link stays with its peripheral
    // so that the step's outcome is recognised when it comes.
    if (isConnecting_) return;
    currPeripheral_ = peripheral;
    chainRunning_ = true;
    chainStartedAt_ = services_.mainLoop().now();
    connectBluetooth(peripheral);
}

void BluetoothDataManager::endChain() { chainRunning_ = false; }

void BluetoothDataManager::connectBluetooth(const BlePeripheralId& peripheral) {
    if (isConnecting_) return;
    isConnecting_ = true;
    connectingPeripheral_ = peripheral;
    cannelScanForPeripherals();
    if (bleCentral_) bleCentral_->connect(peripheral);
}

void BluetoothDataManager::reConnectBluetooth() { connectByList(); }

void BluetoothDataManager::closeBluetooth(bool userClose) {
    isUserClose_ = userClose;
    endChain();
    refinding_ = false;
    characteristic_.reset();
    info()->setDeviceBleState(false);
    if (bleCentral_) bleCentral_->cancelAllConnections();
}

// The application never starts a scan, so there is none to stop.
void BluetoothDataManager::cannelScanForPeripherals() {}

// --- power

void BluetoothDataManager::centralDidUpdateState(BleCentralState state) {
    // The adapter-state handler first, then the power announcement.
    if (state == BleCentralState::poweredOn) {
        info()->setAppBleState(true);
        scanForPeripherals(false);
    } else {
        info()->setAppBleState(false);
    }
    if (state == BleCentralState::poweredOff) centralManagerStatePoweredOff();
    if (state == BleCentralState::poweredOn) centralManagerStatePoweredOn();
}

void BluetoothDataManager::centralManagerStatePoweredOff() {
    isDeviceIniting_ = false;
    endChain();
    // An attempt cannot outlive the adapter: without this, a connect chain cut short by the
    // power-off would keep every later poll from starting a new one.
    endConnectStep();
    closeBluetooth(false);
    currPeripheral_.clear();
    curAdvertisementData_.clear();
    post(NOT_BT_CONNECT_FAIL);
    cannelScanForPeripherals();
}

void BluetoothDataManager::centralManagerStatePoweredOn() { connectByList(); }

// --- the connect chain

void BluetoothDataManager::endConnectStep() {
    isConnecting_ = false;
    connectingPeripheral_.clear();
}

void BluetoothDataManager::didConnectPeripheral(const BlePeripheralId& peripheral) {
    currPeripheral_ = peripheral;
    nodifyCharacteristic_.reset();
    characteristic_.reset();
    cannelScanForPeripherals();
    isUserScan_ = false;
    endConnectStep();
}

void BluetoothDataManager::didFailToConnectPeripheral(const BlePeripheralId& peripheral) {
    // The outcome of the pending connect step ends the attempt, whichever peripheral the link
    // looks at now.
    if (peripheral == connectingPeripheral_) endConnectStep();
    // A peripheral passed over earlier is none of the link's concern.
    if (!currPeripheral_.empty() && peripheral != currPeripheral_) return;
    endConnectStep();
    linkFailed();
}

void BluetoothDataManager::linkFailed() {
    isDeviceIniting_ = false;
    closeBluetooth(false);
    currPeripheral_.clear();
    curAdvertisementData_.clear();
    if (!isUserScan_ && !isUserClose_) reConnectBluetooth();
    isUserClose_ = false;
    post(NOT_BT_CONNECT_FAIL);
}

void BluetoothDataManager::didDisconnectPeripheral(const BlePeripheralId& peripheral) {
    if (peripheral == connectingPeripheral_) endConnectStep();
    if (!currPeripheral_.empty() && peripheral != currPeripheral_) return;
    endChain();
    refinding_ = false;
    endConnectStep();
    isDeviceIniting_ = false;
    // Its observer (the session controller) sets deviceBleState NO before the poll below.
    post(NOT_BT_CONNECT_FAIL);
    currPeripheral_.clear();
    if (!isUserScan_ && !isUserClose_) reConnectBluetooth();
    isUserClose_ = false;
}

void BluetoothDataManager::didDiscoverServices(const BlePeripheralId&) {}

void BluetoothDataManager::didDiscoverCharacteristics(const BlePeripheralId& peripheral, const BleService& service) {
    if (peripheral != currPeripheral_) return;
    const bool up = info()->deviceBleState();
    // Up with its characteristic, the link has nothing to look for. Up without it, a chain on
    // the linked peripheral takes it back, as a new export of the GATT database does: the link
    // can be reported up again (the mouse spoke after it was declared silent) between the
    // start of a chain and its connected step, which forgets the characteristic.
    if (up && !refinding_ && characteristic_) return;
    for (size_t i = 0; i < service.characteristics.size(); ++i) {
        const BleCharacteristic& c = service.characteristics[i];
        if (lower(c.uuid) != kCommandCharacteristic) continue;
        characteristic_ = c;
        nodifyCharacteristic_ = c;
        readCMDDataManager();
        if (up) {
            // Found again on the linked peripheral: the link stays up, and says nothing.
            refound_ = true;
        } else {
            connectDeviceOKInit();
        }
    }
}

void BluetoothDataManager::didFinishDiscovery(const BlePeripheralId& peripheral) {
    if (peripheral != currPeripheral_ || (!chainRunning_ && !refinding_)) return;
    endChain();
    if (refinding_) {
        refinding_ = false;
        if (refound_) return;
        // The linked peripheral no longer has the command characteristic: the link is down,
        // as after a failed connection.
        linkFailed();
        return;
    }
    if (info()->deviceBleState()) {
        if (!characteristic_) {
            // Counted as up, but the chain found no command characteristic: the link is down.
            linkFailed();
            return;
        }
        passedOver_.clear();
        return;
    }
    // Not the mouse: let go of it and go on to the next listed peripheral. When none is left,
    // the next poll starts a new round.
    passedOver_.insert(peripheral);
    currPeripheral_.clear();
    if (bleCentral_) bleCentral_->cancelAllConnections();
    const auto list = bleCentral_ ? bleCentral_->retrieveConnectedPeripherals({kHidService, kVendorService})
                                  : std::vector<BlePeripheralId>{};
    if (auto next = nextCandidate(list)) startChain(*next);
}

void BluetoothDataManager::didModifyServices(const BlePeripheralId& peripheral) {
    if (peripheral != currPeripheral_ || !info()->deviceBleState()) return;
    refinding_ = true;
    refound_ = false;
}

BleCentral::ValueHandler BluetoothDataManager::valueHandler() {
    auto alive = alive_.ref();
    return [alive](const BleCharacteristic&, std::span<const uint8_t> value) {
        auto* self = alive.get();
        if (!self || !self->receiveQueue_) return;
        self->receiveQueue_->addCMDDataToList(std::make_shared<const std::vector<uint8_t>>(value.begin(), value.end()));
    };
}

void BluetoothDataManager::readCMDDataManager() {
    readDataLen_ = 0;
    testSize_ = 0;
    if (!bleCentral_ || currPeripheral_.empty() || !bleCentral_->isConnected(currPeripheral_) || !nodifyCharacteristic_)
        return;
    bleCentral_->setNotify(*nodifyCharacteristic_, true, valueHandler());
}

void BluetoothDataManager::connectDeviceOKInit() {
    info()->setDeviceBleState(true);
    services_.userDefaults().setString(kServiceDefaultsKey, kVendorService);
    post(NOT_BT_CONNECT_SUCCESS);
}

// --- writes

void BluetoothDataManager::write(const BleCharacteristic& target, const std::vector<uint8_t>& data) {
    if (!bleCentral_ || currPeripheral_.empty()) return;
    bleCentral_->writeValue(target, data, BleWriteType::withoutResponse);
}

void BluetoothDataManager::writeByProperties(const BleCharacteristic& target, const std::vector<uint8_t>& data) {
    if (!bleCentral_ || currPeripheral_.empty()) return;
    const bool withoutResponse = (target.properties & bleProperty::writeWithoutResponse) != 0;
    bleCentral_->writeValue(target, data, withoutResponse ? BleWriteType::withoutResponse : BleWriteType::withResponse);
}

void BluetoothDataManager::sendData(const std::vector<uint8_t>& data, int64_t, int32_t) {
    sendDataToDevice(data, static_cast<int64_t>(data.size()));
}

void BluetoothDataManager::sendDataToDevice(const std::vector<uint8_t>& data, int64_t) {
    if (characteristic_) writeByProperties(*characteristic_, data);
}

// --- operations nothing else calls

void BluetoothDataManager::scanForPeripheralsByName(const std::string& name) {
    connectName_ = name;
    connectByList();
}

void BluetoothDataManager::connectBluetoothByUUID(const std::string& uuid) {
    // The text formed here is no valid UUID, and the application never scans: it is kept and
    // nothing else is done.
    connectUUID_ = std::string(kVendorService) + "-" + uuid;
}

void BluetoothDataManager::discoverPeripheral(const BlePeripheralId& peripheral,
                                              const std::optional<std::string>& advertisedName,
                                              const std::optional<std::string>& peripheralName) {
    std::string name = advertisedName && !advertisedName->empty() ? *advertisedName : peripheralName.value_or("");
    if (name.empty()) return;
    if (lower(name).find(kScanFilterWord) != std::string::npos) return;
    connectBluetooth(peripheral);
}

void BluetoothDataManager::hostorySendDataToDevice(const std::vector<uint8_t>& data, int64_t) {
    if (characteristic_ && historyRequstCharacteristic_) write(*historyRequstCharacteristic_, data);
}

void BluetoothDataManager::sendDataInBackgroud(const std::string& text) {
    sendDataToDevice(std::vector<uint8_t>(text.begin(), text.end()), static_cast<int64_t>(text.size()));
}

void BluetoothDataManager::sendInitData(const std::vector<uint8_t>& data) {
    shareBluetoothDataManager().sendDataToDevice(data, static_cast<int64_t>(data.size()));
}

void BluetoothDataManager::sendFileDeviceData(const std::vector<uint8_t>& data) {
    if (!fileWriteDeviceCharacteristic_) return;
    // The central is used from the main thread only: the write runs on a later turn of the
    // main loop rather than on a thread of its own.
    auto alive = alive_.ref();
    services_.mainLoop().post([alive, data] {
        if (auto* self = alive.get()) self->fileWriteData(data);
    });
}

void BluetoothDataManager::fileWriteData(const std::vector<uint8_t>& data) {
    if (fileWriteDeviceCharacteristic_) writeByProperties(*fileWriteDeviceCharacteristic_, data);
}

void BluetoothDataManager::fileAtData(const std::vector<uint8_t>& data) {
    if (fileNodifyDeviceCharacteristic_) writeByProperties(*fileNodifyDeviceCharacteristic_, data);
}

void BluetoothDataManager::readFileDataManager() {
    if (!bleCentral_ || !fileNodifyDeviceCharacteristic_) return;
    const auto& c = *fileNodifyDeviceCharacteristic_;
    if (!(c.properties & (bleProperty::notify | bleProperty::indicate))) return;
    if (fileNotifying_) {
        bleCentral_->setNotify(c, false, {});
        fileNotifying_ = false;
    } else {
        bleCentral_->setNotify(c, true, valueHandler());
        fileNotifying_ = true;
    }
}

void BluetoothDataManager::readHostoryDataManager() {
    if (!bleCentral_ || currPeripheral_.empty() || !bleCentral_->isConnected(currPeripheral_) || !nodifyCharacteristic_ ||
        !historyNodifyCharacteristic_)
        return;
    const auto& c = *historyNodifyCharacteristic_;
    if (!(c.properties & (bleProperty::notify | bleProperty::indicate))) return;
    // History values are accepted and dropped.
    bleCentral_->setNotify(c, true, [](const BleCharacteristic&, std::span<const uint8_t>) {});
}

void BluetoothDataManager::cannelInit() { isDeviceIniting_ = false; }

void BluetoothDataManager::checkDeviceInitOK(const std::shared_ptr<Timer>& timer) {
    if (timer) timer->cancel();
}

void BluetoothDataManager::updateUUID(const std::string&) {}

}  // namespace mc
