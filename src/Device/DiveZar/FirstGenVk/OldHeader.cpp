/*
 * Decodes the old-style log header and the 2-byte alarm records shared by the first and second
 * generations, with every difference between models carried by the Layout or conversion table
 * passed in. parseOldHeader checks the length and tag, maps fixed offsets into a property tree and
 * rewrites a few fields. It then builds the gas list and the tissue trees according to the dive
 * mode, and hands the header, a time-0 sample and the alarm bitmap to finishHeader. parseOldAlarm
 * turns one alarm record into an event placed relative to mSampleTime.
 */
#include "Device/DiveZar/FirstGenVk/OldHeader.h"
#include "Device/DiveZar/DiveTree.h"

#include "Common/debug.h"
#include "Device/DiveZar/DiveBytes.h"
#include "Device/DiveZar/DiveVocabulary.h"
#include "Device/Serialization/StructSerialization.h"

#include <boost/property_tree/ptree.hpp>

namespace pt = boost::property_tree;
using namespace Duraridev::Serialization;

namespace
{
using DiveBytes::u16At;
} // namespace

std::uint16_t DiveModelBase::parseOldHeader(const OldHeader::Layout& L, std::uint16_t offset,
                                            std::uint16_t remaining, ptree& log)
{
    // Returns 0, consuming nothing, when the log has fewer bytes left than the layout's header
    // needs.
    if (remaining < L.length)
        return 0;
    // Sized for the longest layout (60 bytes) and zero-filled, so a 59-byte header leaves the last
    // byte at 0.
    std::uint8_t h[60] = {};
    ReadLog(h, offset, L.length);
    // Little-endian: bytes 01 02 03 04 give 0x04030201.
    const std::uint32_t tag = h[0] | (h[1] << 8) | (h[2] << 16) | (std::uint32_t(h[3]) << 24);
    if (tag != L.tag) {
        DBG_ERROR("Invalid log tag: %08x/%08x", unsigned(tag), unsigned(L.tag));
        return 0;
    }
    // Ends with the null-named row. The surface time, dive mode and, on Vk2, conservatism that
    // this table stores are overwritten below once the raw bytes are converted.
    const StructMap table[] = {
        {"time.start.year", 19, STRUCT_U16, 2, Unit::UNKNOWN},
        {"time.start.month", 21, STRUCT_U8, 1, Unit::UNKNOWN},
        {"time.start.day", 22, STRUCT_U8, 1, Unit::UNKNOWN},
        {"time.start.hour", 16, STRUCT_U8, 1, Unit::UNKNOWN},
        {"time.start.minute", 17, STRUCT_U8, 1, Unit::UNKNOWN},
        {"time.start.second", 18, STRUCT_U8, 1, Unit::UNKNOWN},
        {"DateTime", 19, STRUCT_U16, 2, Unit::UNKNOWN},
        {"Duration", 10, STRUCT_U16, 2, Unit::UnitType(L.durationUnit)},
        {"Depth.Max", 8, STRUCT_U16, 2, Unit::CENTIMETER},
        {"Diving.DiveMode", 24, STRUCT_U8, 1, Unit::UNKNOWN},
        {"Diving.Conservatism", 29, STRUCT_U8, 1, Unit::UNKNOWN},
        {"Diving.Altitude", 30, STRUCT_U8, 1, Unit::UNKNOWN},
        {"Diving.SurfaceTime", 27, STRUCT_U16, 2, Unit::MINUTE},
        {"Diving.NumberInSeries", 25, STRUCT_U8, 1, Unit::UNKNOWN},
        {"SampleInterval", 23, STRUCT_U8, 1, Unit::UNKNOWN},
        {nullptr, 0, 0, 0, Unit::UNKNOWN},
    };
    pt::ptree header = convertHeader(table, h, L.length);
    // Replaces the table's u16 at byte 27 with the hours and minutes from bytes 26 and 27,
    // converted to seconds: 1 h 30 min gives 90 × 60 = 5400.
    DiveTree::put(header, "Diving.SurfaceTime", (h[27] + h[26] * 60) * 60);
    // Codes at or above modeCount fall back to mode 0, so a layout with modeCount 3 never reaches
    // the fourth map entry.
    const int mode = h[24] < L.modeCount ? kDiveModeMap[h[24]] : 0;
    DiveTree::put(header, "Diving.DiveMode", DiveModes[mode]);
    // Re-reads the value the table stored and subtracts 2: a stored 3 becomes 1, and a stored 0
    // becomes -2.
    if (L.conservatismMinus2)
        DiveTree::put(header, "Diving.Conservatism",
                      int(std::uint8_t(header.get<unsigned>("Diving.Conservatism"))) - 2);

    pt::ptree sample;
    pt::ptree gases;
    pt::ptree start;
    pt::ptree end;
    DiveTree::put(sample, "Time", 0);
    // 0xFFFF means no pressure was recorded, and each UsedPressure below checks for it. The value
    // is multiplied by 10,000, turning 0.1 bar into pascals: 150 gives 1,500,000.
    const std::uint16_t used = u16At(h, 12);
    // Modes 3 and up carry tissues and gases, and mode 1 gets a single gauge gas. Other modes
    // write no gas, so Diving.Gases is left out and the tissue trees stay empty.
    if (mode >= 3) {
        if (L.algorithmAndOlf)
            DiveTree::put(header, "Diving.Algorithm", "Tuvaro RGBM");
        unsigned short tissues[9];
        // Nine little-endian u16 values starting at byte 36, two bytes apart.
        for (int k = 0; k < 9; ++k)
            tissues[k] = u16At(h, 36 + 2 * k);
        SetOldTissuePressures(tissues, start);
        if (L.algorithmAndOlf)
            DiveTree::add(end, "OLF", h[14] / 100.0);
        if (mode >= 4) {
            DiveTree::put(sample, "Events.GasSwitch.GasNumber", 1);
            for (int i = 0; i < L.mixtureCount; ++i) {
                // Oxygen 0 marks an unused slot and adds no gas; 100 or more marks it off.
                const int o = h[32 + i];
                if (o == 0)
                    continue;
                pt::ptree gas;
                if (o >= 100) {
                    DiveTree::add(gas, "State", "Off");
                    if (L.offMixtureOxygen)
                        DiveTree::add(gas, "Oxygen", o / 100.0);
                } else {
                    // The first slot is the primary gas and later ones are secondary; 32 percent
                    // gives 0.32.
                    DiveTree::add(gas, "State", i == 0 ? "Primary" : "Secondary");
                    DiveTree::add(gas, "Oxygen", o / 100.0);
                    if (L.pressureWithGases && used != 0xFFFF)
                        DiveTree::add(gas, "UsedPressure", used * 10000);
                }
                DiveTree::addChild(gases, "Gas", gas);
            }
        } else {
            pt::ptree gas;
            DiveTree::add(gas, "State", "Air");
            DiveTree::add(gas, "Oxygen", "0.210");
            if (L.pressureWithGases && used != 0xFFFF)
                DiveTree::add(gas, "UsedPressure", used * 10000);
            DiveTree::addChild(gases, "Gas", gas);
        }
    } else if (mode == 1) {
        pt::ptree gas;
        DiveTree::add(gas, "State", "Off");
        // Byte 31 must be above 0 for the gauge gas to carry a pressure.
        if (L.pressureInGauge && h[31] > 0 && used != 0xFFFF)
            DiveTree::add(gas, "UsedPressure", used * 10000);
        DiveTree::addChild(gases, "Gas", gas);
    }
    if (!gases.empty())
        DiveTree::addChild(header, "Diving.Gases", gases);
    DiveTree::putChild(header, "Diving.StartTissue", start);
    DiveTree::putChild(header, "Diving.EndTissue", end);
    // The bitmap starts at byte 54 on every layout. The state and parameter count offsets come
    // from the layout because the Vk2's longer bitmap shifts them. finishHeader's result is this
    // method's result.
    return finishHeader(offset, remaining, L.length, h[L.parameterCount], h[23], h[L.state], &h[54],
                        L.bitmapLength, log, header, sample);
}

