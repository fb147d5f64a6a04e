// Talvo mode of the NSP simulator: a file-system device whose files come from a FAT volume
// image. The image is built and read with the FAT tools (mkfs.fat, mmd, mcopy), never with the
// library's own FAT module, so a test that reads the same image through the library compares
// two independent readings.
//
// Device paths are the image's paths below drive 0: "::/dives/LOG0001.BIN" is served as
// "0:/dives/LOG0001.BIN"; directory listings come in name order (NspSimFiles).
#pragma once

#include "tests/sim/NspSimFiles.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Sim
{

struct SimFatEntry {
    std::string path;             // "taevlog/LOG0001.BIN", '/' between components
    std::optional<SimBytes> data; // none: a directory
};

// True when mkfs.fat, mmd and mcopy are on the PATH.
bool haveFatTools();

// Creates a FAT image of `kibibytes` at `image` holding the entries, created in the given
// order (a directory before what it holds). Empty on success, else what failed.
std::string buildFatImage(const std::string& image, const std::vector<SimFatEntry>& entries,
                          unsigned kibibytes = 2048);

// Serves every directory and file of the image below `drive` through `files`. Empty on
// success, else what failed (nothing is served then).
std::string serveFatImage(NspSimFiles& files, const std::string& image, const std::string& drive = "0:");

class NspSimDevice;

// The watch's log volume: a FAT image of `kibibytes` holding `pmem` as "OQPMEM.DAT", made with
// mkfs.fat and mcopy, copied into the device's external flash at `offset` (the rest of the
// flash is kept). Empty on success, else what failed (the flash is unchanged then).
std::string installPMemVolume(NspSimDevice& device, const SimBytes& pmem, std::uint32_t offset,
                              unsigned kibibytes);

} // namespace Sim
