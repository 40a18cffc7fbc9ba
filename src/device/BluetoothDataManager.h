#pragma once
// The link to the mouse over Bluetooth Low Energy.
//
// The link never scans: while no mouse is linked over BLE (the device record's deviceBleState is
// NO, whoever stored it), once a second it asks the BLE central for the peripherals already
// connected to the system that offer the HID service or the vendor service, attaches to the
// first of them, discovers its GATT database and looks for the one command characteristic in
// every service. A peripheral whose discovery ends without that characteristic (a keyboard,
// another mouse) is passed over: the link goes on to the next one listed at once, and looks at
// every one again from the first at the next poll. When the system exports the GATT database
// of the linked peripheral anew, the link finds its characteristic and notifications again,
// or reports the link down. Command frames are written to that characteristic; every value the mouse
// notifies on it goes to the BLE receive queue. The link reports its state through the
// notifications NOT_BT_CONNECT_SUCCESS and NOT_BT_CONNECT_FAIL (posted synchronously on the
// main thread) and the device record's deviceBleState. It never drops the system's own
// connection to the mouse: dropping the link stops notifications and forgets the objects.
//
// Main thread only. One instance per installed Services (shareBluetoothDataManager()).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/IBluetoothDataManager.h"
#include "platform/ble_central.h"
#include "platform/liveness.h"

namespace mc {

class IDataParser;
class Services;
class Timer;
class DeviceInfo;

inline constexpr const char* NOT_BT_CONNECT_SUCCESS = "NOT_BT_CONNECT_SUCCESS";
inline constexpr const char* NOT_BT_CONNECT_FAIL = "NOT_BT_CONNECT_FAIL";

// Receiver of the link's operation reports; the link defines no report and never calls it.
class BluetoothOperateDelegate {
public:
    virtual ~BluetoothOperateDelegate() = default;
};

class BluetoothDataManager final : public BleCentralDelegate, public IBluetoothDataManager {
public:
    // Service asked for in the connect poll, in this order.
    static constexpr const char* kHidService = "1812";
    static constexpr const char* kVendorService = "0000fff0-0000-1000-8000-00805f9b34fb";
    // The command characteristic, compared with the lower-case form of each UUID.
    static constexpr const char* kCommandCharacteristic = "0783b03e-8535-b5a0-7140-a304d2495cb8";
    static constexpr const char* kServiceDefaultsKey = "BLE_SERICE";
    static constexpr double kPollInterval = 1.0;
    // A peripheral whose name contains this word (lower case) is not taken from a scan.
    static constexpr const char* kScanFilterWord = "quorix";

    // Uses the services' platform BLE central (a process without one has a link that never
    // comes up) and runs setupCentral().
    // `receiveQueue`: where notified values go (not owned; it outlives the link), or null.
    BluetoothDataManager(Services& services, IDataParser* receiveQueue);
    ~BluetoothDataManager() override;
    BluetoothDataManager(const BluetoothDataManager&) = delete;
    BluetoothDataManager& operator=(const BluetoothDataManager&) = delete;

    // The instance of the installed Services, made on first call.
    static BluetoothDataManager& shareBluetoothDataManager();
    // The instance of `services`.
    static BluetoothDataManager& shareBluetoothDataManager(Services& services);

    // The receive queue that notified values go to; values that arrive while none is set are
    // dropped.
    void setReceiveQueue(IDataParser* receiveQueue) { receiveQueue_ = receiveQueue; }

    // --- operations that the rest of the system calls
    // Runs one connect poll; the argument is not used and no scan is started.
    void scanForPeripherals(bool ignored);
    // Writes the frame to the command characteristic; the length and type are not used.
    void sendData(const std::vector<uint8_t>& data, int64_t withLenght, int32_t withType) override;

    // --- the link's own operations
    void setupCentral();
    bool connectByList();
    void connectBluetooth(const BlePeripheralId& peripheral);
    void reConnectBluetooth();
    void closeBluetooth(bool userClose);
    void centralManagerStatePoweredOn();
    void centralManagerStatePoweredOff();
    void cannelScanForPeripherals();
    void readCMDDataManager();
    void connectDeviceOKInit();
    void sendDataToDevice(const std::vector<uint8_t>& data, int64_t withLen);

