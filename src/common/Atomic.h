#pragma once
// Fields that one thread may replace while another reads them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mc {

// A text that is either unset or a string. get() returns a copy, so the caller's value stays
// valid whatever other threads store meanwhile.
class AtomicText {
public:
    AtomicText() = default;
    AtomicText(const AtomicText&) = delete;
    AtomicText& operator=(const AtomicText&) = delete;

    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        value_.swap(value);
        // The old value is released after the lock, at the end of this scope.
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

// A shared reference that may be replaced while read.
template <class T>
class AtomicRef {
public:
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_.swap(value);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace mc
