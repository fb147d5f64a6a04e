// ACWDevice::ParseLogHeader: a decoded profile header into the dive log tree's "header",
// "Device" and first-sample nodes.
#include "Device/DiveZar/ACWDevice/ACWDevice.h"

#include "Common/ByteReader.h"
#include "Common/DateTime.h"
#include "Device/DiveZar/DiveVocabulary.h"
#include "Device/Serialization/StructSerialization.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/property_tree/ptree.hpp>

namespace
{

using namespace Duraridev::Serialization;

// The log-header record, 46 bytes, little-endian, unaligned:
//    6 u16 recorded time s        8 u16 max depth cm         10 u16 dive time s
//   12 u16 used pressure bar     16 u8 O2 % at start         17 u8 temperature at start
//   18 u8 temperature at max depth                           19 u8 temperature at end
//   20 u16 max OLF               22 u16 start pressure bar   24 u16 end pressure bar
//   26 u8 hour  27 u8 minute  28 u8 second  29 u16 year  31 u8 month  32 u8 day
//   33 u8 sample interval  34 u8 dive mode  35 u8 number in series
//   36 u8 surface time hours  37 u8 surface time minutes  39 u8 conservatism  40 u8 altitude
//   45 u8 profile byte 7; every other byte 0
constexpr std::size_t kRecordSize = 46;

const StructMap logHeader[] = {
    {"time.start.year", 29, STRUCT_U16, 2, Unit::UNKNOWN},
    {"time.start.month", 31, STRUCT_U8, 1, Unit::UNKNOWN},
    {"time.start.day", 32, STRUCT_U8, 1, Unit::UNKNOWN},
    {"time.start.hour", 26, STRUCT_U8, 1, Unit::UNKNOWN},
    {"time.start.minute", 27, STRUCT_U8, 1, Unit::UNKNOWN},
    {"time.start.second", 28, STRUCT_U8, 1, Unit::UNKNOWN},
    {"DateTime", 29, STRUCT_U16, 2, Unit::UNKNOWN},
    {"Duration", 10, STRUCT_U16, 2, Unit::SECOND},
    {"SampleInterval", 33, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Depth.Max", 8, STRUCT_U16, 2, Unit::CENTIMETER},
    {"Diving.O2PercentageAtStart", 16, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.TempAtStart", 17, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.TempAtMaxDepth", 18, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.TempAtEnd", 19, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.MaxOLF", 20, STRUCT_U16, 2, Unit::UNKNOWN},
    {"Diving.DiveMode", 34, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.Conservatism", 39, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.Altitude", 40, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.SurfaceTime", 37, STRUCT_U16, 2, Unit::MINUTE},
    {"Diving.NumberInSeries", 35, STRUCT_U8, 1, Unit::UNKNOWN},
    {nullptr, 0, STRUCT_END, 0, Unit::UNKNOWN},
};

// The header's dive mode (0 air, 1 nitrox, 2 gauge, 3 free) to its DiveModes index.
constexpr int aModes[4] = {3, 4, 1, 2};

std::uint8_t low8(long long v)
{
    return static_cast<std::uint8_t>(v & 0xFF);
}

std::uint16_t low16(long long v)
{
    return static_cast<std::uint16_t>(v & 0xFFFF);
}

} // namespace

// "%Y-%m-%dT%H:%M:%S.000": the dive trees and the log store's entries carry the milliseconds.
std::string acwTimeText(const std::string& text)
{
    return text.find('.') == std::string::npos ? text + ".000" : text;
}

std::uint16_t ACWDevice::ParseLogHeader(Tuvaro::DiveProfile::ProfileHeader& header, ptree& log)
{
    const ptree info = getDeviceInfoTree();

    const long long surface = header.m_surfaceTime;
    const long long surfaceHours = surface / 3600;
    const long long surfaceMinutes = (surface % 3600) / 60;
    // Signed: an end pressure above the start pressure gives a negative used pressure.
    const long long usedPressure = static_cast<long long>(header.m_startPressure) - header.m_endPressure;
    const auto& start = header.m_startTime;

    Util::ByteWriter w(kRecordSize);
    w.u32le(0).u16le(0);
    w.u16le(low16(header.m_recordedTime)).u16le(low16(header.m_maxDepth)).u16le(low16(header.m_diveTime));
    w.u16le(low16(usedPressure)).u16le(0);
    w.u8(low8(header.m_o2PercentageAtStart))
        .u8(low8(header.m_tempAtStart))
        .u8(low8(header.m_tempAtMaxDepth))
        .u8(low8(header.m_tempAtEnd));
    w.u16le(low16(header.m_maxOlf)).u16le(low16(header.m_startPressure)).u16le(low16(header.m_endPressure));
    w.u8(low8(start.hour())).u8(low8(start.minute())).u8(low8(start.second()));
    w.u16le(low16(start.year())).u8(low8(start.month())).u8(low8(start.day()));
    w.u8(low8(header.m_sampleInterval)).u8(low8(header.m_diveMode)).u8(low8(header.m_numberInSeries));
    w.u8(low8(surfaceHours)).u8(low8(surfaceMinutes)).u8(0);
    w.u8(low8(header.m_conservatism)).u8(low8(header.m_altitude));
    w.u32le(0).u8(low8(header.m_profileByte7));
    const std::vector<std::uint8_t> record = w.take();

    ptree tree = StructToTree(logHeader, record);

    Date date{static_cast<std::uint16_t>(tree.get<unsigned>("time.start.year")),
              static_cast<std::uint8_t>(tree.get<unsigned>("time.start.month")),
              static_cast<std::uint8_t>(tree.get<unsigned>("time.start.day"))};
    TimeHMS time{static_cast<std::uint8_t>(tree.get<unsigned>("time.start.hour")),
                 static_cast<std::uint8_t>(tree.get<unsigned>("time.start.minute")),
                 static_cast<std::uint8_t>(tree.get<unsigned>("time.start.second"))};

    // The header's signed values, not the record's unsigned bytes: -2 C is 271.15 K.
    tree.put("Diving.TempAtStart", header.m_tempAtStart + 273.15);
    tree.put("Diving.TempAtMaxDepth", header.m_tempAtMaxDepth + 273.15);
    tree.put("Diving.TempAtEnd", header.m_tempAtEnd + 273.15);
    tree.put("Diving.MaxOLF", static_cast<double>(header.m_maxOlf));

    validateDateTime(date, time);
    std::string dateTime;
    if (Util::DateTimeToString(dateTime, date, time))
        dateTime = acwTimeText(dateTime);
    tree.put("DateTime", dateTime);
    tree.erase("time");
    // From the record's bytes, as the device's hours and minutes fields hold them.
    tree.put("Diving.SurfaceTime", (low8(surfaceHours) * 60 + low8(surfaceMinutes)) * 60);

    const int modeIndex = header.m_diveMode >= 0 && header.m_diveMode <= 3 ? aModes[header.m_diveMode] : 0;
    tree.put("Diving.DiveMode", DiveModes[modeIndex]);

    ptree first;
    first.put("Time", 0);
    first.add("Depth", 0);

    ptree gases;
    const auto pressures = [&](ptree& gas) {
        gas.add("UsedPressure", usedPressure * 100000LL);
        gas.add("StartPressure", low16(header.m_startPressure) * 100000LL);
        gas.add("EndPressure", low16(header.m_endPressure) * 100000LL);
    };
    if (modeIndex == 3) {
        tree.put("Diving.Algorithm", "Tuvaro RGBM");
        ptree gas;
        gas.add("State", "Primary");
        gas.add("Oxygen", "0.210");
        pressures(gas);
        gases.add_child("Gas", gas);
    } else if (modeIndex == 4) {
        tree.put("Diving.Algorithm", "Tuvaro RGBM");
        first.put("Events.GasSwitch.GasNumber", 1);
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& mixture = header.m_mixtures.m_mixtures[i];
            if (mixture.m_state == 0)
                continue;
            ptree gas;
            gas.add("State", "Primary");
            gas.add("Oxygen", mixture.m_oxygen / 100.0);
            if (i == 0)
                pressures(gas);
            gases.add_child("Gas", gas);
        }
    } else if (modeIndex == 1) {
        ptree gas;
        gas.add("State", "Off");
        gases.add_child("Gas", gas);
    }
    if (!gases.empty())
        tree.add_child("Diving.Gases", gases);
    tree.put_child("Diving.StartTissue", ptree());

    log.put_child("Device", info);
    log.put_child("header", tree);
    log.put_child("Samples.Sample", first);
    mSampleInterval = low8(header.m_sampleInterval);
    return 0;
}

std::uint16_t ACWDevice::ParseAlarm(std::uint16_t, std::uint16_t, ptree&)
{
    return 0;
}
