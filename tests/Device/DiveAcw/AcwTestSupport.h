// Helpers of the ACW dive computer tests: profiles built field by field, a device without a
// port for the decoder, and a device on the ACW simulator.
#pragma once

#include "Device/DiveZar/ACWDevice/ACWDevice.h"
#include "Device/DiveZar/oldsdk/Debugold.h"
#include "tests/Device/DiveAcw/AcwFiles.h"
#include "tests/sim/DiveSimRig.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace AcwTest
{

using Bytes = std::vector<std::uint8_t>;
using ptree = boost::property_tree::ptree;
namespace fs = std::filesystem;

// One profile in profile order (leading part, sample stream, trailing part).
struct Profile {
    std::uint8_t surfaceMinutes = 0;
    std::uint8_t surfaceHours = 0;
    std::uint8_t number = 1;
    std::uint8_t interval = 20;
    std::uint8_t mode = 0x07;
    std::uint8_t startPressure = 100;
    std::uint8_t o2 = 0;
    std::uint8_t byte7 = 5;
    std::uint8_t tempStart = 12;
    std::uint8_t year = 9;
    std::uint8_t month = 5;
    std::uint8_t day = 17;
    std::uint8_t hour = 14;
    std::uint8_t minute = 3;
    Bytes stream = {0x0A, 0x05, 0xF6, 0xFB};
    std::uint8_t tempMax = 10;
    std::uint8_t tempEnd = 11;
    std::uint8_t endPressure = 40;
    std::uint8_t olf = 0x32;
    // Lengths of the fixed parts (the leading part is padded after byte 13, the trailing after
    // byte E + 4).
    unsigned startLen = 14;
    unsigned endLen = 5;

    Bytes bytes() const
    {
        Bytes b = {surfaceMinutes, surfaceHours, number, interval, mode, startPressure, o2,
                   byte7,          tempStart,    year,   month,    day,  hour,          minute};
        b.resize(std::max<std::size_t>(startLen, b.size()), 0x55);
        b.insert(b.end(), stream.begin(), stream.end());
        const Bytes tail = {ACWDevice::DIVE_END_MARK, tempMax, tempEnd, endPressure, olf};
        b.insert(b.end(), tail.begin(), tail.end());
        b.resize(b.size() + (endLen > 5 ? endLen - 5 : 0), 0x66);
        return b;
    }
    // As the device sends it: last byte first.
    Bytes wire() const
    {
        Bytes b = bytes();
        std::reverse(b.begin(), b.end());
        return b;
    }
};

inline SysData sysData(unsigned startLen = 14, unsigned endLen = 5)
{
    SysData s;
    s.m_startProfileLen = static_cast<std::uint8_t>(startLen);
    s.m_endProfileLen = static_cast<std::uint8_t>(endLen);
    return s;
}

// The EEPROM bytes 81..91 that give these fixed-part lengths (word 3 = 0x1234).
inline Bytes sysDataBytes(unsigned startLen = 14, unsigned endLen = 5)
{
    return {0x12, 0x34, 0, 0, static_cast<std::uint8_t>(startLen), static_cast<std::uint8_t>(endLen), 0,
            1,    0,    2, 0};
}

inline NspExtendedDeviceInfo acwInfo(std::uint8_t model = 12)
{
    NspExtendedDeviceInfo info;
    info.name = {'A', 'C', 'W'};
    info.serial = {'0', '0', '1', '2', '3', '4', '5', '6', '7'};
    info.hwVersion = NspVersion(model, 0, 0);
    info.swVersion = NspVersion(3, 0, 0);
    return info;
}

// An ACW device without a port: the decoder and the header need no traffic.
struct OfflineAcw : ACWDevice {
    explicit OfflineAcw(std::uint8_t model = 12) : ACWDevice(acwInfo(model), nullptr) {}
};

// Decodes one profile; the tree is what fillProfile left.
struct Decoded {
    bool ok = false;
    std::shared_ptr<Tuvaro::DiveProfile> profile = std::make_shared<Tuvaro::DiveProfile>(0.3048, 1.0, 1.0);
    ptree log;
};

inline Decoded decode(ACWDevice& device, const Profile& p, SysData s)
{
    Decoded d;
    Bytes b = p.bytes();
    d.ok = device.fillProfile(*d.profile, s, b.data(), static_cast<unsigned short>(b.size()), d.log);
    return d;
}

inline Decoded decode(ACWDevice& device, const Profile& p)
{
    return decode(device, p, sysData(p.startLen, p.endLen));
}

// The device on the simulator: constructed without traffic like the rig's other devices.
struct RigAcw : ACWDevice {
    RigAcw(std::shared_ptr<Duraridev::AcwHost> host, bool) : ACWDevice(std::move(host)) {}
};
using Rig =
    Sim::DiveRig<Sim::AcwSimDevice, Sim::AcwSimConfig, Duraridev::AcwProtocol, Duraridev::AcwHost, RigAcw>;

// The simulator's configuration with these profiles and the system data in place.
inline Sim::AcwSimConfig simWith(const std::vector<Profile>& profiles, std::uint8_t model = 12)
{
    Sim::AcwSimConfig config;
    config.modelCode = model;
    for (const Profile& p : profiles)
        config.profileData.push_back(p.wire());
    return config;
}

} // namespace AcwTest
