#include "fake_platform.h"

namespace mc::test {

FakePlatform::FakePlatform() {
    static const std::map<std::string, std::string> noEnvironment;
    settings = Settings::load(resourceDir(), "", &noEnvironment);
    platform.mainLoop = &loop;
    platform.notifications = &notifications;
    platform.settings = &settings;
    platform.reachability = &reachability;
    platform.userDefaults = &userDefaults;
}

FakePlatform::~FakePlatform() {
    if (services_ && Services::current() == services_) Services::install(nullptr);
    services_.reset();
}

Services& FakePlatform::install() {
    services_ = std::make_shared<Services>(platform);
    Services::install(services_);
    return *services_;
}

Services& FakePlatform::services() {
    if (!services_) install();
    return *services_;
}

}  // namespace mc::test
