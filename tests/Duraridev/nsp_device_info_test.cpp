// The identity records: version order and text form, the 48-byte record on the wire, the short
// record's conversion and the usable packet data length.

#include "Duraridev/Protocol/NspDeviceInfo.h"

#include "Common/ByteReader.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// A 48-byte record with the given name and serial fields (cut/padded to 16 bytes).
Bytes recordBytes(const std::string& name, const std::string& serial, std::uint32_t maxLength)
{
    Util::ByteWriter w;
    w.fixedString(name, 16).fixedString(serial, 16);
    w.u8(2).u8(4).u16le(17);    // software
    w.u8(1).u8(3).u16le(0);     // hardware
    w.u8(1).u8(1).u16le(0x105); // boot loader
    w.u32le(maxLength);
    return w.take();
}

// The rows show comparison going by major, then minor, then patch, so a larger major wins whatever
// follows: 255.0.0 is greater than 127.255.65535. The last check treats >= as the negation of <.
TEST(NspVersionTest, Order)
{
    struct Row {
        NspVersion a, b;
        bool greater, less, equal;
    };
    const std::vector<Row> rows = {
        {{1, 2, 3}, {1, 1, 65535}, true, false, false},
        {{255, 0, 0}, {127, 255, 65535}, true, false, false},
        {{200, 0, 0}, {100, 255, 65535}, true, false, false},
        {{1, 2, 3}, {1, 2, 3}, false, false, true},
        {{1, 2, 3}, {1, 2, 4}, false, true, false},
        {{0, 0, 0}, {0, 0, 1}, false, true, false},
    };
    // SCOPED_TRACE labels each failure with both versions in text form, which also exercises
    // toString on every row.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.a.toString() + " vs " + r.b.toString());
        EXPECT_EQ(r.a > r.b, r.greater);
        EXPECT_EQ(r.a < r.b, r.less);
        EXPECT_EQ(r.a == r.b, r.equal);
        EXPECT_EQ(r.a != r.b, !r.equal);
        EXPECT_EQ(r.a >= r.b, !r.less);
    }
}

TEST(NspVersionTest, Text)
{
    EXPECT_EQ(NspVersion(255, 255, 65535).toString(), "255.255.65535");
    EXPECT_EQ(NspVersion(0, 0, 0).toString(), "0.0.0");

    struct Row {
        const char* text;
        NspVersion expected;
    };
    // The rows pin down how fromString reads text. Leading zeros are read as decimal ("2.07.010"
    // gives 2.7.10). Empty parts from doubled, leading or trailing dots are skipped. Parts after
    // the third are ignored. A major of 300 is stored as 44, which is 300 minus 256, so it keeps
    // only its low eight bits.
    const std::vector<Row> rows = {
        {"2.07.010", {2, 7, 10}}, {"1..2.3", {1, 2, 3}},  {"300.1.2", {44, 1, 2}},
        {"1.2.3.4", {1, 2, 3}},   {".1.2.3.", {1, 2, 3}}, {"0.0.65535", {0, 0, 65535}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        NspVersion v;
        v.fromString(r.text);
        EXPECT_EQ(v, r.expected);
    }
}

TEST(NspVersionTest, BadTextThrows)
{
    // A bad part throws after the parts before it were written.
    NspVersion v(9, 9, 9);
    EXPECT_THROW(v.fromString("1.x.3"), boost::bad_lexical_cast);
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.patch, 9);

    // Each of these throws: a patch of 65536 is one past the 16-bit range, and signs, spaces,
    // letters and trailing letters are all rejected.
    for (const char* text : {"1.2.65536", "1.2.-1", "1.2.+3", "1.2. 3", "a.b.c", "1.2.3x"}) {
        SCOPED_TRACE(text);
        NspVersion w;
        EXPECT_THROW(w.fromString(text), boost::bad_lexical_cast);
    }
    // Fewer than three parts leave the record as it was.
    for (const char* text : {"", "1.2", "1..2", "...", "7"}) {
        SCOPED_TRACE(text);
        NspVersion w(5, 6, 7);
        EXPECT_THROW(w.fromString(text), boost::bad_lexical_cast);
        EXPECT_EQ(w, NspVersion(5, 6, 7));
    }
}

TEST(NspVersionTest, WireForm)
{
    // The wire form is major byte, minor byte, then the patch as a little-endian 16-bit value:
    // 0x34, 0x12 give 0x1234.
    const Bytes wire = {3, 9, 0x34, 0x12};
    const NspVersion v = NspVersion::decode(wire);
    EXPECT_EQ(v, NspVersion(3, 9, 0x1234));
    Bytes out(4);
    v.encode(out);
    EXPECT_EQ(out, wire);
    // A three-byte buffer is one short of the four-byte version, so decoding reports a range error
    // instead of reading past the end.
    EXPECT_THROW(NspVersion::decode(Bytes{1, 2, 3}), Util::ByteRangeError);
}

