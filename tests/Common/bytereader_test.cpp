/*
 * Tests ByteReader, a bounds-checked cursor over bytes, and ByteWriter, whose output a ByteReader
 * reads back. Both handle fixed widths in either byte order. Positional peekAt and bytesAt leave
 * the cursor alone, while named reads advance it. A read or write past the end throws
 * ByteRangeError and changes neither the cursor nor the buffer.
 */
#include "Common/ByteReader.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

using Util::ByteRangeError;
using Util::ByteReader;
using Util::ByteWriter;
using Util::Endian;

namespace
{
const std::array<std::uint8_t, 8> kBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
}

TEST(ByteReader, ReadsEveryWidthInBothByteOrders)
{
    ByteReader r(kBytes);
    EXPECT_EQ(r.peekAt<std::uint16_t>(0, Endian::Little), 0x0201u);
    EXPECT_EQ(r.peekAt<std::uint16_t>(0, Endian::Big), 0x0102u);
    EXPECT_EQ(r.peekAt<std::uint32_t>(0, Endian::Little), 0x04030201u);
    EXPECT_EQ(r.peekAt<std::uint32_t>(0, Endian::Big), 0x01020304u);
    EXPECT_EQ(r.peekAt<std::uint64_t>(0, Endian::Little), 0x8807060504030201ull);
    EXPECT_EQ(r.peekAt<std::uint64_t>(0, Endian::Big), 0x0102030405060788ull);
    // Byte 0x88 is 136 unsigned, so as a signed byte it is 136 - 256 = -120.
    EXPECT_EQ(r.peekAt<std::int8_t>(7, Endian::Little), static_cast<std::int8_t>(-120));
    // Offset 6 little-endian takes 0x07 then 0x88, giving 0x8807 = 34823, which as int16 is 34823
    // - 65536.
    EXPECT_EQ(r.peekAt<std::int16_t>(6, Endian::Little), static_cast<std::int16_t>(-30713)); // 0x8807
    EXPECT_EQ(r.peekAt<std::int64_t>(0, Endian::Little), static_cast<std::int64_t>(0x8807060504030201ull));
    EXPECT_EQ(r.offset(), 0u) << "positional reads leave the cursor alone";

    // The cursor reads run back to back: u8 takes offset 0, u16be offsets 1-2, u32le offsets 3-6
    // low byte first, and i8 the last byte, leaving the cursor at 8.
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.u16be(), 0x0203);
    EXPECT_EQ(r.u32le(), 0x07060504u);
    EXPECT_EQ(r.i8(), -120);
    EXPECT_TRUE(r.atEnd());
}

TEST(ByteReader, ShortBufferThrowsAndKeepsCursor)
{
    ByteReader r(kBytes);
    r.skip(6);
    try {
        r.u32le();
        FAIL() << "no exception";
    } catch (const ByteRangeError& e) {
        // The message gives the offset, the width asked for and the whole buffer size, not the
        // bytes left after the cursor.
        EXPECT_STREQ(e.what(), "ByteReader: read at offset 6 needs 4 bytes, 8 available");
    }
    EXPECT_EQ(r.offset(), 6u);
    EXPECT_THROW(r.bytes(3), ByteRangeError);
    EXPECT_THROW(r.skip(3), ByteRangeError);
    // Seeking exactly to the end is allowed; one past it is not.
    EXPECT_THROW(r.seek(9), ByteRangeError);
    EXPECT_NO_THROW(r.seek(8));
    EXPECT_THROW(r.u8(), ByteRangeError);
    EXPECT_THROW(r.peekAt<std::uint16_t>(7, Endian::Big), ByteRangeError);
    // Offsets near SIZE_MAX must not wrap around the bounds check.
    EXPECT_THROW(r.peekAt<std::uint32_t>(std::numeric_limits<std::size_t>::max() - 1, Endian::Little),
                 ByteRangeError);
    // Offset 1 plus a length of SIZE_MAX would wrap to 0 if the check simply summed them.
    EXPECT_THROW(r.bytesAt(1, std::numeric_limits<std::size_t>::max()), ByteRangeError);
    ByteReader empty;
    EXPECT_THROW(empty.u8(), ByteRangeError);
    EXPECT_EQ(empty.bytes(0).size(), 0u);
}

