// Which Ostrel class serves a watch, and the memory sizes that follow from its hardware.
//
// The current class accepts a watch by its hardware version's major number, a character code;
// the legacy classes accept it by the firmware version's major and minor numbers only (the
// patch number and the hardware are not looked at). Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>

namespace Duraridev
{
namespace Ostrel
{

// The firmware generations, newest first; each older class derives from the one before it.
enum class OstrelGeneration { Current, Legacy_2_0, Legacy_1_8, Legacy_1_5, Legacy_1_0 };

// "OstrelDevice", "OstrelDevice_Legacy_2_0", ... (class and registration names of the legacy
// classes; the current class registers as "Ostrel").
const char* generationClassName(OstrelGeneration generation);

// Hardware 'B', 'E', 'F', 'G', 'J', 'K' or 'S' (66, 69, 70, 71, 74, 75, 83).
bool isValidOstrelHardware(int hardwareMajor);

// The firmware version belongs to the legacy class: 1.0.x to 1_0, 1.1.x-1.5.x to 1_5,
// 1.6.x-1.8.x to 1_8, 2.0.x-2.5.x to 2_0. Always false for the current class.
bool legacyFirmwareMatches(OstrelGeneration generation, int major, int minor);

// The legacy class of a firmware version, if any.
std::optional<OstrelGeneration> legacyGenerationFor(int major, int minor);

// Memory sizes: hardware before 'G' (71) has 16 KiB of RAM and 256 KiB of flash, later
// hardware 64 KiB and 512 KiB; the external flash is 4 MiB on all.
std::uint32_t ostrelRamSize(int hardwareMajor);
std::uint32_t ostrelFlashSize(int hardwareMajor);
constexpr std::uint32_t kOstrelExtFlashSize = 4194304;
// The persistent-memory log area runs from 262144 to the end of the external flash.
constexpr std::uint32_t kOstrelLogAreaStart = 262144;
constexpr std::uint32_t kOstrelLogAreaLength = kOstrelExtFlashSize - kOstrelLogAreaStart;
// Hardware before 'G' keeps its logs marked unsynced (no mark-synced command).
constexpr bool ostrelMarksLogsSynced(int hardwareMajor)
{
    return hardwareMajor >= 71;
}

} // namespace Ostrel
} // namespace Duraridev
