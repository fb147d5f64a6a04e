/*
 * Holds the target base, whose hooks do nothing, and a generic target that lays a model out over
 * its flash range. getTasks runs start, programming and finalization in that order. The order
 * matters: the start step calls optimize, which rebuilds "main" into whole pieces, and the write
 * steps then read those pieces. The generic target remembers the last CRC it wrote. A later
 * optimize on the same object therefore accepts data in the checksum bytes and overwrites them
 * with a fresh CRC.
 */
#include "Firmware/FirmwareTarget.h"

#include "Common/Exceptions.h"
#include "Tasks/NspTaskReadMemory.h"
#include "Tasks/TaskList.h"

#include <boost/crc.hpp>

#include <cstring>
#include <vector>

namespace DDR
{

std::uint16_t crc16(const unsigned char* data, std::size_t length)
{
    // With no data the result is the initial value 0xFFFF, since there is no final XOR.
    boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> crc;
    crc.process_bytes(data, length);
    return crc.checksum();
}

FirmwareTarget::~FirmwareTarget() = default;
void FirmwareTarget::optimize(Firmware&) {}
bool FirmwareTarget::validate(Firmware&)
{
    return true;
}
void FirmwareTarget::getMemorySegments(std::vector<MemorySegment>&) {}
const char* FirmwareTarget::targetName() const
{
    return "UNKNOWN";
}
void FirmwareTarget::getStartTasks(Task::TaskList&, Firmware&) {}
void FirmwareTarget::getProgrammingTasks(Task::TaskList&, Firmware&) {}
void FirmwareTarget::getFinalizationTasks(Task::TaskList&, Firmware&) {}

void FirmwareTarget::getTasks(Task::TaskList& list, Firmware& firmware)
{
    getStartTasks(list, firmware);
    getProgrammingTasks(list, firmware);
    getFinalizationTasks(list, firmware);
}

void FirmwareTarget::appendEraseTasks(Task::TaskList& list, Firmware& firmware)
{
    // optimize runs before "main_erase" is read, so the erase tasks, and the writes appended after
    // them, see the rebuilt layout.
    optimize(firmware);
    if (!firmware.hasSegment("main_erase"))
        return;
    for (const Firmware::BlockPtr& b : firmware.getMemorySegment("main_erase"))
        list.addTask(new Task::NSP::EraseFlash(b->getAddr(), b->getLength(), nullptr));
}

void FirmwareTarget::appendWriteTasks(Task::TaskList& list, Firmware& firmware)
{
    const std::size_t n = firmware.getNumBlocks("main");
    // No block at all: getBlock's out-of-range error, as for the last write.
    if (n == 0)
        firmware.getBlock("main", 0);
    // Stops one short of the end; the last block is appended by appendFinalWriteTask in the
    // finalization step.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        Firmware::BlockPtr b = firmware.getBlock("main", static_cast<std::uint32_t>(i));
        list.addTask(new Task::NSP::WriteFlash(b->getAddr(), b->getData(), b->getLength(), nullptr));
    }
}

void FirmwareTarget::appendFinalWriteTask(Task::TaskList& list, Firmware& firmware)
{
    const std::size_t n = firmware.getNumBlocks("main");
    // With an empty "main" the index is 0, so getBlock throws std::out_of_range and no task is
    // added.
    Firmware::BlockPtr b = firmware.getBlock("main", static_cast<std::uint32_t>(n == 0 ? 0 : n - 1));
    list.addTask(new Task::NSP::WriteFlash(b->getAddr(), b->getData(), b->getLength(), nullptr));
}

FirmwareTargetGeneric::FirmwareTargetGeneric(const char* name, unsigned int memStart, unsigned int memEnd,
                                             unsigned int blockSize)
    : mName(name ? name : ""), mMemStartAddr(memStart), mMemEndAddr(memEnd), mBlockSize(blockSize)
{
    // Example: memStart 0x8000, memEnd 0x10000, blockSize 0x200 pass, since 0x8000 % 0x200 is 0. A
    // null name becomes an empty string.
    VERMILA_ASSERT_THROW(memEnd > memStart && blockSize > 0 && (memEnd - memStart) % blockSize == 0);
}

const char* FirmwareTargetGeneric::targetName() const
{
    return mName.c_str();
}

void FirmwareTargetGeneric::getMemorySegments(std::vector<MemorySegment>&) {}

