// The BLE link on the real BlueZ central against a stand-in of bluetoothd on a private bus.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "common/DataApplication.h"
#include "device/BluetoothDataManager.h"
#include "device/IDataParser.h"
#include "fake_log.h"
#include "fake_platform.h"
#include "platform/linux/bluez_central.h"
#include "platform/linux/glib_main_loop.h"

namespace mc::test {
namespace {

constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kDevA = "/org/bluez/hci0/dev_AA_AA_AA_AA_AA_01";
constexpr const char* kDevB = "/org/bluez/hci0/dev_BB_BB_BB_BB_BB_02";
constexpr const char* kHid = "00001812-0000-1000-8000-00805f9b34fb";
constexpr const char* kFff0 = "0000fff0-0000-1000-8000-00805f9b34fb";
constexpr const char* kBattery = "0000180f-0000-1000-8000-00805f9b34fb";
constexpr const char* kCommand = "0783b03e-8535-b5a0-7140-a304d2495cb8";

class Queue final : public IDataParser {
public:
    std::vector<std::vector<uint8_t>> values;
    void addCMDDataToList(std::shared_ptr<const std::vector<uint8_t>> v) override {
        if (v) values.push_back(*v);
    }
};

// The real central as the link sees it, counting the connect chains the link starts per
// peripheral.
class CountingCentral final : public BleCentral {
public:
    explicit CountingCentral(BleCentral& real) : real_(real) {}
    std::map<BlePeripheralId, int> connects;

    void setDelegate(BleCentralDelegate* delegate) override { real_.setDelegate(delegate); }
    BleCentralState state() const override { return real_.state(); }
    std::vector<BlePeripheralId> retrieveConnectedPeripherals(const std::vector<std::string>& services) override {
        return real_.retrieveConnectedPeripherals(services);
    }
    bool isConnected(const BlePeripheralId& peripheral) const override { return real_.isConnected(peripheral); }
    void connect(const BlePeripheralId& peripheral) override {
        ++connects[peripheral];
        real_.connect(peripheral);
    }
    void cancelAllConnections() override { real_.cancelAllConnections(); }
    void setNotify(const BleCharacteristic& c, bool enabled, ValueHandler handler) override {
        real_.setNotify(c, enabled, std::move(handler));
    }
    void writeValue(const BleCharacteristic& c, std::span<const uint8_t> data, BleWriteType type) override {
        real_.writeValue(c, data, type);
    }

private:
    BleCentral& real_;
};

// A child process, ended by its id.
struct Child {
    GPid pid = 0;
    int out = -1;
    ~Child() { stop(); }
    bool start(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        GError* error = nullptr;
        bool ok = g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr,
                                           &pid, nullptr, &out, nullptr, &error);
        if (error) ADD_FAILURE() << error->message;
        g_clear_error(&error);
        return ok;
    }
    std::string readLine() {
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            g_spawn_close_pid(pid);
            pid = 0;
        }
        if (out >= 0) ::close(out), out = -1;
    }
};

// A peer on a bus's socket that accepts every connection and never answers: the client's
// authentication waits. It holds each connection for `holdSeconds`, then closes it; unbind()
// takes its socket file away (for a bus to listen there) while the connections it has stay.
class HungPeer {
public:
    explicit HungPeer(double holdSeconds = 30.0) : hold_(holdSeconds) {}
    ~HungPeer() { stop(); }

    bool start(const std::string& path) {
        path_ = path;
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (listener_ < 0 || path.size() >= sizeof(addr.sun_path)) return false;
        path.copy(addr.sun_path, path.size());
        ::unlink(path.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 16) != 0)
            return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    void unbind() { ::unlink(path_.c_str()); }
    int accepted() const { return accepted_.load(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_), listener_ = -1;
    }

private:
    void serve() {
        using Clock = std::chrono::steady_clock;
        std::vector<std::pair<int, Clock::time_point>> held;
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    held.emplace_back(fd, Clock::now());
                    ++accepted_;
                }
            }
            for (auto it = held.begin(); it != held.end();) {
                const bool due = Clock::now() - it->second > std::chrono::duration<double>(hold_);
                if (due) ::close(it->first);
                it = due ? held.erase(it) : std::next(it);
            }
        }
        for (auto& [fd, when] : held) ::close(fd);
    }

    double hold_;
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
};

