// Payload records of the NSP session, clock and memory commands. Each sits at the start of a
// packet's data area, little-endian, and is read and written only through the byte reader and
// writer (NspPacket::getData / setData call decode / encode).
#pragma once

#include <cstdint>
#include <span>

// {address u32, length u32}: the position record of memory requests and answers.
//   0 u32 address
//   4 u32 length
struct NspPos {
    std::uint32_t address = 0;
    std::uint32_t length = 0;

    static constexpr std::uint32_t kSize = 8;
    static NspPos decode(std::span<const std::uint8_t> data);
    void encode(std::span<std::uint8_t> data) const;
};

// Request of the clock setters (8 bytes); SetDate fills the first three fields, SetTime the
// last three, the others are sent as 0.
//   0 u16 year   2 u8 month (1..12)   3 u8 day   4 u8 hour   5 u8 minute
//   6 u16 millisecond (milliseconds within the minute)
struct NspDateTime {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint16_t millisecond = 0;

    static constexpr std::uint32_t kSize = 8;
    static NspDateTime decode(std::span<const std::uint8_t> data);
    void encode(std::span<std::uint8_t> data) const;
};

// Answer of GET_DATE: 0 u16 year, 2 u8 month, 3 u8 day.
struct NspDate {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;

    static constexpr std::uint32_t kSize = 4;
    static NspDate decode(std::span<const std::uint8_t> data);
};

// Answer of GET_TIME: 0 u8 hour, 1 u8 minute, 2 u16 millisecond (within the minute).
struct NspTime {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint16_t millisecond = 0;

    static constexpr std::uint32_t kSize = 4;
    static NspTime decode(std::span<const std::uint8_t> data);
};

// 0 u8 flags (bit 0 full, bit 1 charging), 1 u8 chargeLevel (percent), 2 u16 chargeCycles.
struct NspBatteryStatus {
    std::uint8_t flags = 0;
    std::uint8_t chargeLevel = 0;
    std::uint16_t chargeCycles = 0;

    static constexpr std::uint32_t kSize = 4;
    static NspBatteryStatus decode(std::span<const std::uint8_t> data);
};

// 0 u32 errorCode, 4 u8 state (0: the application is fine), 5..7 unused.
struct NspAppStatus {
    std::uint32_t errorCode = 0;
    std::uint8_t state = 0;

    static constexpr std::uint32_t kSize = 8;
    static NspAppStatus decode(std::span<const std::uint8_t> data);
};
