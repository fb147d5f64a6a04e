/*
 * Picks which Ostrel class serves a watch and derives its memory sizes. One constant table gives
 * each legacy generation a firmware major and an inclusive minor range, and both lookup directions
 * walk it. The ranges are disjoint and each generation has one row, so legacyFirmwareMatches is
 * true exactly for the generation that legacyGenerationFor returns.
 */
#include "Device/Kestiva/Ostrel/OstrelVersionRules.h"

namespace Duraridev
{
namespace Ostrel
{

namespace
{

// Current has no row, so lookups for it fall through to false or nullopt.
struct FirmwareRange {
    OstrelGeneration generation;
    int major;
    int minorLow;
    int minorHigh;
};

constexpr FirmwareRange kFirmwareRanges[] = {
    {OstrelGeneration::Legacy_1_0, 1, 0, 0},
    {OstrelGeneration::Legacy_1_5, 1, 1, 5},
    {OstrelGeneration::Legacy_1_8, 1, 6, 8},
    {OstrelGeneration::Legacy_2_0, 2, 0, 5},
};

// The character code of 'G'; hardware majors compare as character codes, so 'B' to 'F' count as
// before it.
constexpr int kHardwareG = 71;

} // namespace

const char* generationClassName(OstrelGeneration generation)
{
    // Current, and any value outside the enumerators, reach the plain name after the switch.
    switch (generation) {
    case OstrelGeneration::Legacy_2_0:
        return "OstrelDevice_Legacy_2_0";
    case OstrelGeneration::Legacy_1_8:
        return "OstrelDevice_Legacy_1_8";
    case OstrelGeneration::Legacy_1_5:
        return "OstrelDevice_Legacy_1_5";
    case OstrelGeneration::Legacy_1_0:
        return "OstrelDevice_Legacy_1_0";
    case OstrelGeneration::Current:
        break;
    }
    return "OstrelDevice";
}

bool isValidOstrelHardware(int hardwareMajor)
{
    switch (hardwareMajor) {
    case 'B':
    case 'E':
    case 'F':
    case 'G':
    case 'J':
    case 'K':
    case 'S':
        return true;
    default:
        return false;
    }
}

bool legacyFirmwareMatches(OstrelGeneration generation, int major, int minor)
{
    // Only the generation's own row is checked: 1.5 against Legacy_1_5 tests major 1 and 1 <= 5 <=
    // 5.
    for (const FirmwareRange& range : kFirmwareRanges)
        if (range.generation == generation)
            return major == range.major && minor >= range.minorLow && minor <= range.minorHigh;
    return false;
}

std::optional<OstrelGeneration> legacyGenerationFor(int major, int minor)
{
    // 2.6 and 3.0 match no row and give nullopt.
    for (const FirmwareRange& range : kFirmwareRanges)
        if (major == range.major && minor >= range.minorLow && minor <= range.minorHigh)
            return range.generation;
    return std::nullopt;
}

std::uint32_t ostrelRamSize(int hardwareMajor)
{
    // Any code below 71 gets the small sizes, including codes that isValidOstrelHardware rejects.
    return hardwareMajor < kHardwareG ? 16384 : 65536;
}

std::uint32_t ostrelFlashSize(int hardwareMajor)
{
    return hardwareMajor < kHardwareG ? 262144 : 524288;
}

} // namespace Ostrel
} // namespace Duraridev
