#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "common/DataApplication.h"
#include "data_operate_fixture.h"
#include "device/BluetoothDataManager.h"
#include "device/IDataParser.h"
#include "fake_ble_central.h"
#include "fake_platform.h"

namespace mc::test {
namespace {

constexpr const char* kCommand = "0783b03e-8535-b5a0-7140-a304d2495cb8";
constexpr const char* kFff0 = "0000fff0-0000-1000-8000-00805f9b34fb";

class RecordingQueue final : public IDataParser {
public:
    std::vector<std::vector<uint8_t>> values;
    void addCMDDataToList(std::shared_ptr<const std::vector<uint8_t>> value) override {
        if (value) values.push_back(*value);
    }
};

BleCharacteristic chr(const std::string& id, const std::string& uuid, uint32_t props) {
    BleCharacteristic c;
    c.peripheral = "/dev_A";
    c.service = "/svc";
    c.id = id;
    c.uuid = uuid;
    c.properties = props;
    return c;
}

BleService service(const std::string& uuid, std::vector<BleCharacteristic> chars) {
    return BleService{"/svc_" + uuid, uuid, std::move(chars)};
}

class BleLink : public testing::Test {
protected:
    BleLink() {
        fp.platform.ble = &ble;
        fp.install();
        // The session controller's part: the link relies on it to mark the link down.
        fp.notifications.addObserver(NOT_BT_CONNECT_FAIL, [this](const Notification&) {
            ++fails;
            info()->setDeviceBleState(false);
        });
        fp.notifications.addObserver(NOT_BT_CONNECT_SUCCESS, [this](const Notification&) { ++successes; });
        link = std::make_unique<BluetoothDataManager>(fp.services(), &queue);
    }
    ~BleLink() override { link.reset(); }

    std::shared_ptr<DeviceInfo> info() { return DataApplication::shareInfo().deviceInfo(); }

    // Brings the link up on peripheral A with the command characteristic of `props`.
    void bringUp(uint32_t props = bleProperty::writeWithoutResponse | bleProperty::notify) {
        ble.systemPeripherals = {{"/dev_A", {"1812"}}};
        ASSERT_TRUE(link->connectByList());
        ble.reportConnected("/dev_A");
        ble.delegate->didDiscoverServices("/dev_A");
        ble.delegate->didDiscoverCharacteristics("/dev_A", service(kFff0, {chr("/cmd", kCommand, props)}));
        ASSERT_TRUE(info()->deviceBleState());
    }

