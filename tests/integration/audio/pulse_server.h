#pragma once
// A PulseAudio server of one's own: a private socket in a temporary directory, a pipe source
// "tone" fed with a known tone as the default input, a null sink "out" as the default output.
// Constructing it points this process's PulseAudio clients (and the pactl it runs) at it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace mc::test {

// One period of a 500 Hz tone at 16 kHz.
constexpr int kTonePeriod = 32;
inline int16_t toneSample(int64_t i) {
    return static_cast<int16_t>(
        std::lround(8000.0 * std::sin(2 * M_PI * static_cast<double>(i % kTonePeriod) / kTonePeriod)));
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class PulseServer {
public:
    PulseServer() {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/mc-pulse-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::create_directories(dir_ / "runtime");
        socket_ = dir_ / "native";
        fifo_ = dir_ / "tone";
        const std::string home = "HOME=" + dir_.string();
        const std::string xdg = "XDG_RUNTIME_DIR=" + dir_.string();
        const std::string runtime = "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string();
        const std::string state = "PULSE_STATE_PATH=" + (dir_ / "state").string();
        const std::string native = "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1";
        const std::string pipe =
            "module-pipe-source source_name=tone file=" + fifo_.string() + " format=s16le rate=16000 channels=1";
        std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--disallow-exit",
                                         "--use-pid-file=false",
                                         "--system=false",
                                         "--log-target=stderr",
                                         "--log-level=error",
                                         "-L",
                                         native,
                                         "-L",
                                         pipe,
                                         "-L",
                                         "module-null-sink sink_name=out"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs = {home, xdg, runtime, state, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        ready_ = pid_ > 0 &&
                 waitFor([&] { return fs::exists(socket_) && fs::exists(fifo_); }, std::chrono::milliseconds(30000));
        // This process is the client.
        setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (dir_ / "runtime").c_str(), 1);
    }
    ~PulseServer() {
        end(SIGTERM);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ready() const { return ready_; }

    // Feeds the tone into the pipe source in real time, 32 ms at a time. A chunk that does not fit
    // into the pipe (the source is suspended and reads nothing) is dropped.
    void startTone() {
        tone_ = std::thread([this] {
            const int fd = open(fifo_.c_str(), O_WRONLY);
            if (fd < 0) return;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            std::vector<int16_t> chunk(512);
            int64_t i = 0;
            auto next = std::chrono::steady_clock::now();
            while (!quit_) {
                for (auto& s : chunk) s = toneSample(i++);
                if (write(fd, chunk.data(), chunk.size() * 2) < 0 && errno != EAGAIN) break;
                next += std::chrono::milliseconds(32);
                std::this_thread::sleep_until(next);
            }
            close(fd);
        });
    }
    void stopTone() {
        quit_ = true;
        if (tone_.joinable()) tone_.join();
    }

    // `pactl suspend-source tone 1|0`: a suspended source delivers nothing.
    bool suspendSource(bool suspend) const {
        return std::system(suspend ? "pactl suspend-source tone 1" : "pactl suspend-source tone 0") == 0;
    }
    // The server stops answering (SIGSTOP) or answers again (SIGCONT).
    void freeze(bool frozen) const {
        if (pid_ > 0) kill(pid_, frozen ? SIGSTOP : SIGCONT);
    }
    // The server goes away at once, as when it crashes.
    void crash() { end(SIGKILL); }

    // The number of objects of `kind` ("clients", "source-outputs", "sink-inputs") that belong to
    // the application named `app`; -1 when the server cannot be asked.
    int countOf(const std::string& kind, const std::string& app) const {
        FILE* p = popen(("pactl list " + kind + " 2>/dev/null").c_str(), "r");
        if (!p) return -1;
        const std::string wanted = "application.name = \"" + app + "\"";
        int n = 0;
        char line[1024];
        while (fgets(line, sizeof line, p))
            if (std::string(line).find(wanted) != std::string::npos) ++n;
        return pclose(p) == 0 ? n : -1;
    }
    int sourceOutputsOf(const std::string& app) const { return countOf("source-outputs", app); }

    // The server drops every client: it unloads the module that serves them, and lives on.
    void dropClients() const {
        if (std::system("pactl unload-module module-native-protocol-unix >/dev/null 2>&1") != 0) {
            // pactl loses its own connection with the others, and may say so.
        }
    }

    // The number of recording streams the server has.
    int sourceOutputs() const {
        FILE* p = popen("pactl list short source-outputs 2>/dev/null | wc -l", "r");
        if (!p) return -1;
        int n = -1;
        if (fscanf(p, "%d", &n) != 1) n = -1;
        pclose(p);
        return n;
    }

private:
    void end(int signal) {
        // The writer stops first: with no reader left, a write into the pipe would raise SIGPIPE.
        stopTone();
        if (pid_ <= 0) return;
        kill(pid_, signal);
        kill(pid_, SIGCONT);  // a frozen server takes its signal only once it runs again
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::filesystem::path dir_, socket_, fifo_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::thread tone_;
    std::atomic<bool> quit_{false};
};

}  // namespace mc::test
