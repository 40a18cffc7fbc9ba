#pragma once
// The HID seam: the HID interfaces of the system, their arrival and departure, and reports to
// and from one interface.
//
// Every callback runs on the main thread. A device object stands for one HID interface (one
// hidraw node) for as long as it is attached: the matched and the removed callbacks of one
// interface hand over the same object, so objects can be compared by identity.
// Real: src/platform/linux/hidraw_manager.h (libudev + /dev/hidraw). Fake:
// tests/fakes/fake_hid_manager.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mc {

// Status codes, numbered as the link reports them.
namespace hidStatus {
inline constexpr int32_t success = 0;
inline constexpr int32_t error = static_cast<int32_t>(0xE00002BC);         // general failure
inline constexpr int32_t noDevice = static_cast<int32_t>(0xE00002C0);      // the device is gone
inline constexpr int32_t notPrivileged = static_cast<int32_t>(0xE00002C1);  // no access
inline constexpr int32_t badArgument = static_cast<int32_t>(0xE00002C2);
inline constexpr int32_t exclusiveAccess = static_cast<int32_t>(0xE00002C5);
inline constexpr int32_t notOpen = static_cast<int32_t>(0xE00002CD);
}  // namespace hidStatus

enum class HidReportType : int32_t { input = 0, output = 1, feature = 2 };

// Keys of the device properties.
inline constexpr const char* kHidVendorID = "VendorID";
inline constexpr const char* kHidProductID = "ProductID";
inline constexpr const char* kHidPrimaryUsagePage = "PrimaryUsagePage";
inline constexpr const char* kHidPrimaryUsage = "PrimaryUsage";
inline constexpr const char* kHidProduct = "Product";

class HidDevice {
public:
    // The bytes of one input report; valid only during the call. With numbered reports the
    // first byte is the report ID.
    using InputReportHandler = std::function<void(std::span<const uint8_t> report)>;

    virtual ~HidDevice() = default;

    // A name that stays the same while the interface is attached (the udev system path).
    virtual std::string identifier() const = 0;

    // An integer property ("VendorID", "ProductID", "PrimaryUsagePage", "PrimaryUsage"); none
    // when the interface does not have it. The usage page may need the device to be open.
    virtual std::optional<int64_t> intProperty(const std::string& key) const = 0;
    // A text property ("Product").
    virtual std::optional<std::string> stringProperty(const std::string& key) const = 0;

    // Opens the interface without taking it away from the system's own drivers.
    virtual int32_t open() = 0;
    virtual int32_t close() = 0;
    virtual bool isOpen() const = 0;

    // Input reports of the open interface, each truncated to `maxSize` bytes. An empty handler
    // stops them.
    virtual void setInputReportHandler(size_t maxSize, InputReportHandler handler) = 0;

    // Sends one report. With a report ID other than 0 the bytes go out with that ID first:
    // bytes whose first byte already is the ID are sent as they are.
    virtual int32_t setReport(HidReportType type, uint8_t reportId, std::span<const uint8_t> data) = 0;
    // Reads one report into `buffer`; returns the number of bytes read, or a negative status.
    virtual int32_t getReport(HidReportType type, uint8_t reportId, std::span<uint8_t> buffer) = 0;
};

class HidManager {
public:
    using DeviceHandler = std::function<void(const std::shared_ptr<HidDevice>&)>;

    virtual ~HidManager() = default;

    // Callbacks for interfaces that match (present at start() or attached later) and for
    // interfaces that are removed. Set before start().
    virtual void setDeviceMatchingCallback(DeviceHandler handler) = 0;
    virtual void setDeviceRemovalCallback(DeviceHandler handler) = 0;

    // Limits the interfaces offered to the matching callback to one vendor (none: every HID
    // interface). Takes effect for interfaces offered afterwards.
    virtual void setDeviceMatching(std::optional<int64_t> vendorId) = 0;

    // Starts watching: every matching interface present now is offered on a later turn of the
    // main loop, and every later arrival and removal as it happens. False when the system's
    // device manager cannot be reached.
    virtual bool start() = 0;
    // Stops watching; no callback after this.
    virtual void stop() = 0;

    // The matching interfaces attached now.
    virtual std::vector<std::shared_ptr<HidDevice>> copyDevices() const = 0;
};

}  // namespace mc