TEST(ByteReader, SubReaderAndFixedStrings)
{
    const std::uint8_t rec[] = {3, 'a', 'b', 0, 'z', 0xAA, 0xBB};
    ByteReader r(rec, sizeof rec);
    // The first byte, 3, sizes the sub-reader, which takes bytes 1-3 and moves the parent's cursor
    // past them to 'z'.
    ByteReader body = r.sub(r.u8());
    EXPECT_EQ(body.size(), 3u);
    // fixedString stops at the NUL inside the three bytes but still consumes all three.
    EXPECT_EQ(body.fixedString(3), "ab");
    EXPECT_THROW(body.u8(), ByteRangeError) << "the nested reader ends at its own record";
    EXPECT_EQ(r.fixedString(1), "z");
    std::array<std::uint8_t, 2> out{};
    r.copyTo(out);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0xBB);
}

TEST(ByteWriter, RoundTripsThroughReader)
{
    ByteWriter w;
    w.u8(0xFE).i16be(-2).u32le(0xDEADBEEF).u64be(0x0102030405060708ull).f32le(1.5f).f64be(-0.25);
    // fixedString truncates "hello" to 3 bytes and pads "x" to 4 with spaces; fill writes two 0x55
    // bytes, read back below as one u16le.
    w.fixedString("hello", 3).fixedString("x", 4, ' ').fill(0x55, 2);
    const std::uint8_t blob[] = {9, 8};
    w.bytes(blob, sizeof blob);
    ByteReader r(w.data());
    EXPECT_EQ(r.u8(), 0xFE);
    EXPECT_EQ(r.i16be(), -2);
    EXPECT_EQ(r.u32le(), 0xDEADBEEFu);
    EXPECT_EQ(r.u64be(), 0x0102030405060708ull);
    EXPECT_EQ(r.f32le(), 1.5f);
    EXPECT_EQ(r.f64be(), -0.25);
    EXPECT_EQ(r.fixedString(3), "hel");
    EXPECT_EQ(r.fixedString(4), "x   ");
    EXPECT_EQ(r.u16le(), 0x5555);
    EXPECT_EQ(r.u8(), 9);
    EXPECT_EQ(r.u8(), 8);
    EXPECT_TRUE(r.atEnd());
}

TEST(ByteWriter, ExactBytesOfFloatsAndPatching)
{
    ByteWriter w;
    w.f32be(1.0f).f64le(1.0).u16le(0);
    w.putAt<std::uint16_t>(12, 0xABCD, Endian::Big);
    // 1.0f big-endian is 3F 80 00 00 and 1.0 little-endian ends in F0 3F; the u16le(0) at offset
    // 12 is then overwritten big-endian by the patch.
    const std::vector<std::uint8_t> expect{0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0xAB, 0xCD};
    EXPECT_EQ(w.buffer(), expect);
    EXPECT_THROW(w.putAt<std::uint16_t>(13, 1, Endian::Big), ByteRangeError);
    EXPECT_EQ(w.buffer(), expect) << "a failed patch writes nothing";
}

TEST(ByteWriter, LimitIsEnforcedWithoutPartialWrites)
{
    ByteWriter w(5);
    w.u32le(1);
    // With a limit of 5 and 4 bytes written, a 2-byte write would reach 6, so it throws and writes
    // nothing.
    EXPECT_THROW(w.u16le(2), ByteRangeError);
    EXPECT_EQ(w.size(), 4u);
    w.u8(3);
    EXPECT_THROW(w.u8(4), ByteRangeError);
    EXPECT_THROW(w.bytes(nullptr, std::numeric_limits<std::size_t>::max()), ByteRangeError);
    EXPECT_EQ(w.size(), 5u);
}

TEST(ByteReader, NanAndInfinitySurvive)
{
    ByteWriter w;
    w.f64le(std::numeric_limits<double>::infinity()).f32be(std::numeric_limits<float>::quiet_NaN());
    ByteReader r(w.data());
    EXPECT_TRUE(std::isinf(r.f64le()));
    EXPECT_TRUE(std::isnan(r.f32be()));
}
