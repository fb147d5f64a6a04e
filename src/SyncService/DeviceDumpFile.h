// The output of the device dump: the external-flash bytes as a plain file at the caller's path,
// or a zip archive there holding one entry "devdump-" + local time (YYYYMMDDTHHMMSS) + ".bin";
// that file is written in the process's current directory and stays there.
//
// Files are written through a temporary file beside them and renamed into place, so a failed
// write leaves no half dump under the name. Threading: the caller's thread; no state.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

namespace Vermila
{

// "devdump-" + the local time of `when` as YYYYMMDDTHHMMSS + ".bin".
std::string deviceDumpFileName(std::time_t when);

struct DeviceDumpWrite {
    // The dump file could not be written: `reason` tells why.
    bool fileFailed = false;
    // The zipper's status after adding the file (0: archived, or no archive asked for).
    int zipStatus = 0;
    std::string reason;
    bool ok() const { return !fileFailed && zipStatus == 0; }
};

// Writes the dump as the comment above says (`when` names the file of a compressed dump).
DeviceDumpWrite writeDeviceDump(const std::string& path, bool compress, std::span<const std::uint8_t> bytes,
                                std::time_t when);

} // namespace Vermila
