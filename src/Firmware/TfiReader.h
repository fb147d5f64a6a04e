// Reading TFI container images (layout in TuvaroFirmware.h): the header, whether it is
// enciphered, the flag names as the front end lists them, and the chunks of a chunk-form body.
#pragma once

#include "Firmware/TuvaroFirmware.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace DDR
{

struct TFIHeaderInfo {
    int version = 0; // 1, 2 or 3
    std::uint16_t flags = 0;
    TFIVersionInternal firmwareVersion;
    TFIVersionInternal hardwareVersion;
    std::string target;                // up to 16 characters
    std::uint32_t payloadSize = 0;     // version 3
    std::uint32_t payloadChecksum = 0; // version 3
    std::size_t headerSize = 0;
    // A "TFI2" or "TFI3" header whose CRC does not match is taken as enciphered; its fields
    // other than the magic are then not meaningful.
    bool enciphered = false;
};

struct TFIChunk {
    std::string id;
    std::size_t offset = 0; // of the payload in the image
    std::uint32_t length = 0;
};

// False for an image too short for its header, an unknown magic or a "TFI1" header with a
// wrong CRC.
bool readTfiHeader(const unsigned char* data, std::size_t size, TFIHeaderInfo& header);

// The flag names, each followed by a blank, or "None" for no flags; "FLASH_FORCE" is listed for
// version 3 headers only.
std::string tfiFlagNames(std::uint16_t flags, int version);

// The chunks after the header of an image that is not enciphered; false when a chunk runs past
// the end of the image (chunks is then what was read before it).
bool readTfiChunks(const unsigned char* data, std::size_t size, const TFIHeaderInfo& header,
                   std::vector<TFIChunk>& chunks);

} // namespace DDR
