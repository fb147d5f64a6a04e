// The log header of the first and second generation (Vk2: tag 0x1662A061, 60 bytes; Vk5, Vk7
// and Brenth3: tag 0x16629061, 59 bytes), little-endian, offsets from the byte after the id:
//   0 u32 tag, 8 u16 max depth (cm), 10 u16 duration (Vk2 s, others min), 12 u16 used tank
//   pressure (0.1 bar, 0xFFFF none), 14 u8 OLF %, 16..18 u8 h m s, 19 u16 year, 21 u8 month,
//   22 u8 day, 23 u8 sample interval (s), 24 u8 mode, 25 u8 dive in series, 26/27 u8 surface
//   time h/min, 29 u8 conservatism (Vk2 + 2), 30 u8 altitude, 31 u8 count, 32.. u8 oxygen %
//   of the mixtures (Vk2 one, others three), 36 nine u16 nitrogen tissues, 54 alarm bitmap
//   (Vk2 3 bytes, others 2), then the state byte and the parameter count.
// The alarm block of these generations (2 bytes: 0 bits 0-6 id, bit 7 end; 1 seconds after
// the current sample) is converted by each generation's own table.
#pragma once

#include "Device/DiveZar/DiveModelBase.h"

namespace OldHeader
{
struct Layout {
    std::uint16_t length;
    std::uint32_t tag;
    std::uint16_t durationUnit; // Unit::UnitType of the duration field
    int modeCount;              // dive mode codes known (4, or 3 without "Free")
    bool conservatismMinus2;
    bool algorithmAndOlf;
    int mixtureCount;
    bool offMixtureOxygen;  // a mixture marked off still shows its oxygen
    bool pressureWithGases; // "UsedPressure" on air and EAN gases
    bool pressureInGauge;   // "UsedPressure" on the gauge gas when byte 31 is above 0
    int bitmapLength;
    int state;
    int parameterCount;
};

// One row of an alarm conversion table: bit 0 converts begin records, bit 1 end records,
// bit 2 writes "Active"; the DIVEEVENTTYPES and DIVEEVENTNAME indexes.
struct AlarmConversion {
    int flags;
    int type;
    int name;
};
} // namespace OldHeader
