// Flashing targets: one device family's flash. A target lays a loaded model out over the whole
// flash range with the family's integrity value (optimize: afterwards "main" holds the pieces to
// write and "main_erase" those that only need erasing), says whether a model fits (validate),
// names the family for image headers and appends the erase and write commands that program a
// laid-out model to a task list.
#pragma once

#include "Firmware/Firmware.h"

#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Task
{
class TaskList;
}

namespace DDR
{

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR), the
// checksum of flash ranges and firmware images; each call starts afresh.
std::uint16_t crc16(const unsigned char* data, std::size_t length);

class FirmwareTarget
{
  public:
    virtual ~FirmwareTarget();
    virtual void optimize(Firmware& firmware);
    // The base accepts every model.
    virtual bool validate(Firmware& firmware);
    virtual void getMemorySegments(std::vector<MemorySegment>& segments);
    virtual const char* targetName() const;
    virtual void getStartTasks(Task::TaskList& list, Firmware& firmware);
    virtual void getProgrammingTasks(Task::TaskList& list, Firmware& firmware);
    virtual void getFinalizationTasks(Task::TaskList& list, Firmware& firmware);

    // Start, programming and finalization tasks, in this order.
    void getTasks(Task::TaskList& list, Firmware& firmware);

  protected:
    // The task builders shared by the generic and the MSP430 targets: optimize, then one erase
    // per "main_erase" block; one write per "main" block but the last; the last write.
    void appendEraseTasks(Task::TaskList& list, Firmware& firmware);
    void appendWriteTasks(Task::TaskList& list, Firmware& firmware);
    void appendFinalWriteTask(Task::TaskList& list, Firmware& firmware);
};

// A target configured by its constructor: the flash range [memStart, memEnd) cut into pieces
// of blockSize bytes, with the CRC-16 of the range stored little-endian in its last 2 bytes.
// (memEnd - memStart) must be a whole multiple of blockSize.
class FirmwareTargetGeneric : public FirmwareTarget
{
  public:
    FirmwareTargetGeneric(const char* name, unsigned int memStart, unsigned int memEnd,
                          unsigned int blockSize);

    // Throws AssertException (model unchanged) for a block outside the range; on the first
    // optimize a block must also end below the checksum.
    void optimize(Firmware& firmware) override;
    bool validate(Firmware& firmware) override;
    void getMemorySegments(std::vector<MemorySegment>& segments) override;
    const char* targetName() const override;
    void getStartTasks(Task::TaskList& list, Firmware& firmware) override;
    void getProgrammingTasks(Task::TaskList& list, Firmware& firmware) override;
    void getFinalizationTasks(Task::TaskList& list, Firmware& firmware) override;

    bool isBlockEmpty(const unsigned char* bytes) const;
    void writeChecksum(unsigned char* image, std::uint32_t size);
    boost::optional<std::uint16_t> checksum() const { return mChecksum; }

  private:
    std::string mName;
    std::uint32_t mMemStartAddr;
    std::uint32_t mMemEndAddr;
    std::uint32_t mBlockSize;
    std::uint32_t mChecksumSize = 2;
    boost::optional<std::uint16_t> mChecksum;
};

} // namespace DDR
