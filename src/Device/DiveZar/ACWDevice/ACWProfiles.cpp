// ACWDevice: the system data and the profile list, read once per device object.
#include "Device/DiveZar/ACWDevice/ACWDevice.h"

#include "Common/debug.h"
#include "Device/DiveZar/oldsdk/Debugold.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <vector>

namespace
{
// System data: 11 bytes at EEPROM 0x51
//   0-1 word 3 (big-endian), 2-3 unused, 4 start length, 5 end length, 6-7 word 2, 8-9 word 4,
//   10 unused
constexpr std::uint32_t kSysDataAddress = 0x51;
constexpr std::uint32_t kSysDataLength = 11;
} // namespace

// Passes straight to AcwEndDevice; readProfiles calls this once per reading, then readNextProfile
// until the returned length is 0 or result is no longer DEVICE_RESULT_OK.
std::uint16_t ACWDevice::readFirstProfile(std::uint8_t* buffer, int& result)
{
    return AcwEndDevice::readFirstProfile(buffer, result);
}

std::uint16_t ACWDevice::readNextProfile(std::uint8_t* buffer, int& result)
{
    return AcwEndDevice::readNextProfile(buffer, result);
}

// Fills sysData only after the whole 11-byte read succeeded; on a failed read it returns false and
// sysData keeps what it held.
bool ACWDevice::readSysData(SysData& sysData)
{
    std::uint8_t b[kSysDataLength] = {};
    if (readEeprom(kSysDataAddress, b, kSysDataLength) != DEVICE_RESULT_OK)
        return false;
    sysData.m_startProfileLen = b[4];
    sysData.m_endProfileLen = b[5];
    sysData.m_sysWord3 = static_cast<std::uint16_t>(makeWord(b[0], b[1]));
    sysData.m_sysWord1 = 113;
    sysData.m_sysWord2 = static_cast<std::uint16_t>(makeWord(b[6], b[7]));
    sysData.m_sysWord4 = static_cast<std::uint16_t>(makeWord(b[8], b[9]));
    return true;
}

// Decodes every profile the device hands out into m_profiles and one "log" child per profile; a
// read failure part-way clears m_profiles and leaves logs as it was.
bool ACWDevice::readProfiles(ptree& logs)
{
    ptree working;
    SysData sysData;
    if (!VERIFY(readSysData(sysData)))
        return false;
    std::vector<std::uint8_t> buffer(kProfileBufferSize);
    // What this reading adds to `logs`; handed over only when the whole list was read, so a
    // failed reading that is tried again never yields a dive twice.
    ptree added;
    int result = DEVICE_RESULT_OK;
    reportProgress(0.02f);
    std::uint16_t length = readFirstProfile(buffer.data(), result);
    while (length != 0 && result == DEVICE_RESULT_OK) {
        // Clamps to the buffer so the reversal and fillProfile stay inside it; a longer profile is
        // cut to kProfileBufferSize bytes.
        length = std::min<std::uint16_t>(length, kProfileBufferSize);
        // The profile's bytes are reversed in place before decoding.
        std::reverse(buffer.begin(), buffer.begin() + length);
        auto profile = std::make_shared<Tuvaro::DiveProfile>(0.3048, 1.0, 1.0);
        // A profile fillProfile rejects is dropped from both lists; working is cleared either way,
        // so its partial tree never reaches the next profile.
        if (fillProfile(*profile, sysData, buffer.data(), length, working)) {
            m_profiles.push_back(profile);
            added.push_back({"log", working});
        }
        working.clear();
        // Progress grows by one hundredth per kept profile and stops at 0.9, e.g. 45 profiles give
        // 0.45 and 120 give 0.9; 1.0 comes only after a complete read.
        const float p = static_cast<float>(m_profiles.size()) / 100.0f;
        reportProgress(p > 0.9f ? 0.9f : p);
        length = readNextProfile(buffer.data(), result);
    }
    if (result != DEVICE_RESULT_OK) {
        DBG_ERROR("ACWDevice: profile read failed after %zu profiles: %s", m_profiles.size(),
                  getResultStr(static_cast<DeviceResult>(result)));
        m_profiles.clear();
        return false;
    }
    reportProgress(1.0f);
    // Index 0 becomes the last profile read, while the "log" children stay in read order.
    std::reverse(m_profiles.begin(), m_profiles.end());
    for (auto& child : added)
        logs.push_back(std::move(child));
    return true;
}

// After one successful reading it never reads again and adds nothing to logs; a failed reading
// leaves m_profilesRead false, so the next call tries again.
unsigned ACWDevice::getProfileCount(ptree& logs)
{
    if (!m_profilesRead) {
        m_profilesRead = readProfiles(logs);
        if (!m_profilesRead)
            m_profiles.clear();
    }
    return static_cast<unsigned>(m_profiles.size());
}

bool ACWDevice::getProfileTime(Tuvaro::DiveTime& time, unsigned profileNumber) const
{
    if (!VERIFY(profileNumber < m_profiles.size()))
        return false;
    time = m_profiles[profileNumber]->header().m_startTime;
    return true;
}

bool ACWDevice::getProfileInfo(Tuvaro::DiveComputer::ProfileInfo& info, unsigned profileNumber) const
{
    if (!VERIFY(profileNumber < m_profiles.size()))
        return false;
    const auto& header = m_profiles[profileNumber]->header();
    info.m_time = header.m_startTime;
    info.m_numberInSeries = header.m_numberInSeries;
    return true;
}

// The pointer is owned by m_profiles; an out-of-range number trips VERIFY and gives nullptr.
Tuvaro::DiveProfile* ACWDevice::getProfile(unsigned profileNumber)
{
    if (!VERIFY(profileNumber < m_profiles.size()))
        return nullptr;
    return m_profiles[profileNumber].get();
}
