// The factory information memory: segment checksums (against Python's binascii.crc_hqx), the
// setters' validity and status bits, merge and the top-first segment write.
#include "Device/Kestiva/KestivaInfoMemoryObject.h"

#include "Common/ByteReader.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Tests a 512-byte factory information memory made of four 128-byte segments, each ending in a
// little-endian 16-bit checksum at offsets 126, 254, 382 and 510. The tests cover checksums
// compared with Python's binascii.crc_hqx, setters that OR bits into the status and settings-valid
// registers, merge between two images, and a top-first segment write. patternImage fills an image
// with seed-dependent pseudo-random bytes, so copied and untouched regions can be told apart.
// u16At reads a checksum back in the byte order the object stores it.
Bytes patternImage(std::uint8_t seed)
{
    Bytes image(KestivaInfoMemoryObject::kImageSize);
    // The seed is spread by a multiplicative step, then each byte takes bits 16..23 of a linear
    // congruential state; the same seed always gives the same image.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

std::uint16_t u16At(const std::uint8_t* image, int offset)
{
    // Low byte first: bytes {0x34, 0x12} give 0x1234.
    return static_cast<std::uint16_t>(image[offset] | (image[offset + 1] << 8));
}

} // namespace

TEST(InfoMemory, SegmentChecksumsEqualPythonCrcHqx)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    KestivaInfoMemoryObject memory(patternImage(7).data());
    // updateCrc rewrites the four checksum fields over pattern data, so the comparison uses
    // varied, non-zero content.
    ASSERT_TRUE(memory.updateCrc());

    // The temporary file name carries the process id, so parallel runs do not share it; the file
    // is removed before any assertion can end the test.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zib_infomem_" + std::to_string(::getpid()) + ".bin"))
            .string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(memory.getMemory()), KestivaInfoMemoryObject::kImageSize);
    // Python's print ends the four space-separated checksums with a newline, which is why the
    // expected string ends in "\n".
    const std::string out = TestSupport::runCommand(
        "python3 -c 'import binascii,sys; d=open(sys.argv[1],\"rb\").read(); "
        "print(\" \".join(str(binascii.crc_hqx(d[s:s+126],0)) for s in range(0,512,128)))' " +
        path);
    std::remove(path.c_str());

    std::ostringstream ours;
    // Same order and separator as the Python output: the first value has no leading space.
    for (int offset : {126, 254, 382, 510})
        ours << (offset == 126 ? "" : " ") << u16At(memory.getMemory(), offset);
    EXPECT_EQ(out, ours.str() + "\n");
    // The catalogue check value of CRC-16/XMODEM.
    const std::string check = "123456789";
    EXPECT_EQ(KestivaInfoMemoryObject::crc16(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
              0x31C3);
}

