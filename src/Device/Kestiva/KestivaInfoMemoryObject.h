// The watch's factory information memory: 512 bytes in four 128-byte segments, each closed by a
// CRC-16 over its first 126 bytes.
//
// Image layout (offsets from the image start; multi-byte values little-endian):
//   segment 0:   1 serial number (16)          38 Bluetooth LE address (13)   126 u16 CRC
//   segment 1: 163 hardware version (4)        167 u32 factory-test status register
//              197 u16 factory-test settings-valid register
//              199 product variant (18: u16 id, then 16 bytes of text at 201)
//              217 Bluetooth LE pair set (8)                                   254 u16 CRC
//   segment 2:                                                                 382 u16 CRC
//   segment 3: 384 calibration format byte (vibration values exist from 169 on)
//              446 compass sensitivity matrix (18)   464 magnetometer values (36)
//              505 vibration values (3)                                        510 u16 CRC
//
// The CRC is CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR),
// the same value as Python's binascii.crc_hqx(data, 0), stored little-endian.
//
// The setters only ever set validity and status bits; nothing clears one. Checksums go stale
// with every setter, so updateCrc() comes last.
#pragma once

#include <array>
#include <cstdint>
#include <span>

class KestivaInfoMemoryObject
{
  public:
    static constexpr int kImageSize = 512;
    static constexpr int kSegmentSize = 128;
    static constexpr int kSegmentCount = kImageSize / kSegmentSize;

    // Factory-test status register bits.
    static constexpr std::uint32_t kStatusCompassCalibrated = 0x80;
    static constexpr std::uint32_t kStatusFinalized = 0x200;
    static constexpr std::uint32_t kStatusVibraCalibrated = 0x1000000;
    // Factory-test settings-valid register bits.
    static constexpr std::uint16_t kValidHardwareVersion = 0x2;
    static constexpr std::uint16_t kValidStatusRegister = 0x4;
    static constexpr std::uint16_t kValidProductVariant = 0x80;
    static constexpr std::uint16_t kValidSerialNumber = 0x100;
    static constexpr std::uint16_t kValidBleMac = 0x400;
    static constexpr std::uint16_t kValidBlePairSet = 0x800;
    // The calibration format byte from which the vibration values are present.
    static constexpr std::uint8_t kVibraCalibrationFormat = 169;

    // Receives the segments of an image to be written to a watch (the device layer implements
    // it over its memory commands). Called on the thread of writeTo; a false result stops the
    // write.
    class SegmentWriter
    {
      public:
        virtual ~SegmentWriter() = default;
        // `offset` is the segment's offset in the information memory, `bytes` its 128 bytes.
        virtual bool writeSegment(int offset, std::span<const std::uint8_t> bytes) = 0;
    };

    // Copies 512 bytes from `image`, which must hold them.
    explicit KestivaInfoMemoryObject(const std::uint8_t* image);
    // Copies a whole image; throws Util::ByteRangeError unless `image` holds exactly 512 bytes.
    explicit KestivaInfoMemoryObject(std::span<const std::uint8_t> image);
    virtual ~KestivaInfoMemoryObject() = default;

    std::uint8_t* getMemory() { return mImage.data(); }
    const std::uint8_t* getMemory() const { return mImage.data(); }

    // Pointers into the image; `length` receives the field's length.
    const std::uint8_t* getSerialNumber(int& length) const { return field(kSerialOffset, 16, length); }
    const std::uint8_t* getBleMac(int& length) const { return field(kBleMacOffset, 13, length); }
    const std::uint8_t* getProductVariant(int& length) const { return field(kVariantOffset, 18, length); }
    const std::uint8_t* getProductVariantString(int& length) const
    {
        return field(kVariantOffset + 2, 16, length);
    }
    const std::uint8_t* getBlePairSet(int& length) const { return field(kPairSetOffset, 8, length); }
    const std::uint8_t* getCompassSensitivityMatrix(int& length) const
    {
        return field(kCompassOffset, 18, length);
    }
    const std::uint8_t* getMagCalibValues(int& length) const { return field(kMagOffset, 36, length); }
    const std::uint8_t* getVibraCalibValues(int& length) const { return field(kVibraOffset, 3, length); }
    std::uint16_t getProductVariantId() const;
    std::uint32_t getFactoryTestStatusRegister() const;
    std::uint16_t getFactoryTestSettingsValid() const;

    // Each copies the field's length from `bytes` and sets the field's valid bit, if it has one.
    void setSerialNumber(const std::uint8_t* bytes);
    void setBleMac(const std::uint8_t* bytes);
    void setProductVariant(const std::uint8_t* bytes);
    void setBlePairSet(const std::uint8_t* bytes);
    void setHardwareVersion(const std::uint8_t* bytes);
    void setCompassSensitivityMatrix(const std::uint8_t* bytes);
    void setMagCalibValues(const std::uint8_t* bytes);
    void setVibraCalibValues(const std::uint8_t* bytes);

    // ORs `bits` into the settings-valid register.
    void factoryTestSettingsValidate(std::uint16_t bits);
    // ORs `bits` into the status register and marks the register valid.
    void setFactoryTestStatusRegister(std::uint32_t bits);
    // 18 compass bytes, then (when the format byte is at least 169) 3 vibration bytes, from
    // `values`, which must hold 21 bytes in the second case.
    void setCalibrationValues(const std::uint8_t* values);
    // How many bytes setCalibrationValues reads for this image's calibration format: 18 or 21.
    int calibrationValuesSize() const
    {
        return mImage[kCalibrationFormatOffset] >= kVibraCalibrationFormat ? 21 : 18;
    }
    void finalize();

    bool updateCrc();
    // Stores the CRC of each segment's first segmentSize - 2 bytes in its last two bytes. A last
    // segment shorter than `segmentSize` is left alone. False for a null buffer, a segment size
    // below 3 or a length below the segment size.
    static bool calculateCrc(std::uint8_t* buffer, int length, int segmentSize);
    static std::uint16_t crc16(std::span<const std::uint8_t> bytes);

    // Copies serial number, Bluetooth LE address, product variant and pair set (with their valid
    // bits) from `source` into `target`.
    static void merge(KestivaInfoMemoryObject& target, const KestivaInfoMemoryObject& source);

    // Recomputes the checksums and hands the segments to `writer`, the top segment first: the
    // segment that holds the calibration goes before the identity, so a write cut short never
    // leaves a new identity beside old calibration values. False when a segment was refused.
    bool writeTo(SegmentWriter& writer);

  private:
    static constexpr int kSerialOffset = 1;
    static constexpr int kBleMacOffset = 38;
    static constexpr int kHardwareVersionOffset = 163;
    static constexpr int kStatusOffset = 167;
    static constexpr int kSettingsValidOffset = 197;
    static constexpr int kVariantOffset = 199;
    static constexpr int kPairSetOffset = 217;
    static constexpr int kCalibrationFormatOffset = 384;
    static constexpr int kCompassOffset = 446;
    static constexpr int kMagOffset = 464;
    static constexpr int kVibraOffset = 505;

    const std::uint8_t* field(int offset, int size, int& length) const
    {
        length = size;
        return mImage.data() + offset;
    }
    void put(int offset, const std::uint8_t* bytes, int size);

    std::array<std::uint8_t, kImageSize> mImage{};
};
