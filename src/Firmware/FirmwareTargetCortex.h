// Cortex-M file-system watch target. The application image lies in flash from 0x32000 up to
// 0x100000 and begins with a 256-byte image information record (all fields little-endian):
//   0 "TAPP", 4 u32 record size 256, 8 u32 carried, 12 u32 end address (absolute address of
//   the last image byte that is not 0xFF), 16 u32 payload CRC-32 (bytes 256 up to the end
//   address, that byte excluded), 20 u32 record CRC-32 (bytes 0..19), 24..255 carried.
// The older layout lacks the size field (later fields 4 bytes lower) and is recognised by the
// placeholder 0x7F7F7F7F at offset 8.
// Loaded models count addresses from the start of the image (base 0); optimize turns them into
// absolute addresses. There are no task builders: the family takes container images.
#pragma once

#include "Firmware/FirmwareTarget.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace DDR
{

// The record's CRC-32: polynomial 0x04C11DB7, register starting at 0, bits most significant
// first, no reflection, no final XOR and no augmenting zero bits ("123456789" gives
// 0xCCBD34E2; inputs up to 4 bytes come back as their big-endian value).
std::uint32_t crc32Add(std::uint32_t crc, unsigned char byte);
std::uint32_t crc32(const unsigned char* data, std::size_t length, std::uint32_t crc = 0);

class FirmwareTargetCortex : public FirmwareTarget
{
  public:
    FirmwareTargetCortex() = default;
    // Rejects every model.
    bool validate(Firmware& firmware) override;
    const char* targetName() const override;
};

class FirmwareTargetTalvo : public FirmwareTargetCortex
{
  public:
    static constexpr std::uint32_t kImageStart = 0x32000;
    static constexpr std::uint32_t kImageSize = 0xCE000;
    static constexpr std::uint32_t kInfoSize = 256;
    static constexpr std::uint32_t kOldLayoutMark = 0x7F7F7F7F;

    explicit FirmwareTargetTalvo(std::string name);
    void setBlockSize(unsigned int size);

    // Completes the record and lays the image out once per target; later calls do nothing.
    // Throws VermilaException "Invalid firmware" (model and flag unchanged) without a record,
    // with a wrong record size, for blocks beyond the image area and for an image without
    // bytes after the record.
    void optimize(Firmware& firmware) override;
    bool validate(Firmware& firmware) override;
    const char* targetName() const override;

  private:
    bool mOptimized = false;
    std::uint32_t mBlockSize = 512;
    std::string mName;
};

} // namespace DDR
