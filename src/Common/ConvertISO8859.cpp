#include "Common/ConvertISO8859.h"

namespace Util
{

std::string ConvertFromISO8859(std::string text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
        case 0xBC:
            out += "\xC5\x92";
            break;
        case 0xBD:
            out += "\xC5\x93";
            break;
        case 0xBE:
            out += "\xC5\xB8";
            break;
        default:
            if (b >= 0x80) {
                out += static_cast<char>(0xC0 | (b >> 6));
                out += static_cast<char>(0x80 | (b & 0x3F));
            } else {
                out += ch;
            }
        }
    }
    return out;
}

std::string ConvertToISO8859(std::string text)
{
    std::string out;
    out.reserve(text.size());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == 0)
            break;
        if ((b >= 0x20 && b <= 0x7A) || (b >= 0xA1 && b <= 0xBF)) {
            out += static_cast<char>(b);
        } else if (b >= 0xC0 && b <= 0xDF) {
            // The pair's second byte; past the end (or at a zero byte) it is the terminating zero,
            // which also ends the text.
            const auto n = static_cast<unsigned char>(i + 1 < size ? text[i + 1] : 0);
            if (b == 0xC5 && n == 0x92)
                out += '\xBC';
            else if (b == 0xC5 && n == 0x93)
                out += '\xBD';
            else if (b == 0xC5 && n == 0xB8)
                out += '\xBE';
            else if (const auto low = static_cast<char>(((b & 0x1F) << 6 | (n & 0x3F)) & 0xFF); low != '\0')
                out += low; // a zero byte would end the text on the device: such a pair is dropped
            if (n == 0)
                break;
            ++i;
        }
        // Everything else is dropped.
    }
    return out;
}

} // namespace Util
