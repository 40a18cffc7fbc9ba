#pragma once
// Child processes for the desktop tests: started with posix_spawn, ended by their process id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace mc::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Starts argv. `withStdin`/`withStdout`: pipes to the child; `inheritFd`: one more descriptor
    // left open in the child under its own number (closed here after the start); `quiet`: the
    // child's stderr goes to /dev/null.
    bool start(const std::vector<std::string>& argv, bool withStdin, bool withStdout, int inheritFd = -1,
               bool quiet = false) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (withStdin && pipe2(in, O_CLOEXEC) != 0) return false;
        if (withStdout && pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (withStdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (withStdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (inheritFd >= 0) fcntl(inheritFd, F_SETFD, 0);  // left open across exec
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (inheritFd >= 0) close(inheritFd);
        if (withStdin) {
            close(in[0]);
            in_ = in[1];
        }
        if (withStdout) {
            close(out[1]);
            out_ = out[0];
            fcntl(out_, F_SETFL, O_NONBLOCK);
        }
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    pid_t pid() const { return pid_; }

    bool writeLine(const std::string& line) {
        std::string s = line + "\n";
        return in_ >= 0 && ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }

    // Reads one line of the child's output, calling `idle` between waits (for example to run
    // the main loop), until `seconds` have passed.
    std::optional<std::string> readLine(double seconds, const std::function<void()>& idle = {}) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (std::chrono::steady_clock::now() > end || out_ < 0) return std::nullopt;
            if (idle) idle();
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, idle ? 5 : 50) > 0) {
                char chunk[4096];
                ssize_t n = ::read(out_, chunk, sizeof chunk);
                if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
                else if (n == 0) {
                    if (buffer_.find('\n') == std::string::npos) return std::nullopt;
                }
            }
        }
    }

    // Everything the child writes until it exits (or `seconds` pass).
    std::string readAll(double seconds, const std::function<void()>& idle = {}) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (out_ >= 0 && std::chrono::steady_clock::now() < end) {
            if (idle) idle();
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                char chunk[4096];
                ssize_t n = ::read(out_, chunk, sizeof chunk);
                if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
                else if (n == 0) break;
            }
        }
        std::string all;
        all.swap(buffer_);
        return all;
    }

    void stop() {
        if (in_ >= 0) close(in_), in_ = -1;
        if (out_ >= 0) close(out_), out_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 200; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    return;
                }
                usleep(10000);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// Reads one line written to a fresh pipe whose write end a child was given.
inline std::optional<std::string> readLineFrom(int fd, double seconds) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

}  // namespace mc::test
