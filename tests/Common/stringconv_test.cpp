#include "Common/StringConv.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <locale>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace
{

using Bytes = std::vector<unsigned char>;

// Values below 0x1000 are padded with zeros to four lowercase digits. Wider values keep all their
// digits, so 0x12345 prints five.
TEST(StringConvHex, HexToStringPadsToFourDigits)
{
    EXPECT_EQ(Util::HexToString(0), "0x0000");
    EXPECT_EQ(Util::HexToString(10), "0x000a");
    EXPECT_EQ(Util::HexToString(0x12345), "0x12345");
    EXPECT_EQ(Util::HexToString(0xFFFFFFFF), "0xffffffff");
}

TEST(StringConvHex, StringToHexAcceptsOneNumberWithOptionalPrefix)
{
    for (const char* text : {"1A", "1a", "0x1a", "0X1A", "001a"})
        EXPECT_EQ(Util::StringToHex(text), 26u) << text;
    EXPECT_EQ(Util::StringToHex("ffffffff"), 0xFFFFFFFFu);
    EXPECT_EQ(Util::StringToHex("0"), 0u);
}

// The s suffix makes each literal a std::string, so "1A\0"s keeps its embedded NUL as a third
// character instead of ending at it.
TEST(StringConvHex, StringToHexRejectsEverythingElse)
{
    // Blanks, signs, prefixes without digits, non-digits and values above 32 bits are errors;
    // no character that is not a hexadecimal digit is taken as a value.
    for (const std::string& text :
         {""s, " 1A"s, "1A "s, "100000000"s, "-1"s, "+1"s, "0x"s, "0x0x1"s, "1g"s, "x1"s, "1A\0"s, "1,2"s})
        EXPECT_THROW(Util::StringToHex(text), boost::bad_lexical_cast) << '"' << text << '"';
}

TEST(StringConvHex, StringToHexBufferTable)
{
    struct Case {
        std::string text;
        uint32_t capacity;
        int result;
        Bytes stored;
    };
    // Tokens are split at ',', '|' and ':', and empty tokens are skipped, so "1,,2" stores two
    // bytes. Only the low byte of a value is kept: 0x1FF stores 0xFF. A token that no longer fits
    // returns -1 after the capacity is filled, so capacity 3 keeps the first three bytes.
    const std::vector<Case> cases = {
        {"0x00,0x01|2:ff", 4, 4, {0x00, 0x01, 0x02, 0xFF}},
        {"0x00,0x01|2:ff", 3, -1, {0x00, 0x01, 0x02}},
        {"1,,2", 4, 2, {0x01, 0x02}},
        {"0x1FF", 4, 1, {0xFF}},
        {"", 4, 0, {}},
        {",|:", 4, 0, {}},
        {"1", 0, -1, {}},
    };
    for (const auto& c : cases) {
        // Eight bytes leave room past every capacity in the table, so the sentinel check just
        // after the stored bytes stays inside the vector.
        Bytes buffer(8, 0xEE);
        EXPECT_EQ(Util::StringToHexBuffer(c.text, buffer.data(), c.capacity), c.result) << c.text;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.stored.size())), c.stored)
            << c.text;
        EXPECT_EQ(buffer[c.stored.size()], 0xEE) << c.text << ": wrote past the stored bytes";
    }
}

// Bytes are stored token by token. The first byte is already written when the blank in " 2"
// throws, and nothing is written for the failing token.
TEST(StringConvHex, StringToHexBufferThrowsAtBadTokenKeepingEarlierBytes)
{
    Bytes buffer(4, 0xEE);
    EXPECT_THROW(Util::StringToHexBuffer("1, 2", buffer.data(), 4), boost::bad_lexical_cast);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[1], 0xEE);
    EXPECT_THROW(Util::StringToHexBuffer("1,zz", buffer.data(), 4), boost::bad_lexical_cast);
}

TEST(StringConvHex, BufferToHexString)
{
    const unsigned char ab01[] = {0xAB, 0x01};
    const unsigned char zero[] = {0x00};
    EXPECT_EQ(Util::BufferToHexString(ab01, 2), "ab 01");
    EXPECT_EQ(Util::BufferToHexString(zero, 1), "00");
    EXPECT_EQ(Util::BufferToHexString(nullptr, 0), "");
}

