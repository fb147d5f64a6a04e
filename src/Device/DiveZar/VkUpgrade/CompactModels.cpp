/*
 * Maps each upgrade-generation model's log header onto the shared compact parser. Every
 * ParseLogHeader first reads the 4-byte little-endian tag, picks a function-local static
 * CompactLayout for that tag and passes it to parseCompactHeader; an unknown tag is logged and
 * returns 0. The constructor macro installs the alarm table after the base is built. Vk5eDevice
 * remembers which header version it saw so that its later gas-change records are decoded to match,
 * and each planTraits returns one static PlanTraits per model.
 */
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/DiveZar/DiveTree.h"

#include "Common/debug.h"
#include "Device/DiveZar/DiveVocabulary.h"

#include <boost/property_tree/ptree.hpp>

namespace pt = boost::property_tree;

namespace
{
// Accepted by all three base models; it is the only tag Vk7m accepts.
constexpr std::uint32_t kTagV1 = 0x1871C062;
// Accepted only by Vk5eDevice.
constexpr std::uint32_t kTagV1Three = 0x1871C063;
// Accepted by Vk2eDevice and Vk5eDevice.
constexpr std::uint32_t kTagV2 = 0x18724062;
// Passed by every layout here except Vk7m's, which has 4 in that position.
constexpr int kAllStates = 255;

// Each caller checks that at least 4 bytes remain before calling, so the read stays within the
// log.
std::uint32_t readTag(const DiveAbs& dive, std::uint16_t offset)
{
    std::uint8_t raw[4];
    dive.ReadLog(raw, offset, 4);
    return raw[0] | (raw[1] << 8) | (raw[2] << 16) | (std::uint32_t(raw[3]) << 24);
}
} // namespace

// Each constructor assigns mAlarmTable after the base constructor has run, overwriting whatever
// the base left there; all three models pass 26.
#define DIVE_MODEL_CONSTRUCTORS_IMPL(Class, Base, alarms)                                                    \
    Class::Class(std::shared_ptr<Duraridev::ZarHost> host) : Base(std::move(host))                           \
    {                                                                                                        \
        mAlarmTable = upgradeAlarmTable(alarms);                                                             \
    }                                                                                                        \
    Class::Class(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)                           \
        : Base(std::move(host), cache)                                                                       \
    {                                                                                                        \
        mAlarmTable = upgradeAlarmTable(alarms);                                                             \
    }                                                                                                        \
    Class::Class(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host)                \
        : Base(info, std::move(host))                                                                        \
    {                                                                                                        \
        mAlarmTable = upgradeAlarmTable(alarms);                                                             \
    }                                                                                                        \
    Class::~Class() = default;                                                                               \
    DIVE_MODEL_CREATORS_IMPL(Class)

// The four configurations differ only in their name text.
const DiveDeviceConfig Vk2eDevice::configM = {"Vk2e", 65536, 36, 400, 60000, 240, 333};
const DiveDeviceConfig Vk2rDevice::configM = {"Vk2r", 65536, 36, 400, 60000, 240, 333};
const DiveDeviceConfig Vk5eDevice::configM = {"Vk5e", 65536, 36, 400, 60000, 240, 333};
const DiveDeviceConfig Vk7mDevice::configM = {"Vk7m", 65536, 36, 400, 60000, 240, 333};

DIVE_MODEL_CONSTRUCTORS_IMPL(Vk2eDevice, VkUpgradeDevice, 26)
DIVE_MODEL_CONSTRUCTORS_IMPL(Vk5eDevice, VkUpgradeDevice, 26)
DIVE_MODEL_CONSTRUCTORS_IMPL(Vk7mDevice, VkUpgradeDevice, 26)

