#pragma once
// The concrete classes behind the session controller's collaborator interfaces. Each adapter
// forwards to the class's own operations; the composition (start-up) builds the DevicePorts of
// the process from them.

#include "device/ports/DevicePorts.h"
#include "device/ports/IDataParser.h"

namespace mc {

class Services;

// Fills the parts of `ports` whose concrete classes live in the device and speech subsystems
// (speech client, overlay, typing, ADPCM, SBC, recorder, BLE link, USB link factory).
void addAudioAndLinkPorts(Services& services, DevicePorts& ports);

// The BLE receive queue as the BLE link sees it.
IDataParser* receiveQueueOf(Services& services);

}  // namespace mc
