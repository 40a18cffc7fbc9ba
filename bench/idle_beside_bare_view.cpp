// The running application idle beside the web engine's floor: the built program (or the programs
// named in MC_BENCH_APPS) with the mouse connected, and a bare WebKitGTK view
// (bench/bare_web_view: one default web view in a window of the main window's size) loading the
// same home page, one at a time, each on a private desktop of its own, with the stack of the end-to-end
// test around them (bench/idle_beside_bare_view.py on tests/integration/scripts/run_with_desktop.sh).
//
// One repetition is one round: each program in turn (the applications, then the bare view) starts
// with a home of its own, is left alone MC_BENCH_SETTLE_SECONDS (default 10) after its page has
// loaded, and is then watched for MC_BENCH_IDLE_SECONDS (default 60). MC_BENCH_ROUNDS sets the
// rounds (default 3); every program starts on a fresh desktop and stack. Counters, each prefixed by the
// program's label ("app", "bare", or the labels of MC_BENCH_APPS):
//   tree_MiB        the distinct physical pages mapped by the UI process and every process under it
//                   (network, web and sandbox processes), each page counted once, at the window's end
//   ui_MiB, net_MiB, web_MiB, other_MiB
//                   the distinct pages of the UI process, of the network process(es), of the web
//                   process(es) and of the rest (a page two of them share counts in both)
//   ui_anon_MiB, ui_rss_MiB, ui_pss_MiB
//                   the UI process's anonymous memory, resident set and proportional set
//                   (/proc/PID/smaps_rollup)
//   wakeups_per_s   the UI process's main thread: voluntary and involuntary context switches over
//                   the window, per second
//   ui_cpu_pct, tree_cpu_pct
//                   user and system CPU time of the UI process and of the whole tree over the
//                   window, in % of one core
// and for each application, <label>/bare_tree: its tree_MiB over the bare view's.
// Pages are told apart by their frame numbers (/proc/PID/pagemap, which shows them to root);
// where the kernel hides them, the tree's figure is the sum of its processes' Pss and the
// benchmark's label says so. Each round is printed on stderr as it ends, and the medians at the
// end.
//
//   build/bench/bench_idle_beside_bare_view
//   MC_BENCH_APPS=before=/path/a:after=/path/b MC_BENCH_ROUNDS=5 build/bench/bench_idle_beside_bare_view
// The medians of the counters are also in Google Benchmark's own aggregates
// (--benchmark_format=json for the raw values).

#include "desktop_stack.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr double kPageBytes = 4096;
constexpr double kMiB = 1024.0 * 1024.0;

struct Program {
    std::string label;
    std::string kind;  // "app" or "bare"
    std::string path;
};

double envSeconds(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (!text) return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || value < 0) {
        std::fprintf(stderr, "%s=%s is not a number of seconds; %g s it is\n", name, text, fallback);
        return fallback;
    }
    return value;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of /proc/PID/stat after the command name (field 3, the state, is [0]).
std::vector<std::string> statFields(pid_t pid, std::string* comm = nullptr) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    if (comm) *comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// `root` and every process under it.
std::vector<pid_t> processTree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto fields = statFields(pid);
        if (fields.size() > 1) children.emplace(static_cast<pid_t>(std::stol(fields[1])), pid);
    }
    std::vector<pid_t> tree = {root};
    for (size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

// utime + stime, in clock ticks (threads that have ended included); -1 when the process has gone.
long long cpuTicks(pid_t pid) {
    const auto fields = statFields(pid);
    if (fields.size() < 13) return -1;
    return std::stoll(fields[11]) + std::stoll(fields[12]);
}

// The main thread's voluntary + involuntary context switches; -1 when it cannot be read.
long long mainThreadSwitches(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status"));
    long long total = 0;
    int found = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stoll(line.substr(line.find(':') + 1));
            ++found;
        }
    }
    return found == 2 ? total : -1;
}

// A "Name:   N kB" field of /proc/PID/smaps_rollup, in kB; 0 when absent.
std::map<std::string, double> rollup(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::map<std::string, double> fields;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
        fields[line.substr(0, colon)] = std::strtod(line.c_str() + colon + 1, nullptr);
    }
    return fields;
}