class BluezLink : public testing::Test {
protected:
    void SetUp() override {
        if (busAtStart_) {
            ASSERT_NO_FATAL_FAILURE(startBus());
        }
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop = std::make_unique<GlibMainLoop>(context_);
    }

    // The bus daemon (at `address` when it is set, else at an address of its own choosing, kept
    // in `address`), the stand-in on it and the test's control connection.
    void startBus() {
        std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
        if (!address.empty()) args.push_back("--address=" + address);
        ASSERT_TRUE(daemon.start(args));
        const std::string printed = daemon.readLine();
        ASSERT_FALSE(printed.empty());
        if (address.empty()) address = printed;
        ASSERT_TRUE(standin.start({"/usr/bin/python3", MC_BLUEZ_STANDIN, address}));
        ASSERT_EQ(standin.readLine(), "READY");
        GError* error = nullptr;
        control_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_TRUE(control_) << (error ? error->message : "");
    }

    // The bus daemon goes away first (every connection to it closes), then the stand-in.
    void stopBus() {
        daemon.stop();
        standin.stop();
        if (control_) g_object_unref(control_);
        control_ = nullptr;
    }

    void TearDown() override {
        if (control_) {
            // The system's connection is never dropped and nothing is ever scanned for.
            for (const auto& c : calls()) {
                EXPECT_NE(c["method"], "Disconnect") << c.dump();
                EXPECT_NE(c["method"], "StartDiscovery") << c.dump();
                EXPECT_NE(c["method"], "Connect") << c.dump();
            }
        }
        link.reset();
        fp.reset();
        counting.reset();
        central.reset();
        loop.reset();
        if (context_) {
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
        }
        if (control_) g_object_unref(control_);
        standin.stop();
        daemon.stop();
    }

    // Starts the link as the application does, on the central of `centralAddress` (empty: the
    // system bus); the central connects to its bus in the background.
    void startLink() { startLink(address); }
    void startLink(const std::string& centralAddress, bool expectBus = true) {
        central = std::make_unique<BluezCentral>(centralAddress, context_);
        if (expectBus) {
            ASSERT_TRUE(spinUntil([&] { return central->hasBus(); }, 5.0));
        }
        counting = std::make_unique<CountingCentral>(*central);
        fp = std::make_unique<FakePlatform>();
        fp->platform.mainLoop = loop.get();
        fp->platform.ble = counting.get();
        fp->install();
        fp->notifications.addObserver(NOT_BT_CONNECT_SUCCESS, [this](const Notification&) { ++successes; });
        fp->notifications.addObserver(NOT_BT_CONNECT_FAIL, [this](const Notification&) {
            ++fails;
            info()->setDeviceBleState(false);  // as the session controller does
        });
        link = std::make_unique<BluetoothDataManager>(fp->services(), &queue);
        link->scanForPeripherals(true);
    }

    std::shared_ptr<DeviceInfo> info() { return DataApplication::shareInfo().deviceInfo(); }

