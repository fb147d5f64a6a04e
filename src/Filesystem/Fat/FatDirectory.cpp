// FAT module: directories, long and short names, opening and creating entries.
#include "Filesystem/Fat/FatInternal.h"

#include <algorithm>
#include <cstring>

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

std::uint8_t shortNameSum(const std::uint8_t* name)
{
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 to UCS-2; false on malformed text or characters outside the basic plane.
bool toUcs2(const std::string& s, std::u16string& out)
{
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0;
        std::size_t n = 0;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            return false;
        }
        if (i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))))
            return false;
        out += static_cast<char16_t>(cp);
        i += n;
    }
    return true;
}

char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiUpper(a[i]) != asciiUpper(b[i]))
            return false;
    }
    return true;
}

// "NAME.EXT" of a short entry as stored (upper case); 0x05 in the first byte stands for 0xE5.
std::string shortDisplayName(const std::uint8_t* e)
{
    std::string name;
    for (int i = 0; i < 8 && e[i] != ' '; ++i)
        name += static_cast<char>(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
    if (e[8] != ' ') {
        name += '.';
        for (int i = 8; i < 11 && e[i] != ' '; ++i)
            name += static_cast<char>(e[i]);
    }
    return name;
}

// Collects long-name pieces while a directory is read in order.
struct LongNameCollector {
    std::u16string chars = std::u16string(260, u'\0');
    int expected = 0; // next order number expected; 0 when nothing (valid) is pending
    std::uint8_t sum = 0;
    bool complete = false;

    void reset()
    {
        expected = 0;
        complete = false;
    }
    void feed(const std::uint8_t* e)
    {
        const int order = e[0] & 0x3F;
        if (e[0] & 0x40) {
            if (order < 1 || order > 20) {
                reset();
                return;
            }
            std::fill(chars.begin(), chars.end(), u'\0');
            expected = order;
            sum = e[13];
            complete = false;
        }
        if (expected == 0 || order != expected || e[13] != sum) {
            reset();
            return;
        }
        static const unsigned offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (unsigned k = 0; k < 13; ++k)
            chars[(order - 1) * 13 + k] = static_cast<char16_t>(ld16(e + offsets[k]));
        --expected;
        complete = expected == 0;
    }
    // The long name belonging to the short entry e, or empty.
    std::string take(const std::uint8_t* e)
    {
        std::string out;
        if (complete && shortNameSum(e) == sum) {
            for (char16_t c : chars) {
                if (c == 0 || c == 0xFFFF)
                    break;
                appendUtf8(out, c);
            }
        }
        reset();
        return out;
    }
};

bool invalidLongChar(char16_t c)
{
    return c < 0x20 || (c < 0x80 && std::strchr("\"*/:<>?\\|\x7F", static_cast<char>(c)));
}

// Reads entries from dp's position until a short entry that is neither deleted nor a volume
// label; FR_NO_FILE at the end. longName receives its long name (or its short name).
FRESULT readEntry(DIR& dp, std::string& longName)
{
    LongNameCollector lfn;
    for (;;) {
        if (FRESULT r = moveWindow(*dp.fs, dp.sector); r != FR_OK)
            return r;
        const std::uint8_t* e = dirEntry(dp);
        if (e[0] == 0)
            return FR_NO_FILE;
        const std::uint8_t attr = e[DIR_Attr] & 0x3F;
        if (e[0] == kDeleted) {
            lfn.reset();
        } else if (attr == AM_LFN) {
            lfn.feed(e);
        } else if (attr & AM_VOL) {
            lfn.reset();
        } else {
            longName = lfn.take(e);
            if (longName.empty())
                longName = shortDisplayName(e);
            return FR_OK;
        }
        if (FRESULT r = dirNext(dp, false); r != FR_OK)
            return r;
    }
}

FRESULT findInDir(DIR& dp, const std::string& name)
{
    if (FRESULT r = dirSeek(dp, 0); r != FR_OK)
        return r;
    for (;;) {
        std::string entryName;
        if (FRESULT r = readEntry(dp, entryName); r != FR_OK)
            return r;
        if (sameName(entryName, name) || sameName(shortDisplayName(dirEntry(dp)), name))
            return FR_OK;
        if (FRESULT r = dirNext(dp, false); r != FR_OK)
            return r;
    }
}

// A short name made from a long one. lossy: characters were dropped or replaced, so a
// numbered tail is needed; caseFlags: 0x08/0x10 when base/extension were all lower case;
// mixedCase: a long entry is needed to keep the case.
struct ShortName {
    std::uint8_t bytes[11];
    bool lossy = false;
    bool mixedCase = false;
    std::uint8_t caseFlags = 0;
};

ShortName makeShortName(const std::u16string& name)
{
    ShortName sn;
    std::memset(sn.bytes, ' ', 11);
    std::size_t start = 0;
    while (start < name.size() && (name[start] == u'.' || name[start] == u' ')) {
        ++start;
        sn.lossy = true;
    }
    std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || dot < start)
        dot = name.size();
    auto fill = [&](std::size_t from, std::size_t to, unsigned at, unsigned width, std::uint8_t lowerFlag) {
        unsigned n = 0;
        bool upper = false, lower = false;
        for (std::size_t i = from; i < to; ++i) {
            char16_t c = name[i];
            if (c == u' ' || c == u'.') {
                sn.lossy = true;
                continue;
            }
            if (n == width) {
                sn.lossy = true;
                break;
            }
            char out;
            if (c >= 0x80 || std::strchr("+,;=[]", static_cast<char>(c))) {
                out = '_';
                sn.lossy = true;
            } else if (c >= 'a' && c <= 'z') {
                out = static_cast<char>(c - 'a' + 'A');
                lower = true;
            } else {
                if (c >= 'A' && c <= 'Z')
                    upper = true;
                out = static_cast<char>(c);
            }
            sn.bytes[at + n++] = static_cast<std::uint8_t>(out);
        }
        if (lower && upper)
            sn.mixedCase = true;
        else if (lower)
            sn.caseFlags |= lowerFlag;
    };
    fill(start, dot, 0, 8, 0x08);
    if (dot < name.size())
        fill(dot + 1, name.size(), 8, 3, 0x10);
    if (sn.bytes[0] == ' ') {
        sn.bytes[0] = '_';
        sn.lossy = true;
    }
    if (sn.bytes[0] == 0xE5)
        sn.bytes[0] = 0x05;
    return sn;
}

