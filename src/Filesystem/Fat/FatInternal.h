// Internals shared by the FAT module's sources (FatModule.cpp: media, FAT and files;
// FatDirectory.cpp: names and directories). Not for use outside the module.
#pragma once

#include "Filesystem/Fat/FatModule.h"

#include <cstdint>
#include <string>

namespace Fat::detail
{

constexpr std::uint32_t kNoSector = 0xFFFFFFFF;
constexpr std::uint32_t kDirEntrySize = 32;
constexpr std::uint32_t kEntriesPerSector = kSectorSize / kDirEntrySize;
// A directory never holds more entries than this (2 MiB of entries), also on hostile images.
constexpr std::uint32_t kMaxDirEntries = 65536;

// Values of getFat besides cluster numbers.
constexpr std::uint32_t kFatDiskError = 0xFFFFFFFF;
constexpr std::uint32_t kFatBroken = 1;

// Little-endian fields inside the sector buffers; offsets are constants below 512 - width.
inline std::uint16_t ld16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ld32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void st16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void st32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Short directory entry (32 bytes): 0 name[8] ext[3], 11 attribute, 12 case flags (0x08 base
// lower case, 0x10 extension lower case), 13 creation time tenths, 14 creation time, 16
// creation date, 18 access date, 20 first cluster high 16 bits (FAT32), 22 write time, 24 write
// date, 26 first cluster low 16 bits, 28 size.
// Long-name entries (attribute 0x0F) of other tools are skipped; the module writes none.
constexpr unsigned DIR_Name = 0, DIR_Attr = 11, DIR_NTres = 12, DIR_CrtTime = 14, DIR_CrtDate = 16,
                   DIR_LstAccDate = 18, DIR_FstClusHI = 20, DIR_WrtTime = 22, DIR_WrtDate = 24,
                   DIR_FstClusLO = 26, DIR_FileSize = 28;
constexpr std::uint8_t kDeleted = 0xE5;

FATFS* drive(std::uint8_t number);
// Parses the drive prefix of path (advancing past it) and mounts the volume when needed.
FRESULT findVolume(const char*& path, FATFS** fs);

// Makes sector the window, from the cache or read from the media.
FRESULT moveWindow(FATFS& fs, std::uint32_t sector);
// Writes every changed cached sector back; FAT sectors go to each copy of the FAT.
FRESULT syncWindow(FATFS& fs);
// Forgets every cached sector, changed or not, and every remembered directory position: for a
// drive whose volume changes or goes (mount, format, unregistering). moveWindow, emptying the
// cache for room, keeps the remembered positions.
void dropCache(FATFS& fs);
// Forgets the drive's directory index (FatDirectory.cpp).
void forgetLookups(const FATFS& fs);
FRESULT syncFs(FATFS& fs);
// Writes count zeroed sectors from sector on, keeping the window coherent.
FRESULT zeroSectors(FATFS& fs, std::uint32_t sector, std::uint32_t count);

std::uint32_t clusterToSector(const FATFS& fs, std::uint32_t cluster);
bool isEndOfChain(const FATFS& fs, std::uint32_t value);
std::uint32_t getFat(FATFS& fs, std::uint32_t cluster);
FRESULT putFat(FATFS& fs, std::uint32_t cluster, std::uint32_t value);
// The next cluster of a chain: FR_OK with next = 0 at the end of the chain.
FRESULT nextCluster(FATFS& fs, std::uint32_t cluster, std::uint32_t& next);
// Allocates a cluster and links it behind cluster (0: a new chain). 0 when the volume is full,
// kFatBroken or kFatDiskError on errors.
std::uint32_t createChain(FATFS& fs, std::uint32_t cluster);
FRESULT removeChain(FATFS& fs, std::uint32_t cluster);

std::uint32_t entryCluster(const FATFS& fs, const std::uint8_t* entry);
void setEntryCluster(const FATFS& fs, std::uint8_t* entry, std::uint32_t cluster);

// Directory position helpers (FatDirectory.cpp).
FRESULT dirSeek(DIR& dp, std::uint32_t index);
FRESULT dirNext(DIR& dp, bool stretch);
std::uint8_t* dirEntry(DIR& dp);

// Resolves path to its last component; FR_INVALID_NAME when a component is not a valid short
// name. On FR_OK, dp points at the entry, or isRoot is set for the root itself. On FR_NO_FILE
// the parent directory is in dp (with its free entry, see DIR::freeIndex) and lastKey holds the
// 11-byte short name of the missing last component.
FRESULT followPath(FATFS& fs, const char* path, DIR& dp, bool& isRoot, std::uint8_t* lastKey);
// Adds the short entry key to the directory that followPath left in dp, growing the directory
// when it is full; dp then points at the new entry, zeroed but for its name.
FRESULT registerName(DIR& dp, const std::uint8_t* key);
std::uint32_t rootCluster(const FATFS& fs);

} // namespace Fat::detail
