// A ZuntDevice on the library's NSP host over the simulated Zunt watch (in-process loopback),
// with the process's log library in a scratch data directory.
#pragma once

#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Storage/LogLibrary.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimZunt.h"

#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ZuntTest
{

using Bytes = std::vector<std::uint8_t>;

// The data-area and point-of-interest operations answered as a watch without any: the whole
// load and save run through them. `areas` is what getTmlBinaryAreas adds.
class TestZunt : public ZuntDevice
{
  public:
    using ZuntDevice::ZuntDevice;
    DeviceResult getTmlBinaryAreas(boost::property_tree::ptree& tree) override
    {
        ++areaReads;
        if (!areas.empty())
            tree.add_child("tml.BinaryDataAreas", areas);
        return DEVICE_RESULT_OK;
    }
    DeviceResult loadTmlPOIs(boost::property_tree::ptree&) override { return poisResult; }
    DeviceResult saveTmlPOIs(const boost::property_tree::ptree&) override { return DEVICE_RESULT_OK; }
    DeviceResult handleQVServiceCustomModes(const boost::property_tree::ptree&,
                                            boost::property_tree::ptree&) override
    {
        ++customModeConversions;
        return DEVICE_RESULT_OK;
    }

    boost::property_tree::ptree areas;
    DeviceResult poisResult = DEVICE_RESULT_OK;
    int areaReads = 0;
    int customModeConversions = 0;
};

inline Sim::NspSimConfig zuntConfig()
{
    Sim::NspSimConfig config;
    config.name = "Zunt";
    config.serial = "1234";
    config.hardware = {66, 0, 0};
    return config;
}

// The persistent memory: byte i is (i * 7 + 3) & 0xFF.
inline Bytes patternPMem(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    return bytes;
}

struct ZuntRig {
    explicit ZuntRig(Sim::SimZuntState state = {}, Sim::NspSimConfig config = zuntConfig())
        : rig(config), data("zunt_data_")
    {
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(2000); });
        Sim::installZuntWatch(rig.sim.device(), state);
        rig.sim.device().watch().setPMem(patternPMem(4096));
        library()->setOptions(Vermila::LogLibrary::LIBRARY_NO_TML_CONVERSION);
        library()->setDataPath(boost::filesystem::path(data.path().string()));
        // A fresh index: the scratch directory has none.
        library()->load();
        device = std::make_unique<TestZunt>(rig.host);
    }
    ~ZuntRig() { device.reset(); }

    static Vermila::LogLibrary* library() { return Vermila::LogLibrary::appInstance(); }
    void install(const Sim::SimZuntState& state) { Sim::installZuntWatch(rig.sim.device(), state); }
    Sim::NspSimDevice& sim() { return rig.sim.device(); }
    std::size_t count(std::uint8_t id, std::uint8_t sub) { return sim().requestCount(id, sub); }
    // The path writes the watch received, as TML text.
    std::vector<std::string> pathWrites()
    {
        std::vector<std::string> out;
        for (const auto& blob : sim().files().pathWrites())
            out.push_back(Sim::decodeZuntBlob(blob));
        return out;
    }

    DeviceTest::NspDeviceRig rig;
    TestSupport::TempDir data;
    std::unique_ptr<TestZunt> device;
};

} // namespace ZuntTest
