#include "platform/services.h"

#include "platform/notification_center.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"

namespace mc {

struct Services::Owned {
    NotificationCenter notifications;
    Settings settings;
    UserDefaults userDefaults;
};

namespace {
std::mutex installMutex;
std::shared_ptr<Services> installedServices;
}  // namespace

Services::Services(Platform platform) : platform_(platform), owned_(std::make_unique<Owned>()) {
    // Without a platform's settings: the shipped defaults alone (no user file, no environment).
    static const std::map<std::string, std::string> noEnvironment;
    if (!platform_.settings) owned_->settings = Settings::load(resourceDir(), "", &noEnvironment);
}

Services::~Services() {
    // Instances may refer to each other: drop the newest first.
    instances_.clear();
    while (!order_.empty()) order_.pop_back();
}

NotificationCenter& Services::notifications() const {
    return platform_.notifications ? *platform_.notifications : owned_->notifications;
}
Settings& Services::settings() const { return platform_.settings ? *platform_.settings : owned_->settings; }
UserDefaults& Services::userDefaults() const {
    return platform_.userDefaults ? *platform_.userDefaults : owned_->userDefaults;
}

Services& Services::installed() {
    std::lock_guard lock(installMutex);
    if (!installedServices) installedServices = std::make_shared<Services>();
    return *installedServices;
}

std::shared_ptr<Services> Services::current() {
    std::lock_guard lock(installMutex);
    return installedServices;
}

void Services::install(std::shared_ptr<Services> services) {
    std::shared_ptr<Services> old;
    {
        std::lock_guard lock(installMutex);
        old = std::move(installedServices);
        installedServices = std::move(services);
    }
    // The old composition is destroyed here, outside the lock: its instances may ask for
    // installed() while they go.
}

}  // namespace mc
