#pragma once
// The main loop on GLib: the thread that creates it is the main thread, and it runs the
// given GMainContext, by default the global default context, which is also the loop GTK runs.

#include <atomic>
#include <thread>

#include "platform/main_loop.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace mc {

class GlibMainLoop final : public MainLoop {
public:
    // `context` null: the global default context.
    explicit GlibMainLoop(GMainContext* context = nullptr);
    ~GlibMainLoop() override;

    void post(std::function<void()> fn) override;
    std::shared_ptr<Timer> schedule(double interval, bool repeats, std::function<void()> fn) override;
    double now() const override;
    bool isMainThread() const override;

    // Runs the loop until quit() (main thread).
    void run();
    void quit();
    // Runs one iteration; `mayBlock` waits for an event. Returns whether anything was dispatched.
    bool iterate(bool mayBlock);

    GMainContext* context() const { return context_; }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread::id mainThread_;
};

}  // namespace mc
