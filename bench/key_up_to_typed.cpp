// From the voice key's release to the dictated text in another program's entry, on the running
// application: the built program (or the programs named in MC_BENCH_APPS) runs with the stack of
// the end-to-end test on a private desktop of its own (bench/key_up_to_typed.py on
// tests/integration/scripts/run_with_desktop.sh): the mouse is a BlueZ stand-in on a private
// system bus, the back end and the speech service are stand-ins on loopback, and the entry is a
// GTK program that has the focus. Nothing of the application is replaced, so every hop counts:
// the D-Bus notification, the BLE receive worker, the main loop, the end frame over TLS, the
// service's final result, the 0.1 s timer of the final result, the clipboard and the synthetic
// Ctrl+V, and the entry's paste.
//
// One iteration is one dictation (key down, half a second of SBC audio heard by the service, key
// up and the five SBC values with which the mouse flushes its buffer); its time runs from just before the key-up notification to the entry's change, both read
// from CLOCK_MONOTONIC. Counters: end_frame_ms, key-up to the end frame's arrival at the service;
// after_end_frame_ms, from there to the entry's change.
//
// Every repetition starts a fresh stack. To compare builds, name them and interleave:
//   MC_BENCH_APPS=before=/path/a:after=/path/b build/bench/bench_key_up_to_typed
//     --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true
// MC_BENCH_DICTATIONS sets the dictations per repetition (default 10).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// The stack of one repetition: the driver on its private desktop, spoken to over its stdin and
// stdout; its stderr goes to a log printed when something fails. Ended by its process id.
class Stack {
public:
    explicit Stack(const std::string& app) {
        char logTemplate[] = "/tmp/mc-bench-keyup-XXXXXX";
        const int logFd = mkstemp(logTemplate);
        logPath_ = logTemplate;
        int in[2];
        int out[2];
        if (logFd < 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        const std::string source = MC_SOURCE_DIR;
        std::vector<std::string> argv = {source + "/tests/integration/scripts/run_with_desktop.sh",
                                         "/usr/bin/python3",
                                         source + "/bench/key_up_to_typed.py",
                                         "--app",
                                         app,
                                         "--source-dir",
                                         source};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, logFd, 2);
        // Its own process group, so that the whole desktop can be ended by its id.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(logFd);
        toDriver_ = in[1];
        fromDriver_ = out[0];
    }

    ~Stack() {
        if (toDriver_ >= 0) close(toDriver_);  // the driver ends at the end of its input
        if (pid_ > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    kill(-pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (fromDriver_ >= 0) close(fromDriver_);
        std::remove(logPath_.c_str());
    }

    // The driver's next line, within `seconds`.
    std::optional<std::string> readLine(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (fromDriver_ < 0 || left.count() <= 0) return std::nullopt;
            pollfd p{fromDriver_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(fromDriver_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return toDriver_ >= 0 && write(toDriver_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The driver's log, for an error report.
    std::string log() const {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
    }

private:
    pid_t pid_ = -1;
    int toDriver_ = -1;
    int fromDriver_ = -1;
    std::string buffer_;
    std::string logPath_;
};

void KeyUpToTyped(benchmark::State& state, const std::string& app) {
    Stack stack(app);
    const auto ready = stack.readLine(180);
    if (ready != std::optional<std::string>("ready")) {
        state.SkipWithError(("the stack did not start: " + stack.log()).c_str());
        return;
    }
    double endFrameMs = 0;
    double afterEndFrameMs = 0;
    for (auto _ : state) {
        std::optional<std::string> line;
        if (stack.send("dictate")) line = stack.readLine(60);
        const auto result = nlohmann::json::parse(line.value_or(""), nullptr, false);
        if (!result.is_object() || result.value("text", "") != "Please write this down.") {
            state.SkipWithError(("the dictation did not end typed: " + line.value_or("") + "\n" + stack.log()).c_str());
            break;
        }
        const double keyUp = result["key_up"].get<double>();
        const double endFrame = result["end_frame"].get<double>();
        const double typed = result["typed"].get<double>();
        state.SetIterationTime((typed - keyUp) / 1e9);
        endFrameMs += (endFrame - keyUp) / 1e6;
        afterEndFrameMs += (typed - endFrame) / 1e6;
    }
    state.counters["end_frame_ms"] = benchmark::Counter(endFrameMs, benchmark::Counter::kAvgIterations);
    state.counters["after_end_frame_ms"] = benchmark::Counter(afterEndFrameMs, benchmark::Counter::kAvgIterations);
}

// One benchmark per program: MC_BENCH_APPS=label=path[:label=path...], else the one built here.
const int kRegistered = [] {
    std::vector<std::pair<std::string, std::string>> apps;
    if (const char* list = std::getenv("MC_BENCH_APPS")) {
        std::stringstream in(list);
        std::string item;
        while (std::getline(in, item, ':')) {
            const auto eq = item.find('=');
            if (eq != std::string::npos) apps.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
    }
    if (apps.empty()) apps.emplace_back("built", MC_APP_BINARY);
    const char* dictations = std::getenv("MC_BENCH_DICTATIONS");
    const int iterations = dictations && std::atoi(dictations) > 0 ? std::atoi(dictations) : 10;
    for (const auto& [label, path] : apps)
        benchmark::RegisterBenchmark(("KeyUpToTyped/" + label).c_str(), KeyUpToTyped, path)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace
