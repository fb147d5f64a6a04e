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

    // Device text made of the characters the device keeps comes back unchanged.
    if (Util::ConvertToISO8859(Util::ConvertFromISO8859(device)) != device)
        std::abort();
    return 0;
}