std::uint16_t DiveModelBase::parseOldAlarm(std::span<const OldHeader::AlarmConversion> table,
                                           std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const
{
    // Returns 0 when a full 2-byte record is not left.
    if (bytesLeft < 2)
        return 0;
    std::uint8_t r[2];
    ReadLog(r, offset, 2);
    const int id = r[0] & 0x7F;
    const bool end = (r[0] & 0x80) != 0;
    // Unknown ids still return 2, so parsing continues after the record.
    if (id >= int(table.size())) {
        DBG_ERROR("Unknow alarm ID: %d", id);
        return 2;
    }
    const OldHeader::AlarmConversion& row = table[id];
    // Bit 0 of flags admits begin records and bit 1 admits end records. A record whose bit is
    // clear is skipped but still consumed: in the first-generation table, id 8 has flags 1, so the
    // end record 0x88 is dropped.
    if (!(row.flags & (end ? 2 : 1)))
        return 2;
    pt::ptree event;
    DiveTree::put(event, "Type", DIVEEVENTNAME[row.name]);
    if (row.flags & 4)
        DiveTree::put(event, "Active", end ? "false" : "true");
    // Placed r[1] seconds after the current sample time: a sample at 120 and r[1] of 4 give 124.
    placeEvent(log, mSampleTime + r[1], DIVEEVENTTYPES[row.type], std::move(event));
    return 2;
}