// The frame numbers of the pages `pid` maps in memory (mappings with resident pages only: the
// engine reserves tens of GiB of address space it never touches). `hidden` is set when a page
// is present but its frame number reads 0 (the kernel hides them from this reader).
bool framesOf(pid_t pid, std::vector<uint64_t>& frames, bool& hidden) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const int pagemap = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) {
        std::fprintf(stderr, "idle bench: %s/pagemap: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    std::istringstream smaps(readFile(dir + "/smaps"));
    uint64_t start = 0, end = 0;
    std::vector<uint64_t> entries;
    bool ok = true;
    for (std::string line; ok && std::getline(smaps, line);) {
        const char c = line.empty() ? ' ' : line[0];
        const bool header = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) && line.find('-') < line.find(' ');
        if (header) {
            start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
            end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
            continue;
        }
        if (line.rfind("Rss:", 0) != 0 || std::strtod(line.c_str() + 4, nullptr) <= 0) continue;
        for (uint64_t page = start / 4096; page < end / 4096;) {
            const uint64_t n = std::min<uint64_t>(end / 4096 - page, 65536);
            entries.resize(n);
            const ssize_t got = pread(pagemap, entries.data(), n * 8, static_cast<off_t>(page * 8));
            if (got < 0) {
                std::fprintf(stderr, "idle bench: %s/pagemap at %llx: %s\n", dir.c_str(),
                             static_cast<unsigned long long>(page * 4096), std::strerror(errno));
                ok = false;
                break;
            }
            for (ssize_t i = 0; i < got / 8; ++i) {
                const uint64_t e = entries[static_cast<size_t>(i)];
                if (!(e >> 63)) continue;  // not present (swapped or never touched)
                const uint64_t frame = e & ((uint64_t(1) << 55) - 1);
                if (frame == 0) hidden = true;
                else frames.push_back(frame);
            }
            if (got < static_cast<ssize_t>(n * 8)) break;
            page += n;
        }
    }
    close(pagemap);
    return ok;
}

std::string kindOf(pid_t pid, pid_t root) {
    if (pid == root) return "ui";
    std::string comm;
    statFields(pid, &comm);
    if (comm.rfind("WebKitNetwork", 0) == 0) return "net";
    if (comm.rfind("WebKitWebProc", 0) == 0) return "web";
    return "other";
}

double distinctMiB(std::vector<uint64_t>& frames) {
    std::sort(frames.begin(), frames.end());
    return static_cast<double>(std::unique(frames.begin(), frames.end()) - frames.begin()) * kPageBytes / kMiB;
}

struct Sample {
    std::chrono::steady_clock::time_point at;
    long long uiTicks = -1;
    long long switches = -1;
    std::map<pid_t, long long> treeTicks;
};

Sample sample(pid_t root) {
    Sample s;
    s.at = std::chrono::steady_clock::now();
    s.switches = mainThreadSwitches(root);
    s.uiTicks = cpuTicks(root);
    for (pid_t pid : processTree(root)) s.treeTicks[pid] = cpuTicks(pid);
    return s;
}

// One program's figures over one window, or why there are none.
struct Figures {
    std::map<std::string, double> values;  // counter name (without the label) -> value
    std::string method;
    std::string processes;  // "ui 1, net 1, web 1, other 0"
    std::string error;
};

