// Firmware version texts "major.minor.build": three decimal numbers within 255.255.65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Vivoda
{

struct FirmwareVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t build = 0;

    // major * 2^24 + minor * 2^16 + build: the order of versions.
    std::uint32_t number() const
    {
        return (static_cast<std::uint32_t>(major) << 24) | (static_cast<std::uint32_t>(minor) << 16) | build;
    }
    bool isZero() const { return number() == 0; }
    std::string text() const;
};

// Exactly three dot-separated runs of 1 to 5 ASCII digits, each within its field's range
// ("300.1.1", "1.2", "1.2.3.4", "1.-2.3", " 1.2.3" are not versions); nothing otherwise.
std::optional<FirmwareVersion> parseFirmwareVersion(std::string_view text);

} // namespace Vivoda
