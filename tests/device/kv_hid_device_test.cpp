#include <gtest/gtest.h>

#include "device/DeviceDelegate.h"
#include "device/KVHIDDevice.h"
#include "fake_hid_manager.h"
#include "fake_log.h"
#include "fake_platform.h"

namespace mc::test {
namespace {

struct Event {
    std::string what;  // "opened", "closed", "data"
    uint32_t vid = 0;
    int32_t type = 0;
    std::vector<uint8_t> bytes;
    double at = 0;
};

class RecordingDelegate final : public DeviceDelegate {
public:
    explicit RecordingDelegate(FakeMainLoop& loop) : loop_(loop) {}
    std::vector<Event> events;
    void idrReaderOpened(uint32_t vid) override { events.push_back({"opened", vid, 0, {}, loop_.now()}); }
    void idrReaderClosed(uint32_t vid) override { events.push_back({"closed", vid, 0, {}, loop_.now()}); }
    void idrData(int32_t type, int32_t len, const uint8_t* data) override {
        ASSERT_NE(data, nullptr);
        events.push_back({"data", 0, type, std::vector<uint8_t>(data, data + len), loop_.now()});
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.what);
        return out;
    }

private:
    FakeMainLoop& loop_;
};

std::shared_ptr<FakeHidDevice> iface(const std::string& id, int64_t vid, int64_t pid, std::optional<int64_t> page) {
    return std::make_shared<FakeHidDevice>(id, vid, pid, page);
}

class HidLink : public testing::Test {
protected:
    HidLink() {
        fp.platform.hid = &manager;
        fp.install();
        delegate = std::make_shared<RecordingDelegate>(fp.loop);
        link = std::make_unique<KVHIDDevice>();
    }
    void start() {
        ASSERT_TRUE(link->initialize(delegate));
        fp.loop.runPending();
    }

    FakeHidManager manager;  // outlives the link
    FakePlatform fp;
    std::shared_ptr<RecordingDelegate> delegate;
    std::unique_ptr<KVHIDDevice> link;
};

TEST_F(HidLink, OnlyTheTwoReceiversAreOpened) {
    struct Case {
        int64_t vid, pid;
        bool receiver;
    } cases[] = {{0xABC8, 0xCA88, true}, {0xABC9, 0xCA89, true},  {0xABC8, 0xCA89, false},
                 {0xABC9, 0xCA88, false}, {0x046D, 0xC52B, false}, {0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.vid) + "/" + std::to_string(c.pid));
        FakeHidManager m;
        auto d = iface("/sys/hidraw0", c.vid, c.pid, 0xFF03);
        m.devices.push_back(d);
        auto del = std::make_shared<RecordingDelegate>(fp.loop);
        KVHIDDevice l(&fp.loop, &m);
        ASSERT_TRUE(l.initialize(del));
        fp.loop.runPending();
        EXPECT_EQ(d->opens, c.receiver ? 1 : 0);
        ASSERT_EQ(del->events.size(), c.receiver ? 1u : 0u);
        if (c.receiver) {
            EXPECT_EQ(del->events[0].vid, static_cast<uint32_t>(c.vid));
        }
    }
}

