// A watch of the family on the library's NSP host over the simulated watch (in-process
// loopback, USB framing).
#pragma once

#include "Device/Kestiva/KestivaDevice.h"
#include "tests/Device/NspDeviceRig.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace WatchTest
{

// The family base with fixed sizes: the persistent-memory area is what follows 262144 in an
// external flash of `extFlashSize` bytes.
class TestWatch : public KestivaDevice
{
  public:
    TestWatch(std::shared_ptr<Duraridev::NspHost> host, std::uint32_t extFlashSize)
        : KestivaDevice(std::move(host)), mExtFlashSize(extFlashSize)
    {
        mPMemAreaLength = extFlashSize - kPMemAreaStart;
    }
    std::uint32_t getRamSize() override { return 64 * 1024; }
    std::uint32_t getFlashSize() override { return 256 * 1024; }
    std::uint32_t getExtFlashSize() override { return mExtFlashSize; }
    DeviceResult loadSettings(boost::property_tree::ptree&) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult saveSettings(const boost::property_tree::ptree&) override
    {
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    }
    DeviceResult loadDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }

  private:
    std::uint32_t mExtFlashSize;
};

struct WatchRig {
    explicit WatchRig(Sim::NspSimConfig config = {}, std::uint32_t timeout = 2000) : rig(withSizes(config))
    {
        Task::setDefaultTimeoutProvider([timeout] { return std::optional<std::uint32_t>(timeout); });
        device = std::make_unique<TestWatch>(rig.host, rig.sim.device().areaSize(Sim::SimArea::ExtFlash));
    }
    static Sim::NspSimConfig withSizes(Sim::NspSimConfig config)
    {
        config.extFlashSize = std::max<std::uint32_t>(config.extFlashSize, 2 * KestivaDevice::kPMemAreaStart);
        return config;
    }
    Sim::NspSimDevice& sim() { return rig.sim.device(); }
    Sim::NspSimWatch& watch() { return rig.sim.device().watch(); }
    std::size_t count(std::uint8_t id, std::uint8_t sub) { return sim().requestCount(id, sub); }
    // The last request of that id and sub-id.
    Sim::SimRequest last(std::uint8_t id, std::uint8_t sub)
    {
        const auto all = sim().requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->header.Id == id && it->header.SubId == sub)
                return *it;
        ADD_FAILURE() << "no request " << int(id) << "/" << int(sub);
        return {};
    }

    DeviceTest::NspDeviceRig rig;
    std::unique_ptr<TestWatch> device;
};

} // namespace WatchTest
