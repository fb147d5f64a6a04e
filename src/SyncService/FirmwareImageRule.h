// What a downloaded firmware image must be before the device is switched into update mode: at
// least the 32-byte start block of the upload, at most 16 MiB, and the SHA-256 that the web
// service's firmware record states ("firmware.sha256", hexadecimal in either case). An image
// that fails any of these is never sent to a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vermila
{

constexpr std::size_t kFirmwareStartBlock = 32;
constexpr std::size_t kMaxFirmwareImage = 16u * 1024 * 1024;

// True when the image may be installed; otherwise `reason` says why (never the image itself).
bool acceptFirmwareImage(const std::uint8_t* data, std::size_t size, const std::string& expectedSha256,
                         std::string& reason);

} // namespace Vermila
