#pragma once
// The fake platform a unit test runs on: a virtual-clock main loop, an in-process notification
// center, settings from the shipped defaults (changeable per test), a switchable reachability
// and a memory-only user-defaults store. Further fakes are plugged into `platform` by the test
// before install():
//
//   FakePlatform fp;
//   FakeBleCentral ble;
//   fp.platform.ble = &ble;
//   fp.install();            // installs a fresh Services; uninstalled when fp goes
//   ... DataApplication::shareInfo() now belongs to this test ...

#include <memory>

#include "fake_main_loop.h"
#include "platform/notification_center.h"
#include "platform/platform.h"
#include "platform/reachability.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"

namespace mc::test {

class FakeReachability final : public Reachability {
public:
    bool reachable = true;
    int calls = 0;
    bool isReachable() override {
        ++calls;
        return reachable;
    }
};

class FakePlatform {
public:
    FakePlatform();
    ~FakePlatform();

    FakeMainLoop loop;
    NotificationCenter notifications;
    Settings settings;
    FakeReachability reachability;
    UserDefaults userDefaults;
    Platform platform;

    // Installs a new Services on `platform` and returns it.
    Services& install();
    Services& services();

private:
    std::shared_ptr<Services> services_;
};

}  // namespace mc::test
