// A TalvoDevice over the NSP simulator's file system (in-process loopback), made the front
// end's current device, for the Talvo command tests.
#pragma once

#include "tests/zib/ZibTestUtil.h"

#include "Device/Talvo/TalvoDevice.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/sim/NspSimFaults.h"

#include <map>
#include <memory>
#include <string>

namespace ZibTest
{

inline Sim::NspSimConfig talvoSimConfig()
{
    Sim::NspSimConfig config;
    config.name = "Talvo";
    config.serial = "1234";
    return config;
}

class TalvoCommandTest : public FrontEndTest
{
  protected:
    DeviceTest::NspDeviceRig rig{talvoSimConfig()};
    std::shared_ptr<TalvoDevice> device;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        device = std::make_shared<TalvoDevice>(rig.host);
        makeCurrent(device);
        files().addDirectory("0:");
    }
    void TearDown() override
    {
        releaseDevices();
        device.reset();
        FrontEndTest::TearDown();
    }

    Sim::NspSimFiles& files() { return rig.sim.device().files(); }
    Sim::NspSimDevice& sim() { return rig.sim.device(); }
    std::size_t fileRequests(std::uint8_t sub) { return sim().requestCount(16, sub); }

    // Every file of the simulated device below `prefix`, by path.
    std::map<std::string, Bytes> deviceFiles(const std::vector<std::string>& paths)
    {
        std::map<std::string, Bytes> out;
        for (const auto& p : paths)
            if (auto f = files().file(p))
                out[p] = *f;
        return out;
    }
};

} // namespace ZibTest