    FakeBleCentral ble;  // outlives the platform's services
    RecordingQueue queue;
    FakePlatform fp;
    std::unique_ptr<BluetoothDataManager> link;
    int fails = 0;
    int successes = 0;
};

// The link flag stored on another thread: the link hears of it on the main loop, which stops
// and starts the poll there.
TEST_F(BleLink, FlagStoredOnAnotherThreadStopsAndStartsThePollOnTheMainLoop) {
    auto pollFired = [&] {
        for (const auto& f : fp.loop.firings())
            if (f.repeats && f.interval == BluetoothDataManager::kPollInterval) return true;
        return false;
    };
    std::thread([&] { info()->setDeviceBleState(true); }).join();
    fp.loop.clearFirings();
    fp.loop.advance(3.0);
    EXPECT_FALSE(pollFired());
    std::thread([&] { info()->setDeviceBleState(false); }).join();
    fp.loop.advance(2.0);
    EXPECT_TRUE(pollFired());
    EXPECT_EQ(ble.retrieveQueries.size(), 2u);
}

// A process without a BLE central has a link that never comes up, and no poll that wakes it.
TEST(BleLinkWithoutCentral, SchedulesNoPoll) {
    FakePlatform fp;
    fp.install();
    RecordingQueue queue;
    BluetoothDataManager link(fp.services(), &queue);
    fp.loop.advance(10.0);
    EXPECT_TRUE(fp.loop.firings().empty());
    EXPECT_EQ(fp.loop.activeTimers(), 0u);
    EXPECT_FALSE(link.connectByList());
}

TEST_F(BleLink, PollAsksForBothServicesAndTakesTheFirstListedPeripheral) {
    EXPECT_FALSE(link->connectByList());
    EXPECT_TRUE(ble.connects.empty());
    ASSERT_EQ(ble.retrieveQueries.size(), 1u);
    EXPECT_EQ(ble.retrieveQueries[0], (std::vector<std::string>{"1812", kFff0}));

    ble.systemPeripherals = {{"/dev_B", {"1812"}}, {"/dev_A", {kFff0}}, {"/dev_C", {"180f"}}};
    EXPECT_TRUE(link->connectByList());
    EXPECT_EQ(ble.connects, (std::vector<BlePeripheralId>{"/dev_B"}));
    EXPECT_EQ(link->currPeripheral(), "/dev_B");
    // One attempt at a time: a poll while connecting starts nothing.
    EXPECT_TRUE(link->connectByList());
    EXPECT_EQ(ble.connects.size(), 1u);
}

TEST_F(BleLink, PollRunsEverySecondOnTheMainLoop) {
    ble.systemPeripherals = {{"/dev_A", {"1812"}}};
    fp.loop.advance(0.999);
    EXPECT_TRUE(ble.connects.empty());
    fp.loop.advance(0.002);
    EXPECT_EQ(ble.connects.size(), 1u);
    ble.reportConnected("/dev_A");
    // Connected but no command characteristic: the next poll starts a new chain.
    fp.loop.advance(1.0);
    EXPECT_EQ(ble.connects.size(), 2u);
    EXPECT_EQ(successes, 0);
}

TEST_F(BleLink, CommandCharacteristicInAnyServiceAndAnyCaseBringsTheLinkUp) {
    ble.systemPeripherals = {{"/dev_A", {"1812"}}};
    link->connectByList();
    ble.reportConnected("/dev_A");
    EXPECT_FALSE(link->isConnecting());
    ble.delegate->didDiscoverCharacteristics(
        "/dev_A", service("180f", {chr("/bat", "00002a19-0000-1000-8000-00805f9b34fb", 0x12)}));
    EXPECT_EQ(successes, 0);
    EXPECT_TRUE(ble.notifying.empty());

    std::string upper = kCommand;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ble.delegate->didDiscoverCharacteristics("/dev_A", service("1234", {chr("/x", "1234", 0x02), chr("/cmd", upper, 0x14)}));
    EXPECT_EQ(successes, 1);
    EXPECT_TRUE(info()->deviceBleState());
    EXPECT_EQ(fp.userDefaults.string("BLE_SERICE"), kFff0);
    ASSERT_TRUE(link->characteristic());
    EXPECT_EQ(link->characteristic()->id, "/cmd");
    EXPECT_EQ(link->nodifyCharacteristic(), link->characteristic());
    EXPECT_EQ(ble.notifying.count("/cmd"), 1u);

    // A later service changes nothing.
    ble.delegate->didDiscoverCharacteristics("/dev_A", service(kFff0, {chr("/cmd2", kCommand, 0x14)}));
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(link->characteristic()->id, "/cmd");
    // While up, a poll does nothing and says so.
    const auto queries = ble.retrieveQueries.size();
    EXPECT_TRUE(link->connectByList());
    EXPECT_EQ(ble.retrieveQueries.size(), queries);
}

TEST_F(BleLink, NotifiedValuesReachTheReceiveQueueInOrderWhateverTheirLength) {
    bringUp();
    std::vector<std::vector<uint8_t>> sent = {{}, {1}, std::vector<uint8_t>(16, 7), std::vector<uint8_t>(600, 9)};
    for (const auto& v : sent) ASSERT_TRUE(ble.notify("/cmd", v));
    EXPECT_EQ(queue.values, sent);
}

TEST_F(BleLink, NotificationsAreNotEnabledWhenThePeripheralIsNotConnected) {
    ble.systemPeripherals = {{"/dev_A", {"1812"}}};
    link->connectByList();
    link->didConnectPeripheral("/dev_A");  // reported, but no longer connected at application level
    ble.delegate->didDiscoverCharacteristics("/dev_A", service(kFff0, {chr("/cmd", kCommand, 0x14)}));
    EXPECT_TRUE(ble.notifying.empty());
    EXPECT_EQ(successes, 1);  // the link still comes up, as the frames can be written
}

TEST_F(BleLink, WriteTypeFollowsTheCharacteristicsProperties) {
    struct Case {
        uint32_t props;
        BleWriteType type;
    } cases[] = {
        {bleProperty::writeWithoutResponse | bleProperty::notify, BleWriteType::withoutResponse},
        {bleProperty::write | bleProperty::notify, BleWriteType::withResponse},
        {bleProperty::write | bleProperty::writeWithoutResponse, BleWriteType::withoutResponse},
        {bleProperty::notify, BleWriteType::withResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.props);
        info()->setDeviceBleState(false);
        link->closeBluetooth(false);
        ble.writes.clear();
        bringUp(c.props);
        const std::vector<uint8_t> frame = {0x0A, 0x03, 0x26, 0, 0, 0, 0, 0, 0, 0};
        link->sendData(frame, 3, 1);  // length and type are not used
        ASSERT_EQ(ble.writes.size(), 1u);
        EXPECT_EQ(ble.writes[0].data, frame);
        EXPECT_EQ(ble.writes[0].characteristic, "/cmd");
        EXPECT_EQ(ble.writes[0].type, c.type);
    }
}

TEST_F(BleLink, NothingIsWrittenWithoutCharacteristicOrPeripheral) {
    link->sendData({1, 2, 3}, 3, 1);
    EXPECT_TRUE(ble.writes.empty());
    bringUp();
    ble.systemPeripherals.clear();
    ble.reportDisconnected("/dev_A");  // forgets the peripheral, keeps the characteristic
    ASSERT_TRUE(link->characteristic());
    link->sendData({1, 2, 3}, 3, 1);
    EXPECT_TRUE(ble.writes.empty());
}

TEST_F(BleLink, DisconnectionPostsFailureOnceAndPollsAgainAtOnce) {
    bringUp();
    ble.reportDisconnected("/dev_A");
    EXPECT_EQ(fails, 1);
    EXPECT_FALSE(info()->deviceBleState());
    EXPECT_EQ(ble.cancelAllCount, 0);  // nothing is cancelled on a disconnection
    // The peripheral is still connected to the system: a new chain has started.
    EXPECT_EQ(ble.connects, (std::vector<BlePeripheralId>{"/dev_A", "/dev_A"}));
    ble.reportConnected("/dev_A");
    ble.delegate->didDiscoverCharacteristics("/dev_A", service(kFff0, {chr("/cmd", kCommand, 0x14)}));
    EXPECT_EQ(successes, 2);
}

TEST_F(BleLink, ConnectionFailureDropsTheLinkPollsThenPosts) {
    ble.systemPeripherals = {{"/dev_A", {"1812"}}};
    link->connectByList();
    size_t connectsAtFail = 0;
    fp.notifications.addObserver(NOT_BT_CONNECT_FAIL, [&](const Notification&) { connectsAtFail = ble.connects.size(); });
    ble.delegate->didFailToConnectPeripheral("/dev_A");
    EXPECT_EQ(fails, 1);
    EXPECT_EQ(ble.cancelAllCount, 1);
    EXPECT_EQ(connectsAtFail, 2u);  // the new attempt started before the failure was posted
    EXPECT_FALSE(link->isUserClose());
}

TEST_F(BleLink, PowerOffDropsTheLinkAndPowerOnPollsAgain) {
    bringUp();
    ble.delegate->centralDidUpdateState(BleCentralState::poweredOff);
    EXPECT_EQ(fails, 1);
    EXPECT_FALSE(info()->deviceBleState());
    EXPECT_FALSE(info()->appBleState());
    EXPECT_EQ(ble.cancelAllCount, 1);
    EXPECT_TRUE(link->currPeripheral().empty());
    EXPECT_FALSE(link->characteristic());

    // An attempt cut short by a power-off does not block the next one.
    link->connectByList();
    ble.delegate->centralDidUpdateState(BleCentralState::poweredOff);
    EXPECT_FALSE(link->isConnecting());

    const auto before = ble.connects.size();
    ble.delegate->centralDidUpdateState(BleCentralState::poweredOn);
    EXPECT_TRUE(info()->appBleState());
    EXPECT_EQ(ble.connects.size(), before + 1);
    EXPECT_EQ(fails, 2);
}

// ---- other Bluetooth input devices, and a GATT database exported anew

const BleService kBatteryOnly = service("180f", {chr("/bat", "00002a19-0000-1000-8000-00805f9b34fb", 0x12)});

TEST_F(BleLink, PeripheralWithoutTheCommandCharacteristicIsPassedOverForTheNextListed) {
    // A keyboard listed before the mouse.
    ble.systemPeripherals = {{"/dev_K", {"1812"}}, {"/dev_M", {kFff0}}};
    ASSERT_TRUE(link->connectByList());
    EXPECT_EQ(ble.connects, (std::vector<BlePeripheralId>{"/dev_K"}));
    ble.reportConnected("/dev_K");
    ble.reportDiscovery("/dev_K", {kBatteryOnly});
    // Let go of the keyboard; the mouse is tried at once, not a poll later.
    EXPECT_EQ(ble.cancelAllCount, 1);
    EXPECT_EQ(ble.connects, (std::vector<BlePeripheralId>{"/dev_K", "/dev_M"}));
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(fails, 0);
    ble.reportConnected("/dev_M");
    ble.reportDiscovery("/dev_M", {kBatteryOnly, service(kFff0, {chr("/cmd", kCommand, 0x14)})});
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(link->currPeripheral(), "/dev_M");
    EXPECT_EQ(ble.notifying.count("/cmd"), 1u);
    // A late report about the keyboard is not the link's.
    ble.delegate->didDisconnectPeripheral("/dev_K");
    ble.delegate->didFailToConnectPeripheral("/dev_K");
    ble.delegate->didModifyServices("/dev_K");
    EXPECT_EQ(fails, 0);
    EXPECT_TRUE(info()->deviceBleState());
    // While up, no poll looks at anything.
    fp.loop.advance(3.0);
    EXPECT_EQ(ble.connects.size(), 2u);
}

TEST_F(BleLink, WhenNoListedPeripheralHasTheCharacteristicEachPollLooksAgainFromTheFirst) {
    ble.systemPeripherals = {{"/dev_K", {"1812"}}, {"/dev_L", {"1812"}}};
    fp.loop.advance(1.0);  // the first poll
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ble.connects.back(), "/dev_K");
        ble.reportConnected("/dev_K");
        ble.reportDiscovery("/dev_K", {kBatteryOnly});
        ASSERT_EQ(ble.connects.back(), "/dev_L");
        ble.reportConnected("/dev_L");
        ble.reportDiscovery("/dev_L", {});
        EXPECT_EQ(ble.connects.size(), 2u * round) << "nothing more until the next poll";
        fp.loop.advance(1.0);
    }
    // The mouse joins, listed last: the round that reaches it brings the link up.
    ble.systemPeripherals.push_back({"/dev_M", {kFff0}});
    ble.reportConnected("/dev_K");
    ble.reportDiscovery("/dev_K", {kBatteryOnly});
    ble.reportConnected("/dev_L");
    ble.reportDiscovery("/dev_L", {});
    ASSERT_EQ(ble.connects.back(), "/dev_M");
    ble.reportConnected("/dev_M");
    ble.reportDiscovery("/dev_M", {service(kFff0, {chr("/cmd", kCommand, 0x14)})});
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(fails, 0);
}

