#include "Common/ConvertISO8859.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace
{

struct Case {
    std::string in, out;
};

TEST(ConvertISO8859, FromDeviceText)
{
    const std::vector<Case> cases = {
        {"\xE4", "\xC3\xA4"},
        {"\xBC", "\xC5\x92"},
        {"\xBD", "\xC5\x93"},
        {"\xBE", "\xC5\xB8"},
        {"\xBB\xBF", "\xC2\xBB\xC2\xBF"}, // neighbours of the three special positions
        {"\x80\xFF", "\xC2\x80\xC3\xBF"},
        {"Route 66", "Route 66"},
        {"a\0b"s, "a\0b"s}, // zero bytes are converted like any other
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::ConvertFromISO8859(c.in), c.out) << c.in;
}

TEST(ConvertISO8859, ToDeviceText)
{
    const std::vector<Case> cases = {
        {"\xC3\xA4", "\xE4"},
        {"\xC5\x92", "\xBC"},
        {"\xC5\x93", "\xBD"},
        {"\xC5\xB8", "\xBE"},
        {"{a}", "a"},
        {"\xE2\x82\xAC", "\xAC"}, // euro sign: lead byte dropped, continuation bytes taken alone
        {"\xC5\x81", "A"},        // U+0141 keeps the low eight bits of its code point
        {"a\tb\nc~\x7F", "abc"},
        {"\xC2\xA0x", "\xA0x"}, // a pair may give a byte that is never copied alone
        {"\xA1\xBF", "\xA1\xBF"},
        {"\xF0\x9F\x98\x80", ""}, // four-byte sequence: every byte dropped
        {"ab\0cd"s, "ab"},        // a zero byte ends the text
        {"\xC3", "\xC0"},         // a lead byte at the end pairs with the terminating zero
        {"ab\xC4", "ab"},         // ... and a pair that gives a zero byte is dropped
        {"\xC4\x80z\xC8\x80", "z"},
        {"x\xC3\0\xA4yz"s, "x\xC0"}, // ... and so does one before a zero byte, which ends the text
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::ConvertToISO8859(c.in), c.out) << c.in;
}

TEST(ConvertISO8859, RoundTripOfEveryDeviceCharacter)
{
    // Every byte the device text can carry (printable ASCII below '{' and 0xA1..0xFF) survives
    // the way to UTF-8 and back.
    for (int b = 0x20; b <= 0xFF; ++b) {
        if ((b >= 0x7B && b <= 0xA0))
            continue;
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(Util::ConvertToISO8859(Util::ConvertFromISO8859(one)), one) << b;
    }
}

} // namespace
