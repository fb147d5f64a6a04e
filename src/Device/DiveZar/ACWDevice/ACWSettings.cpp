// ACWDevice: personal information, recording interval and dive history in device memory, and
// the settings and history trees built from them.
//
// Device memory (every 16-bit value most significant byte first):
//   30 u16 maximum depth of all dives, 1/128 ft    32 u16 total dive time, min
//   34 u16 number of dives                          44 30 bytes personal information text,
//   83 u8 recording interval                           ended by 0 or 0xFF when shorter
//   92 u16 second depth, 1/128 ft                   94 u16 second time, min
#include "Device/DiveZar/ACWDevice/ACWDevice.h"

#include "Common/version.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace
{

// Six bytes: maximum depth, total dive time and number of dives, two bytes each.
constexpr std::uint32_t kHistoryAddress = 30;
constexpr std::uint32_t kHistoryLength = 6;
constexpr std::uint32_t kPersonalInfoAddress = 44;
constexpr std::uint32_t kPersonalInfoLength = 30;
constexpr std::uint32_t kIntervalAddress = 83;
constexpr std::uint32_t kSecondHistoryAddress = 92;
// Four bytes: the second depth and the second time.
constexpr std::uint32_t kSecondHistoryLength = 4;

// A stored word in 1/128 ft to metres: 0x0A00 = 2560 is 20 ft, 6.096 m.
double depthMetres(std::uint8_t high, std::uint8_t low)
{
    return makeWord(high, low) * 0.3048 / 128;
}

// Stored minutes to seconds: 90 gives 5400.
int timeSeconds(std::uint8_t high, std::uint8_t low)
{
    return static_cast<int>(makeWord(high, low)) * 60;
}

// A whole decimal number 0..255 with optional white space around it; 0 for anything else.
std::uint8_t intervalByte(const std::string& text)
{
    // The six characters std::isspace takes in the C locale, checked without a locale.
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isSpace(text[first]))
        ++first;
    while (last > first && isSpace(text[last - 1]))
        --last;
    if (first == last)
        return 0;
    unsigned value = 0;
    const char* begin = text.data() + first;
    const char* end = text.data() + last;
    // from_chars takes no sign, no fraction and no trailing text: " 30\n" gives 30, while "+5",
    // "3.5" and "300" give 0, which saveSettings reads as nothing to write.
    const auto r = std::from_chars(begin, end, value);
    if (r.ec != std::errc() || r.ptr != end || value > 255)
        return 0;
    return static_cast<std::uint8_t>(value);
}

} // namespace

// On a failed read info is left as it was; the copy into a 31-byte array ending in zero gives
// PersonalInfo a terminated text even when all 30 bytes are characters.
DeviceResult ACWDevice::getPersonalInfo(Tuvaro::DiveComputer::PersonalInfo& info)
{
    std::array<std::uint8_t, kPersonalInfoLength> bytes{};
    const DeviceResult r = readEeprom(kPersonalInfoAddress, bytes.data(), kPersonalInfoLength);
    if (r != DEVICE_RESULT_OK)
        return r;
    // 30 bytes without a terminator are a text of 30 characters.
    std::array<char, kPersonalInfoLength + 1> text{};
    std::memcpy(text.data(), bytes.data(), kPersonalInfoLength);
    info = Tuvaro::DiveComputer::PersonalInfo(text.data());
    return DEVICE_RESULT_OK;
}

DeviceResult ACWDevice::setPersonalInfo(const Tuvaro::DiveComputer::PersonalInfo& info)
{
    // The record is zero after its text, so a short text goes out with zero bytes behind it.
    const auto bytes = info.toBytes();
    // Exactly 30 bytes of the buffer from toBytes are sent, whatever the text's length.
    return writeEeprom(kPersonalInfoAddress, bytes.data(), kPersonalInfoLength);
}

// interval must point at one writable byte; the raw byte is returned unchecked.
DeviceResult ACWDevice::getRecordingInterval(std::uint8_t* interval)
{
    return readEeprom(kIntervalAddress, interval, 1);
}

// Any byte is written; saveSettings only calls this with 1..255.
DeviceResult ACWDevice::setRecordingInterval(std::uint8_t interval)
{
    return writeEeprom(kIntervalAddress, &interval, 1);
}

// history is assigned only after both reads succeed; the last constructor argument is passed as 0.
DeviceResult ACWDevice::getDiveHistory(Tuvaro::DiveComputer::DiveHistory& history)
{
    std::uint8_t b[kHistoryLength] = {};
    DeviceResult r = readEeprom(kHistoryAddress, b, kHistoryLength);
    if (r != DEVICE_RESULT_OK)
        return r;
    std::uint8_t c[kSecondHistoryLength] = {};
    r = readEeprom(kSecondHistoryAddress, c, kSecondHistoryLength);
    if (r != DEVICE_RESULT_OK)
        return r;
    history = Tuvaro::DiveComputer::DiveHistory(depthMetres(b[0], b[1]), timeSeconds(b[2], b[3]),
                                                static_cast<int>(makeWord(b[4], b[5])),
                                                depthMetres(c[0], c[1]), timeSeconds(c[2], c[3]), 0);
    return DEVICE_RESULT_OK;
}

