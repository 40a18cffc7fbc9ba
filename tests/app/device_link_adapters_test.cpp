#include <gtest/gtest.h>

#include "app/DeviceLinkAdapters.h"
#include "device/DataOperate.h"
#include "fake_device_ports.h"
#include "fake_platform.h"
#include "platform/services.h"

namespace mc::test {
namespace {

// The session controller on the real speech client and recorder goes down with the process's
// Services (uninstalled first, then destroyed). It lets go of the client and the recorder as
// it goes, after they may have gone themselves: it must not make them again, on a Services that
// is no longer there.
TEST(DeviceLinkAdapters, ControllerGoesDownAfterTheSpeechClientAndRecorderWithoutRemakingThem) {
    {
        FakeDevicePorts fakes;
        FakePlatform fp;
        Services& services = fp.install();
        DevicePorts real;
        addAudioAndLinkPorts(services, real);
        DevicePorts ports = fakes.ports();
        ports.socketManager = real.socketManager;
        ports.recorder = real.recorder;
        DevicePorts::install(services, ports);
        DataOperate::shareInfo();
        fp.loop.runPending();
    }
    EXPECT_EQ(Services::current(), nullptr) << "a Services was made while the old one went down";
    Services::install(nullptr);
}

}  // namespace
}  // namespace mc::test
