/*
 * Parses Vk8 log headers and gas-change blocks into a boost property tree. ParseLogHeader reads a
 * 4-byte little-endian tag and picks the V1 or V2 Layout, whose offsets drive the shared
 * parseHeader. parseHeader fills the generic fields from a StructMap table, rescales them, builds
 * the start and end tissue records and the gas list, and hands the header and the first sample to
 * finishHeader. GasNumber keeps gas-switch numbers in step with the order in which parseHeader
 * appends gases in CCR mode. ParseGasChange reads the dive mode back from "header.Diving.DiveMode"
 * in the log, so the header must already be stored there.
 */
#include "Device/DiveZar/VkUpgrade/Vk8Device.h"
#include "Device/DiveZar/DiveTree.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Device/DiveZar/DiveBytes.h"
#include "Device/DiveZar/DiveVocabulary.h"
#include "Device/Serialization/StructSerialization.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <vector>

namespace pt = boost::property_tree;
using Duraridev::Serialization::StructMap;

const DiveDeviceConfig Vk8Device::configM = {"VK", 65536, 36, 400, 60000, 240, 333};

DIVE_MODEL_CREATORS_IMPL(Vk8Device)

namespace
{
constexpr std::uint32_t kVk8TagV1 = 0x18922062;
constexpr std::uint32_t kVk8TagV2 = 0x18924062;

// Fields up to offset 49 are alike in V1 and V2; the rows below use only those.
#define VK8_ROWS                                                                                             \
    {"time.start.year", 22, Duraridev::Serialization::STRUCT_U16, 2, Unit::UNKNOWN},                         \
        {"time.start.month", 24, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                     \
        {"time.start.day", 25, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                       \
        {"time.start.hour", 26, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                      \
        {"time.start.minute", 27, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                    \
        {"time.start.second", 28, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                    \
        {"Battery", 44, Duraridev::Serialization::STRUCT_U16, 2, Unit::MILLIVOLT},                           \
        {"DateTime", 22, Duraridev::Serialization::STRUCT_U16, 2, Unit::UNKNOWN},                            \
        {"Duration", 12, Duraridev::Serialization::STRUCT_U16, 2, Unit::SECOND},                             \
        {"Depth.Max", 8, Duraridev::Serialization::STRUCT_U16, 2, Unit::CENTIMETER},                         \
        {"Depth.Avg", 10, Duraridev::Serialization::STRUCT_U16, 2, Unit::CENTIMETER},                        \
        {"Diving.DiveMode", 32, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                      \
        {"Diving.Conservatism", 36, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                  \
        {"Diving.Altitude", 37, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                      \
        {"Diving.AlgorithmTransitionDepth", 29, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},      \
        {"Diving.SurfaceTime", 31, Duraridev::Serialization::STRUCT_U16, 2, Unit::MINUTE},                   \
        {"Diving.DaysInSeries", 40, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                  \
        {"Diving.PreviousDiveDepth", 38, Duraridev::Serialization::STRUCT_U16, 2, Unit::CENTIMETER},         \
        {"Diving.NumberInSeries", 34, Duraridev::Serialization::STRUCT_U16, 2, Unit::UNKNOWN},               \
        {"Diving.SurfacePressure", 42, Duraridev::Serialization::STRUCT_U16, 2, Unit::UNKNOWN},              \
        {"Diving.AlgorithmBottomTime", 14, Duraridev::Serialization::STRUCT_U16, 2, Unit::MINUTE},           \
        {"Diving.AlgorithmAscentTime", 16, Duraridev::Serialization::STRUCT_U16, 2, Unit::MINUTE},           \
        {"SampleInterval", 33, Duraridev::Serialization::STRUCT_U8, 1, Unit::UNKNOWN},                       \
    {                                                                                                        \
        nullptr, 0, 0, 0, Unit::UNKNOWN                                                                      \
    }

// The two arrays have the same contents; each Layout points at its own.
const StructMap logHeaderV1[] = {VK8_ROWS};
const StructMap logHeaderV2[] = {VK8_ROWS};

using DiveBytes::u16At;

// Tissue state of 15 (nitrogen, helium) millibar pairs, in pascals.
void addTissues(pt::ptree& tissue, const std::uint8_t* h, int at)
{
    // Nitrogen and helium words interleave at 4 bytes per compartment, so the 15 compartments span
    // 60 bytes from at: nitrogen at at+4k, helium at at+4k+2. Each word times 100 gives pascals,
    // e.g. 790 → 79000.
    for (int k = 0; k < 15; ++k)
        DiveTree::add(tissue, "Nitrogen.Pressure", int(u16At(h, at + 4 * k)) * 100);
    for (int k = 0; k < 15; ++k)
        DiveTree::add(tissue, "Helium.Pressure", int(u16At(h, at + 4 * k + 2)) * 100);
}
} // namespace

// Offsets of the fields that differ between V1 and V2.
struct Vk8Device::Layout {
    // Bytes that must remain and are read, and also the header length handed to finishHeader.
    std::uint16_t length;
    const StructMap* table;
    bool v2;
    // From offset 50 on, every V2 offset is two bytes past its V1 counterpart, because V2 reads a
    // time-from-reset word at 50.
    int bitmap, state, cnsStart, otuStart, startTissue, rgbmStartN, rgbmStartHe;
    int cnsEnd, otuEnd, endTissue, rgbmEndN, rgbmEndHe, diluents, mixtures, parameterCount;
};

Vk8Device::Vk8Device(std::shared_ptr<Duraridev::ZarHost> host) : VkUpgradeDevice(std::move(host))
{
    // Vk8 takes all 28 upgrade alarm numbers; the other two constructors set the same table.
    mAlarmTable = upgradeAlarmTable(28);
}

Vk8Device::Vk8Device(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
    : VkUpgradeDevice(std::move(host), cache)
{
    mAlarmTable = upgradeAlarmTable(28);
}

Vk8Device::Vk8Device(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)
    : VkUpgradeDevice(info, std::move(host))
{
    mAlarmTable = upgradeAlarmTable(28);
}

Vk8Device::~Vk8Device() = default;

// Examples: index 0 with mode 8 and closed circuit gives 2 (after the oxygen entry); index 0 with
// mode 8 and open circuit gives 5 (after oxygen and three diluents); any other mode gives 1.
int Vk8Device::GasNumber(int index, bool closedCircuit, std::uint8_t mode) const
{
    int n = index + 1;
    if (mode == 8) {
        n += 1;
        if (!closedCircuit)
            n += 3;
    }
    return n;
}

std::uint16_t Vk8Device::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    // Returning 0 means nothing was consumed.
    if (remaining < 4)
        return 0;
    std::uint8_t raw[4];
    ReadLog(raw, offset, 4);
    // The top byte is widened before shifting so that bit 31 is never shifted into a signed int.
    const std::uint32_t tag = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (std::uint32_t(raw[3]) << 24);
    if (tag == kVk8TagV1)
        return ParseLogHeaderV1(offset, remaining, log);
    if (tag == kVk8TagV2)
        return ParseLogHeaderV2(offset, remaining, log);
    // An unknown tag yields 0, so no header is consumed.
    DBG_ERROR("Invalid log tag: %08x/%08x", unsigned(tag), unsigned(kVk8TagV1));
    return 0;
}

std::uint16_t Vk8Device::ParseLogHeaderV1(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    // Built once on first use; the values follow the Layout field order: length, table, v2,
    // bitmap, state, the start CNS/OTU/tissue/RGBM offsets, then the end ones, diluents, mixtures
    // and parameterCount.
    static const Layout v1{260, logHeaderV1, false, 50,  54,  56,  58,  60,  120,
                           122, 124,         126,   128, 188, 190, 192, 210, 258};
    return parseHeader(v1, offset, remaining, log);
}

std::uint16_t Vk8Device::ParseLogHeaderV2(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    static const Layout v2{262, logHeaderV2, true, 52,  56,  58,  60,  62,  122,
                           124, 126,         128,  130, 190, 192, 194, 212, 260};
    return parseHeader(v2, offset, remaining, log);
}

std::uint16_t Vk8Device::parseHeader(const Layout& L, std::uint16_t offset, std::uint16_t remaining,
                                     ptree& log)
{
    // A truncated header is not parsed; 0 tells the caller nothing was consumed.
    if (remaining < L.length)
        return 0;
    std::vector<std::uint8_t> h(L.length);
    ReadLog(h.data(), offset, L.length);

    pt::ptree header = convertHeader(L.table, h.data(), h.size());
    // Byte 30 holds hours and byte 31 minutes; the result is in seconds, e.g. 1 h 15 min → 75 × 60
    // = 4500. This overwrites the raw value from the table.
    DiveTree::put(header, "Diving.SurfaceTime", (h[31] + h[30] * 60) * 60);
    // Mode codes of 6 or more fall back to index 0; the mapped index selects the text in DiveModes
    // and the branches below.
    const int mode = h[32] < 6 ? kDiveModeMap[h[32]] : 0;
    DiveTree::put(header, "Diving.DiveMode", DiveModes[mode]);
    // The raw byte is shifted by 2, e.g. 2 → 0 and 0 → -2.
    DiveTree::put(header, "Diving.Conservatism",
                  int(std::uint8_t(header.get<unsigned>("Diving.Conservatism"))) - 2);
    static const int aAltitude[3] = {0, 1500, 3000};
    // Codes 0, 1 and 2 give 0, 1500 and 3000; any larger code gives 0.
    DiveTree::put(header, "Diving.Altitude", h[37] <= 2 ? aAltitude[h[37]] : 0);
    // Only V2 carries this word; values of 2880 minutes or more are left out, and smaller ones are
    // stored in seconds.
    if (L.v2 && u16At(h.data(), 50) < 2880)
        DiveTree::put(header, "Diving.TimeFromReset", u16At(h.data(), 50) * 60);
    // Codes 17, 18 and 19 become 10, 20 and 30; any other code removes the field written by the
    // table.
    if (h[29] >= 17 && h[29] <= 19)
        DiveTree::put(header, "Diving.AlgorithmTransitionDepth", h[29] * 10 - 160);
    else
        header.get_child("Diving").erase("AlgorithmTransitionDepth");
    // Scaled by 100, the same factor used for the tissue pressures.
    DiveTree::put(header, "Diving.SurfacePressure",
                  int(std::uint16_t(header.get<unsigned>("Diving.SurfacePressure"))) * 100);

    pt::ptree sample;
    pt::ptree gases;
    pt::ptree start;
    pt::ptree end;
    DiveTree::put(sample, "Time", 0);
    // 0xFFFF marks a missing used pressure, which then never appears on any gas.
    const std::uint16_t usedPressure = u16At(h.data(), 18);
    // Modes 3 and above carry the RGBM algorithm state and the gas list. Mode 1 gets only an "Off"
    // gas, and the remaining modes get neither.
    if (mode >= 3) {
        DiveTree::put(header, "Diving.Algorithm", "Tuvaro Velcor RGBM");
        DiveTree::add(start, "CNS", u16At(h.data(), L.cnsStart) / 100.0);
        DiveTree::add(start, "OTU", int(u16At(h.data(), L.otuStart)));
        addTissues(start, h.data(), L.startTissue);
        DiveTree::add(start, "RgbmNitrogen", u16At(h.data(), L.rgbmStartN) / 65535.0);
        DiveTree::add(start, "RgbmHelium", u16At(h.data(), L.rgbmStartHe) / 65535.0);

        const int cnsEnd = u16At(h.data(), L.cnsEnd);
        const int otuEnd = u16At(h.data(), L.otuEnd);
        DiveTree::add(end, "CNS", cnsEnd / 100.0);
        DiveTree::add(end, "OTU", otuEnd);
        // OLF is the larger of 3 × CNS-word and OTU, divided by 300. Example: cnsEnd 2500 (CNS 25)
        // and otuEnd 60 give 7500 / 300 = 25.
        DiveTree::add(end, "OLF", (3 * cnsEnd > otuEnd ? 3 * cnsEnd : otuEnd) / 300.0);
        addTissues(end, h.data(), L.endTissue);
        DiveTree::add(end, "RgbmNitrogen", u16At(h.data(), L.rgbmEndN) / 65535.0);
        DiveTree::add(end, "RgbmHelium", u16At(h.data(), L.rgbmEndHe) / 65535.0);

        if (mode >= 4) {
            // Byte 48: the low 7 bits hold the starting gas index and bit 7 marks closed circuit,
            // which also writes a low set point from byte 49.
            const int g = h[48] & 0x7F;
            if (h[48] & 0x80) {
                DiveTree::put(sample, "Events.GasSwitch.GasNumber", GasNumber(g, true, std::uint8_t(mode)));
                DiveTree::put(sample, "Events.SetPoint.Type", "Low");
                // Tenths of a bar times 10000 give pascals, e.g. 7 → 70000.
                DiveTree::put(sample, "Events.SetPoint.PO2", h[49] * 10000);
            } else {
                DiveTree::put(sample, "Events.GasSwitch.GasNumber", GasNumber(g, false, std::uint8_t(mode)));
            }
        }
        // In CCR the list begins with pure oxygen and then three 6-byte diluent records, which
        // yields the numbering GasNumber assumes: oxygen 1, diluents 2 to 4, mixtures from 5.
        if (mode == 8) {
            pt::ptree oxygen;
            DiveTree::add(oxygen, "State", "Oxygen");
            DiveTree::add(oxygen, "Oxygen", 1);
            DiveTree::addChild(gases, "Gas", oxygen);
            for (int j = 0; j < 3; ++j) {
                const std::uint8_t* d = &h[L.diluents + 6 * j];
                pt::ptree gas;
                if (d[0] == 3) {
                    DiveTree::add(gas, "State", "Diluent");
                    DiveTree::add(gas, "Oxygen", d[1] / 100.0);
                    DiveTree::add(gas, "Helium", d[2] / 100.0);
                } else {
                    DiveTree::add(gas, "State", "Off");
                }
                DiveTree::addChild(gases, "Gas", gas);
            }
        }
        if (mode >= 4) {
            int chosen = 0;
            // The used pressure goes to the mixture with the most helium; the first one wins ties.
            // In CCR the bound starts at 100, so only helium above 100 can move the choice away
            // from record 0. Example outside CCR: helium 0, 35, 20 → record 1.
            int bound = mode == 8 ? 100 : 0;
            for (int k = 0; k < 8; ++k) {
                const std::uint8_t helium = h[L.mixtures + 6 * k + 2];
                if (helium > bound) {
                    chosen = k;
                    bound = helium;
                }
            }
            for (int k = 0; k < 8; ++k) {
                const std::uint8_t* m = &h[L.mixtures + 6 * k];
                // Records with a state above 2 are left out of the list.
                if (m[0] > 2)
                    continue;
                pt::ptree gas;
                DiveTree::add(gas, "State", kMixtureStatesDiluent[m[0]]);
                if (m[0] != 0) {
                    DiveTree::add(gas, "Oxygen", m[1] / 100.0);
                    if (m[2] != 0)
                        DiveTree::add(gas, "Helium", m[2] / 100.0);
                    DiveTree::add(gas, "PO2", m[3] * 10000);
                    // Only the chosen mixture receives the used pressure, in pascals from tenths
                    // of a bar.
                    if (k == chosen && usedPressure != 0xFFFF)
                        DiveTree::add(gas, "UsedPressure", usedPressure * 10000);
                }
                DiveTree::addChild(gases, "Gas", gas);
            }
        } else {
            // Modes 3 below the mixture modes get one fixed air gas.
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
        header.get_child("Diving").erase("AlgorithmBottomTime");
        header.get_child("Diving").erase("AlgorithmAscentTime");
    }
    // An empty gas list is not added, while the tissue children are always set, even when empty.
    if (!gases.empty())
        DiveTree::addChild(header, "Diving.Gases", gases);
    DiveTree::putChild(header, "Diving.StartTissue", start);
    DiveTree::putChild(header, "Diving.EndTissue", end);
    // Byte 33 is the sample interval. The last argument set hands the parsed header and the time-0
    // sample to finishHeader, which returns the bytes consumed.
    return finishHeader(offset, remaining, L.length, h[L.parameterCount], h[33], h[L.state], &h[L.bitmap], 4,
                        log, header, sample);
}

std::uint16_t Vk8Device::ParseGasChange(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const
{
    // A block shorter than 5 bytes is not consumed.
    if (bytesLeft < 5)
        return 0;
    std::uint8_t r[5];
    ReadLog(r, offset, 5);
    const int index = r[0] & 0x0F;
    const int kind = (r[0] >> 4) & 3;
    const bool automatic = (r[0] & 0x40) != 0;
    const bool closed = (r[0] & 0x80) != 0;
    DBG_DEBUG("GasChange Mix: %d, Tx: %d/%d, CCR: %d, SP: %d, PO2: %d", index, int(r[2]), int(r[1]),
              int(closed), kind, int(r[3]));
    DBG_DEBUG("Seconds from previous sample %d s", int(r[4]));
    // The event time is the current sample time plus the offset in byte 4.
    const int time = mSampleTime + r[4];
    if (kind == 0) {
        // Only a stored "CCR" dive mode makes GasNumber apply the CCR numbering; a missing header
        // gives mode 0.
        const std::uint8_t mode = log.get<std::string>("header.Diving.DiveMode", "") == "CCR" ? 8 : 0;
        pt::ptree event;
        DiveTree::put(event, "GasNumber", GasNumber(index, closed, mode));
        placeEvent(log, time, "Events.GasSwitch", std::move(event));
    }
    // Only closed-circuit blocks carry a set point, whose type text comes from the kind bits.
    if (closed) {
        static const char* const kTypes[4] = {"", "Low", "High", "Custom"};
        pt::ptree point;
        DiveTree::put(point, "Type", kTypes[kind]);
        // The automatic flag counts only for low and high set points, e.g. kind 3 with bit 6 set
        // stores false.
        DiveTree::put(point, "Automatic", (kind == 1 || kind == 2) && automatic);
        DiveTree::put(point, "PO2", r[3] * 10000);
        // A set point replaces the values of one the sample already has.
        boost::optional<pt::ptree&> samples = log.get_child_optional("Samples");
        // If the last sample is at the same time and already has a set point, that set point is
        // overwritten instead of a second event being placed.
        if (samples && !samples->empty()) {
            pt::ptree& last = samples->back().second;
            boost::optional<double> lastTime = last.get_optional<double>("Time");
            if (lastTime && *lastTime == double(time) && last.get_child_optional("Events.SetPoint")) {
                DiveTree::putChild(last, "Events.SetPoint", point);
                return 5;
            }
        }
        placeEvent(log, time, "Events.SetPoint", std::move(point));
    }
    return 5;
}

const DiveModelBase::PlanTraits* Vk8Device::planTraits() const
{
    // Static, so the returned pointer stays valid for the life of the program.
    static const PlanTraits traits{"Tuvaro Velcor RGBM", 8, true, true, true, true, 0, kMixtureStatesDiluent};
    return &traits;
}
