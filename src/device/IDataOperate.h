#pragma once
// What the web interface asks of the session controller: the meeting operations, sending the
// pointer resolution of the device record to the mouse, and typing a text into the front
// application.

#include <string>

namespace mc {

class IDataOperate {
public:
    virtual ~IDataOperate() = default;
    virtual void startMeeting() = 0;
    virtual void stopMeeting() = 0;
    virtual void pauseMeeting() = 0;
    virtual void continueMeeting() = 0;
    // Sends the resolution held in DeviceInfo::dpi().
    virtual void writeDPIToDevice() = 0;
    virtual void pasteboardWord(const std::string& text) = 0;
};

}  // namespace mc
