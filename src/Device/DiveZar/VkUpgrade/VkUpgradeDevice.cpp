/*
 * Implements the shared parts of the upgrade-generation base: alarm table selection, bookmark
 * events, the free-dive history block in EEPROM, and the compact log header parser driven by a
 * CompactLayout. parseCompactHeader follows the same steps as the Vk8 header parser. It takes
 * every offset and rule that varies from the layout, and the field table from compactTableV1 or
 * compactTableV2. It rescales the raw fields, builds tissue and gas records and passes the result
 * to finishHeader. addFreeDiveHistory reads through getFreeDiveHistory and always adds the entry,
 * reporting only whether the read succeeded.
 */
#include "Device/DiveZar/VkUpgrade/VkUpgradeDevice.h"
#include "Device/DiveZar/DiveTree.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Device/DiveZar/DiveBytes.h"
#include "Device/DiveZar/DiveVocabulary.h"
#include "Device/Serialization/StructSerialization.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <numbers>
#include <vector>

namespace pt = boost::property_tree;

std::vector<int> upgradeAlarmTable(std::size_t entries)
{
    // Requests above 28 are clamped to 28, so a larger count returns all 28 entries.
    return std::vector<int>(std::begin(kUpgradeAlarmNumbers),
                            std::begin(kUpgradeAlarmNumbers) + std::min<std::size_t>(entries, 28));
}

VkUpgradeDevice::VkUpgradeDevice(std::shared_ptr<Duraridev::ZarHost> host) : DiveModelBase(std::move(host)) {}

VkUpgradeDevice::VkUpgradeDevice(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
    : DiveModelBase(std::move(host), cache)
{
}

VkUpgradeDevice::VkUpgradeDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)
    : DiveModelBase(info, std::move(host))
{
}

VkUpgradeDevice::~VkUpgradeDevice() = default;

void VkUpgradeDevice::validateSettings(const ptree&) {}

