// The front end's commands for the file-system device (family "Talvo"): its files and
// directories, the host's FAT images served as the device's drives, screen images as PNG files
// and the boot-loader flash. Device paths name a drive and a path: "0:" the SD card, "1:" the
// external flash ("0:/dives/LOG0001.BIN").
//
// Every routine runs on the main thread, works on the current device (DeviceWait.h) and runs
// its NSP tasks to completion on the calling thread; results are 0 / -1 or true / false.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tasks/NspTaskFile.h"

class NspPacket;
namespace Duraridev
{
class NspHost;
}
namespace Vermila
{
class FatFS;
}

// ---- files and directories (TalvoFileCommands.cpp) ----
// The root of drive 0: a removal never deletes this exact path.
extern const std::string rootDir;
// Device paths a removal leaves alone, compared character for character; filled by rsync.
extern std::map<std::string, bool> excludedPaths;

bool talvoGetDirectory(const std::string& path, std::vector<Task::NSP::DirectoryRead::DirEntry>& entries);
int list_directory();
bool talvoRemove(const std::string& path);
// "--rm": the removal above for a path that is a readable directory; a path that cannot be
// opened and read as a directory is refused with a message.
int talvoRemoveCommand(const std::string& path);
bool talvoCreateDirectory(const std::string& path);
int talvoEraseLogs();
int talvoEraseRndLogs();
int talvoEraseEventLogs();
bool talvoDownloadFile(const std::string& devicePath);
bool talvoUploadFile(const std::string& hostFile, const std::string& devicePath);
int rsync(const std::string& hostDirectory, bool noDelete);

// ---- file-system emulation (TalvoEmulation.cpp) ----
int talvo_emulate_filesystem();
// The drives the device may address: 0 the SD card image, 1 the external flash image (null: not
// served). Written by the main thread only while no handler is installed; read by the poll thread.
struct TalvoDriveTable {
    std::array<Vermila::FatFS*, 2> drives{};
};
// The fallback handler of the device's NSP host while serving; `userData` is the drive table
// (TalvoDriveTable). Every packet is the peer's: any id, flags and data size. Runs on the host's
// poll thread.
bool talvoFsHandler(void* userData, NspPacket& packet, std::shared_ptr<Duraridev::NspHost> host);
// Milliseconds between two looks at Ctrl+C and the current device while serving (100).
void setTalvoServePollInterval(int milliseconds);
// Sets the serving loop's cancellation as Ctrl+C does (tests).
void cancelTalvoServing();

// ---- screen images (TalvoScreenshots.cpp) ----
int convPxbtoPng(const std::string& deviceFile, const std::string& pngFile);
int talvo_take_screenshot();
int talvo_get_screenshots();

// ---- boot loader (TalvoFlashBsl.cpp) ----
constexpr std::size_t kTalvoMaxBootloaderSize = 2084800;
int talvoFlashBsl();
