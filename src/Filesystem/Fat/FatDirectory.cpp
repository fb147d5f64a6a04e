// FAT module: directories, short (8.3) names, opening and creating entries.
#include "Filesystem/Fat/FatInternal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

namespace Fat
{

using namespace detail;

namespace detail
{

FRESULT dirSeek(DIR& dp, std::uint32_t index)
{
    FATFS& fs = *dp.fs;
    dp.index = index;
    dp.cluster = dp.startCluster;
    if (dp.startCluster == 0) {
        if (fs.type == FatType::Fat32)
            return FR_INT_ERR;
        if (index >= fs.rootEntries)
            return FR_INT_ERR;
        dp.sector = fs.rootBase + index / kEntriesPerSector;
        return FR_OK;
    }
    const std::uint32_t perCluster = fs.sectorsPerCluster * kEntriesPerSector;
    for (std::uint32_t steps = index / perCluster; steps > 0; --steps) {
        std::uint32_t next = 0;
        if (FRESULT r = nextCluster(fs, dp.cluster, next); r != FR_OK)
            return r;
        if (next == 0)
            return FR_INT_ERR;
        dp.cluster = next;
    }
    if (dp.cluster < 2 || dp.cluster >= fs.clusterEnd)
        return FR_INT_ERR;
    dp.sector = clusterToSector(fs, dp.cluster) + (index % perCluster) / kEntriesPerSector;
    return FR_OK;
}

// Moves to the next entry; FR_NO_FILE at the end of the directory. With stretch, a cluster
// directory grows by a zeroed cluster instead.
FRESULT dirNext(DIR& dp, bool stretch)
{
    FATFS& fs = *dp.fs;
    const std::uint32_t index = dp.index + 1;
    if (index >= kMaxDirEntries)
        return stretch ? FR_DENIED : FR_NO_FILE;
    if (index % kEntriesPerSector == 0) {
        if (dp.startCluster == 0) {
            if (index >= fs.rootEntries)
                return stretch ? FR_DENIED : FR_NO_FILE;
            ++dp.sector;
        } else if ((index / kEntriesPerSector) % fs.sectorsPerCluster == 0) {
            // A directory has no more clusters than the volume: more means a loop in its chain.
            if (index / kEntriesPerSector / fs.sectorsPerCluster >= fs.clusterEnd - 2)
                return FR_INT_ERR;
            std::uint32_t next = 0;
            if (FRESULT r = nextCluster(fs, dp.cluster, next); r != FR_OK)
                return r;
            if (next == 0) {
                if (!stretch)
                    return FR_NO_FILE;
                next = createChain(fs, dp.cluster);
                if (next == 0)
                    return FR_DENIED;
                if (next == kFatDiskError)
                    return FR_DISK_ERR;
                if (next < 2)
                    return FR_INT_ERR;
                if (FRESULT r = zeroSectors(fs, clusterToSector(fs, next), fs.sectorsPerCluster); r != FR_OK)
                    return r;
            }
            dp.cluster = next;
            dp.sector = clusterToSector(fs, next);
        } else {
            ++dp.sector;
        }
    }
    dp.index = index;
    return FR_OK;
}

std::uint8_t* dirEntry(DIR& dp)
{
    return dp.fs->win.data() + (dp.index % kEntriesPerSector) * kDirEntrySize;
}

} // namespace detail

namespace
{

constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

// "NAME.EXT" of a short entry as stored; 0x05 in the first byte stands for 0xE5.
void shortDisplayName(const std::uint8_t* e, char (&out)[13])
{
    unsigned n = 0;
    for (unsigned i = 0; i < 8 && e[i] != ' '; ++i)
        out[n++] = static_cast<char>(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
    if (e[8] != ' ') {
        out[n++] = '.';
        for (unsigned i = 8; i < 11 && e[i] != ' '; ++i)
            out[n++] = static_cast<char>(e[i]);
    }
    out[n] = 0;
}

bool isLongNameEntry(const std::uint8_t* e)
{
    return (e[DIR_Attr] & 0x3F) == AM_LFN;
}

// The entries a name can stand for: short entries that are neither deleted nor volume labels.
// Long-name entries that other tools wrote are passed over; the short name is the one shown.
bool isNamedEntry(const std::uint8_t* e)
{
    return e[0] != kDeleted && !isLongNameEntry(e) && !(e[DIR_Attr] & AM_VOL);
}

// Reads entries from dp's position up to the next named entry; FR_NO_FILE at the end.
FRESULT readEntry(DIR& dp)
{
    for (;;) {
        if (FRESULT r = moveWindow(*dp.fs, dp.sector); r != FR_OK)
            return r;
        const std::uint8_t* e = dirEntry(dp);
        if (e[0] == 0)
            return FR_NO_FILE;
        if (isNamedEntry(e))
            return FR_OK;
        if (FRESULT r = dirNext(dp, false); r != FR_OK)
            return r;
    }
}

// The names of the large directory last searched on each drive, so that a look-up in it (and
// every create looks its name up first) costs the same whatever the number of entries. The
// index is built by one extra pass over a directory whose look-up passed kIndexFrom entries,
// kept up to date by registerName (the only way names enter a directory: the module removes
// none) and forgotten when the volume changes or goes (mount, format, unregistering). It holds
// positions only, so the cache emptied for room (moveWindow), also in the middle of a pass,
// leaves it whole. A miss is trusted, so an index is valid only once it holds every entry of its
// directory. An index found stale (an entry not where it says, as on images whose files overlap
// their directories) is dropped, and the directory is scanned.
constexpr std::uint32_t kIndexFrom = 64;

struct EntryPos {
    std::uint32_t index = 0, cluster = 0, sector = 0;
};

struct DirIndex {
    bool valid = false;
    std::uint32_t startCluster = 0;
    std::unordered_map<std::string, EntryPos> names; // the 11 name bytes
    bool full = false; // no free entry left: a new name grows the directory from `last`
    EntryPos free;     // the first free entry (deleted or never used), unless full
    EntryPos last;     // the last entry, when full
};
std::array<DirIndex, kVolumes> s_index;

EntryPos positionOf(const DIR& dp)
{
    return EntryPos{dp.index, dp.cluster, dp.sector};
}

void moveTo(DIR& dp, const EntryPos& p)
{
    dp.index = p.index;
    dp.cluster = p.cluster;
    dp.sector = p.sector;
}

std::string nameKey(const std::uint8_t* key)
{
    return std::string(reinterpret_cast<const char*>(key), 11);
}

// One pass over the whole directory of dir into the drive's index, which is left invalid when
// the pass fails. The index is built aside and installed whole at the end, so no reference to
// the drive's slot is held across the window moves of the pass.
void buildIndex(DIR dir)
{
    s_index[dir.fs->drive] = DirIndex{};
    DirIndex x;
    if (dirSeek(dir, 0) != FR_OK)
        return;
    bool haveFree = false;
    for (;;) {
        if (moveWindow(*dir.fs, dir.sector) != FR_OK)
            return;
        const std::uint8_t* e = dirEntry(dir);
        if (e[0] == 0 || e[0] == kDeleted) {
            if (!haveFree) {
                x.free = positionOf(dir);
                haveFree = true;
            }
            if (e[0] == 0)
                break;
        } else if (isNamedEntry(e)) {
            x.names.emplace(nameKey(e), positionOf(dir));
        }
        const FRESULT r = dirNext(dir, false);
        if (r == FR_NO_FILE) {
            x.full = !haveFree;
            x.last = positionOf(dir);
            break;
        }
        if (r != FR_OK)
            return;
    }
    x.startCluster = dir.startCluster;
    x.valid = true;
    s_index[dir.fs->drive] = std::move(x);
}

// The look-up of key through the index of dp's directory: true with r set when the index
// answered, dp placed as findInDir places it.
bool findInIndex(DIR& dp, const std::uint8_t* key, FRESULT& r)
{
    DirIndex& x = s_index[dp.fs->drive];
    if (!x.valid || x.startCluster != dp.startCluster)
        return false;
    const auto it = x.names.find(nameKey(key));
    if (it != x.names.end()) {
        moveTo(dp, it->second);
        if (moveWindow(*dp.fs, dp.sector) != FR_OK || std::memcmp(dirEntry(dp), key, 11) != 0 ||
            !isNamedEntry(dirEntry(dp))) {
            x = DirIndex{};
            return false;
        }
        r = FR_OK;
        return true;
    }
    if (x.full) {
        moveTo(dp, x.last);
        dp.freeIndex = kNoEntry;
    } else {
        moveTo(dp, x.free);
        dp.freeIndex = x.free.index;
    }
    r = FR_NO_FILE;
    return true;
}

// key was just written into dp's entry, which was never used before (wasUnused) or deleted.
void addToIndex(const DIR& dp, const std::uint8_t* key, bool wasUnused)
{
    {
        DirIndex& x = s_index[dp.fs->drive];
        if (!x.valid || x.startCluster != dp.startCluster)
            return;
        if (!wasUnused) {
            // A deleted entry was taken: the next free one may lie anywhere after it.
            x = DirIndex{};
            return;
        }
    }
    // Entries after a never-used one are never used either. The step may move the window, so
    // the index is looked at again after it.
    DIR next = dp;
    const FRESULT r = dirNext(next, false);
    DirIndex& x = s_index[dp.fs->drive];
    if (!x.valid || x.startCluster != dp.startCluster)
        return;
    x.names[nameKey(key)] = positionOf(dp);
    if (r == FR_OK) {
        x.full = false;
        x.free = positionOf(next);
    } else if (r == FR_NO_FILE) {
        x.full = true;
        x.last = positionOf(dp);
    } else {
        x = DirIndex{};
    }
}

// The search of findInDir, entry by entry from the start; see findInDir.
FRESULT scanDir(DIR& dp, const std::uint8_t* key);

// Looks for the short entry key in the directory dp: through its index, or in one pass over
// its entries (which indexes a large directory). On FR_OK the entry is in the window. On
// FR_NO_FILE dp.freeIndex holds the first entry that a new name may take (deleted or never
// used), or kNoEntry when the directory is full and dp stands on its last entry.
FRESULT findInDir(DIR& dp, const std::uint8_t* key)
{
    dp.freeIndex = kNoEntry;
    if (FRESULT r = FR_OK; findInIndex(dp, key, r))
        return r;
    const FRESULT r = scanDir(dp, key);
    if ((r == FR_OK || r == FR_NO_FILE) && dp.index >= kIndexFrom) {
        buildIndex(dp);
        // The entry found is read from the window.
        if (FRESULT m = moveWindow(*dp.fs, dp.sector); m != FR_OK)
            return m;
    }
    return r;
}

FRESULT scanDir(DIR& dp, const std::uint8_t* key)
{
    dp.freeIndex = kNoEntry;
    if (FRESULT r = dirSeek(dp, 0); r != FR_OK)
        return r;
    for (;;) {
        if (FRESULT r = moveWindow(*dp.fs, dp.sector); r != FR_OK)
            return r;
        // The rest of this sector's entries, then on to the next sector.
        const std::uint8_t* sector = dp.fs->win.data();
        for (std::uint32_t k = dp.index % kEntriesPerSector;; ++k, ++dp.index) {
            const std::uint8_t* e = sector + k * kDirEntrySize;
            if (e[0] == 0) {
                if (dp.freeIndex == kNoEntry)
                    dp.freeIndex = dp.index;
                return FR_NO_FILE;
            }
            if (e[0] == kDeleted) {
                if (dp.freeIndex == kNoEntry)
                    dp.freeIndex = dp.index;
            } else if (std::memcmp(e, key, 11) == 0 && isNamedEntry(e)) {
                return FR_OK;
            }
            if (k == kEntriesPerSector - 1)
                break;
        }
        if (FRESULT r = dirNext(dp, false); r != FR_OK)
            return r;
    }
}

// The 11-byte short entry name of one path component: at most eight characters, optionally a
// dot and at most three more, lower-case letters stored upper-case; "." and ".." give the names
// of a subdirectory's own entries. False for anything else (there are no long file names).
bool makeShortKey(const std::string& name, std::uint8_t* key)
{
    std::memset(key, ' ', 11);
    if (name == "." || name == "..") {
        std::memcpy(key, name.data(), name.size());
        return true;
    }
    const std::size_t dot = name.find('.');
    const std::size_t base = dot == std::string::npos ? name.size() : dot;
    const std::size_t ext = dot == std::string::npos ? 0 : name.size() - dot - 1;
    if (base == 0 || base > 8 || ext > 3 || (dot != std::string::npos && ext == 0))
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i == dot)
            continue;
        const auto c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", static_cast<char>(c)))
            return false;
        key[i < dot ? i : 8 + (i - dot - 1)] =
            (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
    }
    if (key[0] == kDeleted)
        key[0] = 0x05;
    return true;
}

} // namespace

namespace detail
{

void forgetLookups(const FATFS& fs)
{
    s_index[fs.drive] = DirIndex{};
}

FRESULT followPath(FATFS& fs, const char* path, DIR& dp, bool& isRoot, std::uint8_t* lastKey)
{
    dp = DIR{};
    dp.fs = &fs;
    dp.startCluster = rootCluster(fs);
    isRoot = false;
    while (*path == '/' || *path == '\\')
        ++path;
    if (*path == 0) {
        isRoot = true;
        return dirSeek(dp, 0);
    }
    for (;;) {
        std::string name;
        while (*path && *path != '/' && *path != '\\')
            name += *path++;
        while (*path == '/' || *path == '\\')
            ++path;
        const bool last = *path == 0;
        while (!name.empty() && (name.back() == ' ' || name.back() == '.') && name != "." && name != "..")
            name.pop_back();
        std::uint8_t key[11];
        if (!makeShortKey(name, key))
            return FR_INVALID_NAME;
        FRESULT r = findInDir(dp, key);
        if (r == FR_NO_FILE) {
            if (!last)
                return FR_NO_PATH;
            std::memcpy(lastKey, key, 11);
            return FR_NO_FILE;
        }
        if (r != FR_OK)
            return r;
        if (last)
            return FR_OK;
        const std::uint8_t* e = dirEntry(dp);
        if (!(e[DIR_Attr] & AM_DIR))
            return FR_NO_PATH;
        std::uint32_t c = entryCluster(fs, e);
        if (c == 0)
            c = rootCluster(fs);
        else if (c < 2 || c >= fs.clusterEnd)
            return FR_INT_ERR;
        dp = DIR{};
        dp.fs = &fs;
        dp.startCluster = c;
    }
}

FRESULT registerName(DIR& dp, const std::uint8_t* key)
{
    if (key[0] == '.')
        return FR_INVALID_NAME;
    if (dp.freeIndex != kNoEntry) {
        if (dp.index != dp.freeIndex) {
            if (FRESULT r = dirSeek(dp, dp.freeIndex); r != FR_OK)
                return r;
        }
    } else if (FRESULT r = dirNext(dp, true); r != FR_OK) {
        return r;
    }
    if (FRESULT r = moveWindow(*dp.fs, dp.sector); r != FR_OK)
        return r;
    std::uint8_t* e = dirEntry(dp);
    const bool wasUnused = e[0] == 0;
    std::memset(e, 0, kDirEntrySize);
    std::memcpy(e, key, 11);
    dp.fs->winDirty = true;
    addToIndex(dp, key, wasUnused);
    // addToIndex may have moved the window on.
    return moveWindow(*dp.fs, dp.sector);
}

} // namespace detail

namespace
{

void stampEntry(std::uint8_t* e, std::uint8_t attr)
{
    const std::uint32_t t = get_fattime();
    e[DIR_Attr] = attr;
    st16(e + DIR_CrtTime, static_cast<std::uint16_t>(t));
    st16(e + DIR_CrtDate, static_cast<std::uint16_t>(t >> 16));
    st16(e + DIR_WrtTime, static_cast<std::uint16_t>(t));
    st16(e + DIR_WrtDate, static_cast<std::uint16_t>(t >> 16));
    st16(e + DIR_LstAccDate, static_cast<std::uint16_t>(t >> 16));
}

} // namespace

FRESULT f_open(FIL* fp, const char* path, std::uint8_t mode)
{
    if (!fp)
        return FR_INVALID_OBJECT;
    fp->fs = nullptr;
    FATFS* fs = nullptr;
    if (FRESULT r = findVolume(path, &fs); r != FR_OK)
        return r;
    mode &= FA_READ | FA_WRITE | FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS;
    // A trailing separator names a directory, never a file.
    const std::size_t len = std::strlen(path);
    if (len > 0 && (path[len - 1] == '/' || path[len - 1] == '\\'))
        return FR_INVALID_NAME;
    DIR dp;
    bool isRoot = false;
    std::uint8_t lastKey[11];
    FRESULT r = followPath(*fs, path, dp, isRoot, lastKey);
    if (r == FR_OK && isRoot)
        return FR_INVALID_NAME;
    const bool create = mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS);
    if (r == FR_NO_FILE && create) {
        if (!(mode & FA_WRITE))
            return FR_DENIED;
        if (r = registerName(dp, lastKey); r != FR_OK)
            return r;
        stampEntry(dirEntry(dp), AM_ARC);
        fs->winDirty = true;
        if (r = syncFs(*fs); r != FR_OK)
            return r;
        // The entry is read below from the window, which the sync may have moved to the FSInfo
        // sector.
        if (r = moveWindow(*fs, dp.sector); r != FR_OK)
            return r;
    } else if (r != FR_OK) {
        return r;
    } else {
        if (mode & FA_CREATE_NEW)
            return FR_EXIST;
        std::uint8_t* e = dirEntry(dp);
        if (e[DIR_Attr] & AM_DIR)
            return FR_NO_FILE;
        if ((mode & FA_WRITE) && (e[DIR_Attr] & AM_RDO))
            return FR_DENIED;
        if (mode & FA_CREATE_ALWAYS) {
            const std::uint32_t old = entryCluster(*fs, e);
            setEntryCluster(*fs, e, 0);
            st32(e + DIR_FileSize, 0);
            fs->winDirty = true;
            if (old != 0) {
                if (r = removeChain(*fs, old); r != FR_OK)
                    return r;
            }
            if (r = syncFs(*fs); r != FR_OK)
                return r;
            if (r = moveWindow(*fs, dp.sector); r != FR_OK)
                return r;
        }
    }
    const std::uint8_t* e = dirEntry(dp);
    *fp = FIL{};
    fp->fs = fs;
    fp->flags = mode & (FA_READ | FA_WRITE);
    fp->dirSector = dp.sector;
    fp->dirOffset = (dp.index % kEntriesPerSector) * kDirEntrySize;
    fp->startCluster = entryCluster(*fs, e);
    fp->fsize = ld32(e + DIR_FileSize);
    return FR_OK;
}

