// Arbitrary "/fwservice", "/TmlSettings" and "/TmlPois" answers. Byte 0 picks the reader (0: the
// firmware answer, 1: the settings answer, 2: the POI answer); the rest is the answer. A refused
// answer leaves the device tree as it was, and every tree the readers make can be written back
// as a request body. Nothing may crash or hang.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Common/debug.h"
#include "REST/PellumProtocol.h"

namespace pt = boost::property_tree;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    pt::ptree device;
    device.put("device.serial", "S1");
    device.put("tml.DeviceSettings.a", "1");
    device.put("tml.WayPoints.WayPoint.Name", "p");
    const pt::ptree before = device;
    switch (data[0] % 3) {
    case 0:
        (void)Vivoda::Pellum::parseFirmwareAnswer(text);
        break;
    case 1:
        if (!Vivoda::Pellum::applySettingsAnswer(device, text) && device != before)
            std::abort();
        (void)Vivoda::Pellum::settingsRequestBody(device);
        break;
    default:
        if (!Vivoda::Pellum::applyPoisAnswer(device, text) && device != before)
            std::abort();
        (void)Vivoda::Pellum::poisRequestBody(device);
        break;
    }
    return 0;
}
