// FAT module: drive table, mounting, the file allocation table, formatting and file data.
#include "Filesystem/Fat/FatInternal.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace Fat
{

using namespace detail;

namespace
{

std::array<FATFS*, kVolumes> s_drives{};

constexpr std::uint32_t kFat12Limit = 4085;  // fewer clusters: FAT12
constexpr std::uint32_t kFat16Limit = 65525; // fewer clusters: FAT16, else FAT32
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;

std::uint64_t fatBytes(FatType type, std::uint64_t entries)
{
    switch (type) {
    case FatType::Fat12:
        return (entries * 3 + 1) / 2;
    case FatType::Fat16:
        return entries * 2;
    default:
        return entries * 4;
    }
}

bool inFat(const FATFS& fs, std::uint32_t sector)
{
    return sector >= fs.fatBase && sector - fs.fatBase < fs.fatSize;
}

// FSInfo sector of FAT32 (512 bytes): 0 "RRaA", 484 "rrAa", 488 free cluster count
// (0xFFFFFFFF unknown), 492 next free cluster hint, 510 0x55 0xAA.
constexpr std::uint32_t kFsiLead = 0x41615252, kFsiStruct = 0x61417272;

// A FAT volume as the parameter block of its boot sector describes it; sectors are counted
// from the boot sector.
struct Geometry {
    std::uint32_t spc = 0, reserved = 0, fats = 0, rootEntries = 0, fatSize = 0, total = 0;
    std::uint32_t root32 = 0, fsInfo = 0;
    std::uint64_t system = 0, clusters = 0; // sectors before cluster 2; clusters
    FatType type = FatType::None;
};

// Whether a sector is a FAT boot sector: its own fields describe a FAT volume (512-byte sectors,
// a cluster of a power of two sectors, reserved sectors, one or two FATs, and sizes that add up
// to a cluster count that the FAT type and the FAT's size can hold). Boot sectors of other file
// systems and master boot records, with or without a jump instruction, are none. Whether the
// volume fits on its media is not judged here.
bool readGeometry(std::span<const std::uint8_t> sector, Geometry& g)
{
    // Boot sector / BIOS parameter block: 11 u16 bytes per sector, 13 u8 sectors per cluster,
    // 14 u16 reserved sectors, 16 u8 FAT count, 17 u16 root entries, 19 u16 total sectors (16
    // bit), 22 u16 FAT size (16 bit; 0 on FAT32), 32 u32 total sectors, 36 u32 FAT32 FAT size,
    // 44 u32 FAT32 root cluster, 48 u16 FAT32 FSInfo sector, 510 0x55 0xAA.
    Util::ByteReader bpb(sector.data(), sector.size());
    const auto u8 = [&](std::size_t at) {
        return std::uint32_t(bpb.peekAt<std::uint8_t>(at, Util::Endian::Little));
    };
    const auto u16 = [&](std::size_t at) {
        return std::uint32_t(bpb.peekAt<std::uint16_t>(at, Util::Endian::Little));
    };
    const auto u32 = [&](std::size_t at) { return bpb.peekAt<std::uint32_t>(at, Util::Endian::Little); };
    if (u16(510) != 0xAA55 || u16(11) != kSectorSize)
        return false;
    g.spc = u8(13);
    g.reserved = u16(14);
    g.fats = u8(16);
    g.rootEntries = u16(17);
    if (g.spc == 0 || (g.spc & (g.spc - 1)) != 0 || g.reserved == 0 || g.fats == 0 || g.fats > 2 ||
        g.rootEntries % kEntriesPerSector != 0)
        return false;
    const std::uint32_t fatSize16 = u16(22);
    const bool fat32 = fatSize16 == 0;
    g.fatSize = fat32 ? u32(36) : fatSize16;
    g.total = u16(19) != 0 ? u16(19) : u32(32);
    if (g.fatSize == 0 || g.total == 0 || (fat32 && g.rootEntries != 0) || (!fat32 && g.rootEntries == 0))
        return false;
    g.system =
        std::uint64_t(g.reserved) + std::uint64_t(g.fatSize) * g.fats + g.rootEntries / kEntriesPerSector;
    if (g.system >= g.total)
        return false;
    g.clusters = (g.total - g.system) / g.spc;
    g.type = fat32 ? FatType::Fat32 : g.clusters < kFat12Limit ? FatType::Fat12 : FatType::Fat16;
    if (g.clusters == 0 || (!fat32 && g.clusters >= kFat16Limit) || g.clusters > kMaxFat32Clusters ||
        fatBytes(g.type, g.clusters + 2) > std::uint64_t(g.fatSize) * kSectorSize)
        return false;
    g.root32 = fat32 ? u32(44) : 0;
    g.fsInfo = fat32 ? u16(48) : 0;
    return true;
}

// Master boot record: 446 four partition entries of 16 bytes (4 u8 type, 8 u32 first sector,
// 12 u32 sector count), 510 0x55 0xAA.
constexpr std::size_t kFirstPartitionEntry = 446;

// Reads and checks the boot sector of a registered drive: sector 0, or else the sector that the
// first partition entry of a master boot record in sector 0 points to.
FRESULT mount(FATFS& fs)
{
    fs.type = FatType::None;
    dropCache(fs);
    if (disk_initialize(fs.drive) != 0)
        return FR_NOT_READY;
    std::uint32_t diskSectors = 0;
    if (disk_ioctl(fs.drive, GET_SECTOR_COUNT, &diskSectors) != 0)
        return FR_DISK_ERR;
    if (FRESULT r = moveWindow(fs, 0); r != FR_OK)
        return r;
    Geometry g;
    std::uint32_t base = 0;
    if (!readGeometry(fs.win, g)) {
        if (ld16(fs.win.data() + 510) != 0xAA55)
            return FR_NO_FILESYSTEM;
        const std::uint32_t first = ld32(fs.win.data() + kFirstPartitionEntry + 8);
        if (first == 0 || first >= diskSectors)
            return FR_NO_FILESYSTEM;
        if (FRESULT r = moveWindow(fs, first); r != FR_OK)
            return r;
        if (!readGeometry(fs.win, g))
            return FR_NO_FILESYSTEM;
        base = first;
    }
    // A FAT volume that runs past the end of its media, or whose FAT32 root directory lies
    // outside its clusters, is damaged.
    if (std::uint64_t(base) + g.total > diskSectors)
        return FR_INT_ERR;
    const std::uint32_t clusterEnd = static_cast<std::uint32_t>(g.clusters + 2);
    if (g.type == FatType::Fat32 && (g.root32 < 2 || g.root32 >= clusterEnd))
        return FR_INT_ERR;

    fs.sectorsPerCluster = g.spc;
    fs.fatCount = g.fats;
    fs.fatSize = g.fatSize;
    fs.fatBase = base + g.reserved;
    fs.rootEntries = g.rootEntries;
    fs.clusterEnd = clusterEnd;
    fs.dataBase = static_cast<std::uint32_t>(base + g.system);
    fs.volumeSectors = g.total;
    fs.freeCount = 0xFFFFFFFF;
    fs.lastAllocated = 0;
    fs.fsInfoSector = 0;
    fs.fsInfoDirty = false;
    if (g.type == FatType::Fat32) {
        fs.rootBase = g.root32;
        if (g.fsInfo >= 1 && g.fsInfo < g.reserved && moveWindow(fs, base + g.fsInfo) == FR_OK) {
            const std::uint8_t* w = fs.win.data();
            if (ld32(w) == kFsiLead && ld32(w + 484) == kFsiStruct && ld16(w + 510) == 0xAA55) {
                fs.fsInfoSector = base + g.fsInfo;
                const std::uint32_t freeCount = ld32(w + 488), next = ld32(w + 492);
                if (freeCount <= g.clusters)
                    fs.freeCount = freeCount;
                if (next >= 2 && next < fs.clusterEnd)
                    fs.lastAllocated = next;
            }
        }
    } else {
        fs.rootBase = static_cast<std::uint32_t>(base + g.reserved + std::uint64_t(g.fatSize) * g.fats);
    }
    fs.type = g.type;
    return FR_OK;
}

} // namespace

namespace detail
{

FATFS* drive(std::uint8_t number)
{
    return number < kVolumes ? s_drives[number] : nullptr;
}

FRESULT findVolume(const char*& path, FATFS** fs)
{
    *fs = nullptr;
    if (!path)
        return FR_INVALID_NAME;
    unsigned number = 0;
    if (path[0] >= '0' && path[0] <= '9' && path[1] == ':') {
        number = static_cast<unsigned>(path[0] - '0');
        path += 2;
    }
    FATFS* v = drive(static_cast<std::uint8_t>(number));
    if (!v)
        return number < kVolumes ? FR_NOT_ENABLED : FR_INVALID_DRIVE;
    if (v->type == FatType::None) {
        if (FRESULT r = mount(*v); r != FR_OK)
            return r;
    }
    *fs = v;
    return FR_OK;
}

namespace
{

// Moves the window's change mark to its cached sector.
void commitWindow(FATFS& fs)
{
    if (!fs.winDirty)
        return;
    fs.winDirty = false;
    if (!fs.winEntry->dirty) {
        fs.winEntry->dirty = true;
        fs.dirtySectors.push_back(fs.winSector);
    }
}

void clearWindow(FATFS& fs)
{
    fs.win = {};
    fs.winSector = kNoSector;
    fs.winDirty = false;
    fs.winEntry = nullptr;
}

// Forgets the cached sectors and the window, whose view and every pointer into a cached sector
// dangle from here on. The directory look-ups stay: they hold positions of entries, no cached
// data, and a cache emptied for room has written its changes back first, so they still tell
// where every entry is. Their passes over a directory may well cross this (a directory of more
// sectors than the cache holds always does).
void emptyCache(FATFS& fs)
{
    clearWindow(fs);
    fs.cache.clear();
    fs.dirtySectors.clear();
}

} // namespace

void dropCache(FATFS& fs)
{
    forgetLookups(fs);
    emptyCache(fs);
}

FRESULT syncWindow(FATFS& fs)
{
    commitWindow(fs);
    if (fs.dirtySectors.empty())
        return FR_OK;
    // In sector order, so that the writes run forward through the image.
    std::sort(fs.dirtySectors.begin(), fs.dirtySectors.end());
    for (std::size_t i = 0; i < fs.dirtySectors.size(); ++i) {
        const std::uint32_t sector = fs.dirtySectors[i];
        const auto it = fs.cache.find(sector);
        if (it == fs.cache.end() || !it->second->dirty)
            continue;
        const std::uint8_t* data = it->second->data.data();
        if (disk_write(fs.drive, data, sector, 1) != 0) {
            fs.dirtySectors.erase(fs.dirtySectors.begin(),
                                  fs.dirtySectors.begin() + static_cast<std::ptrdiff_t>(i));
            return FR_DISK_ERR;
        }
        if (inFat(fs, sector)) {
            for (std::uint32_t copy = 1; copy < fs.fatCount; ++copy) {
                if (disk_write(fs.drive, data, sector + copy * fs.fatSize, 1) != 0) {
                    fs.dirtySectors.erase(fs.dirtySectors.begin(),
                                          fs.dirtySectors.begin() + static_cast<std::ptrdiff_t>(i));
                    return FR_DISK_ERR;
                }
            }
        }
        it->second->dirty = false;
    }
    fs.dirtySectors.clear();
    return FR_OK;
}

FRESULT moveWindow(FATFS& fs, std::uint32_t sector)
{
    if (sector == fs.winSector)
        return FR_OK;
    commitWindow(fs);
    auto it = fs.cache.find(sector);
    if (it == fs.cache.end()) {
        if (fs.cache.size() >= std::max<std::size_t>(fs.cacheSectors, 1)) {
            if (FRESULT r = syncWindow(fs); r != FR_OK)
                return r;
            emptyCache(fs);
        }
        auto entry = std::make_unique<CachedSector>();
        if (disk_read(fs.drive, entry->data.data(), sector, 1) != 0) {
            clearWindow(fs);
            return FR_DISK_ERR;
        }
        it = fs.cache.emplace(sector, std::move(entry)).first;
    }
    fs.winEntry = it->second.get();
    fs.win = std::span<std::uint8_t>(fs.winEntry->data);
    fs.winSector = sector;
    return FR_OK;
}

FRESULT syncFs(FATFS& fs)
{
    if (FRESULT r = syncWindow(fs); r != FR_OK)
        return r;
    if (fs.type == FatType::Fat32 && fs.fsInfoSector != 0 && fs.fsInfoDirty) {
        if (FRESULT r = moveWindow(fs, fs.fsInfoSector); r != FR_OK)
            return r;
        st32(fs.win.data() + 488, fs.freeCount);
        st32(fs.win.data() + 492, fs.lastAllocated >= 2 ? fs.lastAllocated : 0xFFFFFFFF);
        fs.winDirty = true;
        if (FRESULT r = syncWindow(fs); r != FR_OK)
            return r;
        fs.fsInfoDirty = false;
    }
    return disk_ioctl(fs.drive, CTRL_SYNC, nullptr) == 0 ? FR_OK : FR_DISK_ERR;
}

FRESULT zeroSectors(FATFS& fs, std::uint32_t sector, std::uint32_t count)
{
    // Cached copies of the zeroed sectors are stale, changed or not.
    commitWindow(fs);
    if (fs.winSector != kNoSector && fs.winSector >= sector && fs.winSector - sector < count)
        clearWindow(fs);
    if (count < fs.cache.size()) {
        for (std::uint32_t i = 0; i < count; ++i)
            fs.cache.erase(sector + i);
    } else {
        std::erase_if(fs.cache, [&](const auto& e) { return e.first >= sector && e.first - sector < count; });
    }
    static const std::vector<std::uint8_t> zeros(64 * kSectorSize, 0);
    while (count > 0) {
        const std::uint32_t n = std::min<std::uint32_t>(count, 64);
        if (disk_write(fs.drive, zeros.data(), sector, n) != 0)
            return FR_DISK_ERR;
        sector += n;
        count -= n;
    }
    return FR_OK;
}

std::uint32_t clusterToSector(const FATFS& fs, std::uint32_t cluster)
{
    return fs.dataBase + (cluster - 2) * fs.sectorsPerCluster;
}

bool isEndOfChain(const FATFS& fs, std::uint32_t value)
{
    switch (fs.type) {
    case FatType::Fat12:
        return value >= 0xFF8;
    case FatType::Fat16:
        return value >= 0xFFF8;
    default:
        return value >= 0x0FFFFFF8;
    }
}

std::uint32_t getFat(FATFS& fs, std::uint32_t cluster)
{
    if (cluster < 2 || cluster >= fs.clusterEnd)
        return kFatBroken;
    switch (fs.type) {
    case FatType::Fat12: {
        const std::uint32_t offset = cluster + cluster / 2;
        if (moveWindow(fs, fs.fatBase + offset / kSectorSize) != FR_OK)
            return kFatDiskError;
        std::uint32_t v = fs.win[offset % kSectorSize];
        if (moveWindow(fs, fs.fatBase + (offset + 1) / kSectorSize) != FR_OK)
            return kFatDiskError;
        v |= std::uint32_t(fs.win[(offset + 1) % kSectorSize]) << 8;
        return (cluster & 1) ? v >> 4 : v & 0xFFF;
    }
    case FatType::Fat16:
        if (moveWindow(fs, fs.fatBase + cluster / (kSectorSize / 2)) != FR_OK)
            return kFatDiskError;
        return ld16(fs.win.data() + (cluster * 2) % kSectorSize);
    case FatType::Fat32:
        if (moveWindow(fs, fs.fatBase + cluster / (kSectorSize / 4)) != FR_OK)
            return kFatDiskError;
        return ld32(fs.win.data() + (cluster * 4) % kSectorSize) & 0x0FFFFFFF;
    default:
        return kFatBroken;
    }
}

FRESULT putFat(FATFS& fs, std::uint32_t cluster, std::uint32_t value)
{
    if (cluster < 2 || cluster >= fs.clusterEnd)
        return FR_INT_ERR;
    switch (fs.type) {
    case FatType::Fat12: {
        std::uint32_t offset = cluster + cluster / 2;
        if (FRESULT r = moveWindow(fs, fs.fatBase + offset / kSectorSize); r != FR_OK)
            return r;
        std::uint8_t& lo = fs.win[offset % kSectorSize];
        lo = (cluster & 1) ? static_cast<std::uint8_t>((lo & 0x0F) | ((value & 0x0F) << 4))
                           : static_cast<std::uint8_t>(value);
        fs.winDirty = true;
        ++offset;
        if (FRESULT r = moveWindow(fs, fs.fatBase + offset / kSectorSize); r != FR_OK)
            return r;
        std::uint8_t& hi = fs.win[offset % kSectorSize];
        hi = (cluster & 1) ? static_cast<std::uint8_t>(value >> 4)
                           : static_cast<std::uint8_t>((hi & 0xF0) | ((value >> 8) & 0x0F));
        fs.winDirty = true;
        return FR_OK;
    }
    case FatType::Fat16:
        if (FRESULT r = moveWindow(fs, fs.fatBase + cluster / (kSectorSize / 2)); r != FR_OK)
            return r;
        st16(fs.win.data() + (cluster * 2) % kSectorSize, static_cast<std::uint16_t>(value));
        fs.winDirty = true;
        return FR_OK;
    case FatType::Fat32: {
        if (FRESULT r = moveWindow(fs, fs.fatBase + cluster / (kSectorSize / 4)); r != FR_OK)
            return r;
        std::uint8_t* p = fs.win.data() + (cluster * 4) % kSectorSize;
        st32(p, (ld32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
        fs.winDirty = true;
        return FR_OK;
    }
    default:
        return FR_INT_ERR;
    }
}

FRESULT nextCluster(FATFS& fs, std::uint32_t cluster, std::uint32_t& next)
{
    const std::uint32_t v = getFat(fs, cluster);
    if (v == kFatDiskError)
        return FR_DISK_ERR;
    if (v < 2)
        return FR_INT_ERR;
    if (isEndOfChain(fs, v)) {
        next = 0;
        return FR_OK;
    }
    if (v >= fs.clusterEnd)
        return FR_INT_ERR;
    next = v;
    return FR_OK;
}

std::uint32_t createChain(FATFS& fs, std::uint32_t cluster)
{
    std::uint32_t start = cluster;
    if (cluster == 0) {
        start = fs.lastAllocated;
        if (start < 2 || start >= fs.clusterEnd)
            start = 1;
    }
    std::uint32_t candidate = start;
    for (;;) {
        ++candidate;
        if (candidate >= fs.clusterEnd) {
            candidate = 2;
            if (candidate > start)
                return 0;
        }
        const std::uint32_t v = getFat(fs, candidate);
        if (v == 0)
            break;
        if (v == kFatDiskError || v == kFatBroken)
            return v;
        if (candidate == start)
            return 0;
    }
    const std::uint32_t eoc = fs.type == FatType::Fat12   ? 0xFFF
                              : fs.type == FatType::Fat16 ? 0xFFFF
                                                          : 0x0FFFFFFF;
    FRESULT r = putFat(fs, candidate, eoc);
    if (r == FR_OK && cluster != 0)
        r = putFat(fs, cluster, candidate);
    if (r != FR_OK)
        return r == FR_DISK_ERR ? kFatDiskError : kFatBroken;
    fs.lastAllocated = candidate;
    if (fs.freeCount != 0xFFFFFFFF && fs.freeCount > 0)
        --fs.freeCount;
    fs.fsInfoDirty = true;
    return candidate;
}

FRESULT removeChain(FATFS& fs, std::uint32_t cluster)
{
    // A chain never has more links than the volume has clusters; a loop ends here.
    for (std::uint32_t steps = 0; cluster != 0; ++steps) {
        if (steps >= fs.clusterEnd)
            return FR_INT_ERR;
        std::uint32_t next = 0;
        if (FRESULT r = nextCluster(fs, cluster, next); r != FR_OK)
            return r;
        if (FRESULT r = putFat(fs, cluster, 0); r != FR_OK)
            return r;
        if (fs.freeCount != 0xFFFFFFFF && fs.freeCount < fs.clusterEnd - 2)
            ++fs.freeCount;
        fs.fsInfoDirty = true;
        cluster = next;
    }
    return FR_OK;
}

std::uint32_t entryCluster(const FATFS& fs, const std::uint8_t* entry)
{
    std::uint32_t c = ld16(entry + DIR_FstClusLO);
    if (fs.type == FatType::Fat32)
        c |= std::uint32_t(ld16(entry + DIR_FstClusHI)) << 16;
    return c;
}

void setEntryCluster(const FATFS& fs, std::uint8_t* entry, std::uint32_t cluster)
{
    st16(entry + DIR_FstClusLO, static_cast<std::uint16_t>(cluster));
    st16(entry + DIR_FstClusHI, fs.type == FatType::Fat32 ? static_cast<std::uint16_t>(cluster >> 16) : 0);
}

std::uint32_t rootCluster(const FATFS& fs)
{
    return fs.type == FatType::Fat32 ? fs.rootBase : 0;
}

} // namespace detail

FRESULT f_mount(std::uint8_t number, FATFS* fs)
{
    if (number >= kVolumes)
        return FR_INVALID_DRIVE;
    FRESULT result = FR_OK;
    if (FATFS* old = s_drives[number]) {
        if (old->type != FatType::None)
            result = syncWindow(*old);
        dropCache(*old);
    }
    s_drives[number] = fs;
    if (fs) {
        fs->drive = number;
        fs->type = FatType::None;
        dropCache(*fs);
    }
    return result;
}

FRESULT f_syncdrive(std::uint8_t number)
{
    FATFS* fs = drive(number);
    if (!fs || fs->type == FatType::None)
        return FR_OK;
    return syncFs(*fs);
}

FatType f_type(std::uint8_t number)
{
    FATFS* fs = drive(number);
    return fs ? fs->type : FatType::None;
}

FRESULT f_mkfs(std::uint8_t number, std::uint8_t partitionRule, unsigned clusterSize)
{
    FATFS* fs = drive(number);
    if (!fs)
        return number < kVolumes ? FR_NOT_ENABLED : FR_INVALID_DRIVE;
    if (partitionRule != 1 || (clusterSize % kSectorSize) != 0)
        return FR_MKFS_ABORTED;
    fs->type = FatType::None;
    dropCache(*fs);
    if (disk_initialize(number) != 0)
        return FR_NOT_READY;
    std::uint32_t total = 0;
    if (disk_ioctl(number, GET_SECTOR_COUNT, &total) != 0)
        return FR_DISK_ERR;
    if (total < 64)
        return FR_MKFS_ABORTED;

    const FatType type = total < 8400 ? FatType::Fat12 : total < 1048576 ? FatType::Fat16 : FatType::Fat32;
    const bool fat32 = type == FatType::Fat32;
    const std::uint32_t reserved = fat32 ? 32 : 1;
    const std::uint32_t rootEntries = fat32 ? 0 : total < 2048 ? 64 : 512;
    const std::uint32_t rootSectors = rootEntries / kEntriesPerSector;
    std::uint32_t minSpc = 1;
    if (fat32)
        minSpc = total <= 16777216 ? 8 : total <= 33554432 ? 16 : total <= 67108864 ? 32 : 64;
    if (clusterSize != 0)
        minSpc = clusterSize / kSectorSize;

    std::uint32_t spc = 0, fatSize = 0, clusters = 0;
    for (std::uint32_t s = minSpc; s <= 128 && spc == 0; s *= 2) {
        std::uint64_t fsz = 1;
        std::uint64_t n = 0;
        for (;;) {
            const std::uint64_t system = reserved + rootSectors + 2 * fsz;
            if (system >= total)
                break;
            n = (total - system) / s;
            const std::uint64_t need = (fatBytes(type, n + 2) + kSectorSize - 1) / kSectorSize;
            if (need <= fsz)
                break;
            fsz = need;
        }
        const bool fits = reserved + rootSectors + 2 * fsz < total &&
                          (type == FatType::Fat12   ? n >= 1 && n < kFat12Limit
                           : type == FatType::Fat16 ? n >= kFat12Limit && n < kFat16Limit
                                                    : n >= kFat16Limit && n < kMaxFat32Clusters);
        if (fits) {
            spc = s;
            fatSize = static_cast<std::uint32_t>(fsz);
            clusters = static_cast<std::uint32_t>(n);
        }
        if (clusterSize != 0)
            break;
    }
    if (spc == 0)
        return FR_MKFS_ABORTED;
    const std::uint32_t fatBase = reserved;
    const std::uint32_t dataBase = reserved + 2 * fatSize + rootSectors;
    const std::uint32_t serial = get_fattime() ^ total;

    // Boot sector.
    std::vector<std::uint8_t> boot(kSectorSize, 0);
    std::uint8_t* b = boot.data();
    const std::uint8_t jump[3] = {0xEB, static_cast<std::uint8_t>(fat32 ? 0x58 : 0x3C), 0x90};
    std::memcpy(b, jump, 3);
    std::memcpy(b + 3, "MSWIN4.1", 8);
    st16(b + 11, kSectorSize);
    b[13] = static_cast<std::uint8_t>(spc);
    st16(b + 14, static_cast<std::uint16_t>(reserved));
    b[16] = 2;
    st16(b + 17, static_cast<std::uint16_t>(rootEntries));
    if (!fat32 && total < 0x10000)
        st16(b + 19, static_cast<std::uint16_t>(total));
    else
        st32(b + 32, total);
    b[21] = 0xF8;
    st16(b + 24, 63);
    st16(b + 26, 255);
    std::uint8_t* ext = b + 36;
    if (fat32) {
        st32(b + 36, fatSize);
        st32(b + 44, 2);
        st16(b + 48, 1);
        st16(b + 50, 6);
        ext = b + 64;
    } else {
        st16(b + 22, static_cast<std::uint16_t>(fatSize));
    }
    // Extended block: 0 drive number, 2 signature 0x29, 3 serial, 7 label[11], 18 type[8].
    ext[0] = 0x80;
    ext[2] = 0x29;
    st32(ext + 3, serial);
    std::memcpy(ext + 7, "NO NAME    ", 11);
    std::memcpy(ext + 18, fat32 ? "FAT32   " : type == FatType::Fat16 ? "FAT16   " : "FAT12   ", 8);
    st16(b + 510, 0xAA55);

    if (FRESULT r = zeroSectors(*fs, 0, fat32 ? reserved : 1); r != FR_OK)
        return r;
    if (disk_write(number, boot.data(), 0, 1) != 0)
        return FR_DISK_ERR;
    if (fat32) {
        if (disk_write(number, boot.data(), 6, 1) != 0)
            return FR_DISK_ERR;
        std::vector<std::uint8_t> info(kSectorSize, 0);
        st32(info.data(), kFsiLead);
        st32(info.data() + 484, kFsiStruct);
        st32(info.data() + 488, clusters - 1);
        st32(info.data() + 492, 2);
        st16(info.data() + 510, 0xAA55);
        if (disk_write(number, info.data(), 1, 1) != 0 || disk_write(number, info.data(), 7, 1) != 0)
            return FR_DISK_ERR;
    }
    // Both FATs and the root directory start zeroed.
    if (FRESULT r = zeroSectors(*fs, fatBase, 2 * fatSize + rootSectors); r != FR_OK)
        return r;
    if (fat32) {
        if (FRESULT r = zeroSectors(*fs, dataBase, spc); r != FR_OK)
            return r;
    }
    std::vector<std::uint8_t> first(kSectorSize, 0);
    if (type == FatType::Fat12) {
        const std::uint8_t head[3] = {0xF8, 0xFF, 0xFF};
        std::memcpy(first.data(), head, 3);
    } else if (type == FatType::Fat16) {
        st32(first.data(), 0xFFFFFFF8);
    } else {
        st32(first.data(), 0x0FFFFFF8);
        st32(first.data() + 4, 0x0FFFFFFF);
        st32(first.data() + 8, 0x0FFFFFFF);
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
        if (disk_write(number, first.data(), fatBase + i * fatSize, 1) != 0)
            return FR_DISK_ERR;
    }
    dropCache(*fs);
    return disk_ioctl(number, CTRL_SYNC, nullptr) == 0 ? FR_OK : FR_DISK_ERR;
}

// File data -----------------------------------------------------------------------------------

bool ChainMarks::mark(std::uint32_t cluster)
{
    const std::uint32_t page = cluster / kPageBits;
    if (page != mLastPage || !mLast) {
        std::unique_ptr<Page>& slot = mPages[page];
        if (!slot)
            slot = std::make_unique<Page>();
        mLast = slot.get();
        mLastPage = page;
    }
    const std::uint32_t bit = cluster % kPageBits;
    std::uint64_t& word = (*mLast)[bit / 64];
    const std::uint64_t mask = std::uint64_t(1) << (bit % 64);
    if (word & mask)
        return false;
    word |= mask;
    return true;
}

void ChainMarks::clear()
{
    mPages.clear();
    mLastPage = 0xFFFFFFFF;
    mLast = nullptr;
}

namespace
{

FRESULT flushFileBuffer(FIL& fp)
{
    if (!fp.bufDirty)
        return FR_OK;
    if (disk_write(fp.fs->drive, fp.buf.data(), fp.bufSector, 1) != 0)
        return FR_DISK_ERR;
    fp.bufDirty = false;
    return FR_OK;
}

FRESULT loadFileBuffer(FIL& fp, std::uint32_t sector, bool read)
{
    if (fp.bufSector == sector)
        return FR_OK;
    if (FRESULT r = flushFileBuffer(fp); r != FR_OK)
        return r;
    fp.bufSector = kNoSector;
    if (read) {
        if (disk_read(fp.fs->drive, fp.buf.data(), sector, 1) != 0)
            return FR_DISK_ERR;
    } else {
        std::fill(fp.buf.begin(), fp.buf.end(), 0);
    }
    fp.bufSector = sector;
    return FR_OK;
}

bool validFile(const FIL* fp)
{
    return fp && fp->fs && fp->fs->type != FatType::None;
}

std::uint32_t clusterBytes(const FATFS& fs)
{
    return fs.sectorsPerCluster * kSectorSize;
}

// A file's data reaches cluster number `index` of its chain (0 the first). No chain has more
// clusters than the volume: a file that would need more follows a loop in its chain (or claims
// a size the volume cannot hold), and every walk along it ends here with FR_INT_ERR instead of
// going round up to the 4 GiB a size field allows.
FRESULT checkChainStep(const FATFS& fs, std::uint32_t index)
{
    return index < fs.clusterEnd - 2 ? FR_OK : FR_INT_ERR;
}

// Makes c, the cluster that begins at the file's position, the file's cluster. A chain that comes
// back to a cluster it has passed loops: its file is damaged, whatever size it claims. So is a
// chain that reaches a cluster another file of its shared marks reached first.
FRESULT enterCluster(FIL& fp, std::uint32_t c)
{
    if (fp.used && fp.fptr / clusterBytes(*fp.fs) == fp.claimed) {
        // The next cluster of the chain, reached for the first time: the shared marks hold every
        // cluster before it, so one mark finds both a loop and a cluster of another file.
        if (!fp.used->mark(c))
            return FR_INT_ERR;
        ++fp.claimed;
    } else {
        if (fp.fptr == 0)
            fp.passed.clear();
        if (!fp.passed.mark(c))
            return FR_INT_ERR;
    }
    fp.cluster = c;
    return FR_OK;
}

// How many of the up to `wanted` clusters that follow `cluster` in its chain also follow it on the
// disk, one after another. Only reads the FAT.
std::uint32_t clustersInRun(FATFS& fs, std::uint32_t cluster, std::uint32_t wanted)
{
    std::uint32_t n = 0;
    for (std::uint32_t next = 0; n < wanted; ++n, cluster = next) {
        if (nextCluster(fs, cluster, next) != FR_OK || next != cluster + 1 || next >= fs.clusterEnd)
            break;
    }
    return n;
}

} // namespace

FRESULT f_read(FIL* fp, void* buffer, unsigned count, unsigned* done)
{
    *done = 0;
    if (!validFile(fp))
        return FR_INVALID_OBJECT;
    if (!(fp->flags & FA_READ))
        return FR_DENIED;
    FATFS& fs = *fp->fs;
    auto* out = static_cast<std::uint8_t*>(buffer);
    count = static_cast<unsigned>(std::min<std::uint64_t>(count, fp->fsize - std::min(fp->fsize, fp->fptr)));
    const std::uint32_t cb = clusterBytes(fs);
    // Makes the cluster that begins at the file's position the file's cluster.
    const auto enterNext = [&]() -> FRESULT {
        if (FRESULT r = checkChainStep(fs, fp->fptr / cb); r != FR_OK)
            return r;
        std::uint32_t c = fp->startCluster;
        if (fp->fptr != 0) {
            if (FRESULT r = nextCluster(fs, fp->cluster, c); r != FR_OK)
                return r;
        }
        if (c < 2 || c >= fs.clusterEnd)
            return FR_INT_ERR;
        return enterCluster(*fp, c);
    };
    const auto advance = [&](unsigned n) {
        out += n;
        fp->fptr += n;
        *done += n;
        count -= n;
    };
    while (count > 0) {
        if (fp->fptr % cb == 0) {
            if (FRESULT r = enterNext(); r != FR_OK)
                return r;
        }
        const std::uint32_t inCluster = (fp->fptr % cb) / kSectorSize;
        const std::uint32_t sector = clusterToSector(fs, fp->cluster) + inCluster;
        const std::uint32_t offset = fp->fptr % kSectorSize;
        if (offset == 0 && count >= kSectorSize) {
            const std::uint32_t sectors =
                std::min<std::uint32_t>(count / kSectorSize, fs.sectorsPerCluster - inCluster);
            if (FRESULT r = flushFileBuffer(*fp); r != FR_OK)
                return r;
            // Whole clusters wanted after this one that lie right after it on the disk come in the
            // same read; each is then entered in order, as if read on its own, so a damaged chain
            // stops the read where it did. A run that cannot be read is read cluster by cluster.
            const std::uint32_t run =
                inCluster + sectors == fs.sectorsPerCluster
                    ? clustersInRun(fs, fp->cluster, (count - sectors * kSectorSize) / cb)
                    : 0;
            if (run > 0 && disk_read(fs.drive, out, sector, sectors + run * fs.sectorsPerCluster) == 0) {
                advance(sectors * kSectorSize);
                for (std::uint32_t i = 0; i < run; ++i) {
                    if (FRESULT r = enterNext(); r != FR_OK)
                        return r;
                    advance(cb);
                }
                continue;
            }
            if (disk_read(fs.drive, out, sector, sectors) != 0)
                return FR_DISK_ERR;
            advance(sectors * kSectorSize);
        } else {
            if (FRESULT r = loadFileBuffer(*fp, sector, true); r != FR_OK)
                return r;
            const unsigned n = std::min<unsigned>(count, kSectorSize - offset);
            std::memcpy(out, fp->buf.data() + offset, n);
            advance(n);
        }
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buffer, unsigned count, unsigned* done)
{
    *done = 0;
    if (!validFile(fp))
        return FR_INVALID_OBJECT;
    if (!(fp->flags & FA_WRITE))
        return FR_DENIED;
    FATFS& fs = *fp->fs;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    // A FAT file holds at most 4 GiB - 1 bytes.
    count = static_cast<unsigned>(std::min<std::uint64_t>(count, 0xFFFFFFFFull - fp->fptr));
    const std::uint32_t cb = clusterBytes(fs);
    while (count > 0) {
        if (fp->fptr % cb == 0) {
            if (FRESULT r = checkChainStep(fs, fp->fptr / cb); r != FR_OK)
                return r;
            std::uint32_t c = 0;
            if (fp->fptr == 0) {
                c = fp->startCluster;
                if (c == 0) {
                    c = createChain(fs, 0);
                    if (c >= 2)
                        fp->startCluster = c;
                }
            } else {
                if (FRESULT r = nextCluster(fs, fp->cluster, c); r != FR_OK)
                    return r;
                if (c == 0)
                    c = createChain(fs, fp->cluster);
            }
            if (c == 0)
                break; // the volume is full
            if (c == kFatDiskError)
                return FR_DISK_ERR;
            if (c < 2 || c >= fs.clusterEnd)
                return FR_INT_ERR;
            if (FRESULT r = enterCluster(*fp, c); r != FR_OK)
                return r;
            fp->modified = true;
        }
        const std::uint32_t inCluster = (fp->fptr % cb) / kSectorSize;
        const std::uint32_t sector = clusterToSector(fs, fp->cluster) + inCluster;
        const std::uint32_t offset = fp->fptr % kSectorSize;
        unsigned n;
        if (offset == 0 && count >= kSectorSize) {
            const std::uint32_t sectors =
                std::min<std::uint32_t>(count / kSectorSize, fs.sectorsPerCluster - inCluster);
            if (fp->bufSector != kNoSector && fp->bufSector >= sector && fp->bufSector - sector < sectors) {
                fp->bufSector = kNoSector;
                fp->bufDirty = false;
            }
            if (disk_write(fs.drive, in, sector, sectors) != 0)
                return FR_DISK_ERR;
            n = sectors * kSectorSize;
        } else {
            const bool hasData = fp->fptr - offset < fp->fsize;
            if (FRESULT r = loadFileBuffer(*fp, sector, hasData); r != FR_OK)
                return r;
            n = std::min<unsigned>(count, kSectorSize - offset);
            std::memcpy(fp->buf.data() + offset, in, n);
            fp->bufDirty = true;
        }
        in += n;
        fp->fptr += n;
        *done += n;
        count -= n;
        fp->fsize = std::max(fp->fsize, fp->fptr);
        fp->modified = true;
    }
    return FR_OK;
}

FRESULT f_sync(FIL* fp)
{
    if (!validFile(fp))
        return FR_INVALID_OBJECT;
    FATFS& fs = *fp->fs;
    if (FRESULT r = flushFileBuffer(*fp); r != FR_OK)
        return r;
    if (fp->modified) {
        if (FRESULT r = moveWindow(fs, fp->dirSector); r != FR_OK)
            return r;
        std::uint8_t* e = fs.win.data() + fp->dirOffset;
        setEntryCluster(fs, e, fp->startCluster);
        st32(e + DIR_FileSize, fp->fsize);
        e[DIR_Attr] |= AM_ARC;
        const std::uint32_t t = get_fattime();
        st16(e + DIR_WrtTime, static_cast<std::uint16_t>(t));
        st16(e + DIR_WrtDate, static_cast<std::uint16_t>(t >> 16));
        st16(e + DIR_LstAccDate, static_cast<std::uint16_t>(t >> 16));
        fs.winDirty = true;
        fp->modified = false;
    }
    return syncFs(fs);
}

FRESULT f_close(FIL* fp)
{
    if (!validFile(fp))
        return FR_INVALID_OBJECT;
    const FRESULT r = (fp->flags & FA_WRITE) ? f_sync(fp) : FR_OK;
    fp->fs = nullptr;
    return r;
}

FRESULT f_lseek(FIL* fp, std::uint32_t position)
{
    if (!validFile(fp))
        return FR_INVALID_OBJECT;
    FATFS& fs = *fp->fs;
    if (position > fp->fsize) {
        if (!(fp->flags & FA_WRITE)) {
            position = fp->fsize;
        } else {
            // Extending: the gap is written with zeros so no old media content shows through.
            if (FRESULT r = f_lseek(fp, fp->fsize); r != FR_OK)
                return r;
            static const std::vector<std::uint8_t> zeros(8192, 0);
            while (fp->fptr < position) {
                unsigned done = 0;
                const unsigned n =
                    std::min<std::uint32_t>(position - fp->fptr, static_cast<std::uint32_t>(zeros.size()));
                if (FRESULT r = f_write(fp, zeros.data(), n, &done); r != FR_OK)
                    return r;
                if (done != n)
                    return FR_DENIED;
            }
            return FR_OK;
        }
    }
    const std::uint32_t cb = clusterBytes(fs);
    std::uint32_t cluster = 0;
    // The walk from the first cluster marks the chain anew, up to the cluster of the position;
    // a walk that fails leaves the file as it was.
    ChainMarks passed;
    if (position > 0) {
        cluster = fp->startCluster;
        if (FRESULT r = checkChainStep(fs, (position - 1) / cb); r != FR_OK)
            return r;
        for (std::uint32_t steps = (position - 1) / cb;; --steps) {
            if (cluster < 2 || cluster >= fs.clusterEnd || !passed.mark(cluster))
                return FR_INT_ERR;
            if (steps == 0)
                break;
            std::uint32_t next = 0;
            if (FRESULT r = nextCluster(fs, cluster, next); r != FR_OK)
                return r;
            if (next == 0)
                return FR_INT_ERR;
            cluster = next;
        }
    }
    fp->fptr = position;
    fp->cluster = cluster;
    fp->passed = std::move(passed);
    return FR_OK;
}

} // namespace Fat
