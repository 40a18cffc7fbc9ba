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

#include "desktop_stack.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

void KeyUpToTyped(benchmark::State& state, const std::string& app) {
    DesktopStack stack(std::string(MC_SOURCE_DIR) + "/bench/key_up_to_typed.py",
                       {"--app", app, "--source-dir", MC_SOURCE_DIR}, "mc-bench-keyup");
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