Figures measure(pid_t root, double settle, double window) {
    Figures f;
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const Sample a = sample(root);
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const Sample b = sample(root);
    if (a.switches < 0 || b.switches < 0 || a.uiTicks < 0 || b.uiTicks < 0) {
        f.error = "the program ended during the window";
        return f;
    }
    const double seconds = std::chrono::duration<double>(b.at - a.at).count();
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    long long treeTicks = 0;
    for (const auto& [pid, ticks] : b.treeTicks) {
        if (ticks < 0) continue;
        const auto before = a.treeTicks.find(pid);
        // A process that started within the window counts from its start.
        treeTicks += ticks - (before != a.treeTicks.end() && before->second >= 0 ? before->second : 0);
    }
    f.values["wakeups_per_s"] = static_cast<double>(b.switches - a.switches) / seconds;
    f.values["ui_cpu_pct"] = static_cast<double>(b.uiTicks - a.uiTicks) / tick / seconds * 100;
    f.values["tree_cpu_pct"] = static_cast<double>(treeTicks) / tick / seconds * 100;

    const auto ui = rollup(root);
    f.values["ui_anon_MiB"] = ui.count("Anonymous") ? ui.at("Anonymous") / 1024 : 0;
    f.values["ui_rss_MiB"] = ui.count("Rss") ? ui.at("Rss") / 1024 : 0;
    f.values["ui_pss_MiB"] = ui.count("Pss") ? ui.at("Pss") / 1024 : 0;

    std::map<std::string, std::vector<uint64_t>> frames = {{"ui", {}}, {"net", {}}, {"web", {}}, {"other", {}}};
    std::map<std::string, double> pss = {{"ui", 0}, {"net", 0}, {"web", 0}, {"other", 0}};
    std::map<std::string, int> count = {{"ui", 0}, {"net", 0}, {"web", 0}, {"other", 0}};
    bool hidden = false;
    bool readable = true;
    for (pid_t pid : processTree(root)) {
        const std::string kind = kindOf(pid, root);
        ++count[kind];
        const auto r = rollup(pid);
        pss[kind] += r.count("Pss") ? r.at("Pss") / 1024 : 0;
        readable = framesOf(pid, frames[kind], hidden) && readable;
    }
    if (hidden || !readable) {
        f.method = "pages: sum of Pss (page frame numbers not readable)";
        double tree = 0;
        for (const auto& [kind, mib] : pss) {
            f.values[kind + "_MiB"] = mib;
            tree += mib;
        }
        f.values["tree_MiB"] = tree;
    } else {
        f.method = "pages: distinct page frames (pagemap)";
        std::vector<uint64_t> all;
        for (auto& [kind, list] : frames) {
            all.insert(all.end(), list.begin(), list.end());
            f.values[kind + "_MiB"] = distinctMiB(list);
        }
        f.values["tree_MiB"] = distinctMiB(all);
    }
    f.processes = "ui " + std::to_string(count["ui"]) + ", net " + std::to_string(count["net"]) + ", web " +
                  std::to_string(count["web"]) + ", other " + std::to_string(count["other"]);
    return f;
}

// Every round's figures, by program label, printed as medians when the program ends.
class Summary {
public:
    void add(const std::string& label, const std::map<std::string, double>& values) {
        if (std::find(order_.begin(), order_.end(), label) == order_.end()) order_.push_back(label);
        for (const auto& [name, value] : values) rounds_[label][name].push_back(value);
    }

    ~Summary() {
        if (order_.empty()) return;
        std::fprintf(stderr, "\nMedians over the rounds:\n");
        for (const auto& label : order_) print(label, median(label));
        const auto bare = median("bare");
        for (const auto& label : order_) {
            if (label == "bare" || !bare.count("tree_MiB")) continue;
            const auto m = median(label);
            std::fprintf(stderr, "%s/bare: tree %.3f (%+.1f %%), wake-ups %.2f/s vs %.2f/s, tree CPU %.3f %% vs %.3f %%\n",
                         label.c_str(), m.at("tree_MiB") / bare.at("tree_MiB"),
                         (m.at("tree_MiB") / bare.at("tree_MiB") - 1) * 100, m.at("wakeups_per_s"),
                         bare.at("wakeups_per_s"), m.at("tree_cpu_pct"), bare.at("tree_cpu_pct"));
        }
    }

    static void print(const std::string& label, const std::map<std::string, double>& v) {
        auto at = [&](const char* name) { return v.count(name) ? v.at(name) : 0.0; };
        std::fprintf(stderr,
                     "%-8s tree %7.1f MiB (ui %.1f, net %.1f, web %.1f, other %.1f) | ui anon %.1f rss %.1f pss %.1f MiB"
                     " | main thread %.2f wake-ups/s | cpu ui %.3f %% tree %.3f %%\n",
                     label.c_str(), at("tree_MiB"), at("ui_MiB"), at("net_MiB"), at("web_MiB"), at("other_MiB"),
                     at("ui_anon_MiB"), at("ui_rss_MiB"), at("ui_pss_MiB"), at("wakeups_per_s"), at("ui_cpu_pct"),
                     at("tree_cpu_pct"));
    }

private:
    std::map<std::string, double> median(const std::string& label) const {
        std::map<std::string, double> out;
        const auto it = rounds_.find(label);
        if (it == rounds_.end()) return out;
        for (auto [name, list] : it->second) {
            std::sort(list.begin(), list.end());
            const size_t n = list.size();
            out[name] = n % 2 ? list[n / 2] : (list[n / 2 - 1] + list[n / 2]) / 2;
        }
        return out;
    }

