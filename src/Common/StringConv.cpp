#include "Common/StringConv.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <typeinfo>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

namespace Util
{

namespace
{

// Value of one hexadecimal digit, or -1 for any other character.
int hexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

[[noreturn]] void badHex()
{
    // Thrown as boost::bad_lexical_cast, so callers catching that type handle hex failures too.
    throw boost::bad_lexical_cast(typeid(std::string), typeid(unsigned int));
}

// One hexadecimal number of at most 32 bits with an optional 0x/0X prefix, nothing else.
uint32_t parseHex(std::string_view text)
{
    // The prefix is dropped only when something follows it: "0x" alone keeps its 'x' and fails.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty())
        badHex();
    uint64_t value = 0;
    for (const char ch : text) {
        const int digit = hexDigit(ch);
        if (digit < 0)
            badHex();
        value = (value << 4) | static_cast<uint64_t>(digit);
        // Checked after each digit in 64 bits, so "100000000" fails while "000000001" passes.
        if (value > 0xFFFFFFFFu)
            badHex();
    }
    return static_cast<uint32_t>(value);
}

} // namespace

std::string HexToString(uint32_t value)
{
    char buf[16];
    // At least four lower-case digits: 0x1A gives "0x001a", 0x12345 gives "0x12345"; "0xffffffff"
    // fits the buffer.
    std::snprintf(buf, sizeof buf, "0x%04x", value);
    return buf;
}

uint32_t StringToHex(const std::string& text)
{
    return parseHex(text);
}

int StringToHexBuffer(const std::string& text, unsigned char* buffer, uint32_t capacity)
{
    uint32_t count = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // Empty fields are skipped, so "0a::ff," stores 0x0A and 0xFF and returns 2.
        std::size_t end = text.find_first_of(",|:", pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos) {
            // Parsed as a full 32-bit number with only the low byte kept: "1ff" stores 0xFF. Parse
            // errors throw before the capacity check; on -1 the bytes already stored stay in the
            // buffer.
            const uint32_t value = parseHex(std::string_view(text).substr(pos, end - pos));
            if (count == capacity)
                return -1;
            buffer[count++] = static_cast<unsigned char>(value & 0xFF);
        }
        pos = end + 1;
    }
    return static_cast<int>(count);
}

std::string BufferToHexString(const unsigned char* data, uint32_t length)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    if (length == 0)
        return out;
    out.reserve(static_cast<std::size_t>(length) * 3 - 1);
    for (uint32_t i = 0; i < length; ++i) {
        if (i != 0)
            out += ' ';
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0x0F];
    }
    return out;
}

uint32_t asciiStringToHexBuffer(unsigned char* buffer, uint32_t bufferLength, const char* text,
                                std::size_t textLength)
{
    // Characters taken: while they fit into the buffer, two per byte.
    const std::size_t taken = std::min<std::size_t>(textLength, static_cast<std::size_t>(bufferLength) * 2);
    // Every character is checked before any byte is written, so a bad digit leaves the buffer
    // untouched and returns 0, as empty text does.
    for (std::size_t i = 0; i < taken; ++i)
        if (hexDigit(text[i]) < 0)
            return 0;
    for (std::size_t i = 0; i < taken; ++i) {
        const auto v = static_cast<unsigned char>(hexDigit(text[i]));
        unsigned char& byte = buffer[i / 2];
        // An odd count leaves the last byte with only its high nibble: "ABC" gives 0xAB, 0xC0 and
        // returns 2.
        if (i % 2 == 0)
            byte = static_cast<unsigned char>(v << 4);
        else
            byte = static_cast<unsigned char>((byte & 0xF0) | v);
    }
    return static_cast<uint32_t>(taken / 2 + (taken & 1));
}

uint32_t hexBufferToAsciiString(char* out, uint32_t outLength, const unsigned char* data, std::size_t length)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Two upper-case characters per byte, no separator and no terminating NUL; an odd outLength
    // leaves its last character unused.
    const std::size_t bytes = std::min<std::size_t>(length, outLength / 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 0x0F];
    }
    return static_cast<uint32_t>(bytes * 2);
}

std::wstring StringToWString(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    // One wide character per byte with no UTF-8 decoding; going through signed char sign-extends
    // bytes from 0x80 up.
    for (const char ch : text)
        out += static_cast<wchar_t>(static_cast<signed char>(ch));
    return out;
}

std::string Format(const char* format, ...)
{
    std::size_t room = 100;
    std::string result;
    for (;;) {
        result.assign(room, '\0');
        va_list args;
        // Restarted on every try because vsnprintf consumes the list. A 150-character result
        // returns 150 on the first try with room 100, then fits with room 151.
        va_start(args, format);
        const int n = std::vsnprintf(result.data(), room, format, args);
        va_end(args);
        if (n >= 0 && static_cast<std::size_t>(n) < room) {
            result.resize(static_cast<std::size_t>(n));
            return result;
        }
        if (n < 0) {
            // An encoding error cannot be cured by more room; give up rather than loop forever.
            if (room >= (std::size_t{1} << 20))
                return std::string();
            room *= 2;
        } else {
            room = static_cast<std::size_t>(n) + 1;
        }
    }
}

std::string convertUnicodeEscapes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    while (p < text.size()) {
        if (p + 6 <= text.size() && text[p] == '\\' && text[p + 1] == 'u') {
            p += 2;
            unsigned value = 0;
            bool digits = true;
            for (std::size_t k = 0; k < 4; ++k) {
                const int d = hexDigit(text[p + k]);
                if (d < 0) {
                    digits = false;
                    break;
                }
                value = (value << 4) | static_cast<unsigned>(d);
            }
            if (digits && value != 0) {
                out += static_cast<char>(value & 0xFF);
                p += 4;
            }
            // Otherwise only "\u" is consumed; the four characters follow as plain text.
            continue;
        }
        out += text[p++];
    }
    return out;
}

} // namespace Util
