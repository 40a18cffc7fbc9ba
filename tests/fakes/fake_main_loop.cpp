#include "fake_main_loop.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace mc::test {

class FakeMainLoop::FakeTimer final : public Timer, public std::enable_shared_from_this<FakeTimer> {
public:
    FakeTimer(FakeMainLoop* loop, double interval, bool repeats, std::function<void()> fn)
        : loop_(loop), interval_(interval), repeats_(repeats), fn_(std::move(fn)) {}

    void cancel() override {
        if (!valid_) return;
        auto keep = shared_from_this();
        valid_ = false;
        if (loop_) loop_->unschedule(this);
    }

    void fire() override {
        if (!valid_) return;
        auto keep = shared_from_this();
        if (!repeats_) cancel();
        auto fn = fn_;
        fn();
    }

    bool isValid() const override { return valid_; }

    FakeMainLoop* loop_;
    double interval_;
    bool repeats_;
    std::function<void()> fn_;
    bool valid_ = true;
    std::pair<double, uint64_t> key_{};
};

FakeMainLoop::FakeMainLoop(double start) : now_(start), mainThread_(std::this_thread::get_id()) {}

FakeMainLoop::~FakeMainLoop() {
    for (auto& [key, entry] : due_) entry.timer->loop_ = nullptr;
}

void FakeMainLoop::post(std::function<void()> fn) {
    std::lock_guard lock(postMutex_);
    posted_.push_back(std::move(fn));
}

std::shared_ptr<Timer> FakeMainLoop::schedule(double interval, bool repeats, std::function<void()> fn) {
    assert(isMainThread());
    auto timer = std::make_shared<FakeTimer>(this, interval, repeats, std::move(fn));
    timer->key_ = {now_ + interval, sequence_++};
    due_[timer->key_] = Entry{timer};
    return timer;
}

void FakeMainLoop::reschedule(const std::shared_ptr<FakeTimer>& timer) {
    timer->key_ = {timer->key_.first + timer->interval_, sequence_++};
    due_[timer->key_] = Entry{timer};
}

void FakeMainLoop::unschedule(FakeTimer* timer) { due_.erase(timer->key_); }

double FakeMainLoop::now() const { return now_; }

bool FakeMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

int FakeMainLoop::runPending() {
    int ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(postMutex_);
            if (posted_.empty()) return ran;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        fn();
        ++ran;
    }
}

void FakeMainLoop::advance(double seconds) {
    assert(isMainThread());
    const double target = now_ + seconds;
    runPending();
    for (;;) {
        if (due_.empty() || due_.begin()->first.first > target + 1e-9) break;
        auto it = due_.begin();
        auto timer = it->second.timer;
        if (it->first.first > now_) now_ = it->first.first;
        now_ += std::exchange(nextTimerDelay_, 0.0);
        due_.erase(it);
        if (timer->repeats_) {
            // A zero interval would fire forever within one instant.
            assert(timer->interval_ > 0);
            reschedule(timer);
        } else {
            timer->valid_ = false;
        }
        firings_.push_back({now_, timer->interval_, timer->repeats_});
        auto fn = timer->fn_;
        fn();
        runPending();
    }
    now_ = std::max(now_, target);
    runPending();
}

size_t FakeMainLoop::activeTimers() const {
    return due_.size();
}

void FakeMainLoop::delayNextTimer(double seconds) {
    assert(seconds >= 0);
    nextTimerDelay_ = seconds;
}

double FakeMainLoop::nextDue() const {
    return due_.empty() ? -1.0 : due_.begin()->first.first - now_;
}

}  // namespace mc::test
