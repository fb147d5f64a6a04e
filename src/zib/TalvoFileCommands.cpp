/*
 * Implements the file and directory commands on drive paths of the current device by running NSP
 * file tasks one after another. A directory is read with open, read and close; a file with open,
 * then size and read or write tasks, then close. talvoGetDirectory is the listing step that
 * talvoRemove uses to walk a tree depth first, and the log-erase commands and rsync build on
 * talvoRemove and talvoCreateDirectory. rsync fills excludedPaths from its option before wiping
 * drive 0, so the wipe skips those paths, then copies a host tree onto drive 0. After an open
 * succeeds, every path onward runs the matching close.
 */
#include "zib/DeviceWait.h"
#include "zib/FrontEndIo.h"
#include "zib/Options.h"
#include "zib/TalvoCommands.h"

#include "Common/FileUtil.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Tasks/NspTaskFile.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

// Compared as a whole string in talvoRemove, so "0:/" would not match. Removing "0:" empties the
// drive but never deletes the root itself.
const std::string rootDir = "0:";
std::map<std::string, bool> excludedPaths;

namespace
{

using DirEntry = Task::NSP::DirectoryRead::DirEntry;

// Each FileWrite carries at most this many bytes: a 1300-byte file goes as 512, 512 and 276.
constexpr std::uint32_t kUploadBlock = 512;
// Bytes a download reads with one file-read task before writing them out: the file streams to
// disk instead of being held whole in memory.
constexpr std::uint32_t kDownloadChunk = 64 * 1024;

bool isDirectoryEntry(const DirEntry& entry)
{
    return (entry.attributes & Task::NSP::DirectoryRead::kAttributeDirectory) != 0;
}

bool runOk(Task::DeviceTask& task)
{
    return task.runTask() == Task::TASK_RESULT_OK;
}

// Removes the directory and everything below it, then creates it again empty. A missing directory
// counts as removed for talvoRemove, so it is simply created. The creation's result is not
// checked.
int eraseLogDirectory(const char* command, const char* message, const std::string& directory)
{
    if (!waitForEndDevice(0) || !requireDeviceFamily("Talvo", command))
        return -1;
    if (!quiet)
        std::cout << message << std::flush;
    if (!talvoRemove(directory)) {
        std::cout << "Error: failed to remove all logs" << std::endl;
        return -1;
    }
    talvoCreateDirectory(directory);
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

} // namespace

// Appends to entries without clearing them, so two calls on one vector give both listings
// together. Returns false, with entries unchanged, when there is no device or the open or read
// fails.
bool talvoGetDirectory(const std::string& path, std::vector<DirEntry>& entries)
{
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return false;
    Task::NSP::DirectoryOpen open(path, device.get());
    if (!runOk(open))
        return false;
    Task::NSP::DirectoryRead read(device.get());
    const bool readOk = runOk(read);
    // The listing is closed also when its read failed, so the device's open listing does not
    // linger into the next command.
    Task::NSP::DirectoryClose close(device.get());
    close.runTask();
    if (!readOk)
        return false;
    entries.insert(entries.end(), read.getEntries().begin(), read.getEntries().end());
    return true;
}

// Lists the directory named by the lsDirectory option, one name per line, with directories marked
// "<dir>". The names are printed even in quiet mode.
int list_directory()
{
    if (!waitForEndDevice(0) || !requireDeviceFamily("Talvo", "list_directory"))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    if (!quiet)
        std::cout << "Listing directory " << lsDirectory << ": " << std::flush;
    Task::NSP::DirectoryOpen open(lsDirectory, device.get());
    if (!runOk(open)) {
        if (!quiet)
            std::cout << "Failed. directory doesn't exist?" << std::endl;
        return -1;
    }
    Task::NSP::DirectoryRead read(device.get());
    Task::NSP::DirectoryClose close(device.get());
    if (!runOk(read)) {
        close.runTask();
        if (!quiet)
            std::cout << "Failed. directory doesn't exist?" << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << std::endl;
    for (const DirEntry& entry : read.getEntries())
        std::cout << (isDirectoryEntry(entry) ? "<dir>  " : "       ") << entry.name << std::endl;
    close.runTask();
    return 0;
}

// Deletes every entry below path depth first, then path itself unless it is the drive root. A path
// that cannot be listed returns true with nothing deleted, which also ends the recursion. Failures
// do not stop the walk; they are collected and returned as false at the end.
bool talvoRemove(const std::string& path)
{
    std::vector<DirEntry> entries;
    if (!talvoGetDirectory(path, entries))
        return true;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return false;
    bool error = false;
    // "[RM] <path> " then "Error." on a failed delete, one line per entry.
    const auto deleteEntry = [&](const std::string& target) {
        if (!quiet)
            std::cout << "[RM] " << target << " " << std::flush;
        Task::NSP::FileDelete remove(target, device.get());
        if (!runOk(remove)) {
            if (!quiet)
                std::cout << "Error.";
            error = true;
        }
        if (!quiet)
            std::cout << std::endl;
    };
    for (const DirEntry& entry : entries) {
        // Built as path/name, so under rootDir "0:" a child is "0:/dives". An excluded directory
        // keeps all its contents.
        const std::string child = path + "/" + entry.name;
        if (excludedPaths.count(child)) {
            if (!quiet)
                std::cout << "[EXCLUDE] " << child << std::endl;
            continue;
        }
        if (isDirectoryEntry(entry)) {
            // A subdirectory is emptied and then deleted by its own call, since its path is not
            // the root, so no deleteEntry is needed here.
            if (!talvoRemove(child))
                error = true;
            continue;
        }
        deleteEntry(child);
    }
    if (path != rootDir)
        deleteEntry(path);
    return !error;
}

int talvoRemoveCommand(const std::string& path)
{
    if (!waitForEndDevice(0) || !requireDeviceFamily("Talvo", "talvoRemove"))
        return -1;
    // talvoRemove counts a path it cannot list as removed; the command must not report a
    // success for a path it never touched.
    std::vector<DirEntry> entries;
    if (!talvoGetDirectory(path, entries)) {
        std::cout << "Error: " << path << " is not a readable directory" << std::endl;
        return -1;
    }
    if (!talvoRemove(path)) {
        std::cout << "Error: failed to remove " << path << std::endl;
        return -1;
    }
    return 0;
}

bool talvoCreateDirectory(const std::string& path)
{
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return false;
    Task::NSP::DirectoryCreate create(path, device.get());
    return runOk(create);
}

int talvoEraseLogs()
{
    return eraseLogDirectory("talvoEraseLogs", "Erasing dive logs...", "0:/dives");
}

int talvoEraseRndLogs()
{
    return eraseLogDirectory("talvoEraseRndLogs", "Erasing RnD logs...", "0:/rndlogs");
}

int talvoEraseEventLogs()
{
    return eraseLogDirectory("talvoEraseEventLogs", "Erasing event logs...", "0:/taevlog");
}

bool talvoDownloadFile(const std::string& devicePath)
{
    if (!waitForEndDevice(0) || !requireDeviceFamily("Talvo", "talvoDownloadFile"))
        return false;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return false;
    Task::NSP::FileOpen open(devicePath, false, device.get());
    if (!runOk(open)) {
        if (!quiet)
            std::cout << "Failed to open device file for reading: " << devicePath << std::endl;
        return false;
    }
    Task::NSP::FileClose close(device.get());
    // The host copy goes into the working directory under the last path component:
    // "0:/dives/LOG0001.BIN" becomes "LOG0001.BIN". A path with no slash is used whole.
    const std::size_t slash = devicePath.rfind('/');
    const std::string localName = slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
    std::ofstream local(localName, std::ios::binary | std::ios::trunc);
    if (!local) {
        if (!quiet)
            std::cout << "Failed to open local file for writing: " << localName << std::endl;
        close.runTask();
        return false;
    }
    bool result = false;
    // If the size query fails or the device file is empty, result stays false and the host file is
    // left created and empty.
    Task::NSP::FileSize size(device.get());
    if (!runOk(size)) {
        if (!quiet)
            std::cout << "Failed to get file size for " << devicePath << std::endl;
    } else if (size.getSize() == 0) {
        if (!quiet)
            std::cout << "Empty file: " << devicePath << std::endl;
    } else {
        if (!quiet)
            std::cout << "[Read] " << devicePath << " size " << size.getSize() << std::endl;
        std::uint32_t remaining = size.getSize();
        std::vector<std::uint8_t> chunk;
        result = true;
        while (remaining != 0 && result) {
            // At most 64 KiB per read task: a 150000-byte file is read as 65536, 65536 and 18928
            // bytes. A short read counts as a failure.
            const std::uint32_t n = std::min(remaining, kDownloadChunk);
            Task::NSP::FileRead read(n, device.get());
            chunk.resize(n);
            if (!runOk(read) || read.getData(chunk.data(), n) != n) {
                result = false;
                break;
            }
            local.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
            if (!local)
                result = false;
            remaining -= n;
        }
        if (result) {
            if (!quiet)
                std::cout << "Done. " << std::endl;
        } else {
            // A failed download leaves the host file empty, never a part of the device file.
            local.close();
            local.open(localName, std::ios::binary | std::ios::trunc);
            if (!quiet)
                std::cout << "Failed to read " << devicePath << std::endl;
        }
    }
    close.runTask();
    local.close();
    return result;
}

// Copies a host file onto the device in 512-byte write tasks; the size comes from seeking to the
// end. A failed host read or device write closes the device file and returns false. The routine
// only needs a current device and does not wait for one or check its family.
bool talvoUploadFile(const std::string& hostFile, const std::string& devicePath)
{
    std::ifstream in(hostFile, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0)
        return false;
    in.seekg(0, std::ios::beg);
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return false;
    Task::NSP::FileOpen open(devicePath, true, device.get());
    if (!runOk(open))
        return false;
    if (!quiet)
        std::cout << "[CP] " << devicePath << std::endl << std::flush;
    Task::NSP::FileClose close(device.get());
    std::uint64_t remaining = static_cast<std::uint64_t>(end);
    std::uint8_t block[kUploadBlock];
    while (remaining != 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, kUploadBlock));
        in.read(reinterpret_cast<char*>(block), n);
        Task::NSP::FileWrite write(block, n, device.get());
        if (!in || !runOk(write)) {
            close.runTask();
            if (!quiet)
                std::cout << "Error." << std::endl;
            return false;
        }
        remaining -= n;
    }
    close.runTask();
    if (!quiet)
        std::cout << std::endl;
    return true;
}