TEST(InfoMemory, CalculateCrcWritesWholeSegmentsOnly)
{
    struct Case {
        int length;
        bool result;
        std::vector<int> written; // checksum offsets
    };
    // With 128-byte segments only whole segments are checksummed. 300 bytes give two full segments
    // (0..127, 128..255) and leave the 44-byte tail untouched. 100 bytes, less than one segment,
    // return false and change nothing.
    const Case cases[] = {
        {512, true, {126, 254, 382, 510}},
        {100, false, {}},
        {300, true, {126, 254}}, // the partial third segment is neither read nor written
        {128, true, {126}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Every byte starts at 0xAB, so written checksum bytes show up as changes; exactly the two
        // bytes at each listed offset must differ.
        Bytes buffer(c.length, 0xAB);
        const Bytes before = buffer;
        EXPECT_EQ(KestivaInfoMemoryObject::calculateCrc(buffer.data(), c.length, 128), c.result);
        std::vector<int> changed;
        for (int i = 0; i < c.length; ++i)
            if (buffer[i] != before[i])
                changed.push_back(i);
        std::vector<int> expected;
        for (int offset : c.written) {
            expected.push_back(offset);
            expected.push_back(offset + 1);
        }
        EXPECT_EQ(changed, expected);
    }
    // A null buffer is refused even with a valid length.
    EXPECT_FALSE(KestivaInfoMemoryObject::calculateCrc(nullptr, 512, 128));
}

TEST(InfoMemory, CalibrationFollowsTheFormatByte)
{
    // Byte 384, the first byte of the last segment, selects the layout. At 169 the three bytes
    // after the 18-byte compass matrix become vibration values and status bit 0x1000000 is added;
    // at 168 they read back as zero.
    for (std::uint8_t format : {168, 169}) {
        SCOPED_TRACE(static_cast<int>(format));
        Bytes image(512, 0);
        image[384] = format;
        KestivaInfoMemoryObject memory(image.data());
        Bytes values(21);
        // Values 1..21: 1..18 go to the compass matrix, 19..21 are the vibration candidates.
        std::iota(values.begin(), values.end(), 1);
        memory.setCalibrationValues(values.data());

        int length = 0;
        const std::uint8_t* compass = memory.getCompassSensitivityMatrix(length);
        EXPECT_EQ(Bytes(compass, compass + length), Bytes(values.begin(), values.begin() + 18));
        const std::uint8_t* vibra = memory.getVibraCalibValues(length);
        const Bytes expectedVibra = format >= 169 ? Bytes{19, 20, 21} : Bytes{0, 0, 0};
        EXPECT_EQ(Bytes(vibra, vibra + length), expectedVibra);
        const std::uint32_t expectedStatus = format >= 169 ? 0x1000080u : 0x80u;
        EXPECT_EQ(memory.getFactoryTestStatusRegister(), expectedStatus);
        // Both formats set status bit 0x80 and settings-valid bit 0x4.
        EXPECT_EQ(memory.getFactoryTestSettingsValid(), 0x4);
    }
}

TEST(InfoMemory, SettersOnlyEverSetBits)
{
    Bytes image(512, 0);
    image[167] = 0x01; // status register: an earlier bit
    image[197] = 0x01; // settings-valid register: an earlier bit
    KestivaInfoMemoryObject memory(image.data());
    // finalize adds status bit 0x200 and settings-valid bit 0x4. The earlier 0x01 bits survive
    // (0x201 and 0x5), so bits are OR-ed in rather than assigned.
    memory.finalize();
    EXPECT_EQ(memory.getFactoryTestStatusRegister(), 0x201u);
    EXPECT_EQ(memory.getFactoryTestSettingsValid(), 0x5);

    const std::uint8_t field[18] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    struct Setter {
        void (KestivaInfoMemoryObject::*set)(const std::uint8_t*);
        std::uint16_t bit;
    };
    const Setter setters[] = {
        {&KestivaInfoMemoryObject::setSerialNumber, 0x100},  {&KestivaInfoMemoryObject::setBleMac, 0x400},
        {&KestivaInfoMemoryObject::setProductVariant, 0x80}, {&KestivaInfoMemoryObject::setBlePairSet, 0x800},
        {&KestivaInfoMemoryObject::setHardwareVersion, 0x2},
    };
    // Each setter must add its own bit and keep every bit set before it, so expected accumulates.
    std::uint16_t expected = memory.getFactoryTestSettingsValid();
    for (const Setter& s : setters) {
        (memory.*s.set)(field);
        expected |= s.bit;
        EXPECT_EQ(memory.getFactoryTestSettingsValid(), expected);
    }
    EXPECT_EQ(memory.getProductVariantId(), 0x0909);
    int length = 0;
    const std::uint8_t* text = memory.getProductVariantString(length);
    EXPECT_EQ(length, 16);
    // The variant setter wrote its whole field: the id reads 0x0909 from its first two bytes, and
    // the 16-byte string starts at 201, inside the 18-byte range at 199 that merge copies.
    EXPECT_EQ(text - memory.getMemory(), 201);
}

TEST(InfoMemory, MergeCopiesOnlyTheIdentity)
{
    // Different seeds give different images, so bytes copied from source can be told from bytes
    // kept.
    const Bytes targetImage = patternImage(1);
    KestivaInfoMemoryObject target(targetImage.data());
    const Bytes sourceImage = patternImage(2);
    const KestivaInfoMemoryObject source(sourceImage.data());
    const std::uint32_t status = target.getFactoryTestStatusRegister();
    const std::uint16_t valid = target.getFactoryTestSettingsValid();

    KestivaInfoMemoryObject::merge(target, source);

    const std::uint8_t* t = target.getMemory();
    // The identity ranges taken from source: bytes 1..16, 38..50, 199..216 and 217..224.
    for (auto [offset, size] : {std::pair{1, 16}, {38, 13}, {199, 18}, {217, 8}})
        EXPECT_EQ(Bytes(t + offset, t + offset + size),
                  Bytes(sourceImage.begin() + offset, sourceImage.begin() + offset + size))
            << offset;
    EXPECT_EQ(target.getFactoryTestStatusRegister(), status);
    // Merge raises the bits that the serial, BLE MAC, product variant and pair-set setters raise,
    // but not hardware-version bit 0x2, and leaves the status register as it was.
    EXPECT_EQ(target.getFactoryTestSettingsValid(), valid | 0x100 | 0x400 | 0x80 | 0x800);
    // Hardware version and the calibration segment stay the target's.
    EXPECT_EQ(Bytes(t + 163, t + 167), Bytes(targetImage.begin() + 163, targetImage.begin() + 167));
    // Bytes 384..509 are compared; the checksum at 510 is left out of the check.
    EXPECT_EQ(Bytes(t + 384, t + 510), Bytes(targetImage.begin() + 384, targetImage.begin() + 510));
}

TEST(InfoMemory, WritesTheTopSegmentFirstWithFreshChecksums)
{
    // Every segment the writer receives must be 128 bytes whose last two already hold the checksum
    // of the first 126, so checksums are refreshed before writing.
    struct Recorder : KestivaInfoMemoryObject::SegmentWriter {
        std::vector<int> offsets;
        int refuseAt = -1;
        bool writeSegment(int offset, std::span<const std::uint8_t> bytes) override
        {
            EXPECT_EQ(bytes.size(), 128u);
            EXPECT_EQ(u16At(bytes.data(), 126), KestivaInfoMemoryObject::crc16(bytes.first(126)));
            offsets.push_back(offset);
            // Refusing one offset shows writeTo stopping at the first failed segment.
            return offset != refuseAt;
        }
    };
    KestivaInfoMemoryObject memory(patternImage(3).data());
    memory.finalize();
    Recorder all;
    EXPECT_TRUE(memory.writeTo(all));
    EXPECT_EQ(all.offsets, (std::vector<int>{384, 256, 128, 0}));

    Recorder cut;
    cut.refuseAt = 256;
    EXPECT_FALSE(memory.writeTo(cut));
    // Refused at 256: that segment was tried, the two below it never were, and writeTo returns
    // false.
    EXPECT_EQ(cut.offsets, (std::vector<int>{384, 256}));
}

TEST(InfoMemory, ImageOfTheWrongSizeIsRefused)
{
    // Zero, one byte short and one byte over all throw ByteRangeError from the span constructor.
    for (std::size_t size : {0u, 511u, 513u}) {
        const Bytes image(size, 0);
        EXPECT_THROW(KestivaInfoMemoryObject{std::span<const std::uint8_t>(image)}, Util::ByteRangeError)
            << size;
    }
    const Bytes image = patternImage(4);
    KestivaInfoMemoryObject memory{std::span<const std::uint8_t>(image)};
    // An exact 512-byte span is taken and read back byte for byte.
    EXPECT_EQ(Bytes(memory.getMemory(), memory.getMemory() + 512), image);
}