    std::vector<std::string> order_;
    std::map<std::string, std::map<std::string, std::vector<double>>> rounds_;
};

Summary summary;

void IdleBesideBareView(benchmark::State& state, const std::vector<Program>& programs) {
    const double settle = envSeconds("MC_BENCH_SETTLE_SECONDS", 10);
    const double window = envSeconds("MC_BENCH_IDLE_SECONDS", 60);
    static int round = 0;
    for (auto _ : state) {
        ++round;
        std::map<std::string, double> tree;
        std::string method;
        for (const auto& program : programs) {
            // A desktop and stand-ins of its own for every program: each finds the mouse as it is
            // after its first pairing, not as the program before it left it.
            DesktopStack stack(std::string(MC_SOURCE_DIR) + "/bench/idle_beside_bare_view.py",
                               {"--source-dir", MC_SOURCE_DIR}, "mc-bench-idle");
            if (stack.readLine(180) != std::optional<std::string>("ready")) {
                state.SkipWithError(("the stack did not start: " + stack.log()).c_str());
                return;
            }
            std::optional<std::string> line;
            if (stack.send(program.kind + " " + program.path)) line = stack.readLine(300);
            const auto started = nlohmann::json::parse(line.value_or(""), nullptr, false);
            if (!started.is_object() || !started.contains("pid") || !started["pid"].is_number_integer()) {
                state.SkipWithError((program.label + " did not start: " + line.value_or("") + "\n" + stack.log()).c_str());
                return;
            }
            const Figures f = measure(started["pid"].get<pid_t>(), settle, window);
            line.reset();
            if (stack.send("stop")) line = stack.readLine(120);
            if (!f.error.empty() || !line || line->find("\"stopped\"") == std::string::npos) {
                state.SkipWithError((program.label + ": " + (f.error.empty() ? "did not stop: " + line.value_or("") : f.error) +
                                     "\n" + stack.log())
                                        .c_str());
                return;
            }
            for (const auto& [name, value] : f.values) state.counters[program.label + "_" + name] = value;
            tree[program.label] = f.values.at("tree_MiB");
            method = f.method;
            summary.add(program.label, f.values);
            std::fprintf(stderr, "round %d, %s (%s):\n", round, program.label.c_str(), f.processes.c_str());
            Summary::print(program.label, f.values);
        }
        for (const auto& program : programs)
            if (program.kind == "app") state.counters[program.label + "/bare_tree"] = tree[program.label] / tree["bare"];
        state.SetLabel(method);
    }
}

// The applications: MC_BENCH_APPS=label=path[:label=path...], else the one built here as "app";
// then the bare view as "bare".
const int kRegistered = [] {
    std::vector<Program> programs;
    if (const char* list = std::getenv("MC_BENCH_APPS")) {
        std::stringstream in(list);
        std::string item;
        while (std::getline(in, item, ':')) {
            const auto eq = item.find('=');
            if (eq != std::string::npos && item.substr(0, eq) != "bare")
                programs.push_back({item.substr(0, eq), "app", item.substr(eq + 1)});
            else
                std::fprintf(stderr, "MC_BENCH_APPS: %s is not label=path (label not \"bare\"); left out\n", item.c_str());
        }
    }
    if (programs.empty()) programs.push_back({"app", "app", MC_APP_BINARY});
    programs.push_back({"bare", "bare", MC_BARE_VIEW_BINARY});
    const char* rounds = std::getenv("MC_BENCH_ROUNDS");
    const int repetitions = rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 3;
    benchmark::RegisterBenchmark("IdleBesideBareView", IdleBesideBareView, programs)
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
    return 0;
}();

}  // namespace
