// The single-byte device text conversions on arbitrary bytes: no read past the end (a trailing
// lead byte included), bounded output, and every device character survives the way to UTF-8 and
// back.
#include "Common/ConvertISO8859.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string device = Util::ConvertToISO8859(text);
    if (device.size() > text.size() || device.find('\0') != std::string::npos)
        std::abort();

    const std::string utf8 = Util::ConvertFromISO8859(text);
    if (utf8.size() > 2 * text.size())
        std::abort();

    // Device text made of the characters the conversion keeps (0x20..0x7A, 0xA1..0xFF) comes back
    // unchanged. A pair may also give other bytes ("\xD9\xBD" gives '}'), which are left out here.
    std::string kept;
    for (const char c : device) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 0x20 && b <= 0x7A) || b >= 0xA1)
            kept += c;
    }
    if (Util::ConvertToISO8859(Util::ConvertFromISO8859(kept)) != kept)
        std::abort();
    return 0;
}
