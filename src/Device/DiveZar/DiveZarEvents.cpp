// DiveAbs: the event entries of a log (state, alarm, bookmark, oxygen and gas changes) and
// their placement on the sample at the event's time.
#include "Device/DiveZar/DiveTree.h"
#include "Device/DiveZar/DiveZarAbs.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Device/DiveZar/DiveVocabulary.h"

#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <numbers>
#include <string>
#include <utility>

namespace
{

// One row per alarm id: reportFlags (bit 0 on edge, bit 1 off edge, bit 2 write "Active"),
// the DIVEEVENTTYPES index of the event's path, the DIVEEVENTNAME index of its Type.
struct AlarmConversion {
    int reportFlags;
    int typeIndex;
    int nameIndex;
};

// Indexed by alarm id; ConvertAlarm drops ids 28 and above. Row 26 has no report flags, so its
// alarm never produces an event. Rows with flags 1 report only the on edge and write no "Active".
const AlarmConversion kZarAlarms[28] = {
    {7, 1, 5},  {7, 2, 6},  {7, 1, 7},  {7, 1, 8},  {7, 3, 9},  {7, 3, 10}, {7, 3, 22},
    {7, 1, 11}, {1, 1, 12}, {7, 2, 13}, {1, 2, 14}, {1, 2, 15}, {7, 2, 16}, {1, 1, 17},
    {1, 1, 26}, {7, 3, 27}, {7, 3, 28}, {1, 1, 29}, {1, 4, 30}, {7, 3, 31}, {7, 1, 36},
    {7, 2, 36}, {1, 1, 12}, {7, 2, 13}, {1, 1, 23}, {1, 1, 24}, {0, 0, 0},  {1, 2, 38},
};

} // namespace

void DiveAbs::placeEvent(ptree& log, int time, const char* path, const ptree& event, double heading)
{
    // The copy is handed to the moving overload, so the caller's event stays intact.
    ptree copy(event);
    placeEvent(log, time, path, std::move(copy), heading);
}

// Only the last sample is compared. Its "Time" is parsed as a double, and a value that does not
// parse counts as 0. For example, the path "Events.State" gives the group "Events" and the kind
// "State"; a path without a dot puts the node directly under the sample.
void DiveAbs::placeEvent(ptree& log, int time, const char* path, ptree&& event, double heading)
{
    boost::optional<ptree&> samples = log.get_child_optional("Samples");
    if (!samples || samples->empty())
        return;
    ptree& last = samples->back().second;
    boost::optional<ptree&> lastTime = last.get_child_optional("Time");
    if (!lastTime)
        return;
    const double t = lastTime->get_value_optional<double>().value_or(0.0);

    std::string kind(path);
    std::string group;
    if (const auto dot = kind.find('.'); dot != std::string::npos) {
        group = kind.substr(0, dot);
        kind = kind.substr(dot + 1);
    }
    ptree* sample = &last;
    if (t != double(time)) {
        sample = &samples->push_back({"Sample", ptree()})->second;
        DiveTree::put(*sample, "Time", time);
    }
    // A heading is put even into an existing sample, and replaces any heading already there.
    if (heading != 0.0)
        DiveTree::put(*sample, "Heading", heading);
    ptree* parent = sample;
    if (!group.empty()) {
        boost::optional<ptree&> events = sample->get_child_optional(group);
        parent = events ? &*events : &sample->add_child(group, ptree());
    }
    // The swap moves the event's contents into the new child, leaving the caller's tree empty.
    parent->push_back({kind, ptree()})->second.swap(event);
}

std::uint16_t DiveAbs::ParseState(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log)
{
    if (bytesLeft < 2)
        return 0;
    std::array<std::uint8_t, 2> raw{};
    ReadLog(raw.data(), offset, 2);
    StateRecord entry;
    entry.state = raw[0];
    entry.timeOffset = raw[1];
    ConvertState(entry, log);
    return 2;
}

