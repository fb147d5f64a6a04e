/*
 * Implements the MSP430 targets: a base check of the address window, and the Ostrel target, whose
 * flash runs from kFlashStart up to a highest address given per chip. optimize places the "main"
 * blocks, which carry absolute addresses here, into one image of the whole flash that starts as
 * all 0xFF. It stores the CRC-16 in the image's top two bytes and splits the image into 512-byte
 * segments. Each segment goes either to "main" with its data or to "main_erase" when it is all
 * 0xFF. The three task hooks delegate to the generic erase, write and final-write builders.
 */
#include "Firmware/FirmwareTargetMSP430.h"

#include "Common/Exceptions.h"

#include <cstring>
#include <vector>

namespace DDR
{

bool FirmwareTargetMSP430::validate(Firmware& firmware)
{
    for (const Firmware::BlockPtr& block : firmware.getMemorySegment("main")) {
        // addr + length, widened to 64 bits so it cannot wrap, may be at most 0x87FFF.
        if (block->getAddr() < 0x8000 || std::uint64_t(block->getAddr()) + block->getLength() > 0x87FFF)
            return false;
    }
    return true;
}

FirmwareTargetOstrel::FirmwareTargetOstrel(std::uint32_t highestAddress) : mHighestAddress(highestAddress)
{
    // A highest address above kFlashStart + 2 makes the flash at least four bytes long, so
    // optimize has bytes to checksum and its writes to the top two bytes stay in range.
    VERMILA_ASSERT_THROW(highestAddress > kFlashStart + kChecksumSize);
}

const char* FirmwareTargetOstrel::targetName() const
{
    return "Ostrel";
}

bool FirmwareTargetOstrel::validate(Firmware& firmware)
{
    for (const Firmware::BlockPtr& block : firmware.getMemorySegment("main")) {
        // The last byte in 64 bits, so that an empty block at 0 does not pass as 0xFFFFFFFF.
        const std::uint64_t last = std::uint64_t(block->getAddr()) + block->getLength() - 1;
        // A block must start inside the flash and, if it is not empty, end at or below the highest
        // address; an empty block only has to start in range.
        if (block->getAddr() < kFlashStart || (block->getLength() > 0 && last > mHighestAddress) ||
            block->getAddr() > mHighestAddress)
            return false;
    }
    return true;
}

void FirmwareTargetOstrel::getMemorySegments(std::vector<MemorySegment>& segments)
{
    // Only whole 512-byte segments are listed, and the 64-bit counter cannot wrap. For the
    // second-generation chip, 0xFC00..0x87FFF is 0x78400 bytes, exactly 962 segments.
    for (std::uint64_t start = kFlashStart; start + kSegmentSize - 1 <= mHighestAddress;
         start += kSegmentSize)
        segments.emplace_back(static_cast<std::uint32_t>(start),
                              static_cast<std::uint32_t>(start + kSegmentSize - 1));
}

void FirmwareTargetOstrel::optimize(Firmware& firmware)
{
    // The highest address is inclusive, hence the + 1.
    const std::uint32_t memSize = mHighestAddress - kFlashStart + 1;
    std::vector<unsigned char> image(memSize, 0xFF);
    for (const Firmware::BlockPtr& block : firmware.getMemorySegment("main")) {
        // Below the flash start the offset is out of range in 64 bits, never wrapped.
        const std::uint64_t offset =
            block->getAddr() >= kFlashStart ? block->getAddr() - kFlashStart : std::uint64_t(1) << 40;
        VERMILA_ASSERT_THROW(offset + block->getLength() <= memSize && "image does not fit into memory");
        if (block->getData() && block->getLength())
            std::memcpy(image.data() + offset, block->getData(), block->getLength());
    }
    // The checksum is computed after all blocks are placed, over every byte except the top two, so
    // the stored value overwrites anything a block put there.
    const std::uint16_t crc = crc16(image.data(), memSize - kChecksumSize);
    image[memSize - 2] = static_cast<unsigned char>(crc & 0xFF);
    image[memSize - 1] = static_cast<unsigned char>(crc >> 8);
    firmware.removeAllBlocks("main");
    firmware.removeAllBlocks("main_erase");
    // Each segment is either erased or written, never listed in both. The last segment holds the
    // checksum, so it goes to "main" unless both checksum bytes are 0xFF.
    for (std::uint32_t offset = 0; offset < memSize; offset += kSegmentSize) {
        const std::uint32_t n = std::min(kSegmentSize, memSize - offset);
        const unsigned char* piece = image.data() + offset;
        bool empty = true;
        for (std::uint32_t i = 0; i < n && empty; ++i)
            empty = piece[i] == 0xFF;
        if (empty) {
            firmware.addBlock("main_erase", Firmware::Block::makeBlock(kFlashStart + offset, n, nullptr));
        } else {
            auto* copy = new unsigned char[n];
            std::memcpy(copy, piece, n);
            firmware.addBlock("main", Firmware::Block::makeBlock(kFlashStart + offset, n, copy));
        }
    }
}

void FirmwareTargetOstrel::getStartTasks(Task::TaskList& list, Firmware& firmware)
{
    appendEraseTasks(list, firmware);
}

void FirmwareTargetOstrel::getProgrammingTasks(Task::TaskList& list, Firmware& firmware)
{
    appendWriteTasks(list, firmware);
}

void FirmwareTargetOstrel::getFinalizationTasks(Task::TaskList& list, Firmware& firmware)
{
    appendFinalWriteTask(list, firmware);
}

} // namespace DDR