TEST(NspExtendedDeviceInfoTest, DecodesAndEncodesTheWireLayout)
{
    // recordBytes lays out 16 + 16 + 3 × 4 + 4 = 48 bytes, which the next line checks against
    // kSize.
    const Bytes wire = recordBytes("SimWatch", "SIM0000012345", 1024);
    ASSERT_EQ(wire.size(), NspExtendedDeviceInfo::kSize);
    const auto info = NspExtendedDeviceInfo::decode(wire);
    EXPECT_EQ(info.getName(), "SimWatch");
    EXPECT_EQ(info.getSerial(), "SIM0000012345");
    EXPECT_EQ(info.swVersion, NspVersion(2, 4, 17));
    EXPECT_EQ(info.hwVersion, NspVersion(1, 3, 0));
    EXPECT_EQ(info.bslVersion, NspVersion(1, 1, 0x105));
    EXPECT_EQ(info.maxPacketDataLength, 1024u);

    // The target is four bytes longer and filled with 0xEE, so any write beyond the 48-byte record
    // would show at index 48.
    Bytes out(NspExtendedDeviceInfo::kSize + 4, 0xEE);
    info.encode(out);
    EXPECT_TRUE(std::equal(wire.begin(), wire.end(), out.begin()));
    EXPECT_EQ(out[48], 0xEE); // nothing written past the record

    Bytes small(47);
    EXPECT_THROW(info.encode(small), Util::ByteRangeError);
}

TEST(NspExtendedDeviceInfoTest, ShortBufferIsAnError)
{
    const Bytes wire = recordBytes("A", "B", 1024);
    // Every length from empty up to one byte short of the record must fail, including cuts that
    // end inside the name field (16) and inside the versions (40).
    for (std::size_t size : {0u, 1u, 16u, 40u, 47u}) {
        SCOPED_TRACE(size);
        const Bytes cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_THROW(NspExtendedDeviceInfo::decode(cut), Util::ByteRangeError);
    }
    EXPECT_THROW(NspDeviceInfo::decode(Bytes(39)), Util::ByteRangeError);
}

TEST(NspExtendedDeviceInfoTest, FullSixteenCharacterFields)
{
    // A 16-character name or serial fills its whole field with no terminator, and the getters
    // still return all 16 characters.
    const auto info =
        NspExtendedDeviceInfo::decode(recordBytes("ABCDEFGHIJKLMNOP", "0123456789ABCDEF", 1024));
    EXPECT_EQ(info.getName(), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(info.getSerial(), "0123456789ABCDEF");
}

TEST(NspExtendedDeviceInfoTest, SetSerial)
{
    auto info = NspExtendedDeviceInfo::decode(recordBytes("N", "OLDSERIAL", 1024));
    // A serial longer than the 16-byte field is refused, and the stored serial stays as it was.
    EXPECT_FALSE(info.setSerial("12345678901234567")); // 17 characters
    EXPECT_EQ(info.getSerial(), "OLDSERIAL");
    EXPECT_TRUE(info.setSerial("1234567890123456"));
    EXPECT_EQ(info.getSerial(), "1234567890123456");
    EXPECT_TRUE(info.setSerial("X"));
    EXPECT_EQ(info.getSerial(), "X");
    EXPECT_EQ(info.serial[1], 0); // the rest of the field is zeroed
    EXPECT_EQ(info.serial[15], 0);
}

TEST(NspExtendedDeviceInfoTest, ShortRecordConversion)
{
    // The record carries 4000 as its maximum length, but the converted record reports 1024. Its
    // boot loader version comes out as 0.0.0, so neither value is taken from the short record.
    const Bytes wire = recordBytes("Short", "S1", 4000);
    const auto basic = NspDeviceInfo::decode(wire);
    const NspExtendedDeviceInfo info(basic);
    EXPECT_EQ(info.getName(), "Short");
    EXPECT_EQ(info.getSerial(), "S1");
    EXPECT_EQ(info.swVersion, NspVersion(2, 4, 17));
    EXPECT_EQ(info.hwVersion, NspVersion(1, 3, 0));
    EXPECT_EQ(info.bslVersion, NspVersion(0, 0, 0));
    EXPECT_EQ(info.maxPacketDataLength, 1024u);
}

TEST(NspExtendedDeviceInfoTest, UsablePacketDataLength)
{
    struct Row {
        std::uint32_t reported;
        std::optional<std::uint32_t> usable;
    };
    // Zero yields no usable length. Values up to 1036 pass through unchanged, and anything larger,
    // up to 0xFFFFFFFF, is capped at 1036.
    const std::vector<Row> rows = {
        {0, std::nullopt}, {1, 1u},       {120, 120u},   {1024, 1024u},
        {1036, 1036u},     {1037, 1036u}, {1044, 1036u}, {0xFFFFFFFF, 1036u},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reported);
        NspExtendedDeviceInfo info;
        info.maxPacketDataLength = r.reported;
        EXPECT_EQ(info.usablePacketDataLength(), r.usable);
    }
}

} // namespace
