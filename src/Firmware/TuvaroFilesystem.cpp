// File-system chunks of the TFI container: the contents of a host directory for the device's
// own file system, after the flash chunks.
//
// Device names: "0:/" + the entry's path relative to the walked directory, zero-terminated; N
// counts the zero. V3 replaces "\" by "/" and gives directories a trailing "/".
//   "FDLT": u32 N, name         remove the directory (V3) or the file (V1/V2)
//   "DCRT": u32 N, name         create the directory (V1/V2)
//   "FAPD": u32 N, u32 D, name, D data bytes (D <= 512)
//                               append to the file; D = 0 with a trailing "/" creates the
//                               directory (V3)
// V3 writes a removal pass over the top-level directories, then directories and file data in
// walk order; V1/V2 write one pass that creates directories and removes each file before
// appending to it. The walk is depth-first, pre-order, in the host's listing order. Symbolic
// links are skipped: the image holds only what lies inside the directory.
#include "Firmware/PutLe32.h"
#include "Firmware/TuvaroFirmware.h"

#include "Common/debug.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace DDR
{

namespace
{

constexpr std::uint32_t kChunkData = 512;
constexpr std::uint32_t kTFI3Word = 0x33494654; // "TFI3" read as a little-endian u32

struct WalkEntry {
    fs::path path;
    std::string relative;
    bool directory;
};

// The walk of the directory; symbolic links are left out (and never descended into).
std::vector<WalkEntry> walk(const fs::path& root)
{
    std::vector<WalkEntry> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::directory_entry& e = *it;
        if (e.is_symlink()) {
            DBG_DEBUG("TuvaroFirmware: skipping symbolic link %s", e.path().string().c_str());
            continue;
        }
        entries.push_back({e.path(), e.path().lexically_relative(root).string(), e.is_directory()});
    }
    return entries;
}

std::string v3Name(const std::string& relative, bool directory)
{
    std::string name = "0:/" + relative;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (directory && name.back() != '/')
        name += '/';
    return name;
}

} // namespace

bool TuvaroFirmware::appendFileData(Buffer& buffer, const std::string& hostPath, const std::string& name)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(hostPath, ec);
    if (ec)
        throw fs::filesystem_error("file_size", hostPath, ec);
    // Chunk lengths are 32-bit counts.
    if (size >= 0x100000000ull) {
        DBG_ERROR("TuvaroFirmware: %s is 4 GiB or larger", hostPath.c_str());
        return false;
    }
    std::ifstream in(hostPath, std::ios::binary);
    if (!in) {
        DBG_ERROR("TuvaroFirmware: cannot open %s", hostPath.c_str());
        return false;
    }
    const auto n = static_cast<std::uint32_t>(name.size() + 1);
    unsigned char data[kChunkData];
    for (std::uint32_t remaining = static_cast<std::uint32_t>(size); remaining > 0;) {
        const std::uint32_t d = std::min(remaining, kChunkData);
        // A file that shrank since its size was taken fails the image instead of writing a
        // chunk whose length does not match its bytes.
        if (!in.read(reinterpret_cast<char*>(data), d) || static_cast<std::uint32_t>(in.gcount()) != d) {
            DBG_ERROR("TuvaroFirmware: short read from %s", hostPath.c_str());
            return false;
        }
        writeChunkHeader(buffer, "FAPD", n + d + 8);
        unsigned char head[8];
        put32(head, n);
        put32(head + 4, d);
        buffer.add(head, 8);
        buffer.add(name.c_str(), n);
        buffer.add(data, d);
        remaining -= d;
    }
    return true;
}

bool TuvaroFirmware::processFilesystem(Buffer& buffer)
{
    const fs::path root = fs::absolute(mFileSystemDirectory);
    mDirectories.clear();
    if (mFileFormat != kTFI3Word)
        return processFilesystemV1(buffer);
    DBG_DEBUG("TuvaroFirmware::processing path %s", root.string().c_str());
    const std::vector<WalkEntry> entries = walk(root);

    auto nameChunk = [&](const char* id, const std::string& name) {
        const auto n = static_cast<std::uint32_t>(name.size() + 1);
        writeChunkHeader(buffer, id, n + 4);
        unsigned char head[4];
        put32(head, n);
        buffer.add(head, 4);
        buffer.add(name.c_str(), n);
    };

    // Pass 1: remove the top-level directories.
    for (const WalkEntry& e : entries) {
        if (!e.directory || mDirectories.count(e.relative))
            continue;
        const std::string name = v3Name(e.relative, true);
        if (std::count(name.begin(), name.end(), '/') > 2)
            continue;
        DBG_DEBUG("Removing directory %s", name.c_str());
        nameChunk("FDLT", name);
        mDirectories[e.relative] = true;
    }
    // Pass 2: create directories, append files.
    mDirectories.clear();
    for (const WalkEntry& e : entries) {
        if (e.directory) {
            if (mDirectories.count(e.relative))
                continue;
            DBG_DEBUG("Appending directory %s", v3Name(e.relative, false).c_str());
            const std::string name = v3Name(e.relative, true);
            writeChunkHeader(buffer, "FAPD", static_cast<std::uint32_t>(name.size() + 1 + 8));
            unsigned char head[8];
            put32(head, static_cast<std::uint32_t>(name.size() + 1));
            put32(head + 4, 0);
            buffer.add(head, 8);
            buffer.add(name.c_str(), name.size() + 1);
            mDirectories[e.relative] = true;
        } else {
            const std::string name = v3Name(e.relative, false);
            DBG_DEBUG("Appending file %s", name.c_str());
            if (!appendFileData(buffer, e.path.string(), name))
                return false;
        }
    }
    return true;
}

bool TuvaroFirmware::processFilesystemV1(Buffer& buffer)
{
    const fs::path root = fs::absolute(mFileSystemDirectory);
    DBG_DEBUG("TuvaroFirmware::processing path %s", root.string().c_str());
    auto nameChunk = [&](const char* id, const std::string& name) {
        const auto n = static_cast<std::uint32_t>(name.size() + 1);
        writeChunkHeader(buffer, id, n + 4);
        unsigned char head[4];
        put32(head, n);
        buffer.add(head, 4);
        buffer.add(name.c_str(), n);
    };
    for (const WalkEntry& e : walk(root)) {
        const std::string name = "0:/" + e.relative;
        if (e.directory) {
            if (mDirectories.count(e.relative))
                continue;
            DBG_DEBUG("Appending directory %s", name.c_str());
            nameChunk("DCRT", name);
            mDirectories[e.relative] = true;
        } else {
            DBG_DEBUG("Appending file %s", name.c_str());
            nameChunk("FDLT", name);
            if (!appendFileData(buffer, e.path.string(), name))
                return false;
        }
    }
    return true;
}

} // namespace DDR
