/*
 * Checks and repairs text against XML 1.0's rules. A private UTF-8 decoder turns each sequence
 * into a code point, which the Char, NameStartChar and NameChar range tests then judge. isName and
 * isText walk a whole string and stop at the first bad sequence, charLength judges one sequence,
 * and fixText copies the valid sequences and puts U+FFFD in place of the rest. The functions keep
 * no state between calls.
 */
#include "libtbem/src/XmlText.h"

#include <cstdint>

namespace BTML::XmlText
{

namespace
{
// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when it is invalid
// (truncated, overlong, surrogate or above U+10FFFF).
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp)
{
    // The caller must keep i below text.size(): the first byte is read without a check.
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A lead byte whose sequence runs past the end of the text is reported as invalid.
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // This rejects overlong forms: C0 80 decodes to 0, which is below min 0x80. It also rejects
    // surrogates: ED A0 80 decodes to 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool isChar(std::uint32_t c)
{
    // This leaves out the controls below 0x20 other than tab, LF and CR, the surrogates, and
    // U+FFFE and U+FFFF.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNameStart(std::uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(std::uint32_t c)
{
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}
} // namespace

bool isName(std::string_view name)
{
    if (name.empty())
        return false;
    std::size_t i = 0;
    bool first = true;
    while (i < name.size()) {
        std::uint32_t cp;
        const std::size_t n = decode(name, i, cp);
        if (n == 0)
            return false;
        if (first ? !isNameStart(cp) : !isNameChar(cp))
            return false;
        first = false;
        i += n;
    }
    return true;
}

bool isText(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Printable ASCII, including 0x7F, needs no decoding. Control bytes fall through to
        // decode, which returns 1, and isChar then decides.
        if (b >= 0x20 && b < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t cp;
        const std::size_t n = decode(text, i, cp);
        if (n == 0 || !isChar(cp))
            return false;
        i += n;
    }
    return true;
}

std::size_t charLength(std::string_view text, std::size_t i)
{
    std::uint32_t cp;
    const std::size_t n = decode(text, i, cp);
    return n != 0 && isChar(cp) ? n : 0;
}

std::string fixText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp;
        const std::size_t n = decode(text, i, cp);
        if (n == 0 || !isChar(cp)) {
            out += "\xEF\xBF\xBD";
            // For an invalid sequence only one byte is skipped, so the next byte is tried again.
            // For example, "\xC3" followed by "A" gives U+FFFD then "A". A valid sequence that is
            // not an XML Char is replaced whole.
            i += n == 0 ? 1 : n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace BTML::XmlText
