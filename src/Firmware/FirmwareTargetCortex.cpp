/*
 * Implements the Cortex-M targets: a bitwise CRC-32 for the image information record, a base
 * target that rejects every model, and the named target that completes the record and splits the
 * image into blocks. optimize takes "main" blocks whose addresses are offsets into the image area
 * and copies them into one buffer that starts as all 0xFF. It then converts an old-layout record,
 * fills in the end address and both CRCs, and replaces "main" and "main_erase" with blocks of
 * mBlockSize bytes at absolute addresses. validate checks absolute addresses, so a model that has
 * not been optimized, with base-0 addresses, fails it.
 */
#include "Firmware/FirmwareTargetCortex.h"
#include "Firmware/PutLe32.h"

#include "Common/ByteReader.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <cstring>
#include <vector>

namespace DDR
{

std::uint32_t crc32Add(std::uint32_t crc, unsigned char byte)
{
    // The byte is shifted in from its top bit down, and the polynomial is applied whenever the bit
    // pushed out of the register was 1.
    for (int bit = 7; bit >= 0; --bit) {
        const bool top = (crc & 0x80000000u) != 0;
        crc = (crc << 1) | ((byte >> bit) & 1u);
        if (top)
            crc ^= 0x04C11DB7u;
    }
    return crc;
}

std::uint32_t crc32(const unsigned char* data, std::size_t length, std::uint32_t crc)
{
    // Passing an earlier result as crc continues the same checksum over more bytes; a length of 0
    // returns crc unchanged.
    for (std::size_t i = 0; i < length; ++i)
        crc = crc32Add(crc, data[i]);
    return crc;
}

bool FirmwareTargetCortex::validate(Firmware&)
{
    return false;
}
const char* FirmwareTargetCortex::targetName() const
{
    return "Cortex-M";
}

FirmwareTargetTalvo::FirmwareTargetTalvo(std::string name) : mName(std::move(name)) {}

void FirmwareTargetTalvo::setBlockSize(unsigned int size)
{
    // A zero size would stop the block loop in optimize from advancing.
    VERMILA_ASSERT_THROW(size > 0);
    mBlockSize = size;
}

const char* FirmwareTargetTalvo::targetName() const
{
    return mName.c_str();
}

namespace
{

// Logs the specific reason, then throws one generic message, so callers only ever see "Invalid
// firmware".
[[noreturn]] void invalidFirmware(const char* why)
{
    DBG_ERROR("%s", why);
    throw VermilaException("Invalid firmware");
}

} // namespace

void FirmwareTargetTalvo::optimize(Firmware& firmware)
{
    if (mOptimized)
        return;
    // The buffer covers the whole area, and bytes that no block writes keep the erased value 0xFF.
    std::vector<unsigned char> image(kImageSize, 0xFF);
    for (const Firmware::BlockPtr& block : firmware.getMemorySegment("main")) {
        // The sum is taken in 64 bits, so a large address plus a length cannot wrap below the
        // bound.
        if (std::uint64_t(block->getAddr()) + block->getLength() > kImageSize)
            invalidFirmware("FirmwareTargetTalvo: firmware does not fit into the image area");
        if (block->getData() && block->getLength())
            std::memcpy(image.data() + block->getAddr(), block->getData(), block->getLength());
    }
    if (std::memcmp(image.data(), "TAPP", 4) != 0)
        invalidFirmware("FirmwareTargetTalvo: no info struct found at the begin of the memory");
    // The reader spans kInfoSize + 4 bytes so that it also covers the four bytes an old record
    // grows into when it is shifted.
    Util::ByteReader record(image.data(), kInfoSize + 4);
    if (record.peekAt<std::uint32_t>(8, Util::Endian::Little) == kOldLayoutMark) {
        DBG_DEBUG("Fixing for old info struct");
        // Moves bytes 4..255 up to 8..259, which puts the old record's fields at their current
        // offsets, and then writes the size field into the freed gap.
        std::memmove(image.data() + 8, image.data() + 4, 252);
        put32(image.data() + 4, kInfoSize);
    }
    if (record.peekAt<std::uint32_t>(4, Util::Endian::Little) != kInfoSize)
        invalidFirmware("FirmwareTargetTalvo: invalid info struct size");
    // Scans down from the top for the offset of the last byte that is not 0xFF; e stops at 0.
    std::uint32_t e = kImageSize - 1;
    while (e > 0 && image[e] == 0xFF)
        --e;
    // Nothing after the record: there is no payload to check.
    if (e < kInfoSize)
        invalidFirmware("FirmwareTargetTalvo: no firmware after the info struct");
    // Example: if the last byte that is not 0xFF is at offset 0x1000, the end address is 0x33000
    // and the payload CRC covers 0xF00 bytes, offsets 0x100 to 0xFFF.
    put32(image.data() + 12, kImageStart + e);
    put32(image.data() + 16, crc32(image.data() + kInfoSize, e - kInfoSize));
    // The record CRC covers bytes 0..19, which include the two fields just written, so it must be
    // computed last.
    put32(image.data() + 20, crc32(image.data(), 20));

    firmware.removeAllBlocks("main");
    firmware.removeAllBlocks("main_erase");
    // Every block of the area goes into "main_erase", but "main" gets a copy only of blocks
    // holding some byte other than 0xFF. The last block is shorter when kImageSize is not a
    // multiple of mBlockSize.
    for (std::uint32_t a = 0; a < kImageSize; a += mBlockSize) {
        const std::uint32_t n = std::min(mBlockSize, kImageSize - a);
        firmware.addBlock("main_erase", Firmware::Block::makeBlock(kImageStart + a, n, nullptr));
        const unsigned char* piece = image.data() + a;
        bool empty = true;
        for (std::uint32_t i = 0; i < n && empty; ++i)
            empty = piece[i] == 0xFF;
        if (!empty) {
            auto* copy = new unsigned char[n];
            std::memcpy(copy, piece, n);
            firmware.addBlock("main", Firmware::Block::makeBlock(kImageStart + a, n, copy));
        }
    }
    // The flag is set only after everything above has succeeded, so a throw leaves the target able
    // to try again.
    mOptimized = true;
}

bool FirmwareTargetTalvo::validate(Firmware& firmware)
{
    for (const Firmware::BlockPtr& block : firmware.getMemorySegment("main")) {
        const std::uint64_t end = std::uint64_t(block->getAddr()) + block->getLength();
        // The last byte lies below 0x100000, the end of the image area.
        if (block->getAddr() < kImageStart || end > std::uint64_t(kImageStart) + kImageSize)
            return false;
        // Only the block at kImageStart has its content checked: it needs the magic, the size 256
        // and a matching record CRC. The payload CRC is not checked.
        if (block->getAddr() == kImageStart) {
            if (!block->getData() || block->getLength() < 24)
                return false;
            Util::ByteReader record(block->getData(), 24);
            if (std::memcmp(block->getData(), "TAPP", 4) != 0 ||
                record.peekAt<std::uint32_t>(4, Util::Endian::Little) != kInfoSize ||
                record.peekAt<std::uint32_t>(20, Util::Endian::Little) != crc32(block->getData(), 20))
                return false;
        }
    }
    return true;
}

} // namespace DDR