TEST_F(BleLink, ChainThatNeverFinishesDoesNotHoldUpTheNextPeripheral) {
    ble.systemPeripherals = {{"/dev_K", {"1812"}}, {"/dev_M", {kFff0}}};
    fp.loop.advance(1.0);
    ble.reportConnected("/dev_K");  // its services never resolve
    EXPECT_EQ(ble.connects, (std::vector<BlePeripheralId>{"/dev_K"}));
    fp.loop.advance(1.0);
    EXPECT_EQ(ble.connects, (std::vector<BlePeripheralId>{"/dev_K", "/dev_M"}));
    ble.reportConnected("/dev_M");
    ble.reportDiscovery("/dev_M", {service(kFff0, {chr("/cmd", kCommand, 0x14)})});
    EXPECT_EQ(successes, 1);
}

// A connect step that is still pending when the poll passes its peripheral over, and that then
// ends without a connection: the attempt is over and the next peripheral gets its turn.
enum class PendingEnd { failed, disconnected };

void PrintTo(PendingEnd e, std::ostream* os) { *os << (e == PendingEnd::failed ? "failed" : "disconnected"); }

class BleLinkPendingConnect : public BleLink, public testing::WithParamInterface<PendingEnd> {};

TEST_P(BleLinkPendingConnect, EndOfThePendingStepLetsTheNextPeripheralIn) {
    ble.systemPeripherals = {{"/dev_K", {"1812"}}, {"/dev_M", {kFff0}}};
    fp.loop.advance(1.0);  // the first poll; the keyboard's connect step stays pending
    ASSERT_EQ(ble.connects, (std::vector<BlePeripheralId>{"/dev_K"}));
    fp.loop.advance(1.0);  // this poll passes the keyboard over, but one attempt runs at a time
    EXPECT_EQ(ble.connects.size(), 1u);
    if (GetParam() == PendingEnd::failed) {
        ble.delegate->didFailToConnectPeripheral("/dev_K");
    } else {
        ble.systemPeripherals.erase(ble.systemPeripherals.begin());
        ble.delegate->didDisconnectPeripheral("/dev_K");
    }
    fp.loop.advance(1.0);
    ASSERT_FALSE(ble.connects.empty());
    EXPECT_EQ(ble.connects.back(), "/dev_M");
    EXPECT_EQ(std::count(ble.connects.begin(), ble.connects.end(), "/dev_M"), 1);
    ble.reportConnected("/dev_M");
    ble.reportDiscovery("/dev_M", {service(kFff0, {chr("/cmd", kCommand, 0x14)})});
    EXPECT_EQ(successes, 1);
    EXPECT_TRUE(info()->deviceBleState());
    EXPECT_EQ(link->currPeripheral(), "/dev_M");
}