    GVariant* control(const char* method, GVariant* params) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(control_, "org.bluez", "/", "org.mctest.Control", method, params,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
        g_clear_error(&error);
        return reply;
    }
    void run(const char* method, GVariant* params) {
        if (GVariant* r = control(method, params)) g_variant_unref(r);
    }
    static GVariant* strv(std::vector<const char*> v) {
        v.push_back(nullptr);
        return g_variant_new_strv(v.data(), -1);
    }
    static GVariant* bytes(const std::vector<uint8_t>& b) {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, b.empty() ? nullptr : b.data(), b.size(), 1);
    }
    void addAdapter(bool powered = true) { run("AddAdapter", g_variant_new("(sb)", kAdapterPath, powered)); }
    void addDevice(const char* path, std::vector<const char*> uuids, bool connected = true, bool resolved = true) {
        run("AddDevice", g_variant_new("(s@asbb)", path, strv(uuids), connected, resolved));
    }
    // The mouse's GATT objects: the vendor service with the command characteristic (UUID
    // written as `commandUuid`), and a battery service.
    void addMouseGatt(const char* dev, std::vector<const char*> flags, const char* commandUuid = kCommand,
                      std::vector<uint8_t> initial = {}) {
        const std::string d = dev;
        run("AddService", g_variant_new("(ss)", (d + "/service000c").c_str(), kBattery));
        run("AddCharacteristic", g_variant_new("(ss@as@ay)", (d + "/service000c/char000d").c_str(),
                                               "00002a19-0000-1000-8000-00805f9b34fb", strv({"read", "notify"}),
                                               bytes({0x64})));
        run("AddService", g_variant_new("(ss)", (d + "/service0010").c_str(), kFff0));
        run("AddCharacteristic", g_variant_new("(ss@as@ay)", (d + "/service0010/char0011").c_str(), commandUuid,
                                               strv(flags), bytes(initial)));
    }
    std::string commandPath(const char* dev) { return std::string(dev) + "/service0010/char0011"; }
    bool notify(const std::string& chr, const std::vector<uint8_t>& value) {
        GVariant* r = control("Notify", g_variant_new("(s@ay)", chr.c_str(), bytes(value)));
        bool ok = r && g_variant_get_boolean(g_variant_get_child_value(r, 0));
        if (r) g_variant_unref(r);
        return ok;
    }
    // Sends one notification as soon as the characteristic is notifying.
    bool notifyOnceNotifying(const std::string& chr, const std::vector<uint8_t>& value) {
        bool sent = false;
        return spinUntil([&] { return sent || (sent = notify(chr, value)); });
    }
    nlohmann::json calls() {
        GVariant* r = control("Calls", nullptr);
        if (!r) return nlohmann::json::array();
        const char* text = nullptr;
        g_variant_get(r, "(&s)", &text);
        auto j = nlohmann::json::parse(text);
        g_variant_unref(r);
        return j;
    }
    std::vector<nlohmann::json> callsOf(const std::string& method) {
        std::vector<nlohmann::json> out;
        for (const auto& c : calls())
            if (c["method"] == method) out.push_back(c);
        return out;
    }

    template <class Pred>
    bool spinUntil(Pred done, double seconds = 20.0) {
        const double end = loop->now() + seconds;
        while (!done() && loop->now() < end) {
            loop->iterate(false);
            g_usleep(1000);
        }
        return done();
    }
    void spinFor(double seconds) {
        spinUntil([] { return false; }, seconds);
    }

    bool busAtStart_ = true;  // SetUp starts the bus
    Child daemon, standin;
    std::string address;
    GDBusConnection* control_ = nullptr;
    GMainContext* context_ = nullptr;
    std::unique_ptr<GlibMainLoop> loop;
    std::unique_ptr<BluezCentral> central;
    std::unique_ptr<CountingCentral> counting;
    Queue queue;
    std::unique_ptr<FakePlatform> fp;
    std::unique_ptr<BluetoothDataManager> link;
    int successes = 0, fails = 0;
};

