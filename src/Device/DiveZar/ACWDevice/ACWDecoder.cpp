// ACWDevice::fillProfile: one ACW profile into a Tuvaro::DiveProfile and a dive log tree (the
// byte layout is in ACWDevice.h).
#include "Device/DiveZar/ACWDevice/ACWDevice.h"

#include "Common/debug.h"
#include "Device/DiveZar/oldsdk/Debugold.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace
{

// One sample-stream byte that stands for an alarm or a state. Its code goes into the profile's
// alarm list; name, kind and active become the log event's Type, element name and Active.
struct AlarmByte {
    std::uint8_t byte;
    unsigned code;
    const char* name;
    const char* kind;
    const char* active;
};

constexpr AlarmByte kAlarmBytes[] = {
    {0x7A, 17, "Ascent Speed", "Alarm", "true"},
    {0x7D, 18, "Below Surface", "State", "false"},
    {0x7E, 19, "Deco", "Notify", "true"},
    {0x7F, 20, "Ceiling Broken", "Alarm", "true"},
    {0x81, 21, "Mandatory Safety Stop Broken", "Alarm", "true"},
};

constexpr std::uint8_t kBookmark = 0x7C;
constexpr std::uint8_t kGasSwitch = 0x87;

const AlarmByte* alarmByte(std::uint8_t b)
{
    for (const AlarmByte& a : kAlarmBytes)
        if (a.byte == b)
            return &a;
    return nullptr;
}

// Reads the byte as two's complement, so 0xFE gives -2 and 0x05 gives 5; used for depth changes
// and temperatures.
int signedByte(std::uint8_t b)
{
    return static_cast<std::int8_t>(b);
}

} // namespace