INSTANTIATE_TEST_SUITE_P(Ends, BleLinkPendingConnect, testing::Values(PendingEnd::failed, PendingEnd::disconnected),
                         [](const testing::TestParamInfo<PendingEnd>& i) {
                             return std::string(i.param == PendingEnd::failed ? "Failed" : "Disconnected");
                         });

TEST_F(BleLink, GattDatabaseExportedAnewFindsTheCharacteristicAndItsNotificationsAgain) {
    bringUp();
    ble.notifying.clear();  // the system dropped the objects, and their notifications with them
    ble.reportModified("/dev_A", {kBatteryOnly, service(kFff0, {chr("/cmd2", kCommand, 0x14)})});
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(fails, 0);
    EXPECT_TRUE(info()->deviceBleState());
    ASSERT_TRUE(link->characteristic());
    EXPECT_EQ(link->characteristic()->id, "/cmd2");
    EXPECT_EQ(link->nodifyCharacteristic(), link->characteristic());
    ASSERT_TRUE(ble.notify("/cmd2", {1, 2, 3}));
    EXPECT_EQ(queue.values.back(), (std::vector<uint8_t>{1, 2, 3}));
    link->sendData({0x0A, 0x03, 0x41, 0, 0, 0, 0, 0, 0, 0}, 10, 1);
    ASSERT_FALSE(ble.writes.empty());
    EXPECT_EQ(ble.writes.back().characteristic, "/cmd2");
}