std::uint16_t VkUpgradeDevice::ParseBookmark(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const
{
    if (bytesLeft < 4)
        return 0;
    std::uint8_t raw[4];
    ReadLog(raw, offset, 4);
    // Layout: number, seconds after the current sample, then a little-endian compass word.
    Util::ByteReader in(raw);
    const std::uint8_t number = in.u8();
    const std::uint8_t seconds = in.u8();
    const std::uint16_t compass = in.u16le();
    DBG_DEBUG("Bookmark nbr: %d, Compass: %d", int(number), int(compass));
    DBG_DEBUG("Seconds from previous sample %d s", int(seconds));
    double heading = 0.0;
    // Degrees become radians, e.g. 90 → about 1.571; 0xFFFF leaves 0.
    if (compass != 0xFFFF)
        heading = compass * std::numbers::pi / 180;
    // The bookmark is placed at the current sample time plus the seconds byte, with the heading
    // attached.
    placeEvent(log, mSampleTime + seconds, "Events.Bookmark", pt::ptree(), heading);
    return 4;
}

bool VkUpgradeDevice::getFreeDiveHistory(Tuvaro::DiveComputer::FreeDiveHistory& history)
{
    // Zero-initialised so that the byte reader sees defined values.
    std::uint8_t b[21] = {};
    if (readEeprom(0x7C, b, sizeof(b)) != DEVICE_RESULT_OK)
        return false;
    // The check starts at 20 and XORs bytes 0 to 19; it must equal byte 20.
    std::uint8_t check = 20;
    for (int i = 0; i < 20; ++i)
        check ^= b[i];
    // On a wrong check the 20 data bytes become 0; the result is still true, with all values 0.
    if (check != b[20])
        std::fill_n(b, 20, 0);
    Util::ByteReader in(std::span<const std::uint8_t>(b, 21));
    history.m_deepestDiveDepth = in.u16le() / 100.0;
    // Hours, minutes and seconds are summed into seconds, e.g. 0, 2, 30 → 150.
    history.m_deepestDiveTime = in.u8() * 3600;
    history.m_deepestDiveTime += in.u8() * 60;
    history.m_deepestDiveTime += in.u8();
    in.skip(1);
    history.m_longestDiveDepth = in.u16le() / 100.0;
    history.m_longestDiveTime = in.u8() * 3600;
    history.m_longestDiveTime += in.u8() * 60;
    history.m_longestDiveTime += in.u8();
    in.skip(1);
    // Bytes 12 to 15 hold the total time, and bytes 16 and 17 hold the dive count; the bytes after
    // them are not read.
    history.m_totalTime = int(in.u32le());
    history.m_dives = in.u16le();
    return true;
}

bool VkUpgradeDevice::addFreeDiveHistory(ptree& histories)
{
    Tuvaro::DiveComputer::FreeDiveHistory free;
    // The entry is added even when the read fails.
    const bool read = getFreeDiveHistory(free);
    addFreeDiveEntry(histories, free);
    return read;
}

namespace
{
// "Nitrogen" (and "Helium") lists of nine compartments from millibar words, in pascals.
void addCompartments(pt::ptree& tissue, const std::uint8_t* h, int at, bool pairs)
{
    // With pairs the words interleave (nitrogen, helium) over 36 bytes; without them there are 9
    // nitrogen words over 18 bytes.
    Util::ByteReader in(std::span<const std::uint8_t>(h + at, pairs ? 36 : 18));
    std::uint16_t n[9];
    // Zeroed because helium is read only in pair layouts.
    std::uint16_t he[9] = {};
    for (int k = 0; k < 9; ++k) {
        n[k] = in.u16le();
        if (pairs)
            he[k] = in.u16le();
    }
    for (int k = 0; k < 9; ++k)
        DiveTree::add(tissue, "Nitrogen.Pressure", int(n[k]) * 100);
    if (pairs)
        for (int k = 0; k < 9; ++k)
            DiveTree::add(tissue, "Helium.Pressure", int(he[k]) * 100);
}

using DiveBytes::u16At;
} // namespace

std::uint16_t VkUpgradeDevice::parseCompactHeader(const CompactLayout& L, std::uint16_t offset,
                                                  std::uint16_t remaining, ptree& log)
{
    // Too few bytes: nothing parsed, 0 consumed.
    if (remaining < L.readLength)
        return 0;
    std::vector<std::uint8_t> h(L.readLength);
    ReadLog(h.data(), offset, L.readLength);

    pt::ptree header = convertHeader(L.table, h.data(), h.size());
    // Byte 26 is hours and byte 27 minutes, converted to seconds; e.g. 0 h 40 min → 2400.
    DiveTree::put(header, "Diving.SurfaceTime", (h[27] + h[26] * 60) * 60);
    // Mode codes at or above modeCount fall back to index 0.
    const int mode = h[28] < L.modeCount ? kDiveModeMap[h[28]] : 0;
    DiveTree::put(header, "Diving.DiveMode", DiveModes[mode]);
    DiveTree::put(header, "Diving.Conservatism",
                  int(std::uint8_t(header.get<unsigned>("Diving.Conservatism"))) - 2);
    static const int aAltitude[3] = {0, 1500, 3000};
    DiveTree::put(header, "Diving.Altitude", h[33] <= 2 ? aAltitude[h[33]] : 0);
    // V2 only; the word at 46 is stored in seconds when below 2880 minutes.
    if (L.v2 && u16At(h.data(), 46) < 2880)
        DiveTree::put(header, "Diving.TimeFromReset", u16At(h.data(), 46) * 60);
    DiveTree::put(header, "Diving.SurfacePressure",
                  int(std::uint16_t(header.get<unsigned>("Diving.SurfacePressure"))) * 100);
    // The V2 table reads this depth as a raw word; dividing by 100 turns centimetres into metres,
    // e.g. 1850 → 18.5.
    if (L.v2)
        DiveTree::put(header, "Diving.PreviousDiveDepth",
                      std::uint16_t(header.get<unsigned>("Diving.PreviousDiveDepth")) / 100.0);

    pt::ptree sample;
    pt::ptree gases;
    pt::ptree start;
    pt::ptree end;
    DiveTree::put(sample, "Time", 0);
    // Word at 14; 0xFFFF means no used pressure.
    const std::uint16_t usedPressure = u16At(h.data(), 14);
    if (mode >= 3) {
        DiveTree::put(header, "Diving.Algorithm", "Tuvaro Technical RGBM");
        // CNS is a word scaled by 25600, and OTU is that fraction times 300; e.g. 12800 → CNS 0.5,
        // and OTU word 6400 → 75.
        DiveTree::add(start, "CNS", u16At(h.data(), L.cnsStart) / 25600.0);
        DiveTree::add(start, "OTU", u16At(h.data(), L.otuStart) / 25600.0 * 300);
        addCompartments(start, h.data(), L.startTissue, L.heliumTissues);
        DiveTree::add(start, "RgbmNitrogen", u16At(h.data(), L.rgbmStartN) / 65535.0);
        // An offset of -1 means the layout has no helium RGBM value.
        if (L.rgbmStartHe >= 0)
            DiveTree::add(start, "RgbmHelium", u16At(h.data(), L.rgbmStartHe) / 65535.0);

        const std::uint16_t cnsEnd = u16At(h.data(), L.cnsEnd);
        const std::uint16_t otuEnd = u16At(h.data(), L.otuEnd);
        DiveTree::add(end, "CNS", cnsEnd / 25600.0);
        DiveTree::add(end, "OTU", otuEnd / 25600.0 * 300);
        // OLF is the larger raw word over 25600, e.g. max(12800, 6400) → 0.5.
        DiveTree::add(end, "OLF", std::max(cnsEnd, otuEnd) / 25600.0);
        addCompartments(end, h.data(), L.endTissue, L.heliumTissues);
        DiveTree::add(end, "RgbmNitrogen", u16At(h.data(), L.rgbmEndN) / 65535.0);
        if (L.rgbmEndHe >= 0)
            DiveTree::add(end, "RgbmHelium", u16At(h.data(), L.rgbmEndHe) / 65535.0);

        if (mode >= 4) {
            // The stored index is zero-based, and gas numbers count from 1.
            DiveTree::put(sample, "Events.GasSwitch.GasNumber", h[L.startGas] + 1);
            int chosen = 0;
            // Records whose state exceeds chooseMaxState cannot be chosen; among the rest, the
            // most helium wins, and the first one wins ties.
            int bound = 0;
            for (int k = 0; k < L.mixtureCount; ++k) {
                const std::uint8_t* m = &h[L.mixtures + 6 * k];
                if (m[0] > L.chooseMaxState)
                    continue;
                if (m[2] > bound) {
                    chosen = k;
                    bound = m[2];
                }
            }
            for (int k = 0; k < L.mixtureCount; ++k) {
                const std::uint8_t* m = &h[L.mixtures + 6 * k];
                // States above maxState are left out; the others index stateNames.
                if (m[0] > L.maxState)
                    continue;
                pt::ptree gas;
                DiveTree::add(gas, "State", L.stateNames[m[0]]);
                // offGasValues also lists oxygen, helium and pO2 for state 0 records.
                if (m[0] != 0 || L.offGasValues) {
                    DiveTree::add(gas, "Oxygen", m[1] / 100.0);
                    // With heliumWhenNonZero, a 0 helium byte leaves out the "Helium" field.
                    if (!L.heliumWhenNonZero || m[2] != 0)
                        DiveTree::add(gas, "Helium", m[2] / 100.0);
                    DiveTree::add(gas, "PO2", m[3] * 10000);
                    if (k == chosen && usedPressure != 0xFFFF)
                        DiveTree::add(gas, "UsedPressure", usedPressure * 10000);
                }
                DiveTree::addChild(gases, "Gas", gas);
            }
        } else {
            pt::ptree gas;
            DiveTree::add(gas, "State", "Air");
            DiveTree::add(gas, "Oxygen", "0.210");
            if (usedPressure != 0xFFFF)
                DiveTree::add(gas, "UsedPressure", usedPressure * 10000);
            DiveTree::addChild(gases, "Gas", gas);
        }
    } else if (mode == 1) {
        pt::ptree gas;
        DiveTree::add(gas, "State", "Off");
        DiveTree::addChild(gases, "Gas", gas);
    }
    if (!gases.empty())
        DiveTree::addChild(header, "Diving.Gases", gases);
    DiveTree::putChild(header, "Diving.StartTissue", start);
    DiveTree::putChild(header, "Diving.EndTissue", end);
    // headerLength may differ from readLength; byte 29 is the sample interval handed to
    // finishHeader.
    return finishHeader(offset, remaining, L.headerLength, h[L.parameterCount], h[29], h[L.state],
                        &h[L.bitmap], 4, log, header, sample);
}

namespace
{
using Duraridev::Serialization::STRUCT_U16;
using Duraridev::Serialization::STRUCT_U8;
using Duraridev::Serialization::StructMap;

// Rows shared by both compact tables; only the battery offset differs, 36 in V1 and 40 in V2.
#define COMPACT_COMMON_ROWS(battery)                                                                         \
    {"time.start.year", 18, STRUCT_U16, 2, Unit::UNKNOWN},                                                   \
        {"time.start.month", 20, STRUCT_U8, 1, Unit::UNKNOWN},                                               \
        {"time.start.day", 21, STRUCT_U8, 1, Unit::UNKNOWN},                                                 \
        {"time.start.hour", 22, STRUCT_U8, 1, Unit::UNKNOWN},                                                \
        {"time.start.minute", 23, STRUCT_U8, 1, Unit::UNKNOWN},                                              \
        {"time.start.second", 24, STRUCT_U8, 1, Unit::UNKNOWN},                                              \
        {"Battery", battery, STRUCT_U16, 2, Unit::MILLIVOLT},                                                \
        {"DateTime", 18, STRUCT_U16, 2, Unit::UNKNOWN}, {"Duration", 12, STRUCT_U16, 2, Unit::SECOND},       \
        {"Depth.Max", 8, STRUCT_U16, 2, Unit::CENTIMETER},                                                   \
        {"Depth.Avg", 10, STRUCT_U16, 2, Unit::CENTIMETER},                                                  \
        {"Diving.DiveMode", 28, STRUCT_U8, 1, Unit::UNKNOWN},                                                \
        {"Diving.Conservatism", 32, STRUCT_U8, 1, Unit::UNKNOWN},                                            \
        {"Diving.Altitude", 33, STRUCT_U8, 1, Unit::UNKNOWN},                                                \
    {                                                                                                        \
        "Diving.SurfaceTime", 27, STRUCT_U16, 2, Unit::MINUTE                                                \
    }

// V1 rows beyond the shared ones; the null row ends the table.
const StructMap kCompactV1[] = {COMPACT_COMMON_ROWS(36),
                                {"Diving.NumberInSeries", 30, STRUCT_U8, 1, Unit::UNKNOWN},
                                {"Diving.SurfacePressure", 34, STRUCT_U16, 2, Unit::UNKNOWN},
                                {"SampleInterval", 29, STRUCT_U8, 1, Unit::UNKNOWN},
                                {nullptr, 0, 0, 0, Unit::UNKNOWN}};
// V2 adds days in series and previous dive depth, and moves the surface pressure to 38.
const StructMap kCompactV2[] = {COMPACT_COMMON_ROWS(40),
                                {"Diving.DaysInSeries", 36, STRUCT_U8, 1, Unit::UNKNOWN},
                                {"Diving.PreviousDiveDepth", 34, STRUCT_U16, 2, Unit::UNKNOWN},
                                {"Diving.NumberInSeries", 30, STRUCT_U8, 1, Unit::UNKNOWN},
                                {"Diving.SurfacePressure", 38, STRUCT_U16, 2, Unit::UNKNOWN},
                                {"SampleInterval", 29, STRUCT_U8, 1, Unit::UNKNOWN},
                                {nullptr, 0, 0, 0, Unit::UNKNOWN}};
} // namespace

// Both getters return static arrays, so the pointers stay valid.
const Duraridev::Serialization::StructMap* VkUpgradeDevice::compactTableV1()
{
    return kCompactV1;
}

const Duraridev::Serialization::StructMap* VkUpgradeDevice::compactTableV2()
{
    return kCompactV2;
}