bool ACWDevice::fillProfile(Tuvaro::DiveProfile& profile, SysData& sysData, unsigned char* profileData,
                            unsigned short profileLen, ptree& log)
{
    const unsigned startLen = sysData.m_startProfileLen;
    const unsigned endLen = sysData.m_endProfileLen;
    // The decoder reads bytes 0..13 of the leading part and E..E+4 of the trailing part, so
    // shorter fixed parts are refused rather than read past.
    if (!VERIFY(profileData && startLen >= kMinStartProfileLen && endLen >= kMinEndProfileLen &&
                profileLen >= startLen + endLen && profileData[profileLen - endLen] == DIVE_END_MARK))
        return false;
    const std::uint8_t* d = profileData;
    // Index of the trailing part, whose first byte was checked above to be the end mark.
    const unsigned e = profileLen - endLen;

    auto& header = profile.header();
    // Two-digit year: 95 gives 1995, 89 gives 2089.
    const int year = d[9] > 89 ? 1900 + d[9] : 2000 + d[9];
    header.m_startTime = Tuvaro::DiveTime(year, d[10], d[11], d[12], d[13], 0);
    header.m_numberInSeries = d[2];

    const unsigned interval = d[3];
    Tuvaro::DiveParameter& depth = profile.depth();
    depth.setActive();
    // Depth values stay in feet as stored, and the factor converts them to metres. The leading 0
    // is the surface sample at time 0.
    depth.setConversionFactor(0.3048);
    depth.setSampleRate(interval);
    depth.push_back(0);

    ptree sample;
    sample.put("Time", 0);
    sample.add("Depth", 0);
    log.add_child("Samples.Sample", sample);
    ptree& samples = log.get_child("Samples");

    int currentDepth = 0;
    int maxDepth = 0;
    int timeBelowSurface = 0;
    int bookmarks = 0;
    // The event raised by the current byte; it is written out at the end of the same iteration and
    // reset to noAlarm.
    std::string pendingName = "noAlarm";
    std::string pendingKind = "none";
    std::string pendingActive = "true";

    // The stream ends at the first end mark; the trailing part starts with one, so it never
    // runs into the trailing part. A gas switch whose argument would be the end mark ends it too.
    for (unsigned pos = startLen; pos < e && d[pos] != DIVE_END_MARK; ++pos) {
        // Time of the next depth sample. depth already holds the surface value, so with a 20 s
        // interval the first stream byte gets 20, and after three depth changes 80.
        m_sampleTime = static_cast<int>(interval * depth.size());
        const std::uint8_t b = d[pos];
        if (const AlarmByte* alarm = alarmByte(b)) {
            profile.alarmList().push_back(Tuvaro::DiveProfile::AlarmRecord(alarm->code, m_sampleTime, true));
            pendingName = alarm->name;
            pendingKind = alarm->kind;
            pendingActive = alarm->active;
        } else if (b == kBookmark) {
            ++bookmarks;
            profile.bookMarkList().push_back(
                Tuvaro::DiveProfile::BookMarkRecord(bookmarks, 0xFFFFFFFFu, m_sampleTime));
            pendingName = "Bookmark";
            pendingKind = "Bookmark";
        } else if (b == kGasSwitch) {
            // A switch needs its argument byte; without one inside the stream, decoding stops here
            // and the header is still filled.
            if (pos + 1 >= e || d[pos + 1] == DIVE_END_MARK)
                break;
            ++pos;
            // Two switches at most are kept, giving three mixtures with the start gas; a later
            // switch still consumes its argument but raises no event.
            if (profile.gasList().size() >= 2) {
                DBG_ERROR("Broken log, more than 3 mixtures");
            } else {
                profile.gasList().push_back(Tuvaro::DiveProfile::GasRecord(d[pos], m_sampleTime, 0, 0, 0));
                pendingName = "GasSwitch";
                pendingKind = "GasSwitch";
            }
        } else if (b == 0x79 || b == 0x82) {
            // ignored
        } else {
            currentDepth += signedByte(b);
            depth.push_back(currentDepth);
            if (currentDepth > maxDepth)
                maxDepth = currentDepth;
            if (currentDepth > 0)
                timeBelowSurface += static_cast<int>(interval);
            sample.put("Time", m_sampleTime);
            // Feet to metres for the log: a depth of 10 writes 3.048.
            sample.put("Depth", static_cast<float>(currentDepth) * 3048.0f / 10000.0f);
            samples.add_child("Sample", sample);
        }
        if (pendingName != "noAlarm") {
            // depth holds at least one value, so the time is 0 only with a zero interval; then no
            // event is written.
            if (m_sampleTime != 0) {
                ptree event;
                if (pendingName == "GasSwitch") {
                    // Counts the start gas as 1, so the first switch writes GasNumber 2.
                    event.put("GasNumber", profile.gasList().size() + 1u);
                } else if (pendingName != "Bookmark") {
                    event.put("Type", pendingName);
                    event.put("Active", pendingActive);
                }
                ptree events;
                events.add_child(pendingKind, event);
                sample.put("Time", m_sampleTime);
                sample.add_child("Events", events);
                samples.add_child("Sample", sample);
            }
            pendingName = "noAlarm";
            pendingActive = "true";
        }
        sample.clear();
    }

    header.m_recordedTime = static_cast<int>(interval * depth.size());
    header.m_diveTime = timeBelowSurface;
    // Feet times 30.48, rounded: 10 feet gives (30480 + 50) / 100 = 305.
    header.m_maxDepth = (maxDepth * 3048 + 50) / 100;
    header.m_sampleInterval = static_cast<int>(interval);
    // Seconds from the hours and minutes bytes: 1 and 30 give 5400.
    header.m_surfaceTime = std::int64_t(d[1]) * 3600 + std::int64_t(d[0]) * 60;
    header.m_startPressure = d[5] * 2;
    header.m_o2PercentageAtStart = d[6];
    header.m_profileByte7 = d[7];
    header.m_tempAtStart = signedByte(d[8]);
    header.m_tempAtMaxDepth = signedByte(d[e + 1]);
    header.m_tempAtEnd = signedByte(d[e + 2]);
    header.m_endPressure = d[e + 3] * 2;
    // Bit 7 is the sign and the rest the magnitude in 2 % units: 0x14 gives 40, 0x85 gives -10.
    header.m_maxOlf = d[e + 4] < 0x80 ? d[e + 4] * 2 : -(d[e + 4] & 0x7F) * 2;
    const unsigned code = d[4] & 0x0F;
    // The low four bits pack two settings in base 3: code 7 gives conservatism 2 and altitude 1;
    // codes 9..15 give 0 for both.
    header.m_conservatism = code <= 8 ? static_cast<int>(code / 3) : 0;
    header.m_altitude = code <= 8 ? static_cast<int>(code % 3) : 0;

    const bool gaugeOrFree = (d[4] & 0x40) != 0;
    const bool nitrox = d[6] != 0;
    // The model code set by start picks how the mode bits map; model 5 ignores the O2 byte.
    if (m_modelCode == 5)
        header.m_diveMode = gaugeOrFree ? 3 : 2;
    else if (m_modelCode == 3 || m_modelCode == 4)
        header.m_diveMode = nitrox ? 1 : (gaugeOrFree ? 3 : 0);
    else
        header.m_diveMode = nitrox ? 1 : (gaugeOrFree ? 2 : 0);
    if ((m_modelCode == 10 || m_modelCode == 11) && (d[4] & 0x10) == 0)
        header.m_profileByte7 = 100;

    const auto& t = header.m_startTime;
    // Checked only after the samples and header were written, so a rejected profile leaves them
    // filled for the caller to drop.
    if (t.month() < 1 || t.month() > 12 || t.day() < 1 || t.day() > 31 || t.hour() > 23 || t.minute() > 59 ||
        header.m_numberInSeries < 1 || header.m_numberInSeries > 121) {
        DBG_INFO("Trash skipped from the last profile\n");
        return false;
    }

    using Mixture = Tuvaro::DiveProfile::Mixture;
    auto& mixtures = header.m_mixtures.m_mixtures;
    // Slot 0 is the start gas; slots 1 and 2 take the O2 of the first and second switches in
    // stream order.
    mixtures[0].m_state = Mixture::Primary;
    mixtures[0].m_oxygen = d[6];
    if (profile.gasList().size() >= 1) {
        mixtures[1].m_state = Mixture::Primary;
        mixtures[1].m_oxygen = static_cast<unsigned>(profile.gasList().at(0)->getO2());
    }
    if (profile.gasList().size() == 2) {
        mixtures[2].m_state = Mixture::Primary;
        mixtures[2].m_oxygen = static_cast<unsigned>(profile.gasList().at(1)->getO2());
    }
    ParseLogHeader(header, log);
    return true;
}
