// A benchmark's driver script on a private desktop of its own
// (tests/integration/scripts/run_with_desktop.sh), spoken to over its stdin and stdout, one line
// a message; its stderr goes to a log that an error report quotes. The driver ends at the end of
// its input; whatever is left of the desktop after 30 s is ended by its process group's id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class DesktopStack {
public:
    // Runs /usr/bin/python3 `script` `arguments...` on the desktop. `logPrefix` names the log
    // file in /tmp.
    DesktopStack(const std::string& script, const std::vector<std::string>& arguments, const std::string& logPrefix) {
        std::string logTemplate = "/tmp/" + logPrefix + "-XXXXXX";
        const int logFd = mkstemp(logTemplate.data());
        if (logFd < 0) return;
        logPath_ = logTemplate;
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            for (int fd : {in[0], in[1], logFd})
                if (fd >= 0) close(fd);
            return;
        }
        const std::string source = MC_SOURCE_DIR;
        std::vector<std::string> argv = {source + "/tests/integration/scripts/run_with_desktop.sh", "/usr/bin/python3",
                                         script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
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

    DesktopStack(const DesktopStack&) = delete;
    DesktopStack& operator=(const DesktopStack&) = delete;

    ~DesktopStack() {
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
        if (!logPath_.empty()) std::remove(logPath_.c_str());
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

    // The end of the driver's log, for an error report.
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
