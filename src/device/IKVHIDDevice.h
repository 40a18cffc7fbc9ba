#pragma once
// What the session controller asks of the USB HID link, which it creates and owns.

#include <cstdint>

namespace mc {

class DeviceDelegate;

class IKVHIDDevice {
public:
    virtual ~IKVHIDDevice() = default;
    // Sets the link up with its delegate; false only when no device manager can be made.
    virtual bool initialize(DeviceDelegate* delegate) = 0;
    // Sends the bytes as one output report (ID 10) when a receiver is open; returns the
    // request's status, or a failure status when none is open.
    virtual int32_t hidWrite(const uint8_t* data, int64_t size) = 0;
};

}  // namespace mc
