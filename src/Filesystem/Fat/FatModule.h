// The FAT file-system module: FAT12, FAT16 and FAT32 volumes with short (8.3) names only, on up to
// kVolumes drives numbered 0..kVolumes-1, in the drive-number style of the small embedded FAT
// libraries (f_mount registers a work area, the volume is read on first access).
//
// Sectors are 512 bytes. The module reaches its media only through the disk callbacks declared
// at the end of this header, which the volume wrapper (Filesystem/Fat/Fat.h) supplies.
//
// Paths: "<drive>:" followed by a path whose components are separated by "/" or "\"; a path
// without a leading separator is taken from the root as well (there is no current directory).
// Names are FAT short names: at most eight characters, optionally a dot and at most three more,
// none of " * + , : ; < = > ? [ ] | 0x7F or control characters; lower-case ASCII letters are
// stored upper-case, so names compare without regard to ASCII case. There are no long file
// names: the module writes no long-name entries, and those that other tools wrote are skipped
// (their files go by their short names).
//
// Threading: none. The drive table is process-wide and unguarded; one thread at a time.
// Hostile images: every value read from the media is checked before use; cluster chains and
// directories are walked with step limits, so a loop in a chain ends with FR_INT_ERR. A file's
// chain ends with FR_INT_ERR at the first cluster it passes twice, also within the file's size.
// Files that share one set of marks (FIL::used) may not share clusters either: a file whose chain
// reaches a cluster that another file of the set reached first ends there with FR_INT_ERR.
//
// Volumes: a FAT boot sector in sector 0, or, when sector 0 is none, in the sector that the first
// entry of a partition table (a master boot record) in sector 0 points to. A sector is a FAT boot
// sector when its own fields describe a FAT volume; a volume that does not fit on its media is
// damaged. f_mkfs writes a volume without a partition table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace Fat
{

constexpr unsigned kVolumes = 10;
constexpr unsigned kSectorSize = 512;

enum FRESULT {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
};

// Access modes of f_open.
constexpr std::uint8_t FA_READ = 0x01;
constexpr std::uint8_t FA_WRITE = 0x02;
constexpr std::uint8_t FA_OPEN_EXISTING = 0x00;
constexpr std::uint8_t FA_CREATE_NEW = 0x04;
constexpr std::uint8_t FA_CREATE_ALWAYS = 0x08;
constexpr std::uint8_t FA_OPEN_ALWAYS = 0x10;

// Directory entry attribute bits.
constexpr std::uint8_t AM_RDO = 0x01;
constexpr std::uint8_t AM_HID = 0x02;
constexpr std::uint8_t AM_SYS = 0x04;
constexpr std::uint8_t AM_VOL = 0x08;
constexpr std::uint8_t AM_LFN = 0x0F;
constexpr std::uint8_t AM_DIR = 0x10;
constexpr std::uint8_t AM_ARC = 0x20;

// Disk control codes of disk_ioctl.
constexpr std::uint8_t CTRL_SYNC = 0;
constexpr std::uint8_t GET_SECTOR_COUNT = 1; // answer: std::uint32_t
constexpr std::uint8_t GET_SECTOR_SIZE = 2;  // answer: std::uint16_t
constexpr std::uint8_t GET_BLOCK_SIZE = 3;   // answer: std::uint32_t, erase block in sectors

enum class FatType : std::uint8_t { None = 0, Fat12 = 12, Fat16 = 16, Fat32 = 32 };

// FAT and directory sectors a volume caches by default (4 MiB): the FAT of a 4 GiB FAT32 volume
// of 4 KiB clusters and a directory of 65,536 entries each fit.
constexpr std::size_t kDefaultCacheSectors = 8192;

// A FAT or directory sector as the module last saw or changed it.
struct CachedSector {
    std::array<std::uint8_t, kSectorSize> data;
    bool dirty = false; // changed since it was last written to the media
};

// Per-volume work area; registered with f_mount and filled on first access. Its sector numbers
// count from the start of the media, also for a volume that a partition table points to.
struct FATFS {
    std::uint8_t drive = 0;
    FatType type = FatType::None;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t fatSize = 0;     // sectors per FAT
    std::uint32_t fatBase = 0;     // first sector of the first FAT
    std::uint32_t rootBase = 0;    // FAT12/16: first root sector; FAT32: root cluster
    std::uint32_t rootEntries = 0; // FAT12/16 only
    std::uint32_t dataBase = 0;    // first sector of cluster 2
    std::uint32_t clusterEnd = 0;  // number of FAT entries: clusters + 2
    std::uint32_t lastAllocated = 0;
    std::uint32_t freeCount = 0xFFFFFFFF; // 0xFFFFFFFF: unknown
    std::uint32_t fsInfoSector = 0;       // FAT32 FSInfo sector, 0 when there is none
    bool fsInfoDirty = false;
    std::uint32_t volumeSectors = 0;
    // FAT and directory sectors are read once and kept, up to cacheSectors (at least 1); past
    // the bound the cache is written back and emptied. Changes are written back when the volume
    // is synced (closing a file written to, mkdir, f_syncdrive) and when the drive is
    // unregistered. File data bypasses the cache. The window is the sector being worked
    // on, a view of its cached copy; winDirty marks it changed since it became the window.
    std::span<std::uint8_t> win;
    std::uint32_t winSector = 0xFFFFFFFF;
    bool winDirty = false;
    CachedSector* winEntry = nullptr;
    std::size_t cacheSectors = kDefaultCacheSectors;
    std::unordered_map<std::uint32_t, std::unique_ptr<CachedSector>> cache;
    std::vector<std::uint32_t> dirtySectors; // cached sectors that may be dirty, unordered
};

// The clusters that a file's chain has passed, from its first cluster up to the one that holds
// the file's position, so that a chain coming back to one of them (a loop) is found at its first
// repeat. One bit per cluster, in pages of 4,096 clusters made as the chain reaches them: a
// chain of n clusters in one run takes n / 4,096 + 1 pages of 512 bytes, and no chain takes more
// than one bit per cluster of the volume (32 MiB for the largest FAT32 volume).
class ChainMarks
{
  public:
    // Marks cluster; false when it was marked already.
    bool mark(std::uint32_t cluster);
    void clear();

  private:
    static constexpr unsigned kPageBits = 4096;
    using Page = std::array<std::uint64_t, kPageBits / 64>;
    std::unordered_map<std::uint32_t, std::unique_ptr<Page>> mPages;
    std::uint32_t mLastPage = 0xFFFFFFFF;
    Page* mLast = nullptr;
};

struct FIL {
    FATFS* fs = nullptr;
    std::uint8_t flags = 0;
    std::uint32_t fptr = 0;
    std::uint32_t fsize = 0;
    std::uint32_t startCluster = 0;
    std::uint32_t cluster = 0; // cluster that holds fptr (0 before the first access)
    ChainMarks passed;         // the chain's clusters up to `cluster`
    // Null, or marks that this file shares with others (set after f_open, outliving the file):
    // each cluster of its chain that the file reaches in order from its first, for the first
    // time, is marked there instead of in `passed`, and one marked already, by another file of
    // the set or by this file's own chain, ends the walk with FR_INT_ERR. `claimed` counts the
    // clusters of the chain marked so far. Clusters that a seek passes are not marked.
    ChainMarks* used = nullptr;
    std::uint32_t claimed = 0;
    std::uint32_t dirSector = 0; // sector and offset of the file's short entry
    std::uint32_t dirOffset = 0;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kSectorSize);
    std::uint32_t bufSector = 0xFFFFFFFF;
    bool bufDirty = false;
    bool modified = false;
};