    // --- operations nothing else in the system calls
    void scanForPeripheralsByName(const std::string& name);
    void connectBluetoothByUUID(const std::string& uuid);
    // The scan discovery handler: takes the advertised name, else the peripheral's name.
    void discoverPeripheral(const BlePeripheralId& peripheral, const std::optional<std::string>& advertisedName,
                            const std::optional<std::string>& peripheralName);
    void hostorySendDataToDevice(const std::vector<uint8_t>& data, int64_t withLen);
    void sendDataInBackgroud(const std::string& text);
    static void sendInitData(const std::vector<uint8_t>& data);
    void sendFileDeviceData(const std::vector<uint8_t>& data) override;
    void fileWriteData(const std::vector<uint8_t>& data);
    void fileAtData(const std::vector<uint8_t>& data) override;
    void readFileDataManager();
    void readHostoryDataManager();
    void cannelInit();
    void checkDeviceInitOK(const std::shared_ptr<Timer>& timer);
    void updateUUID(const std::string& uuid);
    void setConnectCode(const std::string& code) { connectCode_ = code; }

    // --- BleCentralDelegate
    void centralDidUpdateState(BleCentralState state) override;
    void didConnectPeripheral(const BlePeripheralId& peripheral) override;
    void didFailToConnectPeripheral(const BlePeripheralId& peripheral) override;
    void didDisconnectPeripheral(const BlePeripheralId& peripheral) override;
    void didDiscoverServices(const BlePeripheralId& peripheral) override;
    void didDiscoverCharacteristics(const BlePeripheralId& peripheral, const BleService& service) override;
    void didFinishDiscovery(const BlePeripheralId& peripheral) override;
    void didModifyServices(const BlePeripheralId& peripheral) override;

    // --- fields
    BleCentral* bleCentral() const { return bleCentral_; }
    int32_t readDataLen() const { return readDataLen_; }
    int32_t testSize() const { return testSize_; }
    const std::optional<std::string>& connectCode() const { return connectCode_; }
    bool canSendVioceData() const { return canSendVioceData_; }
    void setCanSendVioceData(bool v) { canSendVioceData_ = v; }
    bool isDeviceIniting() const { return isDeviceIniting_; }
    void setIsDeviceIniting(bool v) { isDeviceIniting_ = v; }
    bool isUserScan() const { return isUserScan_; }
    void setIsUserScan(bool v) { isUserScan_ = v; }
    bool isConnecting() const { return isConnecting_; }
    void setIsConnecting(bool v) { isConnecting_ = v; }
    bool isUserClose() const { return isUserClose_; }
    void setIsUserClose(bool v) { isUserClose_ = v; }
    const std::optional<std::string>& curConnectCode() const { return curConnectCode_; }
    void setCurConnectCode(std::optional<std::string> v) { curConnectCode_ = std::move(v); }
    const std::optional<std::string>& connectName() const { return connectName_; }
    void setConnectName(std::optional<std::string> v) { connectName_ = std::move(v); }
    const std::optional<std::string>& connectUUID() const { return connectUUID_; }
    void setConnectUUID(std::optional<std::string> v) { connectUUID_ = std::move(v); }
    std::weak_ptr<BluetoothOperateDelegate> bluetoothOperateDelegate() const { return bluetoothOperateDelegate_; }
    void setBluetoothOperateDelegate(std::weak_ptr<BluetoothOperateDelegate> v) { bluetoothOperateDelegate_ = std::move(v); }
    // Empty: none.
    const BlePeripheralId& currPeripheral() const { return currPeripheral_; }
    void setCurrPeripheral(BlePeripheralId v) { currPeripheral_ = std::move(v); }
    const std::map<std::string, std::string>& curAdvertisementData() const { return curAdvertisementData_; }
    void setCurAdvertisementData(std::map<std::string, std::string> v) { curAdvertisementData_ = std::move(v); }
    const std::optional<BleCharacteristic>& characteristic() const { return characteristic_; }
    void setCharacteristic(std::optional<BleCharacteristic> v) { characteristic_ = std::move(v); }
    const std::optional<BleCharacteristic>& nodifyCharacteristic() const { return nodifyCharacteristic_; }
    void setNodifyCharacteristic(std::optional<BleCharacteristic> v) { nodifyCharacteristic_ = std::move(v); }
    const std::optional<BleCharacteristic>& historyRequstCharacteristic() const { return historyRequstCharacteristic_; }
    void setHistoryRequstCharacteristic(std::optional<BleCharacteristic> v) { historyRequstCharacteristic_ = std::move(v); }
    const std::optional<BleCharacteristic>& historyNodifyCharacteristic() const { return historyNodifyCharacteristic_; }
    void setHistoryNodifyCharacteristic(std::optional<BleCharacteristic> v) { historyNodifyCharacteristic_ = std::move(v); }
    const std::optional<BleCharacteristic>& fileWriteDeviceCharacteristic() const { return fileWriteDeviceCharacteristic_; }
    void setFileWriteDeviceCharacteristic(std::optional<BleCharacteristic> v) { fileWriteDeviceCharacteristic_ = std::move(v); }
    const std::optional<BleCharacteristic>& fileNodifyDeviceCharacteristic() const { return fileNodifyDeviceCharacteristic_; }
    void setFileNodifyDeviceCharacteristic(std::optional<BleCharacteristic> v) { fileNodifyDeviceCharacteristic_ = std::move(v); }

private:
    std::shared_ptr<DeviceInfo> info() const;
    void post(const char* name);
    void write(const BleCharacteristic& target, const std::vector<uint8_t>& data);
    void writeByProperties(const BleCharacteristic& target, const std::vector<uint8_t>& data);
    BleCentral::ValueHandler valueHandler();
    // The poll's choice: the first listed peripheral not passed over in this round; none when
    // every one was. A connect chain that has run for a whole poll interval without finishing
    // is passed over first.
    std::optional<BlePeripheralId> nextCandidate(const std::vector<BlePeripheralId>& listed);
    void startChain(const BlePeripheralId& peripheral);
    // Runs the connect poll while deviceBleState is NO and a BLE central is there, and only
    // then. The record tells the link of every change of the flag (the link's own, and the
    // session controller's: the customer heartbeat reports a silent mouse's link down, a frame
    // from it reports the link up).
    void updatePoll();
    void endChain();
    // The pending connect step has an outcome (or can have none any more): the attempt is over.
    void endConnectStep();
    // The attempt or the link on currPeripheral_ has failed: let it go, poll again (unless the
    // user asked otherwise) and report the link down.
    void linkFailed();

