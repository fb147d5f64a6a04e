/*
 * Decodes the Zantro's 133-byte log header into a property tree. convertHeader first copies the
 * fixed-offset fields listed in logHeader. ParseLogHeader then overwrites the fields that need
 * converting and, by mapped dive mode, adds tissue loadings, toxicity values and gases. It passes
 * the header and the first sample on to finishHeader.
 */
#include "Device/DiveZar/Zantro/Zantro.h"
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
constexpr std::uint32_t kTag = 0x18919062;
constexpr std::uint16_t kLength = 133;

// The surface time, dive mode, conservatism and altitude entries only hold raw bytes, which
// ParseLogHeader overwrites; the null entry ends the table.
const StructMap logHeader[] = {
    {"time.start.year", 25, STRUCT_U16, 2, Unit::UNKNOWN},
    {"time.start.month", 27, STRUCT_U8, 1, Unit::UNKNOWN},
    {"time.start.day", 28, STRUCT_U8, 1, Unit::UNKNOWN},
    {"time.start.hour", 22, STRUCT_U8, 1, Unit::UNKNOWN},
    {"time.start.minute", 23, STRUCT_U8, 1, Unit::UNKNOWN},
    {"time.start.second", 24, STRUCT_U8, 1, Unit::UNKNOWN},
    {"DateTime", 25, STRUCT_U16, 2, Unit::UNKNOWN},
    {"Duration", 12, STRUCT_U16, 2, Unit::MINUTE},
    {"Depth.Max", 8, STRUCT_U16, 2, Unit::CENTIMETER},
    {"Depth.Avg", 10, STRUCT_U16, 2, Unit::CENTIMETER},
    {"Diving.DiveMode", 30, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.Conservatism", 34, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.Altitude", 35, STRUCT_U8, 1, Unit::UNKNOWN},
    {"Diving.SurfaceTime", 33, STRUCT_U16, 2, Unit::MINUTE},
    {"Diving.NumberInSeries", 31, STRUCT_U8, 1, Unit::UNKNOWN},
    {"SampleInterval", 29, STRUCT_U8, 1, Unit::UNKNOWN},
    {nullptr, 0, 0, 0, Unit::UNKNOWN},
};

using DiveBytes::u16At;
} // namespace

const DiveDeviceConfig Zantro::configM = {"Zantro", 32768, 35, 400, 32366, 240, 333};