// Whether a short entry with these 11 bytes exists in the directory.
FRESULT shortNameExists(DIR dp, const std::uint8_t* bytes, bool& exists)
{
    exists = false;
    if (FRESULT r = dirSeek(dp, 0); r != FR_OK)
        return r;
    for (;;) {
        if (FRESULT r = moveWindow(*dp.fs, dp.sector); r != FR_OK)
            return r;
        const std::uint8_t* e = dirEntry(dp);
        if (e[0] == 0)
            return FR_OK;
        if (e[0] != kDeleted && (e[DIR_Attr] & 0x3F) != AM_LFN && std::memcmp(e, bytes, 11) == 0) {
            exists = true;
            return FR_OK;
        }
        if (FRESULT r = dirNext(dp, false); r != FR_OK)
            return r == FR_NO_FILE ? FR_OK : r;
    }
}

void addTail(std::uint8_t* bytes, const std::uint8_t* base, unsigned number)
{
    char tail[12];
    const int len = std::snprintf(tail, sizeof tail, "~%u", number);
    std::memcpy(bytes, base, 11);
    unsigned keep = 0;
    while (keep < 8 && base[keep] != ' ' && keep + static_cast<unsigned>(len) < 8)
        ++keep;
    for (unsigned i = keep; i < 8; ++i)
        bytes[i] = ' ';
    std::memcpy(bytes + keep, tail, static_cast<std::size_t>(len));
}

} // namespace

