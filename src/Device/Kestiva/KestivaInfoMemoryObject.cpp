/*
 * Holds a 512-byte copy of the watch's factory information memory and edits its fields in place at
 * fixed offsets. Getters return pointers into the copy or read little-endian registers. Setters
 * copy fixed-length fields and OR bits into the settings-valid and status registers. Every edit
 * leaves the per-segment CRC-16 stale, so updateCrc, or writeTo (which calls it), must run after
 * the last edit. writeTo then hands the four 128-byte segments to a SegmentWriter, highest offset
 * first.
 */
#include "Device/Kestiva/KestivaInfoMemoryObject.h"

#include "Common/ByteReader.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <cstring>

namespace
{
using Crc16Xmodem = boost::crc_optimal<16, 0x1021, 0, 0, false, false>;
}

// A null image leaves the zero-initialized array, so every field and register reads as zero.
KestivaInfoMemoryObject::KestivaInfoMemoryObject(const std::uint8_t* image)
{
    if (image)
        std::memcpy(mImage.data(), image, mImage.size());
}

KestivaInfoMemoryObject::KestivaInfoMemoryObject(std::span<const std::uint8_t> image)
{
    if (image.size() != mImage.size())
        Util::detail::throwRange("KestivaInfoMemoryObject", "image", 0, mImage.size(), image.size());
    std::copy(image.begin(), image.end(), mImage.begin());
}

std::uint16_t KestivaInfoMemoryObject::getProductVariantId() const
{
    // The id is the first two bytes of the 18-byte product variant field, so setProductVariant
    // also sets it.
    return Util::ByteReader(mImage).peekAt<std::uint16_t>(kVariantOffset, Util::Endian::Little);
}

std::uint32_t KestivaInfoMemoryObject::getFactoryTestStatusRegister() const
{
    return Util::ByteReader(mImage).peekAt<std::uint32_t>(kStatusOffset, Util::Endian::Little);
}

std::uint16_t KestivaInfoMemoryObject::getFactoryTestSettingsValid() const
{
    return Util::ByteReader(mImage).peekAt<std::uint16_t>(kSettingsValidOffset, Util::Endian::Little);
}

void KestivaInfoMemoryObject::put(int offset, const std::uint8_t* bytes, int size)
{
    // A null source leaves the field as it was, yet the calling setter still sets the field's
    // valid bit.
    if (bytes)
        std::memcpy(mImage.data() + offset, bytes, static_cast<std::size_t>(size));
}

void KestivaInfoMemoryObject::setSerialNumber(const std::uint8_t* bytes)
{
    put(kSerialOffset, bytes, 16);
    factoryTestSettingsValidate(kValidSerialNumber);
}

void KestivaInfoMemoryObject::setBleMac(const std::uint8_t* bytes)
{
    put(kBleMacOffset, bytes, 13);
    factoryTestSettingsValidate(kValidBleMac);
}

void KestivaInfoMemoryObject::setProductVariant(const std::uint8_t* bytes)
{
    put(kVariantOffset, bytes, 18);
    factoryTestSettingsValidate(kValidProductVariant);
}

void KestivaInfoMemoryObject::setBlePairSet(const std::uint8_t* bytes)
{
    put(kPairSetOffset, bytes, 8);
    factoryTestSettingsValidate(kValidBlePairSet);
}

void KestivaInfoMemoryObject::setHardwareVersion(const std::uint8_t* bytes)
{
    put(kHardwareVersionOffset, bytes, 4);
    factoryTestSettingsValidate(kValidHardwareVersion);
}

// The calibration fields have no valid bit of their own; setCalibrationValues records calibration
// in the status register instead.
void KestivaInfoMemoryObject::setCompassSensitivityMatrix(const std::uint8_t* bytes)
{
    put(kCompassOffset, bytes, 18);
}

void KestivaInfoMemoryObject::setMagCalibValues(const std::uint8_t* bytes)
{
    put(kMagOffset, bytes, 36);
}

