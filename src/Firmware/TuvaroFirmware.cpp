/*
 * Builds a TFI chunk-form firmware image from the model's flash blocks, and applies the keystream
 * to a finished image. serialize picks the V3 or the older header from mFileFormat, which is TFI1
 * unless setProperty "fileformat" chose 2 or 3. It then appends one "FLIE" chunk per "main_erase"
 * block, one "FLII" chunk per "main" block and, when a directory is set, the file-system chunks.
 * All of this goes into one Buffer that is finally copied into a caller-owned array. The header
 * writers take the target name from the FirmwareTarget only while mTarget is empty, so later
 * images from the same object keep the first name. applyTfiKeystream works on the serialized bytes
 * afterwards and, for V3, rewrites the payload fields and the header CRC.
 */
#include "Firmware/TuvaroFirmware.h"
#include "Firmware/PutLe32.h"

#include "Common/CommAES.h"
#include "Common/Exceptions.h"
#include "Duraridev/Protocol/NspDeviceInfo.h"
#include "Firmware/FirmwareTarget.h"

#include <cstring>

namespace DDR
{

namespace
{

// The file-format word: the four magic bytes read as a little-endian u32.
constexpr std::uint32_t magicWord(const char (&m)[5])
{
    // Byte m[0] lands in the low 8 bits, so put32 of the result writes the four characters back in
    // their order; for example "TFI1" gives 0x31494654.
    return std::uint32_t(std::uint8_t(m[0])) | (std::uint32_t(std::uint8_t(m[1])) << 8) |
           (std::uint32_t(std::uint8_t(m[2])) << 16) | (std::uint32_t(std::uint8_t(m[3])) << 24);
}

constexpr std::uint32_t kTFI1 = magicWord("TFI1");
constexpr std::uint32_t kTFI2 = magicWord("TFI2");
constexpr std::uint32_t kTFI3 = magicWord("TFI3");

// Writes a little-endian u16, low byte first, so 0x1234 is stored as 34 12.
void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

} // namespace

TFIVersionInternal TFIVersionInternal::fromString(const std::string& text)
{
    try {
        NspVersion v;
        v.fromString(text);
        // NspVersion's patch number becomes the build field.
        return TFIVersionInternal(v.major, v.minor, v.patch);
    } catch (...) {
        return TFIVersionInternal();
    }
}

void TuvaroFirmware::Buffer::add(const void* data, std::size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    mBytes.insert(mBytes.end(), p, p + length);
}

unsigned char* TuvaroFirmware::Buffer::toBuffer() const
{
    // Allocates at least one byte, so an empty buffer still yields a non-null array the caller can
    // delete[]; the copy is skipped in that case.
    auto* out = new unsigned char[mBytes.empty() ? 1 : mBytes.size()];
    if (!mBytes.empty())
        std::memcpy(out, mBytes.data(), mBytes.size());
    return out;
}

TuvaroFirmware::TuvaroFirmware() : mFileFormat(kTFI1) {}

TuvaroFirmware::TuvaroFirmware(const Firmware& firmware) : Firmware(firmware), mFileFormat(kTFI1) {}

TuvaroFirmware::~TuvaroFirmware() = default;

void TuvaroFirmware::setProperty(const std::string& key, void* value)
{
    // A null value changes nothing; otherwise the pointer must point to the type listed for the
    // key, since nothing checks it.
    if (!value)
        return;
    if (key == "target") {
        mTarget = *static_cast<const std::string*>(value);
    } else if (key == "version") {
        mVersion = *static_cast<const TFIVersionInternal*>(value);
    } else if (key == "hwversion") {
        mHwVersion = *static_cast<const TFIVersionInternal*>(value);
    } else if (key == "flags") {
        mFlags = *static_cast<const std::uint16_t*>(value);
    } else if (key == "fileformat") {
        const int ver = *static_cast<const int*>(value);
        VERMILA_ASSERT(ver == 2 || ver == 3);
        // Any accepted value other than 2 selects TFI3; no key returns the object to TFI1.
        mFileFormat = ver == 2 ? kTFI2 : kTFI3;
    } else if (key == "payloadSize") {
        mPayloadSize = *static_cast<const std::uint32_t*>(value);
    } else if (key == "payloadChecksum") {
        mPayloadChecksum = *static_cast<const std::uint32_t*>(value);
    }
}

void TuvaroFirmware::writeChunkHeader(Buffer& buffer, const char* id, std::uint32_t length)
{
    // The 4 id characters are copied without a terminator, followed by the length; "FLII" with
    // length 1030 gives 46 4C 49 49 06 04 00 00.
    unsigned char head[8];
    std::memcpy(head, id, 4);
    put32(head + 4, length);
    buffer.add(head, sizeof head);
}

void TuvaroFirmware::writeHeader(Buffer& buffer, FirmwareTarget& target)
{
    // Recording the name here keeps it for any later header from this object.
    if (mTarget.empty())
        mTarget = target.targetName();
    // Zero-initialised, so a target name shorter than 16 bytes is zero-padded.
    unsigned char h[kTfiHeaderSize] = {};
    put32(h, mFileFormat);
    put16(h + 4, mFlags);
    h[6] = mVersion.major;
    h[7] = mVersion.minor;
    put16(h + 8, mVersion.build);
    h[10] = mHwVersion.major;
    h[11] = mHwVersion.minor;
    put16(h + 12, mHwVersion.build);
    // A longer name is cut to 16 bytes and then has no terminator.
    std::memcpy(h + 14, mTarget.data(), std::min<std::size_t>(mTarget.size(), 16));
    // The CRC is written last because it covers every byte written before it, including the name
    // padding.
    put16(h + 30, crc16(h, 30));
    buffer.add(h, sizeof h);
}

void TuvaroFirmware::writeHeaderV3(Buffer& buffer, FirmwareTarget& target)
{
    if (mTarget.empty())
        mTarget = target.targetName();
    unsigned char h[kTfiV3HeaderSize] = {};
    put32(h, mFileFormat);
    put16(h + 4, mFlags);
    h[6] = mVersion.major;
    h[7] = mVersion.minor;
    put16(h + 8, mVersion.build);
    h[10] = mHwVersion.major;
    h[11] = mHwVersion.minor;
    put16(h + 12, mHwVersion.build);
    std::memcpy(h + 14, mTarget.data(), std::min<std::size_t>(mTarget.size(), 16));
    // Both values come only from setProperty and are 0 otherwise; applyTfiKeystream later
    // overwrites them for an enciphered image.
    put32(h + 30, mPayloadSize);
    put32(h + 34, mPayloadChecksum);
    put16(h + 38, crc16(h, 38));
    buffer.add(h, sizeof h);
}

void TuvaroFirmware::writeFlashInternalEraseChunks(Buffer& buffer)
{
    const std::size_t n = getNumBlocks("main_erase");
    for (std::size_t i = 0; i < n; ++i) {
        const BlockPtr b = getBlock("main_erase", static_cast<std::uint32_t>(i));
        unsigned char payload[8] = {};
        put32(payload, b->getAddr());
        // V3 carries address and length in 8 bytes; the older formats send 6 bytes, the address
        // plus the two zero bytes left by payload's initialiser.
        if (mFileFormat == kTFI3) {
            put32(payload + 4, b->getLength());
            writeChunkHeader(buffer, "FLIE", 8);
            buffer.add(payload, 8);
        } else {
            writeChunkHeader(buffer, "FLIE", 6);
            buffer.add(payload, 6);
        }
    }
}

void TuvaroFirmware::writeFlashInternalChunks(Buffer& buffer)
{
    // Without a "main" segment, no FLII chunks are written.
    if (!hasSegment("main"))
        return;
    for (const BlockPtr& b : getMemorySegment("main")) {
        const unsigned char* data = b->getData();
        // A block without data becomes a chunk holding only address and CRC (length 6); a
        // 1024-byte block gives a chunk length of 1030.
        const std::uint32_t length = data ? b->getLength() : 0;
        writeChunkHeader(buffer, "FLII", length + 6);
        unsigned char head[6];
        put32(head, b->getAddr());
        put16(head + 4, crc16(data, length));
        buffer.add(head, sizeof head);
        buffer.add(data, length);
    }
}

bool TuvaroFirmware::serialize(FirmwareTarget& target, unsigned char** pDest, unsigned int* size)
{
    VERMILA_ASSERT(pDest);
    VERMILA_ASSERT(size);
    // Null output pointers return false, and nothing is allocated.
    if (!pDest || !size)
        return false;
    Buffer buffer;
    if (mFileFormat == kTFI3)
        writeHeaderV3(buffer, target);
    else
        writeHeader(buffer, target);
    writeFlashInternalEraseChunks(buffer);
    writeFlashInternalChunks(buffer);
    // A file-system failure returns before *pDest is set, so the caller owns nothing.
    if (!mFileSystemDirectory.empty() && !processFilesystem(buffer))
        return false;
    if (buffer.bytes().size() > 0xFFFFFFFFull)
        return false;
    *pDest = buffer.toBuffer();
    *size = static_cast<unsigned int>(buffer.bytes().size());
    // *pDest now holds a new[] array that the caller must release with delete[].
    return true;
}

bool applyTfiKeystream(std::vector<unsigned char>& image, const unsigned char* key, const unsigned char* iv)
{
    // Images shorter than the 32-byte header, or a missing key or iv, are rejected with the image
    // unchanged.
    if (image.size() < kTfiHeaderSize || !key || !iv)
        return false;
    // The version is read from the magic, which stays plain in both branches because enciphering
    // starts at byte 4.
    const bool v3 = std::memcmp(image.data(), "TFI3", 4) == 0;
    if (!v3) {
        Duraridev::CommAES cipher(key, iv);
        // V1/V2: a single stream runs from byte 4 to the end, covering header fields, CRC and all
        // chunks.
        cipher.processBuffer(image.data() + 4, static_cast<unsigned int>(image.size() - 4));
        return true;
    }
    // A V3 image must hold the full 40-byte header; everything after it is the payload, so a
    // 1000-byte image has a 960-byte payload.
    if (image.size() < kTfiV3HeaderSize || image.size() - kTfiV3HeaderSize > 0xFFFFFFFFull)
        return false;
    const auto payloadSize = static_cast<std::uint32_t>(image.size() - kTfiV3HeaderSize);
    {
        Duraridev::CommAES cipher(key, iv);
        cipher.processBuffer(image.data() + kTfiV3HeaderSize, payloadSize);
    }
    // Size and CRC describe the enciphered payload. The header CRC over bytes 0..37 must be
    // computed after they are written and before the header itself is enciphered.
    put32(image.data() + 30, payloadSize);
    put32(image.data() + 34, crc16(image.data() + kTfiV3HeaderSize, payloadSize));
    put16(image.data() + 38, crc16(image.data(), 38));
    Duraridev::CommAES header(key, iv);
    // Enciphers header bytes 4..39 (36 bytes), leaving the magic readable.
    header.processBuffer(image.data() + 4, kTfiV3HeaderSize - 4);
    return true;
}

} // namespace DDR
