#pragma once
// The HID seam on libudev and /dev/hidraw*: enumeration at start and the udev hot-plug monitor
// on the main loop; vendor and product IDs from the HID info (udev's HID_ID until the node is
// open, HIDIOCGRAWINFO once it is), the primary usage from the report descriptor
// (HIDIOCGRDESC); input reports read on the main loop, output reports written to the node,
// feature reports through HIDIOCGFEATURE/HIDIOCSFEATURE. Opening a node never grabs it: the
// system's own drivers keep working.

#include <map>
#include <memory>
#include <string>

#include "platform/hid_manager.h"
#include "platform/liveness.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;
struct udev;
struct udev_monitor;
struct udev_device;

namespace mc {

class HidrawManager final : public HidManager {
public:
    // `context` null: the calling thread's thread-default main context.
    explicit HidrawManager(GMainContext* context = nullptr);
    ~HidrawManager() override;
    HidrawManager(const HidrawManager&) = delete;
    HidrawManager& operator=(const HidrawManager&) = delete;

    void setDeviceMatchingCallback(DeviceHandler handler) override { matched_ = std::move(handler); }
    void setDeviceRemovalCallback(DeviceHandler handler) override { removed_ = std::move(handler); }
    void setDeviceMatching(std::optional<int64_t> vendorId) override { vendor_ = vendorId; }
    bool start() override;
    void stop() override;
    std::vector<std::shared_ptr<HidDevice>> copyDevices() const override;

    // Makes the device object of one hidraw udev device (none when it has no node).
    static std::shared_ptr<HidDevice> makeDevice(udev_device* device, GMainContext* context);

private:
    bool matches(const HidDevice& device) const;
    void onMonitor();

    GMainContext* context_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    GSource* monitorSource_ = nullptr;
    GSource* startSource_ = nullptr;
    DeviceHandler matched_, removed_;
    std::optional<int64_t> vendor_;
    std::map<std::string, std::shared_ptr<HidDevice>> devices_;  // by system path
    Liveness<HidrawManager> alive_;
};

}  // namespace mc