TEST_F(BluezLink, ComesUpAndNotificationsReachTheReceiveQueueInOrder) {
    addAdapter();
    addDevice(kDevA, {kHid, kBattery});
    std::string upper = kCommand;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    addMouseGatt(kDevA, {"read", "write-without-response", "notify"}, upper.c_str(), {0x01, 0x02, 0x03});
    startLink();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));
    EXPECT_TRUE(info()->deviceBleState());
    EXPECT_TRUE(info()->appBleState());
    EXPECT_EQ(fp->userDefaults.string("BLE_SERICE"), kFff0);
    ASSERT_TRUE(spinUntil([&] { return !callsOf("StartNotify").empty(); }));
    EXPECT_EQ(callsOf("StartNotify")[0]["path"], commandPath(kDevA));

    // The reply to the chain's read arrives like a notification.
    ASSERT_TRUE(spinUntil([&] { return queue.values.size() == 1; }));
    EXPECT_EQ(queue.values[0], (std::vector<uint8_t>{1, 2, 3}));

    std::vector<std::vector<uint8_t>> sent = {std::vector<uint8_t>(16, 0xA5), std::vector<uint8_t>(128, 0x11),
                                              {0x9C, 0x00, 0x01}, std::vector<uint8_t>(244, 0x7F)};
    for (const auto& v : sent) ASSERT_TRUE(notify(commandPath(kDevA), v));
    ASSERT_TRUE(spinUntil([&] { return queue.values.size() == 1 + sent.size(); }));
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(queue.values[i + 1], sent[i]) << i;
    // Nothing arrives twice.
    spinFor(0.1);
    EXPECT_EQ(queue.values.size(), 1 + sent.size());
    // The chain read the characteristic once.
    EXPECT_EQ(callsOf("ReadValue").size(), 1u);
}

struct WriteCase {
    std::vector<const char*> flags;
    const char* type;
};

class BluezWrite : public BluezLink, public testing::WithParamInterface<WriteCase> {};

TEST_P(BluezWrite, CommandFrameArrivesWithTheWriteTypeOfTheCharacteristic) {
    addAdapter();
    addDevice(kDevA, {kFff0});
    addMouseGatt(kDevA, GetParam().flags);
    startLink();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));
    const std::vector<uint8_t> frame = {0x0A, 0x03, 0x26, 0x00, 0, 0, 0, 0, 0, 0};
    link->sendData(frame, 10, 1);
    ASSERT_TRUE(spinUntil([&] { return !callsOf("WriteValue").empty(); }));
    auto w = callsOf("WriteValue");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]["path"], commandPath(kDevA));
    EXPECT_EQ(w[0]["args"][0], "0a032600000000000000");
    EXPECT_EQ(w[0]["args"][1], GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Types, BluezWrite,
                         testing::Values(WriteCase{{"write-without-response", "notify"}, "command"},
                                         WriteCase{{"write", "notify"}, "request"},
                                         WriteCase{{"write", "write-without-response", "notify"}, "command"}));

// The mouse refuses writes (BlueZ answers WriteValue with an error): the first failure of a run
// leaves one warning with BlueZ's reason, repeats do not, and a write that goes through starts a
// new run.
TEST_F(BluezLink, WritesTheMouseRefusesLeaveOneWarningPerRun) {
    CapturingLog log;
    addAdapter();
    addDevice(kDevA, {kFff0});
    addMouseGatt(kDevA, {"write-without-response", "notify"});
    startLink();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));
    const std::vector<uint8_t> frame = {0x0A, 0x03, 0x26, 0x00, 0, 0, 0, 0, 0, 0};
    auto writeAndWait = [&](size_t total) {
        link->sendData(frame, 10, 1);
        return spinUntil([&] { return callsOf("WriteValue").size() == total; });
    };
    ASSERT_TRUE(writeAndWait(1));
    spinFor(0.2);
    EXPECT_EQ(log.warnings(), 0u) << "a write that went through";

    run("FailWrites", g_variant_new("(b)", TRUE));
    for (size_t n = 2; n <= 4; ++n) ASSERT_TRUE(writeAndWait(n));
    ASSERT_TRUE(spinUntil([&] { return log.warnings() >= 1; }, 5.0)) << "a refused write left no trace";
    spinFor(0.3);
    ASSERT_EQ(log.warnings(), 1u);
    EXPECT_EQ(log.warnings("WriteValue"), 1u);
    EXPECT_EQ(log.warnings("org.bluez.Error.Failed"), 1u) << "the line gives BlueZ's reason";

    run("FailWrites", g_variant_new("(b)", FALSE));
    ASSERT_TRUE(writeAndWait(5));
    spinFor(0.2);
    run("FailWrites", g_variant_new("(b)", TRUE));
    ASSERT_TRUE(writeAndWait(6));
    EXPECT_TRUE(spinUntil([&] { return log.warnings() == 2; }, 5.0)) << "a new run of failures is said again";
}

