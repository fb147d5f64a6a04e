// The two checksums of the link framings.
//
// CRC-16/CCITT-FALSE (width 16, poly 0x1021, init 0xFFFF, no reflection, xorout 0): the USB and
// fixed framings; check value of "123456789" is 0x29B1.
// CRC-32/ISO-HDLC (the zlib CRC: poly 0x04C11DB7, init and xorout 0xFFFFFFFF, reflected):
// the CRC-32 trailer of the Bluetooth LE stack; check value of "123456789" is 0xCBF43926.
#pragma once

#include <boost/crc.hpp>

#include <cstdint>
#include <span>

namespace Duraridev
{

using Crc16CcittFalse = boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false>;
using Crc32IsoHdlc = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

inline std::uint16_t crc16CcittFalse(std::span<const std::uint8_t> data)
{
    Crc16CcittFalse crc;
    crc.process_bytes(data.data(), data.size());
    return static_cast<std::uint16_t>(crc.checksum());
}

inline std::uint32_t crc32IsoHdlc(std::span<const std::uint8_t> data)
{
    Crc32IsoHdlc crc;
    crc.process_bytes(data.data(), data.size());
    return static_cast<std::uint32_t>(crc.checksum());
}

} // namespace Duraridev