Vk2rDevice::Vk2rDevice(std::shared_ptr<Duraridev::ZarHost> host) : Vk2eDevice(std::move(host)) {}
// Forwards to Vk2eDevice, whose constructor installs the alarm table. Vk2r declares no constructor
// taking NspExtendedDeviceInfo.
Vk2rDevice::Vk2rDevice(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
    : Vk2eDevice(std::move(host), cache)
{
}
Vk2rDevice::~Vk2rDevice() = default;
DIVE_MODEL_CREATORS_IMPL(Vk2rDevice)

// ---- Vk2e -------------------------------------------------------------------------------------

std::uint16_t Vk2eDevice::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    // Returns 0 when even the tag does not fit.
    if (remaining < 4)
        return 0;
    const std::uint32_t tag = readTag(*this, offset);
    // kTagV1Three is not accepted here, so such a log fails as an unknown tag.
    if (tag == kTagV1)
        return ParseLogHeaderV1(offset, remaining, log);
    if (tag == kTagV2)
        return ParseLogHeaderV2(offset, remaining, log);
    // The message names kTagV1 as the expected value even though kTagV2 would also have been
    // accepted.
    DBG_ERROR("Invalid log tag: %08x/%08x", unsigned(tag), unsigned(kTagV1));
    return 0;
}

std::uint16_t Vk2eDevice::ParseLogHeaderV1(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    // Built on the first call and reused afterwards. It differs from v2 in length, field table,
    // the fourth value and nearly every offset.
    static const CompactLayout v1{102,   102,        compactTableV1(),
                                  false, 4,          39,
                                  40,    44,         46,
                                  48,    50,         68,
                                  -1,    70,         72,
                                  74,    92,         -1,
                                  false, 94,         1,
                                  2,     kAllStates, true,
                                  false, 100,        kMixtureStatesCcr};
    return parseCompactHeader(v1, offset, remaining, log);
}

std::uint16_t Vk2eDevice::ParseLogHeaderV2(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    // Its last entries match v1 apart from the header end offset and the true-to-false change
    // three places before it.
    static const CompactLayout v2{110,   110,        compactTableV2(),
                                  true,  4,          44,
                                  48,    52,         54,
                                  56,    58,         76,
                                  -1,    78,         80,
                                  82,    100,        -1,
                                  false, 102,        1,
                                  2,     kAllStates, false,
                                  false, 108,        kMixtureStatesCcr};
    return parseCompactHeader(v2, offset, remaining, log);
}

// ---- Vk5e -------------------------------------------------------------------------------------

std::uint16_t Vk5eDevice::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    if (remaining < 4)
        return 0;
    const std::uint32_t tag = readTag(*this, offset);
    // Both V1 tags take the V1 path. The flag is set before parsing, so it keeps its new value
    // even when the parse returns 0.
    if (tag == kTagV1 || tag == kTagV1Three) {
        mLogHeaderV2 = false;
        return ParseLogHeaderV1(offset, remaining, log);
    }
    if (tag == kTagV2) {
        mLogHeaderV2 = true;
        return ParseLogHeaderV2(offset, remaining, log);
    }
    // The message names kTagV1Three as the expected value.
    DBG_ERROR("Invalid log tag: %08x/%08x", unsigned(tag), unsigned(kTagV1Three));
    return 0;
}

std::uint16_t Vk5eDevice::ParseLogHeaderV1(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    // Two mixtures under the first tag, three under the second; each header is read only as
    // far as it goes.
    static const CompactLayout two{108,   108,        compactTableV1(),
                                   false, 4,          39,
                                   40,    44,         46,
                                   48,    50,         68,
                                   -1,    70,         72,
                                   74,    92,         -1,
                                   false, 94,         2,
                                   2,     kAllStates, false,
                                   false, 106,        kMixtureStatesDiluent};
    // Identical to two apart from a header six bytes longer (114 against 108), 3 in place of 2,
    // and the later final offset.
    static const CompactLayout three{114,   114,        compactTableV1(),
                                     false, 4,          39,
                                     40,    44,         46,
                                     48,    50,         68,
                                     -1,    70,         72,
                                     74,    92,         -1,
                                     false, 94,         3,
                                     2,     kAllStates, false,
                                     false, 112,        kMixtureStatesDiluent};
    // Checked again because this public method re-reads the tag to choose between the two layouts.
    if (remaining < 4)
        return 0;
    // Any tag other than kTagV1 selects three, including an unknown tag when this method is called
    // directly.
    return parseCompactHeader(readTag(*this, offset) == kTagV1 ? two : three, offset, remaining, log);
}