FRESULT f_mkdir(const char* path)
{
    FATFS* fs = nullptr;
    if (FRESULT r = findVolume(path, &fs); r != FR_OK)
        return r;
    DIR dp;
    bool isRoot = false;
    std::uint8_t lastKey[11];
    FRESULT r = followPath(*fs, path, dp, isRoot, lastKey);
    if (r == FR_OK)
        return FR_EXIST;
    if (r != FR_NO_FILE)
        return r;
    const std::uint32_t parent = dp.startCluster;
    const std::uint32_t cluster = createChain(*fs, 0);
    if (cluster == 0)
        return FR_DENIED;
    if (cluster == kFatDiskError)
        return FR_DISK_ERR;
    if (cluster < 2)
        return FR_INT_ERR;
    r = zeroSectors(*fs, clusterToSector(*fs, cluster), fs->sectorsPerCluster);
    if (r == FR_OK)
        r = moveWindow(*fs, clusterToSector(*fs, cluster));
    if (r == FR_OK) {
        std::uint8_t* dot = fs->win.data();
        std::memset(dot, ' ', 11);
        dot[0] = '.';
        stampEntry(dot, AM_DIR);
        setEntryCluster(*fs, dot, cluster);
        std::uint8_t* dotdot = dot + kDirEntrySize;
        std::memcpy(dotdot, dot, kDirEntrySize);
        dotdot[1] = '.';
        setEntryCluster(*fs, dotdot, parent == rootCluster(*fs) ? 0 : parent);
        fs->winDirty = true;
        r = registerName(dp, lastKey);
    }
    if (r != FR_OK) {
        removeChain(*fs, cluster);
        syncFs(*fs);
        return r;
    }
    std::uint8_t* e = dirEntry(dp);
    stampEntry(e, AM_DIR);
    setEntryCluster(*fs, e, cluster);
    fs->winDirty = true;
    return syncFs(*fs);
}