TEST_F(HidLink, TwoInterfaceReceiverOpensOnlyTheVendorInterfaceInAnyOrder) {
    for (bool vendorFirst : {false, true}) {
        SCOPED_TRACE(vendorFirst);
        FakeHidManager m;
        auto mouse = iface("/sys/hidraw1", 0xABC8, 0xCA88, 0x0001);
        auto vendor = iface("/sys/hidraw2", 0xABC8, 0xCA88, 0xFF03);
        auto bare = iface("/sys/hidraw3", 0xABC8, 0xCA88, std::nullopt);  // no usage page
        auto del = std::make_shared<RecordingDelegate>(fp.loop);
        KVHIDDevice l(&fp.loop, &m);
        ASSERT_TRUE(l.initialize(del));
        if (vendorFirst) m.plug(vendor);
        m.plug(bare);
        m.plug(mouse);
        if (!vendorFirst) m.plug(vendor);
        fp.loop.runPending();
        ASSERT_EQ(del->kinds(), std::vector<std::string>{"opened"});
        EXPECT_EQ(del->events[0].vid, 0xABC8u);
        EXPECT_EQ(l.gIOHIDDev(), vendor);
        EXPECT_TRUE(vendor->isOpen());
        EXPECT_FALSE(mouse->isOpen());
        EXPECT_FALSE(bare->isOpen());
        EXPECT_EQ(mouse->opens, mouse->closes);
        EXPECT_EQ(bare->opens, bare->closes);
    }
}

TEST_F(HidLink, UnplugReportsOneCloseWhateverOrderTheInterfacesGo) {
    for (bool vendorFirst : {false, true}) {
        SCOPED_TRACE(vendorFirst);
        FakeHidManager m;
        auto mouse = iface("/sys/hidraw1", 0xABC9, 0xCA89, 0x0001);
        auto vendor = iface("/sys/hidraw2", 0xABC9, 0xCA89, 0xFF03);
        m.devices = {mouse, vendor};
        auto del = std::make_shared<RecordingDelegate>(fp.loop);
        KVHIDDevice l(&fp.loop, &m);
        ASSERT_TRUE(l.initialize(del));
        fp.loop.runPending();
        if (vendorFirst) m.unplug(vendor);
        m.unplug(mouse);
        if (!vendorFirst) {
            // The other interface's removal leaves the open one alone.
            EXPECT_EQ(del->kinds(), std::vector<std::string>{"opened"});
            EXPECT_TRUE(l.gIOHIDDev());
            m.unplug(vendor);
        }
        fp.loop.runPending();
        ASSERT_EQ(del->kinds(), (std::vector<std::string>{"opened", "closed"}));
        EXPECT_EQ(del->events[1].vid, 0xABC9u);
        EXPECT_FALSE(l.gIOHIDDev());
        EXPECT_EQ(vendor->closes, 1);
    }
}

TEST_F(HidLink, SecondReceiverWaitsAndTakesOverWhenTheFirstGoes) {
    auto a = iface("/sys/hidraw1", 0xABC8, 0xCA88, 0xFF03);
    auto b = iface("/sys/hidraw2", 0xABC9, 0xCA89, 0xFF03);
    manager.devices = {a};
    start();
    manager.plug(b);
    fp.loop.runPending();
    EXPECT_EQ(delegate->kinds(), std::vector<std::string>{"opened"});
    EXPECT_FALSE(b->isOpen());
    EXPECT_EQ(link->gIOHIDDev(), a);

    manager.unplug(a);
    fp.loop.runPending();
    ASSERT_EQ(delegate->kinds(), (std::vector<std::string>{"opened", "closed", "opened"}));
    EXPECT_EQ(delegate->events[1].vid, 0xABC8u);
    EXPECT_EQ(delegate->events[2].vid, 0xABC9u);
    EXPECT_EQ(link->gIOHIDDev(), b);
    EXPECT_TRUE(b->isOpen());
    EXPECT_FALSE(a->isOpen());
}

TEST_F(HidLink, InterfaceRemovedBeforeItsOpenIsNeverOpened) {
    start();
    auto d = iface("/sys/hidraw1", 0xABC8, 0xCA88, 0xFF03);
    manager.plug(d);
    manager.unplug(d);
    fp.loop.runPending();
    EXPECT_EQ(d->opens, 0);
    EXPECT_TRUE(delegate->events.empty());
}

