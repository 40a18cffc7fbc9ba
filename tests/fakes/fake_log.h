#pragma once
// A log sink that keeps every line, installed for its lifetime. Tests read what a failure wrote.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace mc {

class CapturingLog : public log::Sink {
public:
    CapturingLog() : previous_(log::setSink(this)) {}
    ~CapturingLog() override { log::setSink(previous_); }
    CapturingLog(const CapturingLog&) = delete;
    CapturingLog& operator=(const CapturingLog&) = delete;

    void write(log::Level level, const std::string& line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, line);
    }

    std::vector<std::pair<log::Level, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // How many lines of the level contain the text.
    size_t count(log::Level level, const std::string& text) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.first == level && l.second.find(text) != std::string::npos;
        }));
    }
    size_t warnings(const std::string& text = {}) const { return count(log::Level::Warning, text); }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    log::Sink* previous_;
    mutable std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

}  // namespace mc