TEST_F(BluezLink, DisconnectionPostsFailureAndTheNextPollBringsItBack) {
    addAdapter();
    addDevice(kDevA, {kHid});
    addMouseGatt(kDevA, {"write-without-response", "notify"});
    startLink();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));

    run("SetConnected", g_variant_new("(sb)", kDevA, false));
    ASSERT_TRUE(spinUntil([&] { return fails == 1; }));
    EXPECT_FALSE(info()->deviceBleState());
    spinFor(1.2);
    EXPECT_EQ(fails, 1);  // one failure per disconnection
    EXPECT_EQ(successes, 1);

    // The system connects the mouse again; its services are resolved a little later.
    run("SetConnected", g_variant_new("(sb)", kDevA, true));
    spinFor(1.2);
    EXPECT_EQ(successes, 1);
    addMouseGatt(kDevA, {"write-without-response", "notify"});
    run("SetProperty", g_variant_new("(ssb)", kDevA, "ServicesResolved", true));
    ASSERT_TRUE(spinUntil([&] { return successes == 2; }));
    ASSERT_TRUE(notify(commandPath(kDevA), std::vector<uint8_t>(16, 1)));
    ASSERT_TRUE(spinUntil([&] { return queue.values.size() == 1; }));
}

TEST_F(BluezLink, PowerOffDropsTheLinkAndPowerOnBringsItBack) {
    addAdapter();
    addDevice(kDevA, {kHid});
    addMouseGatt(kDevA, {"write-without-response", "notify"});
    startLink();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));

    run("SetProperty", g_variant_new("(ssb)", kAdapterPath, "Powered", false));
    ASSERT_TRUE(spinUntil([&] { return fails >= 1 && !info()->appBleState(); }));
    EXPECT_FALSE(info()->deviceBleState());
    EXPECT_EQ(central->state(), BleCentralState::poweredOff);

    run("SetProperty", g_variant_new("(ssb)", kAdapterPath, "Powered", true));
    ASSERT_TRUE(spinUntil([&] { return info()->appBleState(); }));
    run("SetConnected", g_variant_new("(sb)", kDevA, true));
    addMouseGatt(kDevA, {"write-without-response", "notify"});
    run("SetProperty", g_variant_new("(ssb)", kDevA, "ServicesResolved", true));
    ASSERT_TRUE(spinUntil([&] { return successes == 2; }));
}

