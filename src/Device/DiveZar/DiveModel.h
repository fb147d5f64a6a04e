// What a ZAR dive computer model supplies to DiveAbs, and what the base relies on it doing.
//
// A model class derives from DiveAbs (directly, or through a family base: VkUpgradeDevice for
// Vk8Device, Vk2eDevice (and Vk2rDevice on it), Vk5eDevice, Vk7mDevice; FirstGenVk for Vk2, Vk5,
// Vk7; SecondGenBig for Brenth3; Zantro directly). Each concrete model has the three DiveAbs
// constructors and forwards to the matching one; the device factory uses the cache form.
//
// Every concrete model supplies:
//   GetDeviceConfig()  its constant `configM` (one of the two configurations below);
//   getDeviceFamily()  and getClassName();
//   ParseLogHeader(offset, size, log), the handler of log block 0, which
//     - returns 0 when `size` is below its fixed header's length, and 0 with
//       "Invalid log tag: %08x/%08x" at ERROR level when the header's tag is not the model's;
//     - writes "Device" (the device information tree) and "header" (its own fields, with
//       "DateTime", "SampleInterval", "Diving.DiveMode" through diveModeText, and "Diving.Gases"
//       with states through mixtureStateText) into `log`, in that order;
//     - sets mSampleInterval (header byte "SampleInterval", seconds) and mRecordCount;
//     - calls ParseRecordConfig(offset past its fixed header, bytes left after it) and returns
//       0 when that returns 0;
//     - puts the first sample, "Time" 0 and "Depth" 0, as "Samples.Sample", so that every
//       later sample or event block finds a last sample;
//     - reports the start state and the active alarms through SetStartFlags with 4 flag bytes
//       (upgrade generation), 3 (Vk2, Zantro) or 2 (FirstGenVk, SecondGenBig);
//     - returns its fixed header's length plus the configuration's length.
//   The headers of Vk2, FirstGenVk and SecondGenBig pass their nine tissue words and a fresh
//   node to SetOldTissuePressures and attach the node as "header.Diving.StartTissue".
// Models may replace ParseAlarm (FirstGenVk, SecondGenBig), ParseBookmark (VkUpgradeDevice) and
// ParseGasChange (Vk8Device, Vk5eDevice); a replacement keeps the handlers' convention (offset
// past the block id, bytes left, the dive's tree; bytes consumed, at most the bytes left, 0
// when the block does not fit) and places its events with DiveAbs::placeEvent.
// The models' constructors fill mAlarmTable (kUpgradeAlarmNumbers, all 28 for Vk8Device, the
// first 26 for Vk2eDevice, Vk5eDevice, Vk7mDevice and Zantro); their alarm accessors find the
// device's alarm position with toDeviceAlarm.
// The log loader (`loadDevice`) fills the first memorySize bytes of the image (a failed read
// throws DeviceException), calls ParseLogs with an empty tree, ignores its result, and stores
// every "log" child whose "header.DateTime" the log library does not hold yet.
#pragma once

#include <cstdint>

// A model's configuration record; each concrete model holds one constant `configM`.
struct DiveDeviceConfig {
    const char* modelName;
    // Bytes of device memory the image holds (65536 or 32768).
    std::uint32_t memorySize;
    // EEPROM offset of the serial-number bytes (36 upgrade generation, 35 others); not read here.
    std::uint16_t serialOffset;
    // Address of the log pointer block.
    std::uint16_t fartAddress;
    // The log area ends, exclusive, at fartAddress + logAreaLength.
    std::uint16_t logAreaLength;
    // Largest packet data length (240 upgrade generation and Zantro, 120 others); not read here.
    std::uint16_t packetDataLength;
    // 333 in every model; not read here.
    std::uint16_t reserved;
};

// The ring geometry of the two model generations: the log area runs from 410 up to, not
// including, 60400 (upgrade generation: Vk8, Vk2e, Vk5e, Vk7m, Vk2r) or 32766 (Vk2, Vk5, Vk7,
// Zantro, Brenth3).
inline constexpr std::uint32_t kUpgradeMemorySize = 65536;
inline constexpr std::uint16_t kUpgradeLogAreaLength = 60000;
inline constexpr std::uint32_t kFirstGenMemorySize = 32768;
inline constexpr std::uint16_t kFirstGenLogAreaLength = 32366;
inline constexpr std::uint16_t kFartAddress = 400;

// The models' alarm numbers by device alarm position (Vk8Device all 28; Vk2eDevice, Vk5eDevice,
// Vk7mDevice and Zantro the first 26).
inline constexpr int kUpgradeAlarmNumbers[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14,
                                                 26, 27, 28, 29, 30, 31, 32, 33, 22, 23, 24, 25, 34, 35};
