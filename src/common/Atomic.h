#pragma once
// Fields that one thread may replace while another reads them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// The functions told of each change of one field; added, removed and told from any thread.
// tell() calls them outside the lock, in the order they were added, so a watcher may store the
// field again or add and remove watchers. A watcher removed while another thread is telling may
// still be called by that telling once.
class ChangeWatchers {
public:
    ChangeWatchers() = default;
    ChangeWatchers(const ChangeWatchers&) = delete;
    ChangeWatchers& operator=(const ChangeWatchers&) = delete;

    // Returns the token that removes it.
    uint64_t add(std::function<void()> watcher) {
        std::lock_guard lock(mutex_);
        watchers_.emplace(++last_, std::make_shared<const std::function<void()>>(std::move(watcher)));
        return last_;
    }
    void remove(uint64_t token) {
        std::lock_guard lock(mutex_);
        watchers_.erase(token);
    }
    void tell() const {
        std::vector<std::shared_ptr<const std::function<void()>>> now;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [token, watcher] : watchers_) now.push_back(watcher);
        }
        for (const auto& watcher : now) (*watcher)();
    }

private:
    mutable std::mutex mutex_;
    uint64_t last_ = 0;
    std::map<uint64_t, std::shared_ptr<const std::function<void()>>> watchers_;
};

}  // namespace mc