FRESULT f_opendir(DIR* dp, const char* path)
{
    if (!dp)
        return FR_INVALID_OBJECT;
    dp->fs = nullptr;
    FATFS* fs = nullptr;
    if (FRESULT r = findVolume(path, &fs); r != FR_OK)
        return r;
    DIR found;
    bool isRoot = false;
    std::uint8_t lastKey[11];
    FRESULT r = followPath(*fs, path, found, isRoot, lastKey);
    if (r == FR_NO_FILE)
        return FR_NO_PATH;
    if (r != FR_OK)
        return r;
    std::uint32_t start = rootCluster(*fs);
    if (!isRoot) {
        const std::uint8_t* e = dirEntry(found);
        if (!(e[DIR_Attr] & AM_DIR))
            return FR_NO_PATH;
        start = entryCluster(*fs, e);
        if (start == 0)
            start = rootCluster(*fs);
    }
    *dp = DIR{};
    dp->fs = fs;
    dp->startCluster = start;
    r = dirSeek(*dp, 0);
    if (r != FR_OK)
        dp->fs = nullptr;
    return r;
}

FRESULT f_readdir(DIR* dp, FILINFO* info)
{
    if (!dp || !info || !dp->fs || dp->fs->type == FatType::None)
        return FR_INVALID_OBJECT;
    *info = FILINFO{};
    if (dp->sector == 0)
        return FR_OK; // already at the end
    FRESULT r = readEntry(*dp);
    if (r == FR_NO_FILE) {
        dp->sector = 0;
        return FR_OK;
    }
    if (r != FR_OK)
        return r;
    const std::uint8_t* e = dirEntry(*dp);
    shortDisplayName(e, info->fname);
    info->fattrib = e[DIR_Attr];
    info->fsize = ld32(e + DIR_FileSize);
    info->ftime = ld16(e + DIR_WrtTime);
    info->fdate = ld16(e + DIR_WrtDate);
    r = dirNext(*dp, false);
    if (r == FR_NO_FILE)
        dp->sector = 0;
    else if (r != FR_OK)
        return r;
    return FR_OK;
}

} // namespace Fat