TEST_F(BleLink, GattDatabaseExportedAnewWithoutTheCharacteristicReportsTheLinkDown) {
    bringUp();
    const auto connects = ble.connects.size();
    ble.reportModified("/dev_A", {kBatteryOnly});
    EXPECT_EQ(fails, 1);
    EXPECT_FALSE(info()->deviceBleState());
    EXPECT_FALSE(link->characteristic());
    EXPECT_EQ(ble.cancelAllCount, 1);
    EXPECT_EQ(ble.connects.size(), connects + 1) << "a new attempt starts at once";
    // When the characteristic is back, the new chain brings the link up again.
    ble.reportConnected("/dev_A");
    ble.reportDiscovery("/dev_A", {service(kFff0, {chr("/cmd", kCommand, 0x14)})});
    EXPECT_EQ(successes, 2);
}

TEST_F(BleLink, ScanDiscoveryFiltersByName) {
    struct Case {
        std::optional<std::string> advertised, name;
        bool connects;
    } cases[] = {
        {"Mouse", std::nullopt, true},       {"", "Mouse", true},          {std::nullopt, std::nullopt, false},
        {"", "", false},                     {"my QUORIX pad", "Mouse", false}, {std::nullopt, "quorix", false},
    };
    for (const auto& c : cases) {
        link->setIsConnecting(false);
        ble.connects.clear();
        link->discoverPeripheral("/dev_S", c.advertised, c.name);
        EXPECT_EQ(ble.connects.size(), c.connects ? 1u : 0u) << c.advertised.value_or("-") << "/" << c.name.value_or("-");
    }
}