TEST(StringConvHex, AsciiStringToHexBufferTable)
{
    struct Case {
        std::string text;
        uint32_t bufferLength;
        uint32_t result;
        Bytes written;
    };
    // Two characters make one byte, and a lone last digit becomes the high half, so "1A2" ends
    // with 0x20. The count is the number of bytes written and stops at bufferLength. The "\x80"
    // "1" row is split into two literals because a \x escape would otherwise take the following 1
    // as another hex digit.
    const std::vector<Case> cases = {
        {"1A2b", 2, 2, {0x1A, 0x2B}},
        {"1A2", 2, 2, {0x1A, 0x20}},
        {"1A2B", 1, 1, {0x1A}},
        {"1A2Bzz", 2, 2, {0x1A, 0x2B}}, // characters that do not fit are not looked at
        {"", 2, 0, {}},
        {"1A", 0, 0, {}},
        // A character that is not a hexadecimal digit is an error: nothing is written.
        {"1G", 2, 0, {}},
        {"g1", 2, 0, {}},
        {"1A 2", 2, 0, {}},
        {"\x80"
         "1",
         2,
         0,
         {}},
    };
    for (const auto& c : cases) {
        Bytes buffer(4, 0xEE);
        EXPECT_EQ(Util::asciiStringToHexBuffer(buffer.data(), c.bufferLength, c.text.data(), c.text.size()),
                  c.result)
            << c.text;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.written.size())), c.written)
            << c.text;
        EXPECT_EQ(buffer[c.written.size()], 0xEE) << c.text;
    }
}

TEST(StringConvHex, HexBufferToAsciiStringStaysInsideOutput)
{
    const unsigned char bytes[] = {0x0F, 0xA5, 0x3C};
    char out[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    // Only whole pairs are written and nothing is terminated. Five chars of room take two bytes
    // (four chars), six take all three, and one takes none.
    EXPECT_EQ(Util::hexBufferToAsciiString(out, 5, bytes, 3), 4u);
    EXPECT_EQ(std::string(out, 6), "0FA5xx");
    EXPECT_EQ(Util::hexBufferToAsciiString(out, 6, bytes, 3), 6u);
    EXPECT_EQ(std::string(out, 6), "0FA53C");
    EXPECT_EQ(Util::hexBufferToAsciiString(out, 1, bytes, 3), 0u);
}

TEST(StringConv, StringToWStringTakesBytesAsSigned)
{
    // Each char is widened through its signed value, so 0x80 and 0xFF become -128 and -1, not 128
    // and 255.
    const std::wstring w = Util::StringToWString("a\x80\xFF");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], L'a');
    EXPECT_EQ(static_cast<long>(w[1]), -128);
    EXPECT_EQ(static_cast<long>(w[2]), -1);
}

TEST(StringConv, FormatAnyLength)
{
    EXPECT_EQ(Util::Format("%d-%s", 7, "x"), "7-x");
    const std::string long150(150, 'q');
    EXPECT_EQ(Util::Format("%s", long150.c_str()), long150);
    EXPECT_EQ(Util::Format("%s", ""), "");
    const std::string exactly99(99, 'r'); // fills the first room exactly
    EXPECT_EQ(Util::Format("%s", exactly99.c_str()), exactly99);
    EXPECT_EQ(Util::Format("%s%s", exactly99.c_str(), "s"), exactly99 + "s");
}

TEST(StringConv, ConvertUnicodeEscapesTable)
{
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"Gr\\u00fcn", "Gr\xFCn"},
        {"\\u20ac", "\xAC"},
        {"\\u0000", "0000"},
        {"\\uzzzz", "zzzz"},
        {"\\u12zz", "12zz"}, // not four digits: not a value
        {"\\u 12a", " 12a"}, // no blank, sign or prefix inside an escape
        {"\\u-001", "-001"},
        {"\\u0x1f", "0x1f"},
        {"ab\\u00f", "ab\\u00f"}, // cut short by the end: unchanged
        {"\\u", "\\u"},
        {"\\", "\\"},
        {"\\n \\\"", "\\n \\\""}, // other escapes are untouched
        {"\\u0041\\u0042", "AB"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::convertUnicodeEscapes(c.in), c.out) << c.in;
}

// A global locale that groups thousands, as many national locales do.
struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    // "\3" groups digits in threes, so a conversion that followed this locale would print 1234567
    // as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(StringConv, ToStringIgnoresLocale)
{
    EXPECT_EQ(Util::toString<unsigned short>(65535), "65535");
    EXPECT_EQ(Util::toString<int>(-5), "-5");
    // The new locale owns the facet and frees it once its last copy is gone. EXPECT does not
    // return early, so the previous global locale is restored even when the check fails.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    EXPECT_EQ(Util::toString<int>(1234567), "1234567");
    std::locale::global(previous);
}

} // namespace
