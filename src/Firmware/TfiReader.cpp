/*
 * Parses TFI container images. readTfiHeader fills a TFIHeaderInfo, whose headerSize readTfiChunks
 * then uses to find where the chunk list begins; tfiFlagNames turns the header flags into text.
 * Both readers start from an empty result and read little-endian fields through Util::ByteReader,
 * bounded by the size passed in.
 */
#include "Firmware/TfiReader.h"

#include "Common/ByteReader.h"
#include "Firmware/FirmwareTarget.h"

#include <cstring>

namespace DDR
{

bool readTfiHeader(const unsigned char* data, std::size_t size, TFIHeaderInfo& header)
{
    // The header is reset first, but a false return can still leave the fields that were read
    // before the failing check.
    header = TFIHeaderInfo{};
    if (!data || size < kTfiHeaderSize || std::memcmp(data, "TFI", 3) != 0)
        return false;
    const char v = static_cast<char>(data[3]);
    if (v < '1' || v > '3')
        return false;
    header.version = v - '0';
    // Version 3 headers are longer: they add the payload size and checksum before the CRC.
    header.headerSize = header.version == 3 ? kTfiV3HeaderSize : kTfiHeaderSize;
    if (size < header.headerSize)
        return false;
    Util::ByteReader r(data, header.headerSize);
    r.skip(4);
    header.flags = r.u16le();
    header.firmwareVersion.major = r.u8();
    header.firmwareVersion.minor = r.u8();
    header.firmwareVersion.build = r.u16le();
    header.hardwareVersion.major = r.u8();
    header.hardwareVersion.minor = r.u8();
    header.hardwareVersion.build = r.u16le();
    header.target = r.fixedString(16);
    if (header.version == 3) {
        header.payloadSize = r.u32le();
        header.payloadChecksum = r.u32le();
    }
    const std::uint16_t crc = r.u16le();
    // The CRC covers every header byte before its own two.
    if (crc != crc16(data, header.headerSize - 2)) {
        // Only version 1 treats a mismatch as corrupt; version 2 and 3 headers are marked
        // enciphered and still accepted.
        if (header.version == 1)
            return false;
        header.enciphered = true;
    }
    return true;
}

std::string tfiFlagNames(std::uint16_t flags, int version)
{
    if (flags == 0)
        return "None";
    std::string out;
    const struct {
        std::uint16_t bit;
        const char* name;
    } names[] = {{TFI_FLAG_ENCRYPTED, "ENCRYPTED"},
                 {TFI_FLAG_DEVICE_ENCRYPTED, "DEVICE_ENCRYPTED"},
                 {TFI_FLAG_ALLOW_ANY_DEVICE, "TFI_FLAG_ALLOW_ANY_DEVICE"},
                 {TFI_FLAG_ALLOW_ANY_HARDWARE, "TFI_FLAG_ALLOW_ANY_HARDWARE"},
                 {TFI_FLAG_ENCRYPT_CTR, "TFI_ENCRYPT_CTR"},
                 {TFI_FLAG_FLASH_FORCE, "FLASH_FORCE"}};
    for (const auto& n : names) {
        // Names come out in the table's order. Bits that are not in the table are ignored, so
        // flags holding only such bits give an empty string, not "None".
        if ((flags & n.bit) && (n.bit != TFI_FLAG_FLASH_FORCE || version == 3)) {
            out += n.name;
            out += ' ';
        }
    }
    return out;
}

bool readTfiChunks(const unsigned char* data, std::size_t size, const TFIHeaderInfo& header,
                   std::vector<TFIChunk>& chunks)
{
    chunks.clear();
    // A headerSize of 0 means no header was read.
    if (!data || header.headerSize == 0 || size < header.headerSize)
        return false;
    Util::ByteReader r(data + header.headerSize, size - header.headerSize);
    while (!r.atEnd()) {
        // A tail of 1 to 7 bytes cannot hold a chunk head, so it fails the image.
        if (r.remaining() < 8)
            return false;
        TFIChunk chunk;
        const auto id = r.bytes(4);
        chunk.id.assign(reinterpret_cast<const char*>(id.data()), 4);
        chunk.length = r.u32le();
        if (chunk.length > r.remaining())
            return false;
        // r.offset() is already past the 8-byte head, so adding headerSize gives the payload's
        // position in the whole image; the first payload starts at headerSize + 8.
        chunk.offset = header.headerSize + r.offset();
        r.skip(chunk.length);
        chunks.push_back(chunk);
    }
    return true;
}

} // namespace DDR