// The second write takes the first four of the six zero bytes; if it fails, the first block is
// already zero.
DeviceResult ACWDevice::resetHistory()
{
    const std::uint8_t zeros[kHistoryLength] = {};
    const DeviceResult r = writeEeprom(kHistoryAddress, zeros, kHistoryLength);
    if (r != DEVICE_RESULT_OK)
        return r;
    return writeEeprom(kSecondHistoryAddress, zeros, kSecondHistoryLength);
}

// Fills tree with a "tml" element holding device settings and history; on a failed read it returns
// early, leaving "tml" empty or holding only the settings.
DeviceResult ACWDevice::loadSettings(ptree& tree)
{
    ptree& root = tree.add_child("tml", ptree());
    const std::string name = getName();
    const std::string serial = getSerialNumber();
    int major = 0, minor = 0, patch = 0;
    // Version parts are narrowed to 8, 8 and 16 bits for NspVersion.
    getSoftwareVersion(&major, &minor, &patch);
    const std::string sw = NspVersion(static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor),
                                      static_cast<std::uint16_t>(patch))
                               .toString();

    ptree settings;
    settings.add("DeviceSettings.Device.Name", name);
    settings.add("DeviceSettings.Device.SerialNumber", serial);
    settings.add("DeviceSettings.Device.Info.SW", sw);
    Tuvaro::DiveComputer::PersonalInfo info("");
    DeviceResult r = getPersonalInfo(info);
    if (r != DEVICE_RESULT_OK)
        return r;
    settings.add("DeviceSettings.PersonalInfo", std::string(info.c_str()));
    std::uint8_t interval = 0;
    r = getRecordingInterval(&interval);
    if (r != DEVICE_RESULT_OK)
        return r;
    // Cast so the tree holds a number rather than a character.
    settings.add("DeviceSettings.Customizations.Mode.RecordingInterval", unsigned(interval));
    // put_child assigns into the tml node added above, so root still refers to it and the
    // attributes set at the end land on the same element.
    tree.put_child("tml", settings);

    ptree history;
    history.add("Device.Name", name);
    history.add("Device.SerialNumber", serial);
    history.add("Device.Info.SW", sw);
    Tuvaro::DiveComputer::DiveHistory totals;
    r = getDiveHistory(totals);
    if (r != DEVICE_RESULT_OK)
        return r;
    ptree scuba;
    scuba.add("Type", "Scuba");
    scuba.add("TotalTime", totals.m_totalDiveTime);
    scuba.add("Logs", totals.m_totalDives);
    scuba.add("MaxDepth", totals.m_maximumDepth);
    history.add_child("Histories.History", scuba);
    ptree free;
    free.add("Type", "Free");
    // Free-dive totals are not read from the device; every key is written as 0.
    for (const char* key : {"TotalTime", "Logs", "LongestDive.Time", "LongestDive.Depth", "DeepestDive.Time",
                            "DeepestDive.Depth"})
        free.add(key, 0);
    history.add_child("Histories.History", free);
    tree.add_child("tml.DeviceHistory", history);

    ptree& top = root;
    top.put("<xmlattr>.Version", Vermila::getVersionString());
    top.put("<xmlattr>.Modified", "2013-11-26T10:39:51");
    top.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    top.put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    top.put("<xmlattr>.xmlns", Vermila::kTmlNamespace);
    return DEVICE_RESULT_OK;
}

// Personal information is written before the interval; a failing write stops there, and a tree
// with neither yields DEVICE_RESULT_OK without any write.
DeviceResult ACWDevice::saveSettings(const ptree& tree)
{
    const auto node = tree.get_child_optional("tml.DeviceSettings");
    // Takes either a whole settings tree or its DeviceSettings node.
    const ptree& s = node ? *node : tree;
    DeviceResult result = DEVICE_RESULT_OK;
    const std::string text = s.get<std::string>("PersonalInfo", "");
    // An empty text leaves the device's personal information unchanged rather than clearing it.
    if (!text.empty()) {
        result = setPersonalInfo(Tuvaro::DiveComputer::PersonalInfo(text.c_str()));
        if (result != DEVICE_RESULT_OK)
            return result;
    }
    const std::uint8_t interval =
        intervalByte(s.get<std::string>("Customizations.Mode.RecordingInterval", ""));
    // 0 covers a missing, malformed or zero interval, so none of these is written.
    if (interval != 0)
        result = setRecordingInterval(interval);
    return result;
}
