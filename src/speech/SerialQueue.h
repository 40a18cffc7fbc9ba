#pragma once
// A serial work queue on a thread of its own: tasks run one at a time, in the order given.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mc {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs the tasks still queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // Queues fn and returns at once.
    void async(std::function<void()> fn);
    // Runs fn on the queue and waits for it; runs it at once when called from the queue itself.
    void sync(const std::function<void()>& fn);
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    // Shared with the thread, which may outlive the queue when it is destroyed by one of its own
    // tasks.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> tasks;
        bool closing = false;
        void run();
    };

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace mc