bool FirmwareTargetGeneric::isBlockEmpty(const unsigned char* bytes) const
{
    // Reads exactly mBlockSize bytes; a piece counts as empty only when every byte is 0xFF.
    for (std::uint32_t i = 0; i < mBlockSize; ++i) {
        if (bytes[i] != 0xFF)
            return false;
    }
    return true;
}

void FirmwareTargetGeneric::writeChecksum(unsigned char* image, std::uint32_t size)
{
    // The CRC covers all but the last mChecksumSize bytes and is stored low byte first, e.g.
    // 0x1234 becomes 0x34 then 0x12.
    const std::uint16_t crc = crc16(image, size - mChecksumSize);
    mChecksum = crc;
    image[size - mChecksumSize] = static_cast<unsigned char>(crc & 0xFF);
    image[size - mChecksumSize + 1] = static_cast<unsigned char>(crc >> 8);
}

void FirmwareTargetGeneric::optimize(Firmware& firmware)
{
    const std::uint32_t memSize = mMemEndAddr - mMemStartAddr;
    std::vector<unsigned char> image(memSize, 0xFF);
    // Before the first checksum a block must end below it; afterwards the top piece carries
    // the checksum of the earlier layout. Either way nothing is written outside the image:
    // bounds are taken in 64 bits, so a block below the range cannot wrap into it.
    const std::uint64_t limit = mChecksum ? memSize : memSize - mChecksumSize;
    for (const Firmware::BlockPtr& block : firmware.getMemorySegment("main")) {
        const std::uint64_t offset =
            block->getAddr() >= mMemStartAddr ? block->getAddr() - mMemStartAddr : std::uint64_t(1) << 40;
        // Example with range 0x8000 to 0x10000: memSize is 0x8000 and the first-call limit is
        // 0x7FFE. A block at 0xFF00 of 0x100 bytes ends at offset 0x8000 and throws; one of 0xFE
        // bytes fits.
        VERMILA_ASSERT_THROW(offset + block->getLength() <= limit && "image does not fit into memory");
        if (block->getData() && block->getLength())
            std::memcpy(image.data() + offset, block->getData(), block->getLength());
    }
    writeChecksum(image.data(), memSize);
    // Old blocks are dropped only after every block has been copied into the image, so a throw
    // above leaves both segments as they were.
    firmware.removeAllBlocks("main");
    firmware.removeAllBlocks("main_erase");
    // The constructor's check makes memSize a whole multiple of mBlockSize, so every piece is
    // full; e.g. 0x8000 / 0x200 gives 64 pieces.
    for (std::uint32_t offset = 0; offset < memSize; offset += mBlockSize) {
        const unsigned char* piece = image.data() + offset;
        if (isBlockEmpty(piece)) {
            // All-0xFF pieces carry no data, only the range to erase.
            firmware.addBlock("main_erase",
                              Firmware::Block::makeBlock(mMemStartAddr + offset, mBlockSize, nullptr));
        } else {
            auto* copy = new unsigned char[mBlockSize];
            std::memcpy(copy, piece, mBlockSize);
            firmware.addBlock("main", Firmware::Block::makeBlock(mMemStartAddr + offset, mBlockSize, copy));
        }
    }
}

bool FirmwareTargetGeneric::validate(Firmware& firmware)
{
    if (!firmware.hasSegment("main"))
        return true;
    for (const Firmware::BlockPtr& block : firmware.getMemorySegment("main")) {
        // The end is taken in 64 bits, so a block at 0xFFFFFF00 of 0x200 bytes reaches 0x100000100
        // and is rejected rather than wrapping.
        if (block->getAddr() < mMemStartAddr ||
            std::uint64_t(block->getAddr()) + block->getLength() > std::uint64_t(mMemEndAddr))
            return false;
    }
    return true;
}

void FirmwareTargetGeneric::getStartTasks(Task::TaskList& list, Firmware& firmware)
{
    appendEraseTasks(list, firmware);
}

void FirmwareTargetGeneric::getProgrammingTasks(Task::TaskList& list, Firmware& firmware)
{
    appendWriteTasks(list, firmware);
}

void FirmwareTargetGeneric::getFinalizationTasks(Task::TaskList& list, Firmware& firmware)
{
    appendFinalWriteTask(list, firmware);
}

} // namespace DDR
