#pragma once
// The instance of a class that one of the composition's ports reaches: the instance of the
// Services the port was wired into, never one of another Services. The port's first call takes
// it from that Services (made there by the class's shared operation when it is not there yet);
// from then on it is held weakly, so once that Services has gone, and the instance with it, every
// call finds nothing and nothing is made anew. Any thread; after the first call a call costs an
// atomic load and the lock of a weak reference.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/services.h"

namespace mc {

template <class T>
class WiredInstance {
public:
    // `reach`: the class's shared operation on a given Services (for example
    // NQSocketManager::sharedInstance).
    using Reach = T& (*)(Services&);

    WiredInstance(Services& services, Reach reach) : services_(services.weak_from_this()), reach_(reach) {}
    WiredInstance(const WiredInstance&) = delete;
    WiredInstance& operator=(const WiredInstance&) = delete;

    // The instance, or null once it has gone (or when its Services had gone before the first call).
    std::shared_ptr<T> get() {
        if (!bound_.load(std::memory_order_acquire)) {
            std::lock_guard lock(bindMutex_);
            if (!bound_.load(std::memory_order_relaxed)) {
                if (auto services = services_.lock()) {
                    reach_(*services);
                    instance_ = services->template find<T>();
                }
                services_.reset();
                bound_.store(true, std::memory_order_release);
            }
        }
        return instance_.lock();
    }

    // Calls `operation` on the instance, when there is one.
    template <class... Params, class... Args>
    void call(void (T::*operation)(Params...), Args&&... args) {
        if (auto instance = get()) ((*instance).*operation)(std::forward<Args>(args)...);
    }

    // The instance when a call has taken it already and it is still there; never takes it.
    std::shared_ptr<T> taken() const {
        return bound_.load(std::memory_order_acquire) ? instance_.lock() : nullptr;
    }

private:
    std::weak_ptr<Services> services_;  // until the first call
    Reach reach_;
    std::mutex bindMutex_;
    std::atomic<bool> bound_{false};
    std::weak_ptr<T> instance_;  // written once, before bound_
};

}  // namespace mc
