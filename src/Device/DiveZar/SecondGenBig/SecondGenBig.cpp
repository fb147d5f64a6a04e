/*
 * Binds the second generation to the old-header parser. SecondGenBig forwards header and alarm
 * parsing to parseOldHeader and parseOldAlarm with its own Layout and 16-row alarm table. Brenth3
 * adds the model's configuration, a start step that renames the device by its hardware major
 * number, and a free-dive settings entry built without reading the device.
 */
#include "Device/DiveZar/SecondGenBig/SecondGenBig.h"

#include "Common/UnitConv.h"

#include <boost/property_tree/ptree.hpp>

namespace
{
// Indexed by the 7-bit alarm id: ids above 15 are logged and skipped, and ids 9 and 14 convert to
// the same event.
const OldHeader::AlarmConversion kSecondGenAlarms[16] = {
    {7, 1, 5},  {7, 2, 6},  {7, 1, 7},  {7, 1, 8},  {7, 3, 9},  {7, 3, 10}, {7, 3, 22}, {7, 1, 11},
    {1, 1, 12}, {7, 2, 13}, {1, 2, 14}, {1, 2, 15}, {7, 3, 27}, {7, 2, 36}, {7, 2, 13}, {1, 1, 23},
};

// Like the first generation's 59-byte header, but with only three mode codes, no algorithm name or
// OLF, and no used pressure on the gauge gas.
const OldHeader::Layout kSecondGen{59,    0x16629061, Unit::MINUTE, 3, false, false, 3,
                                   false, true,       false,        2, 56,    57};
} // namespace

SecondGenBig::SecondGenBig(std::shared_ptr<Duraridev::ZarHost> host) : DiveModelBase(std::move(host)) {}
SecondGenBig::SecondGenBig(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
    : DiveModelBase(std::move(host), cache)
{
}
SecondGenBig::SecondGenBig(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)
    : DiveModelBase(info, std::move(host))
{
}
SecondGenBig::~SecondGenBig() = default;

std::uint16_t SecondGenBig::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    return parseOldHeader(kSecondGen, offset, remaining, log);
}

std::uint16_t SecondGenBig::ParseAlarm(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const
{
    return parseOldAlarm(kSecondGenAlarms, offset, bytesLeft, log);
}

// Same numbers as the first-generation configurations; only the text differs.
const DiveDeviceConfig Brenth3::configM = {"Brenth3", 32768, 35, 400, 32366, 120, 333};

Brenth3::Brenth3(std::shared_ptr<Duraridev::ZarHost> host) : SecondGenBig(std::move(host)) {}
Brenth3::Brenth3(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
    : SecondGenBig(std::move(host), cache)
{
}
Brenth3::Brenth3(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)
    : SecondGenBig(info, std::move(host))
{
}
Brenth3::~Brenth3() = default;
DIVE_MODEL_CREATORS_IMPL(Brenth3)

void Brenth3::start()
{
    int major = 0, minor = 0, patch = 0;
    getHardwareVersion(&major, &minor, &patch);
    // Any other major number keeps the names already set.
    switch (major) {
    case 16:
        setName("Tessel2");
        setFriendlyName("Tuvaro Tessel 2");
        break;
    case 17:
        setName("Brenth2");
        setFriendlyName("Tuvaro Brenth 2");
        break;
    case 19:
        setName("Tessel Lumo");
        setFriendlyName("Tuvaro Tessel Lumo");
        break;
    default:
        break;
    }
    // The reset runs on every path, including the default one, so later readers of the hardware
    // version see 0 instead of the major read above.
    mDeviceInfo.hwVersion.major = 0;
}

bool Brenth3::addSettingsFreeDiveHistory(ptree& histories)
{
    addFreeDiveEntry(histories, Tuvaro::DiveComputer::FreeDiveHistory());
    return true;
}