TEST_F(BluezLink, AnotherInputDeviceListedFirstDoesNotKeepTheMouseOut) {
    addAdapter();
    // A keyboard whose path (dev_AA...) sorts before the mouse's (dev_BB...): HID service, a
    // battery service, no command characteristic.
    addDevice(kDevA, {kHid, kBattery});
    run("AddService", g_variant_new("(ss)", (std::string(kDevA) + "/service000c").c_str(), kBattery));
    run("AddCharacteristic", g_variant_new("(ss@as@ay)", (std::string(kDevA) + "/service000c/char000d").c_str(),
                                           "00002a19-0000-1000-8000-00805f9b34fb", strv({"read", "notify"}),
                                           bytes({0x64})));
    addDevice(kDevB, {kHid});
    addMouseGatt(kDevB, {"write-without-response", "notify"});
    startLink();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));
    EXPECT_EQ(link->currPeripheral(), kDevB);
    ASSERT_TRUE(spinUntil([&] { return !callsOf("StartNotify").empty(); }));
    for (const auto& c : callsOf("StartNotify")) EXPECT_EQ(c["path"], commandPath(kDevB));
    EXPECT_TRUE(callsOf("ReadValue").empty());  // no value of a foreign characteristic is read
    ASSERT_TRUE(notify(commandPath(kDevB), std::vector<uint8_t>(16, 2)));
    ASSERT_TRUE(spinUntil([&] { return queue.values.size() == 1; }));

    // The keyboard leaving the system is none of the link's business.
    run("SetConnected", g_variant_new("(sb)", kDevA, false));
    spinFor(1.2);
    EXPECT_EQ(fails, 0);
    EXPECT_TRUE(info()->deviceBleState());

    // When the mouse goes and comes back, the keyboard (back too) does not keep it out.
    run("SetConnected", g_variant_new("(sb)", kDevA, true));
    run("SetConnected", g_variant_new("(sb)", kDevB, false));
    ASSERT_TRUE(spinUntil([&] { return fails == 1; }));
    // Polls look at the keyboard alone meanwhile, one chain per poll.
    const auto before = counting->connects;
    auto chainsSince = [&](const char* dev) {
        return counting->connects[dev] - (before.count(dev) ? before.at(dev) : 0);
    };
    const double windowStart = loop->now();
    spinFor(1.2);
    EXPECT_TRUE(spinUntil([&] { return chainsSince(kDevA) >= 1; }, 5.0)) << "no poll looked at the keyboard";
    const double window = loop->now() - windowStart;
    EXPECT_LE(chainsSince(kDevA), 2 + static_cast<int>(window / BluetoothDataManager::kPollInterval));
    EXPECT_EQ(chainsSince(kDevB), 0) << "the mouse is away";
    EXPECT_EQ(successes, 1);
    run("SetConnected", g_variant_new("(sb)", kDevB, true));
    addMouseGatt(kDevB, {"write-without-response", "notify"});
    run("SetProperty", g_variant_new("(ssb)", kDevB, "ServicesResolved", true));
    ASSERT_TRUE(spinUntil([&] { return successes == 2; }));
    EXPECT_EQ(link->currPeripheral(), kDevB);
}

TEST_F(BluezLink, GattObjectsExportedAgainWhileUpAreFoundAgainWithTheirNotifications) {
    addAdapter();
    addDevice(kDevA, {kHid});
    addMouseGatt(kDevA, {"write-without-response", "notify"});
    startLink();
    ASSERT_TRUE(spinUntil([&] { return successes == 1 && callsOf("StartNotify").size() == 1; }));

    // bluetoothd drops the vendor service and exports it again (a service-changed indication).
    const std::string svc = std::string(kDevA) + "/service0010";
    run("Remove", g_variant_new("(s)", svc.c_str()));
    run("AddService", g_variant_new("(ss)", svc.c_str(), kFff0));
    run("AddCharacteristic", g_variant_new("(ss@as@ay)", commandPath(kDevA).c_str(), kCommand,
                                           strv({"write-without-response", "notify"}), bytes({})));
    ASSERT_TRUE(spinUntil([&] { return callsOf("StartNotify").size() == 2; }));
    ASSERT_TRUE(notifyOnceNotifying(commandPath(kDevA), std::vector<uint8_t>(16, 3)));
    ASSERT_TRUE(spinUntil([&] { return queue.values.size() == 1; }));
    EXPECT_EQ(queue.values[0], std::vector<uint8_t>(16, 3));
    // The link stayed up throughout, and writes reach the new object.
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(fails, 0);
    EXPECT_TRUE(info()->deviceBleState());
    link->sendData({0x0A, 0x03, 0x41, 0, 0, 0, 0, 0, 0, 0}, 10, 1);
    ASSERT_TRUE(spinUntil([&] { return !callsOf("WriteValue").empty(); }));
    EXPECT_EQ(callsOf("WriteValue")[0]["path"], commandPath(kDevA));
}

