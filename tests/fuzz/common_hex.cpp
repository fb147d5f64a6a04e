// The hexadecimal parsers on arbitrary text: each gives a value, -1/0 or a
// boost::bad_lexical_cast, never writes past the lengths it is given, and what one parser accepts
// reads back the same through its writer. Byte 0 chooses the buffer capacity.
#include "Common/StringConv.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t capacity = data[0] % 40;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    try {
        const uint32_t value = Util::StringToHex(text);
        if (Util::StringToHex(Util::HexToString(value)) != value)
            std::abort();
    } catch (const boost::bad_lexical_cast&) {
    }

    // Exactly `capacity` bytes, so a write past them is a heap overflow.
    std::vector<unsigned char> buffer(capacity);
    try {
        const int stored = Util::StringToHexBuffer(text, buffer.data(), capacity);
        if (stored < -1 || stored > static_cast<int>(capacity))
            std::abort();
    } catch (const boost::bad_lexical_cast&) {
    }

    const uint32_t written = Util::asciiStringToHexBuffer(buffer.data(), capacity, text.data(), text.size());
    if (written > capacity)
        std::abort();
    std::vector<char> chars(2 * written + 1);
    const uint32_t digits = Util::hexBufferToAsciiString(chars.data(), static_cast<uint32_t>(chars.size()),
                                                         buffer.data(), written);
    if (digits != 2 * written)
        std::abort();
    // The digits taken read back the same (upper case), a last unpaired one followed by '0';
    // nothing is written when any of them is not a hexadecimal digit.
    const std::size_t taken = std::min<std::size_t>(text.size(), 2 * static_cast<std::size_t>(capacity));
    if (written == 0 && taken > 0 && text.find_first_not_of("0123456789abcdefABCDEF") >= taken)
        std::abort();
    if (written > 0) {
        for (std::size_t i = 0; i < taken; ++i)
            if (std::toupper(static_cast<unsigned char>(text[i])) != chars[i])
                std::abort();
        if (taken % 2 == 1 && chars[taken] != '0')
            std::abort();
    }
    const std::string spaced = Util::BufferToHexString(buffer.data(), written);
    if (written > 0 && spaced.size() != 3 * written - 1)
        std::abort();
    return 0;
}