TEST_F(HidLink, WritesGoOutOnlyWhileAReceiverIsOpen) {
    const uint8_t frame[10] = {0x0A, 0x03, 0x26, 0, 0, 0, 0, 0, 0, 0};
    start();
    EXPECT_EQ(link->hidWrite(frame, 10), hidStatus::notOpen);
    uint8_t buffer[8] = {};
    EXPECT_EQ(link->hidRead(buffer, sizeof buffer), hidStatus::notOpen);

    auto d = iface("/sys/hidraw1", 0xABC8, 0xCA88, 0xFF03);
    manager.plug(d);
    fp.loop.runPending();
    EXPECT_EQ(link->hidWrite(frame, 10), hidStatus::success);
    ASSERT_EQ(d->sent.size(), 1u);
    EXPECT_EQ(d->sent[0].type, HidReportType::output);
    EXPECT_EQ(d->sent[0].id, 10);
    EXPECT_EQ(d->sent[0].data, std::vector<uint8_t>(frame, frame + 10));
    EXPECT_EQ(link->hidRead(buffer, sizeof buffer), 3);
    EXPECT_EQ(buffer[1], 0x11);

    manager.unplug(d);
    EXPECT_EQ(link->hidWrite(frame, 10), hidStatus::notOpen);
    EXPECT_EQ(d->sent.size(), 1u);
}

// Frames dropped for want of a receiver leave one debug line for each time none is open, not one
// per frame.
TEST_F(HidLink, WritesWithoutAReceiverLeaveOneDebugLineEachTimeNoneIsOpen) {
    const uint8_t frame[10] = {0x0A, 0x03, 0x26, 0, 0, 0, 0, 0, 0, 0};
    CapturingLog log;
    start();
    auto d = iface("/sys/hidraw1", 0xABC8, 0xCA88, 0xFF03);
    auto dropped = [&] { return log.count(log::Level::Debug, "no USB receiver is open"); };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link->hidWrite(frame, 10), hidStatus::notOpen);
    EXPECT_EQ(dropped(), 1u);
    manager.plug(d);
    fp.loop.runPending();
    EXPECT_EQ(link->hidWrite(frame, 10), hidStatus::success);
    manager.unplug(d);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link->hidWrite(frame, 10), hidStatus::notOpen);
    EXPECT_EQ(dropped(), 2u);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(HidLink, ReportsAreHandedOnOnePerTickInOrderAndTheTickStopsWhenIdle) {
    auto d = iface("/sys/hidraw1", 0xABC8, 0xCA88, 0xFF03);
    manager.devices = {d};
    start();
    EXPECT_EQ(fp.loop.activeTimers(), 0u);  // idle: nothing ticks

    std::vector<std::vector<uint8_t>> reports = {
        std::vector<uint8_t>(34, 0xA1), {0xB2, 0x02}, std::vector<uint8_t>(16, 0xC3)};
    for (const auto& r : reports) ASSERT_TRUE(d->input(r));
    EXPECT_EQ(d->maxInput, 34u);
    EXPECT_EQ(delegate->events.size(), 1u);  // the report is handed on by the tick, not at once
    const double t0 = fp.loop.now();
    fp.loop.advance(0.002);
    ASSERT_EQ(delegate->events.size(), 2u);
    fp.loop.advance(0.002);
    fp.loop.advance(0.002);
    ASSERT_EQ(delegate->events.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        const Event& e = delegate->events[i + 1];
        EXPECT_EQ(e.what, "data");
        EXPECT_EQ(e.type, 2);
        EXPECT_EQ(e.bytes, reports[i]);
        EXPECT_NEAR(e.at - t0, 0.002 * static_cast<double>(i + 1), 1e-9);
    }
    EXPECT_EQ(fp.loop.activeTimers(), 0u);
    fp.loop.advance(1.0);
    EXPECT_EQ(delegate->events.size(), 4u);

    // A later report starts the tick again.
    ASSERT_TRUE(d->input({0x01}));
    fp.loop.advance(0.002);
    EXPECT_EQ(delegate->events.back().bytes, std::vector<uint8_t>{0x01});
}