Zantro::Zantro(std::shared_ptr<Duraridev::ZarHost> host) : DiveModelBase(std::move(host))
{
    // Each of the three constructors loads the same first 26 entries of kUpgradeAlarmNumbers,
    // whichever base constructor ran.
    mAlarmTable = std::vector<int>(std::begin(kUpgradeAlarmNumbers), std::begin(kUpgradeAlarmNumbers) + 26);
}
Zantro::Zantro(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
    : DiveModelBase(std::move(host), cache)
{
    mAlarmTable = std::vector<int>(std::begin(kUpgradeAlarmNumbers), std::begin(kUpgradeAlarmNumbers) + 26);
}
Zantro::Zantro(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)
    : DiveModelBase(info, std::move(host))
{
    mAlarmTable = std::vector<int>(std::begin(kUpgradeAlarmNumbers), std::begin(kUpgradeAlarmNumbers) + 26);
}
Zantro::~Zantro() = default;
DIVE_MODEL_CREATORS_IMPL(Zantro)

std::uint16_t Zantro::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    // A rest shorter than 133 bytes cannot hold a header, so 0 is returned before anything is
    // read.
    if (remaining < kLength)
        return 0;
    std::uint8_t h[kLength];
    ReadLog(h, offset, kLength);
    // Little-endian; h[3] is widened first so that the shift by 24 is not done on a signed int.
    const std::uint32_t tag = h[0] | (h[1] << 8) | (h[2] << 16) | (std::uint32_t(h[3]) << 24);
    if (tag != kTag) {
        DBG_ERROR("Invalid log tag: %08x/%08x", unsigned(tag), unsigned(kTag));
        return 0;
    }
    pt::ptree header = convertHeader(logHeader, h, kLength);
    // Seconds from hours in h[32] and minutes in h[33]: 1 h 30 min gives (30 + 60) x 60 = 5400.
    DiveTree::put(header, "Diving.SurfaceTime", (h[33] + h[32] * 60) * 60);
    // Raw modes 0 to 4 go through kDiveModeMap and any other value gives 0; the branches below
    // test this mapped value, not the raw byte.
    const int mode = h[30] < 5 ? kDiveModeMap[h[30]] : 0;
    DiveTree::put(header, "Diving.DiveMode", DiveModes[mode]);
    // The byte stores conservatism + 2, so a raw 2 gives 0 and a raw 0 gives -2.
    DiveTree::put(header, "Diving.Conservatism",
                  int(std::uint8_t(header.get<unsigned>("Diving.Conservatism"))) - 2);
    static const int aAltitude[3] = {0, 1500, 3000};
    // Classes 0, 1 and 2 give 0, 1500 and 3000; any larger class gives 0.
    DiveTree::put(header, "Diving.Altitude", h[35] <= 2 ? aAltitude[h[35]] : 0);

    pt::ptree sample;
    pt::ptree gases;
    pt::ptree start;
    pt::ptree end;
    // Every first sample carries its time, so that the start flags and the events of the
    // first seconds find it.
    DiveTree::put(sample, "Time", 0);
    if (mode >= 3) {
        DiveTree::put(header, "Diving.Algorithm", "Tuvaro Technical RGBM");
        for (int k = 0; k < 9; ++k) {
            // Nine pairs at 47, 51, ... 79, each word times 100; the last helium word ends at byte
            // 82, just before the mixtures.
            DiveTree::add(start, "Nitrogen.Pressure", int(u16At(h, 47 + 4 * k)) * 100);
            DiveTree::add(start, "Helium.Pressure", int(u16At(h, 49 + 4 * k)) * 100);
        }
        // OLF raw 45 gives 0.45; CNS and OTU share the 1/25600 scale, so a raw 12800 gives CNS 0.5
        // and OTU 150.
        DiveTree::put(end, "OLF", h[16] / 100.0);
        DiveTree::put(end, "CNS", u16At(h, 17) / 25600.0);
        DiveTree::put(end, "OTU", u16At(h, 19) / 25600.0 * 300);
        DiveTree::put(end, "RgbmNitrogen", u16At(h, 39) / 65535.0);
        DiveTree::put(end, "RgbmHelium", u16At(h, 41) / 65535.0);
        if (mode < 4) {
            pt::ptree gas;
            DiveTree::add(gas, "State", "Air");
            DiveTree::add(gas, "Oxygen", "0.210");
            // 0xFFFF: no pressure was measured.
            if (u16At(h, 14) != 0xFFFF)
                DiveTree::add(gas, "UsedPressure", u16At(h, 14) * 10000);
            DiveTree::addChild(gases, "Gas", gas);
        } else {
            // The stored start gas is zero-based and the event is one-based: raw 0 means gas 1.
            DiveTree::put(sample, "Events.GasSwitch.GasNumber", h[37] + 1);
            for (int j = 0; j < 8; ++j) {
                // Records at 83 + 6j hold the state, oxygen % and helium %, and the last ends at
                // byte 130. A state above 2 has no name in kMixtureStatesDiluent and is skipped.
                const std::uint8_t* m = &h[83 + 6 * j];
                if (m[0] > 2)
                    continue;
                pt::ptree gas;
                DiveTree::add(gas, "State", kMixtureStatesDiluent[m[0]]);
                DiveTree::add(gas, "Oxygen", m[1] / 100.0);
                DiveTree::add(gas, "Helium", m[2] / 100.0);
                DiveTree::addChild(gases, "Gas", gas);
            }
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
    // The parameter count, sample interval, state and the 3 alarm bytes go to finishHeader, whose
    // result is returned.
    return finishHeader(offset, remaining, kLength, h[131], h[29], h[46], &h[43], 3, log, header, sample);
}

const DiveModelBase::PlanTraits* Zantro::planTraits() const
{
    // Being a function-local static, the returned pointer stays valid for the program's lifetime.
    static const PlanTraits traits{"Tuvaro Technical RGBM", 8, false, false, false, false, 1,
                                   kMixtureStatesDiluent};
    return &traits;
}
