// The ACW profile decoder: byte 0 and 1 of the input are the system data's leading and trailing
// lengths, byte 2 the model code, the rest one profile in profile order.
#include "Device/DiveZar/ACWDevice/ACWDevice.h"
#include "Device/DiveZar/oldsdk/Debugold.h"

#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    Tuvaro::ErrorLogger::enable(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    static auto device = std::make_unique<ACWDevice>(NspExtendedDeviceInfo(), nullptr);
    SysData sys;
    sys.m_startProfileLen = data[0];
    sys.m_endProfileLen = data[1];
    device->setModelCode(data[2]);
    // The reader's buffer holds at most 8192 bytes; the decoder sees exactly the profile.
    std::vector<std::uint8_t> profile(data + 3, data + std::min<std::size_t>(size, 3 + 8192));
    Tuvaro::DiveProfile dive(0.3048, 1.0, 1.0);
    boost::property_tree::ptree log;
    device->fillProfile(dive, sys, profile.data(), static_cast<unsigned short>(profile.size()), log);
    return 0;
}
