#pragma once
// The collaborators of the device link classes (session controller, BLE write queue), each
// reached through the interface of its class. The composition builds one DevicePorts from the
// concrete singletons and puts it into the installed Services before the first
// DataOperate::shareInfo(); a test puts one made of fakes.

#include <functional>
#include <memory>
#include <stdexcept>

#include "device/ports/IAdpcmTools.h"
#include "device/ports/IAppDelegate.h"
#include "device/ports/IBluetoothDataManager.h"
#include "device/ports/IJsParser.h"
#include "device/ports/IJsonTriggerParser.h"
#include "device/ports/IKQZVADAQRecorder.h"
#include "device/ports/IKVHIDDevice.h"
#include "device/ports/INQSocketManager.h"
#include "device/ports/IPasteboardTools.h"
#include "device/ports/IRecordingView.h"
#include "device/ports/ISBCStreamDecoder.h"
#include "platform/services.h"

namespace mc {

struct DevicePorts {
    std::shared_ptr<INQSocketManager> socketManager;
    std::shared_ptr<IRecordingView> recordingView;
    std::shared_ptr<IPasteboardTools> pasteboardTools;
    std::shared_ptr<IAdpcmTools> adpcmTools;
    std::shared_ptr<ISBCStreamDecoder> sbcDecoder;
    std::shared_ptr<IKQZVADAQRecorder> recorder;
    std::shared_ptr<IJsParser> jsParser;
    std::shared_ptr<IAppDelegate> appDelegate;
    std::shared_ptr<IJsonTriggerParser> triggerParser;
    std::shared_ptr<IBluetoothDataManager> bluetooth;
    // Makes a new USB link; the session controller calls it once and owns the result.
    std::function<std::shared_ptr<IKVHIDDevice>()> makeHidDevice;

    // True when every member is present.
    bool complete() const {
        return socketManager && recordingView && pasteboardTools && adpcmTools && sbcDecoder && recorder &&
               jsParser && appDelegate && triggerParser && bluetooth && makeHidDevice;
    }

    // Puts `ports` into `services`.
    static void install(Services& services, DevicePorts ports) {
        services.put(std::make_shared<DevicePorts>(std::move(ports)));
    }
    // The ports put into `services`; throws std::logic_error when none (or an incomplete set)
    // were put.
    static DevicePorts& of(Services& services) {
        auto& ports = services.get<DevicePorts>([](Services&) -> std::shared_ptr<DevicePorts> {
            throw std::logic_error("the device link ports were not installed");
        });
        if (!ports.complete()) throw std::logic_error("the device link ports are incomplete");
        return ports;
    }
};

}  // namespace mc
