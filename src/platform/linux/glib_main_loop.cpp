#include "platform/linux/glib_main_loop.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace mc {

namespace {

struct Posted {
    std::function<void()> fn;
};

gboolean runPosted(gpointer data) {
    static_cast<Posted*>(data)->fn();
    return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<Posted*>(data); }

class GlibTimer final : public Timer, public std::enable_shared_from_this<GlibTimer> {
public:
    GlibTimer(GMainContext* context, double interval, bool repeats, std::function<void()> fn)
        : context_(context), interval_(interval), repeats_(repeats), fn_(std::move(fn)) {}

    ~GlibTimer() override = default;

    void start() {
        // Whole milliseconds, rounded up: a timer never comes before its interval has passed.
        auto ms = static_cast<guint>(std::ceil(std::max(0.0, interval_ * 1000.0 - 1e-6)));
        source_ = g_timeout_source_new(ms);
        // The loop keeps a scheduled timer alive until it is cancelled or, for a one-shot
        // timer, has fired: the source owns a strong reference, dropped with the source.
        auto* strong = new std::shared_ptr<GlibTimer>(shared_from_this());
        g_source_set_callback(source_, &GlibTimer::onTimeout, strong,
                              [](gpointer p) { delete static_cast<std::shared_ptr<GlibTimer>*>(p); });
        g_source_attach(source_, context_);
    }

    void cancel() override {
        auto keep = shared_from_this();  // destroying the source drops the loop's reference
        valid_ = false;
        detach();
    }

    void fire() override {
        if (!valid_) return;
        auto keep = shared_from_this();
        if (!repeats_) cancel();
        auto fn = fn_;
        fn();
    }

    bool isValid() const override { return valid_; }

private:
    static gboolean onTimeout(gpointer data) {
        auto self = *static_cast<std::shared_ptr<GlibTimer>*>(data);
        if (!self->valid_) return G_SOURCE_REMOVE;
        bool again = self->repeats_;
        if (!again) {
            self->valid_ = false;
            // The source ends by returning G_SOURCE_REMOVE; forget it without destroying it here.
            g_source_unref(self->source_);
            self->source_ = nullptr;
        }
        auto fn = self->fn_;  // the callback may cancel or drop the timer
        fn();
        return again && self->valid_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    void detach() {
        if (source_) {
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
        }
    }

    GMainContext* context_;
    double interval_;
    bool repeats_;
    std::function<void()> fn_;
    GSource* source_ = nullptr;
    bool valid_ = true;
};

}  // namespace

GlibMainLoop::GlibMainLoop(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      loop_(g_main_loop_new(context_, FALSE)),
      mainThread_(std::this_thread::get_id()) {}

GlibMainLoop::~GlibMainLoop() {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void GlibMainLoop::post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runPosted, new Posted{std::move(fn)}, deletePosted);
    g_source_attach(source, context_);  // thread-safe; wakes the context
    g_source_unref(source);
}

std::shared_ptr<Timer> GlibMainLoop::schedule(double interval, bool repeats, std::function<void()> fn) {
    auto timer = std::make_shared<GlibTimer>(context_, interval, repeats, std::move(fn));
    timer->start();
    return timer;
}

double GlibMainLoop::now() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

bool GlibMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void GlibMainLoop::run() { g_main_loop_run(loop_); }

void GlibMainLoop::quit() { g_main_loop_quit(loop_); }

bool GlibMainLoop::iterate(bool mayBlock) { return g_main_context_iteration(context_, mayBlock); }

}  // namespace mc