// ---- the link under the session controller

// The session controller on the real link, the link on the fake central: the controller's
// command frames go through its write queue and the link to the central, and the values the
// mouse notifies go from the link to the controller as the receive queue hands them on.
struct RelinkCase {
    const char* name;
    std::vector<BleService> found;  // what the new chain discovers
    bool hasCharacteristic;
};

void PrintTo(const RelinkCase& c, std::ostream* os) { *os << c.name; }

class LinkAndController : public testing::Test {
protected:
    class ToController final : public IDataParser {
    public:
        DataOperate* op = nullptr;
        void addCMDDataToList(std::shared_ptr<const std::vector<uint8_t>> value) override {
            if (op && value && value->size() == 16) op->fileData(1, 16, value);
        }
    };

    LinkAndController() {
        fp.platform.ble = &ble;
        fp.platform.workspace = &workspace;
        fp.settings.set("serial_key", kTestSerialKey);
        auto& services = fp.install();
        link = std::make_unique<BluetoothDataManager>(services, &toController);
        op = &fakes.makeController(services, link.get());
        toController.op = op;
        fp.loop.runPending();
    }
    ~LinkAndController() override {
        toController.op = nullptr;
        link.reset();
    }

    DeviceInfo& info() { return *DataApplication::shareInfo().deviceInfo(); }
    size_t writesOf(uint8_t command) const {
        return std::count_if(ble.writes.begin(), ble.writes.end(), [&](const FakeBleCentral::Write& w) {
            return w.characteristic == "/cmd" && w.data.size() > 2 && w.data[2] == command;
        });
    }

    FakeBleCentral ble;
    FakeDevicePorts fakes;
    FakeWorkspace workspace;
    ToController toController;
    FakePlatform fp;
    std::unique_ptr<BluetoothDataManager> link;
    DataOperate* op = nullptr;
};

const BleService kMouseGatt =
    service(kFff0, {chr("/cmd", kCommand, bleProperty::writeWithoutResponse | bleProperty::notify)});

class LinkUnderController : public LinkAndController, public testing::WithParamInterface<RelinkCase> {};

