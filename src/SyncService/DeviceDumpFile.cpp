/*
 * Writes a device dump atomically, either straight to the caller's path or, when compressed, to a
 * timestamped file in the current directory. That file is then added to a zip archive at the
 * caller's path.
 */
#include "SyncService/DeviceDumpFile.h"

#include "Common/AtomicFile.h"
#include "Common/Zipper.h"

#include <filesystem>

namespace Vermila
{

std::string deviceDumpFileName(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &local);
    return std::string("devdump-") + stamp + ".bin";
}

DeviceDumpWrite writeDeviceDump(const std::string& path, bool compress, std::span<const std::uint8_t> bytes,
                                std::time_t when)
{
    DeviceDumpWrite outcome;
    const std::filesystem::path file =
        compress ? std::filesystem::current_path() / deviceDumpFileName(when) : std::filesystem::path(path);
    try {
        Util::writeFileAtomically(file, bytes);
    } catch (const std::exception& e) {
        outcome.fileFailed = true;
        outcome.reason = e.what();
        return outcome;
    }
    // Reached only after the file write succeeded; a zip failure shows only in zipStatus.
    if (compress) {
        Zipper::Zipper zipper(path);
        zipper.addFileToArchive(file.string());
        outcome.zipStatus = zipper.getStatus();
    }
    return outcome;
}

} // namespace Vermila
