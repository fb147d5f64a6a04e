// The memory dump commands: EEPROM and external flash to files and back, clearing the dive log
// ring, the SD-card image of the file-system device family and the hand-over of an image file
// to the device object. Each waits for a device, works on the current device (held by a shared
// pointer for the whole command), prints its progress on standard output and returns 0 or -1.
//
// Dump files are written to a temporary file next to the target and renamed into place only
// after the last byte was written and flushed: a failed dump leaves any older file untouched
// and never a partial one.
//
// Families: dumpee_* and dump_* work on any EndDevice with an EEPROM or external flash;
// clear_logs needs a ZAR dive computer (protocol 5); dump_sd_to_file needs the "Talvo" family
// (NSP message 15); load_memory_from_dump hands the image to EndDevice::setExtFlash.
#pragma once

#include "Firmware/Firmware.h"

#include <cstdint>
#include <string>
#include <vector>

class EndDevice;
namespace Task
{
class DeviceTask;
}

extern bool extFlashSkipMgmt;
extern bool fullExtCopy;
extern bool verifyExtFlash;

constexpr std::uint32_t kEepromChunk = 480;
constexpr std::uint32_t kExtFlashChunk = 512;
constexpr std::uint32_t kSdSectorSize = 512;
constexpr std::uint32_t kMgmtAreaSize = 0x40000;
constexpr std::uint32_t kDiveHistoryAddress = 124;
constexpr std::uint32_t kDiveHistoryLength = 32;
constexpr std::uint32_t kDiveLogAddress = 400;
constexpr std::uint32_t kDiveLogLength = 60000;
// Largest SD image the dump accepts, in sectors (64 GiB): a device that reports a sector beyond
// it ends the dump instead of filling the disk with 0xFF.
constexpr std::uint64_t kMaxSdSectors = (64ull << 30) / kSdSectorSize;

// One piece of an external-flash image: bytes that belong at `address` (before the management
// offset is added).
struct ExtFlashBlock {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
};

int dumpee_to_file(const std::string& file);
int dump_to_file(const std::string& file);
int dump_from_file(const std::string& file);
int dumpee_from_file(const std::string& file);
int dumpeelogs_from_file(const std::string& file);
int clear_logs();
int dump_sd_to_file(const std::string& file);
int load_memory_from_dump(std::string file);
bool hasMgmtData(const std::uint8_t* data);

// Blocks longer than this are verified in pieces of this size.
constexpr std::uint32_t kVerifyBufferSize = 2048;

// Writes the blocks to the current device's external flash at their address plus the
// management offset, then writes the first block once more; 0 when all were written (and, with
// verifyExtFlash, read back equal). Unless fullExtCopy is set, the flash from the management
// offset to its end is erased first (the management area itself is never erased). An empty list
// on a device with external flash does nothing and returns 0.
int handle_extflash(const std::vector<ExtFlashBlock>& blocks);
int handle_extflash(const DDR::Firmware::BlockList& blocks);
// Reads one block back from block address + offset and compares; 0 when read (a difference is
// reported and sets *errors), -1 when the read failed.
int flashVerify(const DDR::Firmware::BlockPtr& block, std::uint32_t offset, bool* errors);

// "N/A" for 0, "%dBytes", "%dKB", "%dMB"; 64-bit so that card images above 2 GiB print right.
std::string formatMemSize(std::int64_t count);
// True when all `length` bytes are 0xFF.
bool isEmpty(const std::uint8_t* data, std::uint32_t length);

// The progress callback handed to device operations: context is a boost::progress_display of
// 100 units, or null for dots.
void flashProgressCB(void* userData, Task::DeviceTask* task, float progress);
