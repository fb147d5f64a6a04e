// The cache through which consecutive matching attempts on one port share one identity query.
//
// Threading: one lookup on the discovery thread owns it; it takes no lock.
#pragma once

#include "Duraridev/Protocol/NspDeviceInfo.h"

#include <cstdint>
#include <memory>
#include <string>

// Shared by the attempts of one device lookup on one port: the first device constructor that
// queries the device stores the answer here, the later ones take it without asking again.
struct DeviceInfoCache {
    bool valid = false;
    std::shared_ptr<NspExtendedDeviceInfo> deviceInfo;
    std::string className;
    std::uint16_t connectionId = 0;

    // Back to the values above.
    void reset()
    {
        valid = false;
        deviceInfo.reset();
        className.clear();
        connectionId = 0;
    }
};