struct DIR {
    FATFS* fs = nullptr;
    std::uint32_t startCluster = 0; // 0: the FAT12/16 root directory
    std::uint32_t cluster = 0;
    std::uint32_t index = 0; // entry index from the start of the directory
    std::uint32_t sector = 0;
    std::uint32_t freeIndex = 0xFFFFFFFF; // set by a failed look-up: the entry a new name takes
};

struct FILINFO {
    std::uint32_t fsize = 0;
    std::uint16_t fdate = 0;
    std::uint16_t ftime = 0;
    std::uint8_t fattrib = 0;
    char fname[13] = {}; // 8.3 name, "NAME.EXT", empty at the end of a directory
};

// Registers fs as the drive's work area (null: none). The work area registered before is synced
// first, so that none of its changes is lost.
FRESULT f_mount(std::uint8_t drive, FATFS* fs);
// Writes the changed FAT and directory sectors of a mounted drive to its media.
FRESULT f_syncdrive(std::uint8_t drive);
// Creates a FAT file system on the whole drive. partitionRule must be 1 (no partition table);
// clusterSize is in bytes, 0 letting the module choose.
FRESULT f_mkfs(std::uint8_t drive, std::uint8_t partitionRule, unsigned clusterSize);
FRESULT f_open(FIL* fp, const char* path, std::uint8_t mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buffer, unsigned count, unsigned* done);
FRESULT f_write(FIL* fp, const void* buffer, unsigned count, unsigned* done);
FRESULT f_lseek(FIL* fp, std::uint32_t position);
FRESULT f_sync(FIL* fp);
FRESULT f_mkdir(const char* path);
FRESULT f_opendir(DIR* dp, const char* path);
FRESULT f_readdir(DIR* dp, FILINFO* info);

// The type of a mounted drive (after its first access), for tests and tools.
FatType f_type(std::uint8_t drive);

// Disk callbacks, supplied by the volume wrapper. Results: 0 ok, non-zero error.
std::uint8_t disk_status(std::uint8_t drive);
std::uint8_t disk_initialize(std::uint8_t drive);
std::uint8_t disk_read(std::uint8_t drive, std::uint8_t* buffer, std::uint32_t sector, unsigned count);
std::uint8_t disk_write(std::uint8_t drive, const std::uint8_t* buffer, std::uint32_t sector, unsigned count);
std::uint8_t disk_ioctl(std::uint8_t drive, std::uint8_t command, void* answer);
// Packed local date and time for new and changed entries: bits 31-25 year since 1980, 24-21
// month, 20-16 day, 15-11 hours, 10-5 minutes, 4-0 seconds / 2.
std::uint32_t get_fattime();

} // namespace Fat