void DiveAbs::ConvertState(StateRecord& entry, ptree& log)
{
    static const char* const SNames[4] = {"Below Surface", "Wet Outside", "Dive Active",
                                          "Below Wet Activation Depth"};
    // Each changed bit among 0-3 gives one event. Changes in bits 4-7 update mLastState silently.
    // For example, last 0x03 and new 0x06 change bits 0 (false) and 2 (true).
    const int changed = mLastState ^ entry.state;
    mLastState = entry.state;
    if (changed == 0)
        return;
    const int time = mSampleTime + entry.timeOffset;
    for (int b = 0; b < 4; ++b) {
        if (!(changed & (1 << b)))
            continue;
        ptree event;
        DiveTree::put(event, "Type", SNames[b]);
        DiveTree::put(event, "Active", (entry.state & (1 << b)) ? "true" : "false");
        placeEvent(log, time, "Events.State", std::move(event));
    }
}

std::uint16_t DiveAbs::ParseAlarm(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const
{
    if (bytesLeft < 2)
        return 0;
    std::array<std::uint8_t, 2> raw{};
    ReadLog(raw.data(), offset, 2);
    AlarmRecord entry;
    entry.alarmId = raw[0] & 0x7F;
    entry.isOff = (raw[0] & 0x80) != 0;
    entry.timeOffset = raw[1];
    ConvertAlarm(entry, log);
    return 2;
}

void DiveAbs::ConvertAlarm(const AlarmRecord& entry, ptree& log) const
{
    if (entry.alarmId >= std::size(kZarAlarms)) {
        DBG_ERROR("Unknow alarm ID: %d", int(entry.alarmId));
        return;
    }
    const AlarmConversion& row = kZarAlarms[entry.alarmId];
    // Bit 0 of reportFlags admits on edges and bit 1 admits off edges.
    const int mask = entry.isOff ? 2 : 1;
    if (!(row.reportFlags & mask))
        return;
    ptree event;
    DiveTree::put(event, "Type", DIVEEVENTNAME[row.nameIndex]);
    if (row.reportFlags & 4)
        DiveTree::put(event, "Active", entry.isOff ? "false" : "true");
    placeEvent(log, mSampleTime + entry.timeOffset, DIVEEVENTTYPES[row.typeIndex], std::move(event));
}

std::uint16_t DiveAbs::ParseBookmark(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const
{
    if (bytesLeft < 4)
        return 0;
    std::array<std::uint8_t, 4> raw{};
    ReadLog(raw.data(), offset, 4);
    Util::ByteReader in(raw);
    // Byte 0 is skipped, byte 1 is the seconds, and bytes 2-3 are the heading. 0xFFFF means no
    // heading. A raw 360 gives pi; a raw 0 also writes no heading, because placeEvent treats 0.0
    // as none.
    in.skip(1);
    const std::uint8_t seconds = in.u8();
    const std::uint16_t rawHeading = in.u16le();
    double heading = 0.0;
    if (rawHeading != 0xFFFF)
        heading = double(rawHeading) * std::numbers::pi / 360.0;
    placeEvent(log, mSampleTime + seconds, "Events.Bookmark", ptree(), heading);
    return 4;
}

std::uint16_t DiveAbs::ParseO2Change(std::uint16_t gasNumber, std::uint16_t offset, std::uint16_t bytesLeft,
                                     ptree& log) const
{
    if (bytesLeft < 2)
        return 0;
    std::array<std::uint8_t, 2> raw{};
    // Only byte 1 (the seconds) is used; the gas number comes from ParseLog's counter.
    ReadLog(raw.data(), offset, 2);
    ptree event;
    DiveTree::put(event, "GasNumber", gasNumber);
    placeEvent(log, mSampleTime + raw[1], "Events.GasSwitch", std::move(event));
    return 2;
}

std::uint16_t DiveAbs::ParseGasChange(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const
{
    if (bytesLeft < 4)
        return 0;
    std::array<std::uint8_t, 4> raw{};
    ReadLog(raw.data(), offset, 4);
    ptree event;
    // Byte 0 is a gas index that starts at 0 and is shifted up by one; byte 3 is the seconds, and
    // bytes 1-2 are not read.
    DiveTree::put(event, "GasNumber", int(raw[0]) + 1);
    placeEvent(log, mSampleTime + raw[3], "Events.GasSwitch", std::move(event));
    return 4;
}
