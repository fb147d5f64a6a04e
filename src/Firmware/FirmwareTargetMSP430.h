// MSP430 watch targets: flash from 0xFC00 up to a chip-dependent highest address (inclusive),
// erased in 512-byte segments, with the CRC-16 of every byte below it stored little-endian in
// the top two bytes. Programmed with the generic task sequence.
#pragma once

#include "Firmware/FirmwareTarget.h"

namespace DDR
{

class FirmwareTargetMSP430 : public FirmwareTarget
{
  public:
    FirmwareTargetMSP430() = default;
    // Every block at or above 0x8000 and ending at or below 0x87FFF.
    bool validate(Firmware& firmware) override;
};

class FirmwareTargetOstrel : public FirmwareTargetMSP430
{
  public:
    static constexpr std::uint32_t kFlashStart = 0xFC00;
    static constexpr std::uint32_t kSegmentSize = 512;
    static constexpr std::uint32_t kChecksumSize = 2;

    explicit FirmwareTargetOstrel(std::uint32_t highestAddress);

    // Throws AssertException (model unchanged) for a block outside the flash.
    void optimize(Firmware& firmware) override;
    bool validate(Firmware& firmware) override;
    void getMemorySegments(std::vector<MemorySegment>& segments) override;
    const char* targetName() const override;
    void getStartTasks(Task::TaskList& list, Firmware& firmware) override;
    void getProgrammingTasks(Task::TaskList& list, Firmware& firmware) override;
    void getFinalizationTasks(Task::TaskList& list, Firmware& firmware) override;

    std::uint32_t highestAddress() const { return mHighestAddress; }

  private:
    std::uint32_t mHighestAddress;
};

// The second-generation chip: flash up to 0x87FFF.
class FirmwareTargetOstrelV2 : public FirmwareTargetOstrel
{
  public:
    FirmwareTargetOstrelV2() : FirmwareTargetOstrel(0x87FFF) {}
};

} // namespace DDR
