// The process's shared system bus taken in the background on a real GLib loop, against a bus
// address where nothing listens, a peer that accepts and never answers, and a bus daemon that
// starts late, as on a loaded machine. Each case runs in a process of its own (GLib keeps the
// shared connection once it has one).
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_log.h"
#include "platform/linux/shared_buses.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

// Runs the thread-default main context until `done` holds or `seconds` have passed.
template <class Pred>
bool spinUntil(Pred done, double seconds) {
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (!done() && g_get_monotonic_time() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return done();
}

// A peer at a socket file that accepts every connection and never answers.
class HungPeer {
public:
    explicit HungPeer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 16) == 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn >= 0) held_.push_back(conn);
            }
        });
    }
    ~HungPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int conn : held_) ::close(conn);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

class BusDaemon {
public:
    bool start(const std::string& address) {
        pid_ = fork();
        if (pid_ == 0) {
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", ("--address=" + address).c_str(), nullptr);
            _exit(127);
        }
        return pid_ > 0;
    }
    ~BusDaemon() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

enum class Peer { Missing, Hung, Late };  // Late: hung for 2 s, then a working bus
struct Case {
    const char* name;
    Peer peer;
    const char* reason;  // in the one warning; null: no warning
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SharedSystemBus : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mc-buses-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        socketPath = dir + "/system_bus_socket";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no_session_bus").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string dir, socketPath;
};

// A bus that is not there is said once, only after kSystemBusWarnAfterMs, with the reason the
// bus gave; one that comes within that time is said nothing of. Start-up never waits for it.
TEST_P(SharedSystemBus, AMissingBusIsSaidOnceAfterAFewSecondsWithItsReason) {
    const Case& c = GetParam();
    CapturingLog log;
    std::unique_ptr<HungPeer> hung;
    if (c.peer != Peer::Missing) {
        hung = std::make_unique<HungPeer>(socketPath);
        ASSERT_TRUE(hung->ok());
    }
    const gint64 began = g_get_monotonic_time();
    SharedBusConnections buses;
    bool told = false;  // what waits for the bus (WebKit's real-time threads) is told when it comes
    buses.whenSystemBus([&] { told = true; });
    const double made = static_cast<double>(g_get_monotonic_time() - began) / 1e6;
    EXPECT_LT(made, 0.5) << "start-up waited for the system bus";
    const double warnAfter = SharedBusConnections::kSystemBusWarnAfterMs / 1000.0;

    BusDaemon daemon;
    if (c.peer == Peer::Late) {  // hangs for 2 s, then a working bus takes the socket over
        spinUntil([] { return false; }, 2.0);
        ::unlink(socketPath.c_str());
        ASSERT_TRUE(daemon.start("unix:path=" + socketPath));
        ASSERT_TRUE(spinUntil([&] { return buses.hasSystemBus(); }, 10.0)) << "never connected to the late bus";
    }
    auto warnings = [&] { return log.warnings("system bus"); };
    spinUntil([&] { return warnings() > 0; }, warnAfter + (c.reason ? 10.0 : 1.0));
    const double warnedAfter = static_cast<double>(g_get_monotonic_time() - began) / 1e6;
    spinUntil([] { return false; }, 2.5);  // no second one
    std::string said;
    for (const auto& [level, line] : log.lines())
        if (level == log::Level::Warning && line.find("system bus") != std::string::npos) said += line + "\n";
    std::printf("%s: %s", c.name, said.empty() ? "no warning\n" : said.c_str());
    EXPECT_EQ(told, buses.hasSystemBus());
    if (!c.reason) {
        EXPECT_EQ(warnings(), 0u) << said;
        EXPECT_TRUE(buses.hasSystemBus());
        return;
    }
    EXPECT_EQ(warnings(), 1u) << said;
    EXPECT_GE(warnedAfter, warnAfter - 0.05) << "warned before the bus had a chance";
    EXPECT_LT(warnedAfter, warnAfter + 3.0);
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_FALSE(buses.hasSystemBus());
}

INSTANTIATE_TEST_SUITE_P(SharedBuses, SharedSystemBus,
                         testing::Values(Case{"Missing", Peer::Missing, "No such file or directory"},
                                         Case{"Hung", Peer::Hung, "did not answer within"},
                                         Case{"Late", Peer::Late, nullptr}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mc
