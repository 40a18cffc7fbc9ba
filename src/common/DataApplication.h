#pragma once
// The application-data singleton: owns the one DeviceInfo record and fills it with the
// built-in defaults when it is made.

#include <memory>

#include "common/DeviceInfo.h"

namespace mc {

class Services;
class Settings;

class DataApplication {
public:
    // Makes the record with its defaults; the credentials and the dictation host come from
    // the settings (keys speech_app_id, speech_api_key, speech_api_secret,
    // speech_dictation_host).
    explicit DataApplication(const Settings& settings);

    // The one instance of the installed Services, made on first use (thread-safe).
    static DataApplication& shareInfo();
    // The one instance of `services`.
    static DataApplication& shareInfo(Services& services);

    std::shared_ptr<DeviceInfo> deviceInfo() const { return deviceInfo_.get(); }
    void setDeviceInfo(std::shared_ptr<DeviceInfo> info) { deviceInfo_.set(std::move(info)); }

    // Decodes a fixed hex text into a scratch buffer; stores and reports nothing.
    void test();

private:
    AtomicRef<DeviceInfo> deviceInfo_;
};

}  // namespace mc