TEST_F(BluezLink, GattObjectsGoneWhileUpReportTheLinkDownUntilTheyAreBack) {
    addAdapter();
    addDevice(kDevA, {kHid});
    addMouseGatt(kDevA, {"write-without-response", "notify"});
    startLink();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));

    const std::string svc = std::string(kDevA) + "/service0010";
    run("Remove", g_variant_new("(s)", svc.c_str()));
    ASSERT_TRUE(spinUntil([&] { return fails == 1; }));
    EXPECT_FALSE(info()->deviceBleState());
    spinFor(1.2);
    EXPECT_EQ(successes, 1);
    run("AddService", g_variant_new("(ss)", svc.c_str(), kFff0));
    run("AddCharacteristic", g_variant_new("(ss@as@ay)", commandPath(kDevA).c_str(), kCommand,
                                           strv({"write-without-response", "notify"}), bytes({})));
    ASSERT_TRUE(spinUntil([&] { return successes == 2; }));
    ASSERT_TRUE(notifyOnceNotifying(commandPath(kDevA), std::vector<uint8_t>(16, 4)));
    ASSERT_TRUE(spinUntil([&] { return queue.values.size() == 1; }));
    EXPECT_EQ(fails, 1);
}

TEST_F(BluezLink, DaemonThatGoesAwayEndsTheLink) {
    addAdapter();
    addDevice(kDevA, {kHid});
    addMouseGatt(kDevA, {"write-without-response", "notify"});
    startLink();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));
    run("Remove", g_variant_new("(s)", kAdapterPath));
    // The device goes first (its removal posts the failure), the adapter after it.
    ASSERT_TRUE(spinUntil([&] { return fails >= 1 && !info()->appBleState(); }));
    EXPECT_FALSE(info()->deviceBleState());
    EXPECT_EQ(central->state(), BleCentralState::unsupported);
}

// A bus of the test's own at a socket file that the system bus address names, as the system's
// bus daemon listens at one.
class BluezOwnBus : public BluezLink {
protected:
    void SetUp() override {
        char* dir = g_dir_make_tmp("mc-bus-XXXXXX", nullptr);
        ASSERT_TRUE(dir);
        busDir_ = dir;
        g_free(dir);
        socketPath_ = busDir_ + "/system_bus_socket";
        address = "unix:path=" + socketPath_;
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
        BluezLink::SetUp();
    }
    void TearDown() override {
        BluezLink::TearDown();
        hung.stop();
        g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::error_code ec;
        std::filesystem::remove_all(busDir_, ec);
    }
    void addMouse() {
        addAdapter();
        addDevice(kDevA, {kHid});
        addMouseGatt(kDevA, {"write-without-response", "notify"});
    }
    // The process's open sockets: its bus connections.
    static size_t openSockets() {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            n += std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0;
        }
        return n;
    }
    static double cpuSeconds() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    static constexpr double kDeadline = BluezCentral::kConnectDeadlineMs / 1000.0;

    std::string busDir_;
    std::string socketPath_;
    HungPeer hung;
};

// The bus that BlueZ is on is stopped and started again on the same address, as when the system's
// bus daemon restarts: the link goes down as when BlueZ leaves, the process keeps running, and
// the central connects to the new bus at the link's polls and finds BlueZ and the mouse again.
struct BusCase {
    const char* name;
    bool explicitAddress;  // the central is given the address; else it takes the system bus
};
void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

class BluezBusRestart : public BluezOwnBus, public testing::WithParamInterface<BusCase> {};

TEST_P(BluezBusRestart, LinkComesBackOnTheRestartedBus) {
    addMouse();
    startLink(GetParam().explicitAddress ? address : std::string());
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));
    std::optional<size_t> socketsUp;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(testing::Message() << "restart " << round);
        stopBus();
        ASSERT_TRUE(spinUntil([&] { return fails == round; }, 5.0)) << "the link goes down with the bus";
        EXPECT_FALSE(info()->deviceBleState());
        EXPECT_FALSE(info()->appBleState());
        // Without a bus: the process keeps running, polls try the bus without spinning, and the
        // link is reported down once.
        const double cpuBefore = cpuSeconds();
        spinFor(2.5);
        EXPECT_LT(cpuSeconds() - cpuBefore, 0.5) << "CPU seconds used in 2.5 s without a bus";
        EXPECT_EQ(fails, round);
        EXPECT_FALSE(central->hasBus());

        ASSERT_NO_FATAL_FAILURE(startBus());
        addMouse();
        ASSERT_TRUE(spinUntil([&] { return successes == round + 1; }, 10.0)) << "the mouse is connected again";
        EXPECT_TRUE(central->hasBus());
        queue.values.clear();
        ASSERT_TRUE(notifyOnceNotifying(commandPath(kDevA), std::vector<uint8_t>(16, static_cast<uint8_t>(round))));
        ASSERT_TRUE(spinUntil([&] { return queue.values.size() == 1; }));
        EXPECT_EQ(queue.values[0], std::vector<uint8_t>(16, static_cast<uint8_t>(round)));
        link->sendData({0x0A, 0x03, 0x41, 0, 0, 0, 0, 0, 0, 0}, 10, 1);
        ASSERT_TRUE(spinUntil([&] { return !callsOf("WriteValue").empty(); }));
        // One connection to the bus, however often it came back: nothing of the old ones stays.
        if (!socketsUp) {
            socketsUp = openSockets();
        } else {
            EXPECT_TRUE(spinUntil([&] { return openSockets() == *socketsUp; }, 2.0))
                << openSockets() << " sockets open, " << *socketsUp << " after the first restart";
        }
    }
}