namespace detail
{

FRESULT followPath(FATFS& fs, const char* path, DIR& dp, bool& isRoot, std::string& lastName)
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
        if (name.empty() || name.size() > 255)
            return FR_INVALID_NAME;
        FRESULT r = findInDir(dp, name);
        if (r == FR_NO_FILE) {
            if (!last)
                return FR_NO_PATH;
            lastName = name;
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

FRESULT registerName(DIR& dp, const std::string& name)
{
    std::u16string wide;
    if (!toUcs2(name, wide) || wide.empty() || wide.size() > 255)
        return FR_INVALID_NAME;
    if (name == "." || name == "..")
        return FR_INVALID_NAME;
    for (char16_t c : wide) {
        if (invalidLongChar(c))
            return FR_INVALID_NAME;
    }
    ShortName sn = makeShortName(wide);
    bool exists = false;
    if (FRESULT r = shortNameExists(dp, sn.bytes, exists); r != FR_OK)
        return r;
    bool needLong = sn.lossy || sn.mixedCase || exists;
    if (sn.lossy || exists) {
        std::uint8_t base[11];
        std::memcpy(base, sn.bytes, 11);
        unsigned n = 1;
        for (; n < 1000000; ++n) {
            addTail(sn.bytes, base, n);
            if (FRESULT r = shortNameExists(dp, sn.bytes, exists); r != FR_OK)
                return r;
            if (!exists)
                break;
        }
        if (n == 1000000)
            return FR_DENIED;
    }
    const std::uint32_t longEntries = needLong ? static_cast<std::uint32_t>((wide.size() + 12) / 13) : 0;
    const std::uint32_t needed = longEntries + 1;

    // Find a run of free entries, growing the directory when needed.
    if (FRESULT r = dirSeek(dp, 0); r != FR_OK)
        return r;
    std::uint32_t run = 0, runStart = 0;
    for (;;) {
        if (FRESULT r = moveWindow(*dp.fs, dp.sector); r != FR_OK)
            return r;
        const std::uint8_t first = dirEntry(dp)[0];
        if (first == 0 || first == kDeleted) {
            if (run++ == 0)
                runStart = dp.index;
            if (run == needed)
                break;
        } else {
            run = 0;
        }
        if (FRESULT r = dirNext(dp, true); r != FR_OK)
            return r;
    }
    if (FRESULT r = dirSeek(dp, runStart); r != FR_OK)
        return r;
    const std::uint8_t sum = shortNameSum(sn.bytes);
    for (std::uint32_t order = longEntries; order >= 1; --order) {
        if (FRESULT r = moveWindow(*dp.fs, dp.sector); r != FR_OK)
            return r;
        std::uint8_t* e = dirEntry(dp);
        std::memset(e, 0, kDirEntrySize);
        e[0] = static_cast<std::uint8_t>(order | (order == longEntries ? 0x40 : 0));
        e[DIR_Attr] = AM_LFN;
        e[13] = sum;
        static const unsigned offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (unsigned k = 0; k < 13; ++k) {
            const std::size_t i = (order - 1) * 13 + k;
            const std::uint16_t c = i < wide.size() ? wide[i] : i == wide.size() ? 0 : 0xFFFF;
            st16(e + offsets[k], c);
        }
        dp.fs->winDirty = true;
        if (FRESULT r = dirNext(dp, false); r != FR_OK)
            return r == FR_NO_FILE ? FR_INT_ERR : r;
    }
    if (FRESULT r = moveWindow(*dp.fs, dp.sector); r != FR_OK)
        return r;
    std::uint8_t* e = dirEntry(dp);
    std::memset(e, 0, kDirEntrySize);
    std::memcpy(e, sn.bytes, 11);
    e[DIR_NTres] = needLong ? 0 : sn.caseFlags;
    dp.fs->winDirty = true;
    return FR_OK;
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
    std::string lastName;
    FRESULT r = followPath(*fs, path, dp, isRoot, lastName);
    if (r == FR_OK && isRoot)
        return FR_INVALID_NAME;
    const bool create = mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS);
    if (r == FR_NO_FILE && create) {
        if (!(mode & FA_WRITE))
            return FR_DENIED;
        if (r = registerName(dp, lastName); r != FR_OK)
            return r;
        stampEntry(dirEntry(dp), AM_ARC);
        fs->winDirty = true;
        if (r = syncFs(*fs); r != FR_OK)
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
    std::string lastName;
    FRESULT r = followPath(*fs, path, dp, isRoot, lastName);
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
        r = registerName(dp, lastName);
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
    std::string lastName;
    FRESULT r = followPath(*fs, path, found, isRoot, lastName);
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
    std::string longName;
    FRESULT r = readEntry(*dp, longName);
    if (r == FR_NO_FILE) {
        dp->sector = 0;
        return FR_OK;
    }
    if (r != FR_OK)
        return r;
    const std::uint8_t* e = dirEntry(*dp);
    const std::string shortName = shortDisplayName(e);
    std::snprintf(info->fname, sizeof info->fname, "%s", shortName.c_str());
    info->lfname = longName;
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
