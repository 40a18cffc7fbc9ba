#pragma once
// The process's platform and its process-wide instances.
//
// The classes reached through class operations (DataApplication::shareInfo() and the like)
// keep those operations, and each returns the instance held by the installed Services: the
// object the application's composition (app/Composition.h) placed there, or one made there on
// first use. The application installs one Services on the real platform at start-up; a test
// installs a fresh one on fakes (see tests/fakes/fake_platform.h) and throws it away afterwards,
// so no test sees another's state.

#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace mc {

class Services : public std::enable_shared_from_this<Services> {
public:
    explicit Services(Platform platform = {});
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    const Platform& platform() const { return platform_; }

    // Seams that every process has: a null member of the Platform is served by an instance
    // owned here (an in-process notification center, the default settings, a memory-only
    // user-defaults store).
    NotificationCenter& notifications() const;
    Settings& settings() const;
    UserDefaults& userDefaults() const;
    // Seams that must be provided.
    MainLoop& mainLoop() const {
        assert(platform_.mainLoop && "no main loop in this platform");
        return *platform_.mainLoop;
    }

    // The process-wide instance of T, made by `make` on first use. Creation is once-only and
    // safe when the first calls come from several threads; `make` may itself ask for others.
    template <class T, class Make>
    T& get(Make&& make) {
        std::lock_guard lock(mutex_);
        auto& slot = instances_[std::type_index(typeid(T))];
        if (!slot) {
            std::shared_ptr<T> made = make(*this);
            slot = made;
            order_.push_back(slot);
        }
        return *static_cast<T*>(slot.get());
    }
    // The instance of T when one was made or placed, else null; makes nothing.
    template <class T>
    std::shared_ptr<T> find() {
        std::lock_guard lock(mutex_);
        auto it = instances_.find(std::type_index(typeid(T)));
        return it == instances_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // Places an instance made elsewhere (a test's fake of a class).
    template <class T>
    void put(std::shared_ptr<T> instance) {
        std::lock_guard lock(mutex_);
        instances_[std::type_index(typeid(T))] = instance;
        order_.push_back(instance);
    }
    // Places a handle of an object owned elsewhere (the composition's), so that the class's
    // shared operation returns it; its owner takes it back with remove<T>() before it goes.
    template <class T>
    void place(T& object) {
        put(std::shared_ptr<T>(std::shared_ptr<void>(), &object));
    }
    // Forgets the instance of T (made, placed or put); it goes when no one else holds it.
    template <class T>
    void remove() {
        std::shared_ptr<void> gone;
        {
            std::lock_guard lock(mutex_);
            auto it = instances_.find(std::type_index(typeid(T)));
            if (it == instances_.end()) return;
            gone = std::move(it->second);
            instances_.erase(it);
            std::erase(order_, gone);
        }
    }

    // The installed composition; a bare one (no platform) is made on first use when none is.
    static Services& installed();
    static void install(std::shared_ptr<Services> services);
    static std::shared_ptr<Services> current();

private:
    Platform platform_;
    struct Owned;
    std::unique_ptr<Owned> owned_;
    std::recursive_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> instances_;
    std::vector<std::shared_ptr<void>> order_;  // destroyed newest first
};

}  // namespace mc