TEST_F(HidLink, ReportsOfAnyLengthStayInBounds) {
    auto d = iface("/sys/hidraw1", 0xABC8, 0xCA88, 0xFF03);
    manager.devices = {d};
    start();
    std::vector<uint8_t> big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(d->input(big));
    ASSERT_TRUE(d->input({}));
    link->readDataBack(big.data(), 1000);
    link->readDataBack(big.data(), -5);
    link->readDataBack(nullptr, 12);
    fp.loop.advance(0.010);
    ASSERT_EQ(delegate->events.size(), 6u);
    EXPECT_EQ(delegate->events[1].bytes, std::vector<uint8_t>(big.begin(), big.begin() + 34));
    EXPECT_TRUE(delegate->events[2].bytes.empty());
    EXPECT_EQ(delegate->events[3].bytes.size(), 34u);
    EXPECT_TRUE(delegate->events[4].bytes.empty());
    EXPECT_TRUE(delegate->events[5].bytes.empty());
}

// Reports still waiting in the hand-off when the receiver goes, go with it: nothing of the
// receiver comes after its close. The next receiver's reports are handed on as usual.
TEST_F(HidLink, ReportsQueuedBeforeRemovalGoWithTheReceiver) {
    auto d = iface("/sys/hidraw1", 0xABC8, 0xCA88, 0xFF03);
    manager.devices = {d};
    start();
    ASSERT_TRUE(d->input({1}));
    fp.loop.advance(0.002);
    ASSERT_TRUE(d->input({2}));
    ASSERT_TRUE(d->input({3}));
    manager.unplug(d);
    fp.loop.advance(0.01);
    EXPECT_EQ(delegate->kinds(), (std::vector<std::string>{"opened", "data", "closed"}));
    EXPECT_EQ(fp.loop.activeTimers(), 0u) << "the hand-off ticks with nothing to hand on";

    auto again = iface("/sys/hidraw2", 0xABC8, 0xCA88, 0xFF03);
    manager.plug(again);
    fp.loop.runPending();
    ASSERT_TRUE(again->input({4}));
    fp.loop.advance(0.002);
    EXPECT_EQ(delegate->kinds(), (std::vector<std::string>{"opened", "data", "closed", "opened", "data"}));
    EXPECT_EQ(delegate->events.back().bytes, std::vector<uint8_t>{4});
}

TEST_F(HidLink, SetUpFailsWithoutAManager) {
    FakeHidManager broken;
    broken.startResult = false;
    KVHIDDevice a(&fp.loop, &broken);
    EXPECT_FALSE(a.initialize(delegate));
    Services& s = fp.services();
    (void)s;
    FakePlatform bare;  // no HID seam at all
    bare.install();
    KVHIDDevice b;
    EXPECT_FALSE(b.initialize(delegate));
}

TEST_F(HidLink, FinalizeClosesTheOpenInterfaceAndReportsIt) {
    auto d = iface("/sys/hidraw1", 0xABC8, 0xCA88, 0xFF03);
    manager.devices = {d};
    start();
    link->finalize();
    EXPECT_EQ(delegate->kinds(), (std::vector<std::string>{"opened", "closed"}));
    EXPECT_FALSE(d->isOpen());
    EXPECT_FALSE(manager.started);
}

TEST_F(HidLink, FindDeviceOpensTheFirstDeviceOfTheFirstVendorOnly) {
    start();
    manager.started = false;  // offered to nobody: findDevice copies them itself
    auto other = iface("/sys/hidraw1", 0xABC9, 0xCA89, 0xFF03);
    auto mine = iface("/sys/hidraw2", 0xABC8, 0xCA88, 0xFF03);
    manager.devices = {other, mine};
    link->findDevice();
    EXPECT_EQ(other->opens, 0);
    EXPECT_EQ(link->gIOHIDDev(), mine);
}

}  // namespace
}  // namespace mc::test