std::uint16_t Vk5eDevice::ParseLogHeaderV2(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    // Same offsets as the Vk2e's V2 layout up to the mixture fields, with a 122-byte header, 3
    // where Vk2e has 1, and kMixtureStatesDiluent.
    static const CompactLayout v2{122,   122,        compactTableV2(),
                                  true,  4,          44,
                                  48,    52,         54,
                                  56,    58,         76,
                                  -1,    78,         80,
                                  82,    100,        -1,
                                  false, 102,        3,
                                  2,     kAllStates, false,
                                  false, 120,        kMixtureStatesDiluent};
    return parseCompactHeader(v2, offset, remaining, log);
}

std::uint16_t Vk5eDevice::ParseGasChange(std::uint16_t offset, std::uint16_t bytesLeft, ptree& log) const
{
    // V1 logs, and records cut short with fewer than 5 bytes left, go to the base's record parser.
    if (!mLogHeaderV2 || bytesLeft < 5)
        return DiveAbs::ParseGasChange(offset, bytesLeft, log);
    std::uint8_t r[5];
    ReadLog(r, offset, 5);
    pt::ptree sample;
    // Time is r[4] seconds after the current sample: 300 and 6 give 306.
    DiveTree::put(sample, "Time", mSampleTime + r[4]);
    // The low nibble is a 0-based gas index, so 0x02 gives gas 3. Bytes 1 to 3 are not read.
    DiveTree::put(sample, "Events.GasSwitch.GasNumber", (r[0] & 0x0F) + 1);
    // Appends to an existing Samples list, or creates Samples.Sample when this is the log's first
    // sample.
    if (boost::optional<pt::ptree&> samples = log.get_child_optional("Samples"))
        DiveTree::addChild(*samples, "Sample", sample);
    else
        DiveTree::putChild(log, "Samples.Sample", sample);
    // Consumes 5 bytes on this path, whatever the record held.
    return 5;
}

// ---- Vk7m -------------------------------------------------------------------------------------

std::uint16_t Vk7mDevice::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log)
{
    // Unlike the other layouts, it fills the positions they leave at -1, sets the true flag after
    // them, and has 8 where they have 1 to 3.
    static const CompactLayout layout{184,   184, compactTableV1(),
                                      false, 5,   39,
                                      40,    44,  46,
                                      48,    50,  86,
                                      88,    90,  92,
                                      94,    130, 132,
                                      true,  134, 8,
                                      4,     4,   false,
                                      true,  182, kMixtureStatesDiluent};
    // Needs the whole 184-byte header before reading the tag, whereas the other models need only 4
    // bytes.
    if (remaining < 184)
        return 0;
    const std::uint32_t tag = readTag(*this, offset);
    // Vk7m has a single header version, so only kTagV1 is accepted.
    if (tag != kTagV1) {
        DBG_ERROR("Invalid log tag: %08x/%08x", unsigned(tag), unsigned(kTagV1));
        return 0;
    }
    return parseCompactHeader(layout, offset, remaining, log);
}

// ---- plans ------------------------------------------------------------------------------------

const DiveModelBase::PlanTraits* Vk2eDevice::planTraits() const
{
    // All three traits share the algorithm text and the four flags. Vk2e differs from the others
    // in the value after the flags (2 against 1) and in kMixtureStatesCcr.
    static const PlanTraits traits{"Tuvaro Technical RGBM", 1, false, false, true, false, 2,
                                   kMixtureStatesCcr};
    return &traits;
}

const DiveModelBase::PlanTraits* Vk5eDevice::planTraits() const
{
    // Differs from Vk7m's traits only in the second value, 3 against 8.
    static const PlanTraits traits{"Tuvaro Technical RGBM", 3, false, false, true, false, 1,
                                   kMixtureStatesDiluent};
    return &traits;
}

const DiveModelBase::PlanTraits* Vk7mDevice::planTraits() const
{
    static const PlanTraits traits{"Tuvaro Technical RGBM", 8, false, false, true, false, 1,
                                   kMixtureStatesDiluent};
    return &traits;
}
