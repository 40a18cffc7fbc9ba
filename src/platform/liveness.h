#pragma once
// Whether an object is still there, for work that may run after it has gone: a posted task, a
// timer, a GLib source or the reply of an asynchronous call. Main thread (or the one thread the
// object lives on): a handle is read where the object is destroyed, so no lock is needed.
//
//   class Link {
//       Liveness<Link> alive_{this};  // declared last: gone first
//   };
//   loop.post([alive = alive_.ref()] { if (Link* self = alive.get()) self->onTimer(); });
//   g_source_set_callback(source, &onReady, alive_.anchor(), Liveness<Link>::release);
//
// An object whose own destructor may run such work (it cancels calls whose callbacks run at
// once) calls end() first.

#include <memory>
#include <utility>

namespace mc {

// The user data of a C callback that holds a weak reference: lock() gives the object while it is
// there, release() (a GDestroyNotify) frees the data.
template <class T>
struct Anchor {
    static void* make(std::weak_ptr<T> target) { return new std::weak_ptr<T>(std::move(target)); }
    static std::shared_ptr<T> lock(void* data) { return static_cast<std::weak_ptr<T>*>(data)->lock(); }
    static void release(void* data) { delete static_cast<std::weak_ptr<T>*>(data); }
};

template <class T>
class Liveness {
public:
    // A copyable handle to the object: get() gives it, or null once it has gone.
    class Ref {
    public:
        Ref() = default;
        T* get() const {
            auto self = self_.lock();
            return self ? *self : nullptr;
        }
        explicit operator bool() const { return get() != nullptr; }

    private:
        friend class Liveness;
        explicit Ref(std::weak_ptr<T*> self) : self_(std::move(self)) {}
        std::weak_ptr<T*> self_;
    };

    explicit Liveness(T* self) : self_(std::make_shared<T*>(self)) {}
    ~Liveness() { end(); }
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    // From now on every handle finds nothing.
    void end() { *self_ = nullptr; }

    Ref ref() const { return Ref(self_); }

    // For a C callback: new user data holding a handle; of() reads it, release() frees it.
    void* anchor() const { return Anchor<T*>::make(self_); }
    static T* of(void* data) {
        auto self = Anchor<T*>::lock(data);
        return self ? *self : nullptr;
    }
    static void release(void* data) { Anchor<T*>::release(data); }

private:
    std::shared_ptr<T*> self_;
};

}  // namespace mc