// While the bus is away, a peer takes its socket that accepts and never answers (a bus daemon
// that hangs); then a working bus takes over. The attempt on the hung one ends at its deadline,
// and the next reaches the working bus.
TEST_P(BluezBusRestart, LinkComesBackPastABusThatHangs) {
    CapturingLog log;
    addMouse();
    startLink(GetParam().explicitAddress ? address : std::string());
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }));
    stopBus();
    ASSERT_TRUE(spinUntil([&] { return fails == 1; }, 5.0));
    ASSERT_TRUE(hung.start(socketPath_));
    ASSERT_TRUE(spinUntil([&] { return hung.accepted() >= 1; }, 5.0)) << "the central tries the bus";
    hung.unbind();  // what it accepted stays open and silent
    ASSERT_NO_FATAL_FAILURE(startBus());
    addMouse();
    const double back = loop->now();
    ASSERT_TRUE(spinUntil([&] { return successes == 2; }, kDeadline + 4.0))
        << "the mouse is connected again within the deadline of the hung attempt and a poll";
    EXPECT_LT(loop->now() - back, kDeadline + 3.0);
    EXPECT_EQ(log.warnings("did not answer"), 1u) << "the hung attempt says so once";
}

// The application starts while its system bus hangs: the central is made at once, without a
// bus, tries again after each deadline and says so once, and links when a working bus takes over.
class BluezHungStart : public BluezOwnBus {
protected:
    void SetUp() override {
        busAtStart_ = false;
        BluezOwnBus::SetUp();
    }
};

TEST_F(BluezHungStart, StartsAtOnceAndLinksWhenAWorkingBusTakesOver) {
    CapturingLog log;
    ASSERT_TRUE(hung.start(socketPath_));
    const double before = loop->now();
    startLink(std::string(), false);
    EXPECT_LT(loop->now() - before, 1.0) << "seconds the central waited for a bus that hangs";
    EXPECT_FALSE(central->hasBus());
    // Tried again after the first deadline, and said once.
    ASSERT_TRUE(spinUntil([&] { return hung.accepted() >= 2; }, kDeadline + 3.0)) << "no second attempt";
    spinFor(kDeadline + 0.2);
    EXPECT_EQ(log.warnings("did not answer"), 1u);
    EXPECT_EQ(central->state(), BleCentralState::unsupported);
    EXPECT_FALSE(info()->appBleState());

    hung.unbind();
    ASSERT_NO_FATAL_FAILURE(startBus());
    addMouse();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }, kDeadline + 4.0)) << "the mouse links on the working bus";
    EXPECT_TRUE(info()->appBleState());
    ASSERT_TRUE(notifyOnceNotifying(commandPath(kDevA), std::vector<uint8_t>(16, 7)));
    ASSERT_TRUE(spinUntil([&] { return queue.values.size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Buses, BluezBusRestart,
                         testing::Values(BusCase{"systemBus", false}, BusCase{"explicitAddress", true}),
                         [](const testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mc::test