void KestivaInfoMemoryObject::setVibraCalibValues(const std::uint8_t* bytes)
{
    put(kVibraOffset, bytes, 3);
}

void KestivaInfoMemoryObject::factoryTestSettingsValidate(std::uint16_t bits)
{
    Util::ByteWriter w;
    // The register is read, ORed and written back little-endian, so bits only accumulate: 0x0102
    // with 0x0400 becomes 0x0506.
    w.u16le(static_cast<std::uint16_t>(getFactoryTestSettingsValid() | bits));
    std::copy(w.buffer().begin(), w.buffer().end(), mImage.begin() + kSettingsValidOffset);
}

void KestivaInfoMemoryObject::setFactoryTestStatusRegister(std::uint32_t bits)
{
    Util::ByteWriter w;
    w.u32le(getFactoryTestStatusRegister() | bits);
    std::copy(w.buffer().begin(), w.buffer().end(), mImage.begin() + kStatusOffset);
    factoryTestSettingsValidate(kValidStatusRegister);
}

void KestivaInfoMemoryObject::setCalibrationValues(const std::uint8_t* values)
{
    if (!values)
        return;
    setCompassSensitivityMatrix(values);
    setFactoryTestStatusRegister(kStatusCompassCalibrated);
    // The format byte at offset 384 decides whether vibration values follow: with format 169 or
    // above, values[18..20] go to offset 505 and the vibration bit is set as well.
    if (mImage[kCalibrationFormatOffset] >= kVibraCalibrationFormat) {
        setVibraCalibValues(values + 18);
        setFactoryTestStatusRegister(kStatusVibraCalibrated);
    }
}

void KestivaInfoMemoryObject::finalize()
{
    setFactoryTestStatusRegister(kStatusFinalized);
}

bool KestivaInfoMemoryObject::updateCrc()
{
    return calculateCrc(mImage.data(), kImageSize, kSegmentSize);
}

std::uint16_t KestivaInfoMemoryObject::crc16(std::span<const std::uint8_t> bytes)
{
    Crc16Xmodem crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return static_cast<std::uint16_t>(crc.checksum());
}

bool KestivaInfoMemoryObject::calculateCrc(std::uint8_t* buffer, int length, int segmentSize)
{
    if (!buffer || segmentSize < 3 || length < segmentSize)
        return false;
    // With length 512 and segment size 128 the loop starts at 0, 128, 256 and 384, each time
    // taking the CRC over 126 bytes; with length 300 only two segments are closed and bytes 256 to
    // 299 are left alone.
    for (int start = 0; length - start >= segmentSize; start += segmentSize) {
        const std::uint16_t crc =
            crc16(std::span<const std::uint8_t>(buffer + start, static_cast<std::size_t>(segmentSize - 2)));
        buffer[start + segmentSize - 2] = static_cast<std::uint8_t>(crc & 0xFF);
        buffer[start + segmentSize - 1] = static_cast<std::uint8_t>(crc >> 8);
    }
    return true;
}

void KestivaInfoMemoryObject::merge(KestivaInfoMemoryObject& target, const KestivaInfoMemoryObject& source)
{
    // Each setter copies its own fixed length, so the returned length is only a required
    // out-parameter here.
    int length = 0;
    target.setSerialNumber(source.getSerialNumber(length));
    target.setBleMac(source.getBleMac(length));
    target.setProductVariant(source.getProductVariant(length));
    target.setBlePairSet(source.getBlePairSet(length));
}

bool KestivaInfoMemoryObject::writeTo(SegmentWriter& writer)
{
    // With the whole 512-byte image and 128-byte segments this always succeeds, so every segment
    // carries a matching checksum.
    updateCrc();
    // Segments go out at offsets 384, 256, 128 and 0 in that order; the first refusal returns at
    // once and leaves the lower segments unwritten.
    for (int segment = kSegmentCount - 1; segment >= 0; --segment) {
        const int offset = segment * kSegmentSize;
        if (!writer.writeSegment(offset, std::span<const std::uint8_t>(mImage.data() + offset, kSegmentSize)))
            return false;
    }
    return true;
}
