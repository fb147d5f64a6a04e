// A real ZuntDevice on the simulated Zunt watch (in-process loopback) with its path descriptors
// loaded from the Zunt test descriptor set, and the log library (where the area images live)
// in a scratch data directory.
#pragma once

#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Storage/LogLibrary.h"
#include "tests/Device/Kestiva/Zunt/ZuntRig.h"
#include "tests/Device/Kestiva/ZuntData/ZuntTestSupport.h"
#include "tests/TestSupport.h"

#include <memory>

namespace ZibTest
{

struct SimZuntWatch {
    SimZuntWatch() : rig(ZuntTest::zuntConfig()), data("zib_zunt_")
    {
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(2000); });
        Sim::installZuntWatch(rig.sim.device(), {});
        rig.sim.device().watch().setPMem(std::vector<std::uint8_t>(65536, 0));
        rig.sim.device().files().setStream(Sim::SimStream::PathDescriptor, ZuntTest::zuntDescriptorBlob());
        auto* library = Vermila::LogLibrary::appInstance();
        library->setOptions(Vermila::LogLibrary::LIBRARY_NO_TML_CONVERSION);
        library->setDataPath(boost::filesystem::path(data.path().string()));
        library->load();
        device = std::make_shared<ZuntDevice>(rig.host);
    }
    Sim::NspSimDevice& sim() { return rig.sim.device(); }

    DeviceTest::NspDeviceRig rig;
    TestSupport::TempDir data;
    std::shared_ptr<ZuntDevice> device;
};

} // namespace ZibTest
