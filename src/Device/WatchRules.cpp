/*
 * Checks point-of-interest names one byte at a time and gives the watch's name field size and the
 * name cut to fit it. A byte passes when the allowedAnywhere table has it, or when the byte before
 * it is the lead byte C2 or C3 and that lead's own table has it.
 */
#include "Device/WatchRules.h"

namespace WatchRules
{

namespace
{

bool allowedAfterC2(unsigned char b)
{
    return b == 0x8C || b == 0x9C || b == 0x9F || b == 0xB0;
}

bool allowedAfterC3(unsigned char b)
{
    return (b >= 0x80 && b <= 0x8F) || (b >= 0x91 && b <= 0x96) || (b >= 0x98 && b <= 0x9D) || b == 0x9F ||
           (b >= 0xA0 && b <= 0xAF) || (b >= 0xB1 && b <= 0xB6) || (b >= 0xB8 && b <= 0xBD) || b == 0xBF;
}

bool allowedAnywhere(unsigned char b)
{
    return (b >= 0x20 && b <= 0x22) || b == 0x25 || (b >= 0x27 && b <= 0x29) || (b >= 0x2B && b <= 0x3A) ||
           b == 0x3F || (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A) || b == 0xC2 || b == 0xC3;
}

} // namespace

bool isValidPOIName(const std::string& name)
{
    // Starts at 0, which is neither lead byte, so the first byte can pass only through
    // allowedAnywhere.
    unsigned char before = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        const bool ok = allowedAnywhere(b) || (i > 0 && before == 0xC2 && allowedAfterC2(b)) ||
                        (i > 0 && before == 0xC3 && allowedAfterC3(b));
        if (!ok)
            return false;
        before = b;
    }
    return true;
}

std::size_t poiBufferSize(const std::string&)
{
    return 16;
}

std::string getShortPoiName(const std::string& softwareVersion, const std::string& name)
{
    // With the fixed size of 16 this keeps at most 15 bytes: a 20-byte name is cut to its first
    // 15, and a 9-byte name comes back whole because substr stops at the end.
    return name.substr(0, poiBufferSize(softwareVersion) - 1);
}

bool supportsTmlCustomModes(const std::string&, const std::string&)
{
    return false;
}

} // namespace WatchRules