    Services& services_;
    IDataParser* receiveQueue_ = nullptr;
    // Handlers given to the central check this, so that none reaches a destroyed link.
    Liveness<BluetoothDataManager> alive_;
    // The connect poll, while it runs (kPollInterval, repeating).
    std::shared_ptr<Timer> pollTimer_;
    // The record whose deviceBleState the link watches, and its watch.
    std::shared_ptr<DeviceInfo> watchedRecord_;
    uint64_t bleStateWatch_ = 0;

    BleCentral* bleCentral_ = nullptr;
    int32_t readDataLen_ = 0;
    int32_t testSize_ = 0;
    std::optional<std::string> connectCode_;
    bool canSendVioceData_ = false;
    bool isDeviceIniting_ = false;
    bool isUserScan_ = false;
    bool isConnecting_ = false;
    // The peripheral whose connect step is pending while isConnecting_.
    BlePeripheralId connectingPeripheral_;
    bool isUserClose_ = false;
    bool fileNotifying_ = false;
    // Peripherals whose connect chain found no command characteristic in this round of polls.
    std::set<BlePeripheralId> passedOver_;
    // A connect chain runs on currPeripheral_ since chainStartedAt_ (main loop time).
    bool chainRunning_ = false;
    double chainStartedAt_ = 0;
    // The linked peripheral's GATT database is being discovered again; found: its command
    // characteristic was found again.
    bool refinding_ = false;
    bool refound_ = false;
    std::optional<std::string> curConnectCode_;
    std::optional<std::string> connectName_;
    std::optional<std::string> connectUUID_;
    std::weak_ptr<BluetoothOperateDelegate> bluetoothOperateDelegate_;
    BlePeripheralId currPeripheral_;
    std::map<std::string, std::string> curAdvertisementData_;
    std::optional<BleCharacteristic> characteristic_;
    std::optional<BleCharacteristic> nodifyCharacteristic_;
    std::optional<BleCharacteristic> historyRequstCharacteristic_;
    std::optional<BleCharacteristic> historyNodifyCharacteristic_;
    std::optional<BleCharacteristic> fileWriteDeviceCharacteristic_;
    std::optional<BleCharacteristic> fileNodifyDeviceCharacteristic_;
};

}  // namespace mc
