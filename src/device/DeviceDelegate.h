#pragma once
#include <cstdint>

namespace mc {

// Delegate of the USB link.
class DeviceDelegate {
public:
    virtual ~DeviceDelegate() = default;
    // A receiver's vendor interface was opened; the argument is its vendor ID.
    virtual void idrReaderOpened(uint32_t vendorId) = 0;
    // The open receiver was closed; its vendor ID, or 0 when it can no longer be read.
    virtual void idrReaderClosed(uint32_t vendorId) = 0;
    // One device frame; `withDate` is valid only during the call.
    virtual void idrData(int32_t type, int32_t withLen, const uint8_t* withDate) = 0;
};

}  // namespace mc