// A customer-edition mouse whose heartbeat answers were missed: the link is reported down and
// the next poll starts a new chain on the same mouse; a frame from the mouse reports the link up
// again before that chain goes on. Whatever the chain then finds, the link never counts as up
// without the characteristic that carries the command frames.
TEST_P(LinkUnderController, ChainOnALinkReportedUpAgainTakesTheCharacteristicBack) {
    const auto& c = GetParam();
    ble.systemPeripherals = {{"/dev_M", {"1812"}}};
    fp.loop.advance(1.0);
    ble.reportConnected("/dev_M");
    ble.reportDiscovery("/dev_M", {kBatteryOnly, kMouseGatt});
    ASSERT_TRUE(info().deviceBleState());
    ASSERT_TRUE(ble.notify("/cmd", ControllerRig::serial(ControllerRig::scrambled({0xF1, 0, 0, 0, 0, 0, 0, 0}),
                                                         {1, 2, 3, 4, 5, 6})));
    fp.loop.runPending();
    ASSERT_EQ(info().mouseMode(), 2);

    const auto connects = ble.connects.size();
    while (ble.connects.size() == connects && fp.loop.now() < 6000.0) fp.loop.advance(1.0);
    ASSERT_EQ(ble.connects.size(), connects + 1);
    ASSERT_FALSE(info().deviceBleState());
    ASSERT_EQ(op->velmoraHreatNumber(), 4);
    ASSERT_TRUE(ble.notify("/cmd", ControllerRig::command(0x55)));
    fp.loop.runPending();
    ASSERT_TRUE(info().deviceBleState());

    ble.reportConnected("/dev_M");
    ble.reportDiscovery("/dev_M", c.found);
    EXPECT_EQ(info().deviceBleState(), c.hasCharacteristic);
    EXPECT_EQ(link->characteristic().has_value(), c.hasCharacteristic);
    ble.writes.clear();
    op->writeDPIToDevice();
    op->heartData();
    fp.loop.advance(1.0);
    EXPECT_EQ(writesOf(0x22), c.hasCharacteristic ? 1u : 0u);
    EXPECT_EQ(writesOf(0x41), c.hasCharacteristic ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Relink, LinkUnderController,
                         testing::Values(RelinkCase{"FindsTheCharacteristic", {kBatteryOnly, kMouseGatt}, true},
                                         RelinkCase{"FindsNoCharacteristic", {kBatteryOnly}, false}),
                         [](const testing::TestParamInfo<RelinkCase>& i) { return std::string(i.param.name); });

// ---- the connect poll runs only while no mouse is linked over BLE

// How the link goes down while the system still lists the mouse: the link's own handlers, or the
// session controller when the customer heartbeat finds the mouse silent (and a frame from the
// mouse brings the link back).
enum class LinkDown { disconnected, poweredOff, silentCustomerMouse };

void PrintTo(LinkDown d, std::ostream* os) {
    *os << (d == LinkDown::disconnected ? "disconnected" : d == LinkDown::poweredOff ? "poweredOff" : "silentCustomerMouse");
}

class ConnectPoll : public LinkAndController, public testing::WithParamInterface<LinkDown> {
protected:
    ConnectPoll() { ble.clock = [this] { return fp.loop.now(); }; }
    // When the link asked the system for its peripherals (a poll that found no mouse linked)
    // since `from`.
    std::vector<double> pollsSince(double from) const {
        std::vector<double> at;
        for (double t : ble.retrievedAt)
            if (t >= from) at.push_back(t);
        return at;
    }
    // Whether the loop ran a repeating timer of the poll's interval since clearFirings().
    bool pollTimerFired() const {
        for (const auto& f : fp.loop.firings())
            if (f.repeats && f.interval == BluetoothDataManager::kPollInterval) return true;
        return false;
    }
    // `n` times a second after `from`, and at `from` itself when `atOnce`.
    static std::vector<double> everySecond(double from, int n, bool atOnce = false) {
        std::vector<double> at;
        if (atOnce) at.push_back(from);
        for (int i = 1; i <= n; ++i) at.push_back(from + i);
        return at;
    }
};

TEST_P(ConnectPoll, RunsExactlyWhileNoMouseIsLinked) {
    const LinkDown way = GetParam();
    auto& loop = fp.loop;
    // No mouse: a poll every second, each asking the system.
    loop.advance(3.0);
    EXPECT_EQ(pollsSince(0.0), everySecond(0.0, 3));

    // The mouse is listed: the next poll links it; its serial number is known.
    ble.systemPeripherals = {{"/dev_M", {"1812"}}};
    loop.advance(1.0);
    ASSERT_EQ(ble.connects.size(), 1u);
    ble.reportConnected("/dev_M");
    ble.reportDiscovery("/dev_M", {kBatteryOnly, kMouseGatt});
    ASSERT_TRUE(info().deviceBleState());
    const std::vector<uint8_t> edition(8, way == LinkDown::silentCustomerMouse ? 0x00 : 0x22);
    std::vector<uint8_t> plain = edition;
    if (way == LinkDown::silentCustomerMouse) plain[0] = 0xF1;
    ASSERT_TRUE(ble.notify("/cmd", ControllerRig::serial(ControllerRig::scrambled(plain), {1, 2, 3, 4, 5, 6})));
    loop.runPending();
    ASSERT_FALSE(info().sn().value_or("").empty());

    // Linked: the poll does not even wake.
    loop.clearFirings();
    const double linkedAt = loop.now();
    loop.advance(600.0);
    EXPECT_FALSE(pollTimerFired());
    EXPECT_TRUE(pollsSince(linkedAt + 1e-9).empty());

    // Down: once at once after a disconnection, then every second.
    const auto connects = ble.connects.size();
    bool atOnce = false;
    switch (way) {
        case LinkDown::disconnected:
            ble.reportDisconnected("/dev_M");
            atOnce = true;
            break;
        case LinkDown::poweredOff:
            ble.delegate->centralDidUpdateState(BleCentralState::poweredOff);
            break;
        case LinkDown::silentCustomerMouse:
            // The third unanswered customer heartbeat reports the link down, from inside its timer.
            while (info().deviceBleState() && loop.now() < 6000.0) loop.advance(1.0);
            ASSERT_EQ(op->velmoraHreatNumber(), 4);
            break;
    }
    ASSERT_FALSE(info().deviceBleState());
    const double downAt = loop.now();
    loop.advance(3.0);
    EXPECT_EQ(pollsSince(downAt), everySecond(downAt, 3, atOnce));
    EXPECT_GT(ble.connects.size(), connects) << "no new connect chain on the listed mouse";

    // Up again: the poll stops.
    switch (way) {
        case LinkDown::disconnected:
        case LinkDown::poweredOff:
            if (way == LinkDown::poweredOff) ble.delegate->centralDidUpdateState(BleCentralState::poweredOn);
            ble.reportConnected("/dev_M");
            ble.reportDiscovery("/dev_M", {kMouseGatt});
            break;
        case LinkDown::silentCustomerMouse:
            ASSERT_TRUE(ble.notify("/cmd", ControllerRig::command(0x55)));
            loop.runPending();
            break;
    }
    ASSERT_TRUE(info().deviceBleState());
    loop.clearFirings();
    const double upAt = loop.now();
    loop.advance(600.0);
    EXPECT_FALSE(pollTimerFired());
    EXPECT_TRUE(pollsSince(upAt + 1e-9).empty());
}

INSTANTIATE_TEST_SUITE_P(Down, ConnectPoll,
                         testing::Values(LinkDown::disconnected, LinkDown::poweredOff, LinkDown::silentCustomerMouse),
                         [](const testing::TestParamInfo<LinkDown>& i) {
                             std::ostringstream name;
                             PrintTo(i.param, &name);
                             return name.str();
                         });

}  // namespace
}  // namespace mc::test