int rsync(const std::string& hostDirectory, bool noDelete)
{
    if (!waitForEndDevice(0) || !requireDeviceFamily("Talvo", "rsync"))
        return -1;
    // Made absolute so that each walked entry's path can be made relative to it.
    const boost::filesystem::path root = boost::filesystem::absolute(hostDirectory);
    const std::string quoted = FrontEnd::quotedPath(root.string());
    if (!quiet)
        std::cout << "Syncing directory " << quoted << " to device..." << std::endl;
    boost::system::error_code ec;
    if (!boost::filesystem::exists(root, ec)) {
        std::cout << "Failed. directory '" << quoted << "' does not exist" << std::endl;
        return -1;
    }
    // rsyncExclude is a comma-separated list of full device paths, and empty pieces are skipped:
    // "0:/dives,,0:/taevlog" adds two entries. They are added before the wipe so that the wipe
    // keeps them.
    std::stringstream pieces(rsyncExclude);
    for (std::string piece; std::getline(pieces, piece, ',');)
        if (!piece.empty())
            excludedPaths[piece] = true;
    // The wipe's result is not checked, and the upload goes ahead either way.
    if (!noDelete)
        talvoRemove(rootDir);

    boost::filesystem::recursive_directory_iterator it(root, ec), end;
    if (ec) {
        std::cout << "Failed. directory '" << quoted << "' cannot be read" << std::endl;
        return -1;
    }
    // The walk visits a directory before its contents, so each device directory is created before
    // its files are uploaded. A failed upload or an iterator error ends with -1; a failed
    // directory creation does not.
    for (; it != end; it.increment(ec)) {
        if (ec)
            return -1;
        const boost::filesystem::path& entry = it->path();
        // generic_string gives '/' separators on every host, so host file logs/a.txt becomes
        // "0:/logs/a.txt".
        const std::string rel = Util::make_relative(root, entry).generic_string();
        const std::string devicePath = "0:/" + rel;
        if (boost::filesystem::is_directory(entry, ec)) {
            // A symlink to a directory is created as a device directory but not descended into.
            if (boost::filesystem::is_symlink(boost::filesystem::symlink_status(entry, ec)))
                it.disable_recursion_pending();
            if (!quiet)
                std::cout << "[MKDIR] " << devicePath << " " << std::flush;
            talvoCreateDirectory(devicePath);
            if (!quiet)
                std::cout << std::endl;
        } else if (!talvoUploadFile(entry.string(), devicePath)) {
            return -1;
        }
    }
    return 0;
}
