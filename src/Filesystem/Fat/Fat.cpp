/*
 * Connects a FAT volume image, held in a host file or in memory, to a drive number of the FAT
 * module, and wraps the module's file and directory calls. Construction takes the lowest free slot
 * of the process-wide table and mounts a work area there. The module's disk callbacks at the end
 * find the volume by drive number and call rawRead, rawWrite and ioctl, which move whole 512-byte
 * sectors. For a host file, the stream's position and last direction are tracked so that
 * consecutive sector runs need no seek.
 */
#include "Filesystem/Fat/Fat.h"

#include "Common/AtomicFile.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Vermila
{

// Slot i points at the volume mounted as drive i and is null when free; init fills the lowest free
// slot and the destructor empties it.
std::array<FatFS*, Fat::kVolumes> FatFS::sInstances{};

namespace
{

// Unsigned long long, so sector * kSector is computed in 64 bits: sector 0x00800000 gives byte 4
// GiB instead of wrapping to 0.
constexpr unsigned long long kSector = Fat::kSectorSize;

} // namespace

FatFS::FatFS(const char* path, std::size_t streamBuffer)
    : mStreamBuffer(streamBuffer), mFileName(path ? path : "")
{
    init();
}

FatFS::FatFS(unsigned char* image, unsigned long long size) : mImage(image), mImageSize(size)
{
    init();
}

FatFS::FatFS(unsigned long long size) : mOwnsImage(true), mImageSize(size)
{
    mImage = new unsigned char[size]();
    try {
        init();
    } catch (...) {
        // A constructor that throws runs no destructor, so the owned image is freed here before
        // the exception goes on.
        delete[] mImage;
        throw;
    }
}

void FatFS::init()
{
    if (!mFileName.empty()) {
        mpFile = std::fopen(mFileName.c_str(), "rb+");
        VERMILA_ASSERT_THROW(mpFile);
        if (mStreamBuffer) {
            // The buffer is kept in mIoBuffer because the stream uses it until fclose, which the
            // destructor calls.
            mIoBuffer = std::make_unique_for_overwrite<char[]>(mStreamBuffer);
            std::setvbuf(mpFile, mIoBuffer.get(), _IOFBF, mStreamBuffer);
        } else {
            std::setvbuf(mpFile, nullptr, _IOFBF, 1 << 16);
        }
        // The image keeps its size: writes beyond its end are refused.
        mFileSize = imageBytes();
    }
    mDiskNumber = -1;
    // The lowest free slot wins: with drives 0 and 2 taken, this volume becomes drive 1.
    for (unsigned i = 0; i < sInstances.size(); ++i) {
        if (!sInstances[i]) {
            mDiskNumber = static_cast<signed char>(i);
            break;
        }
    }
    // The throw below leaves an object whose destructor never runs, so the file is closed here.
    if (mDiskNumber < 0 && mpFile) {
        std::fclose(mpFile);
        mpFile = nullptr;
    }
    VERMILA_ASSERT_THROW(mDiskNumber >= 0);
    sInstances[static_cast<unsigned>(mDiskNumber)] = this;
    mWorkArea = std::make_unique<Fat::FATFS>();
    // The slot is set before mounting, so any disk callback from here on finds this volume.
    Fat::f_mount(static_cast<std::uint8_t>(mDiskNumber), mWorkArea.get());
}

FatFS::~FatFS()
{
    if (mDiskNumber >= 0) {
        // Unmounting and clearing the slot come first, so disk callbacks for this drive number
        // fail instead of reaching the freed image or closed file.
        Fat::f_mount(static_cast<std::uint8_t>(mDiskNumber), nullptr);
        sInstances[static_cast<unsigned>(mDiskNumber)] = nullptr;
    }
    if (mOwnsImage)
        delete[] mImage;
    if (mpFile)
        std::fclose(mpFile);
}

FatFS* FatFS::instance(int drive)
{
    return drive >= 0 && static_cast<unsigned>(drive) < sInstances.size()
               ? sInstances[static_cast<unsigned>(drive)]
               : nullptr;
}

FatFS* FatFS::load(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    std::unique_ptr<unsigned char[]> image;
    unsigned long long size = 0;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long end = ok ? std::ftell(f) : -1;
    // An image of 4 GiB or more has sectors beyond the module's 32-bit sector numbers.
    ok = ok && end >= 0 && static_cast<unsigned long long>(end) < (1ULL << 32) &&
         std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        size = static_cast<unsigned long long>(end);
        image.reset(new (std::nothrow) unsigned char[size ? size : 1]);
        ok = image && std::fread(image.get(), 1, size, f) == size;
    }
    std::fclose(f);
    if (!ok) {
        DBG_ERROR("FatFS::load: cannot read %s", path.c_str());
        return nullptr;
    }
    FatFS* volume = nullptr;
    try {
        // This constructor does not own the image; ownership passes only after construction
        // succeeds, so when every drive number is taken the unique_ptr frees the image.
        volume = new FatFS(image.get(), size);
    } catch (const AssertException&) {
        return nullptr;
    }
    volume->mOwnsImage = true;
    // The name is set only after construction, so init took the memory path and did not open the
    // file.
    volume->mFileName = path;
    image.release();
    return volume;
}

std::string FatFS::buildFilename(const char* pFilename) const
{
    if (!pFilename)
        pFilename = "";
    VERMILA_ASSERT(strlen(pFilename) > 0);
    // On drive 2, "a/b.txt" and "/a/b.txt" both become "2:/a/b.txt", and "7:x" becomes "2:x",
    // dropping the caller's drive digit.
    std::string out = std::to_string(static_cast<int>(mDiskNumber)) + ":";
    const std::size_t len = std::strlen(pFilename);
    if (len >= 2 && pFilename[0] >= '0' && pFilename[0] <= '9' && pFilename[1] == ':') {
        out += pFilename + 2;
    } else {
        if (pFilename[0] != '/')
            out += '/';
        out += pFilename;
    }
    return out;
}

bool FatFS::format()
{
    const auto drive = static_cast<std::uint8_t>(mDiskNumber);
    const Fat::FRESULT r = Fat::f_mkfs(drive, 1, 0);
    // The work area is mounted again whatever f_mkfs returned.
    Fat::f_mount(drive, mWorkArea.get());
    if (r != Fat::FR_OK)
        DBG_ERROR("FatFS::format: the FAT module refused (%d)", static_cast<int>(r));
    return r == Fat::FR_OK;
}

FatFS::File* FatFS::openExisting(const char* name, std::uint8_t mode)
{
    // The unique_ptr frees the handle when f_open fails; on success the caller owns the returned
    // File.
    auto file = std::unique_ptr<File>(new File());
    file->mFile = std::make_unique<Fat::FIL>();
    if (Fat::f_open(file->mFile.get(), buildFilename(name).c_str(), mode) != Fat::FR_OK)
        return nullptr;
    return file.release();
}

FatFS::File* FatFS::open(const char* name)
{
    return openExisting(name, Fat::FA_READ | Fat::FA_WRITE);
}

FatFS::File* FatFS::open(const char* name, Fat::ChainMarks& used)
{
    File* file = open(name);
    if (file)
        file->mFile->used = &used;
    return file;
}

FatFS::File* FatFS::openForReading(const char* name)
{
    return openExisting(name, Fat::FA_READ);
}

FatFS::File* FatFS::openForReading(const char* name, Fat::ChainMarks& used)
{
    File* file = openForReading(name);
    if (file)
        file->mFile->used = &used;
    return file;
}

void FatFS::setCacheSectors(std::size_t sectors)
{
    mWorkArea->cacheSectors = std::max<std::size_t>(sectors, 1);
}

FatFS::File* FatFS::create(const char* name)
{
    auto file = std::unique_ptr<File>(new File());
    file->mFile = std::make_unique<Fat::FIL>();
    // FA_CREATE_ALWAYS makes a missing file, and empties an existing one by freeing its clusters;
    // a read-only file is refused.
    if (Fat::f_open(file->mFile.get(), buildFilename(name).c_str(), Fat::FA_WRITE | Fat::FA_CREATE_ALWAYS) !=
        Fat::FR_OK)
        return nullptr;
    return file.release();
}

bool FatFS::mkdir(const char* name)
{
    return Fat::f_mkdir(buildFilename(name).c_str()) == Fat::FR_OK;
}

FatFS::iterator FatFS::readDir(const char* name)
{
    return iterator(buildFilename(name));
}

bool FatFS::seekFile(unsigned long long offset, Io io)
{
    // No seek when the stream is already at offset and keeps its direction, or has done no I/O
    // since it was repositioned: a read of sector 8 right after sectors 6..7 needs no fseek.
    if (offset == mFilePos && (io == mLastIo || mLastIo == Io::None))
        return true;
    // The position is marked unknown before the seek, so a failed fseek leaves no position that
    // the next call would trust.
    mFilePos = ~0ULL;
    mLastIo = Io::None;
    if (offset > static_cast<unsigned long long>(std::numeric_limits<long>::max()) ||
        std::fseek(mpFile, static_cast<long>(offset), SEEK_SET) != 0)
        return false;
    mFilePos = offset;
    return true;
}

unsigned long long FatFS::imageBytes()
{
    if (!mpFile)
        return mImageSize;
    mFilePos = ~0ULL;
    mLastIo = Io::None;
    // The stream is flushed first so pending writes are counted; the seek to the end moves the
    // stream, which is why the tracked position was dropped above.
    if (std::fflush(mpFile) != 0 || std::fseek(mpFile, 0, SEEK_END) != 0)
        return 0;
    const long end = std::ftell(mpFile);
    return end > 0 ? static_cast<unsigned long long>(end) : 0;
}

bool FatFS::save(const std::string& path)
{
    if (Fat::f_syncdrive(static_cast<std::uint8_t>(mDiskNumber)) != Fat::FR_OK)
        return false;
    try {
        Util::AtomicFile out(path);
        if (mpFile) {
            // imageBytes left the tracked position unknown, so after these reads move the stream,
            // the next rawRead or rawWrite seeks again.
            const unsigned long long total = imageBytes();
            if (std::fseek(mpFile, 0, SEEK_SET) != 0)
                return false;
            std::vector<unsigned char> chunk(1 << 20);
            // The copy goes in 1 MiB chunks; a short read returns false before commit, so partial
            // output is never committed.
            for (unsigned long long done = 0; done < total;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), total - done));
                if (std::fread(chunk.data(), 1, n, mpFile) != n)
                    return false;
                out.write(chunk.data(), n);
                done += n;
            }
        } else if (mImageSize > 0) {
            out.write(mImage, mImageSize);
        }
        out.commit();
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("FatFS::save: %s", e.what());
        return false;
    }
}

bool FatFS::rawRead(void* buffer, unsigned int sector, unsigned int count)
{
    // For sector 3 and count 2, offset is 1536 and bytes 1024. The memory check compares bytes
    // with the room left after offset, so the sum cannot overflow.
    const unsigned long long offset = sector * kSector, bytes = count * kSector;
    if (!mpFile) {
        if (offset > mImageSize || bytes > mImageSize - offset)
            return false;
        std::memcpy(buffer, mImage + offset, bytes);
        return true;
    }
    if (!seekFile(offset, Io::Read))
        return false;
    if (std::fread(buffer, kSector, count, mpFile) != count) {
        // After a short read the stream position is unknown, so the next call repositions.
        mFilePos = ~0ULL;
        mLastIo = Io::None;
        return false;
    }
    mFilePos += bytes;
    mLastIo = Io::Read;
    return true;
}

bool FatFS::rawWrite(const void* buffer, unsigned int sector, unsigned int count)
{
    const unsigned long long offset = sector * kSector, bytes = count * kSector;
    if (!mpFile) {
        if (offset > mImageSize || bytes > mImageSize - offset)
            return false;
        std::memcpy(mImage + offset, buffer, bytes);
        return true;
    }
    // A file-backed image keeps its size: sectors beyond its end are refused, not appended.
    std::uint32_t sectors = 0;
    // The count comes from the size taken at open: a 1 MiB file has 2048 sectors, so sector 2047
    // with count 1 is written and sector 2048 with count 1 is refused.
    ioctl(Fat::GET_SECTOR_COUNT, &sectors);
    if (sector > sectors || count > sectors - sector)
        return false;
    if (!seekFile(offset, Io::Write))
        return false;
    const std::size_t w = std::fwrite(buffer, kSector, count, mpFile);
    VERMILA_ASSERT(w == count);
    if (w != count) {
        mFilePos = ~0ULL;
        mLastIo = Io::None;
        return false;
    }
    mFilePos += bytes;
    mLastIo = Io::Write;
    return true;
}

bool FatFS::ioctl(unsigned char command, void* answer)
{
    switch (command) {
    case Fat::CTRL_SYNC:
        if (mpFile)
            std::fflush(mpFile);
        break;
    case Fat::GET_SECTOR_COUNT: {
        // A memory volume answers with its image size, a file volume with the size recorded at
        // open; counts above 32 bits are capped at 0xFFFFFFFF.
        const unsigned long long sectors = (mpFile ? mFileSize : mImageSize) / kSector;
        const std::uint32_t n =
            static_cast<std::uint32_t>(std::min<unsigned long long>(sectors, 0xFFFFFFFFULL));
        std::memcpy(answer, &n, sizeof n);
        break;
    }
    case Fat::GET_SECTOR_SIZE: {
        const std::uint16_t n = Fat::kSectorSize;
        std::memcpy(answer, &n, sizeof n);
        break;
    }
    case Fat::GET_BLOCK_SIZE: {
        const std::uint32_t n = 1;
        std::memcpy(answer, &n, sizeof n);
        break;
    }
    default:
        break;
    }
    return true;
}

// File ---------------------------------------------------------------------------------------

FatFS::File::~File()
{
    close();
}

std::uint32_t FatFS::File::read(void* buffer, unsigned long long count)
{
    if (!mFile)
        return 0;
    unsigned done = 0;
    // Counts above 32 bits are cut to 0xFFFFFFFF bytes per call; the return value tells how much
    // was actually moved.
    const auto n = static_cast<unsigned>(std::min<unsigned long long>(count, 0xFFFFFFFFULL));
    const Fat::FRESULT r = Fat::f_read(mFile.get(), buffer, n, &done);
    // Only failures set mError and a later success does not clear it, so error() reports the last
    // failure.
    if (r != Fat::FR_OK)
        mError = r;
    return r == Fat::FR_OK ? done : 0;
}

std::uint32_t FatFS::File::write(const void* buffer, unsigned long long count)
{
    if (!mFile)
        return 0;
    unsigned done = 0;
    const auto n = static_cast<unsigned>(std::min<unsigned long long>(count, 0xFFFFFFFFULL));
    const Fat::FRESULT r = Fat::f_write(mFile.get(), buffer, n, &done);
    if (r != Fat::FR_OK)
        mError = r;
    return r == Fat::FR_OK ? done : 0;
}

unsigned long long FatFS::File::seek(unsigned long long position)
{
    if (!mFile || position > 0xFFFFFFFFULL)
        return 0;
    if (const Fat::FRESULT r = Fat::f_lseek(mFile.get(), static_cast<std::uint32_t>(position));
        r != Fat::FR_OK) {
        mError = r;
        return 0;
    }
    return mFile->fptr;
}

unsigned long long FatFS::File::size() const
{
    return mFile ? mFile->fsize : 0;
}

void FatFS::File::close()
{
    if (!mFile)
        return;
    Fat::f_close(mFile.get());
    mFile.reset();
}

// iterator -----------------------------------------------------------------------------------

FatFS::iterator::iterator(const std::string& modulePath) : mRecord(std::make_unique<Record>())
{
    // This only opens the directory: the record holds no entry until the first operator++, so
    // callers advance once before reading fileName. A failed open ends the iteration at once and
    // keeps its error.
    mError = Fat::f_opendir(&mRecord->dir, modulePath.c_str());
    mEnd = mError != Fat::FR_OK;
}

FatFS::iterator::~iterator() = default;
FatFS::iterator::iterator(iterator&&) noexcept = default;
FatFS::iterator& FatFS::iterator::operator=(iterator&&) noexcept = default;

FatFS::iterator& FatFS::iterator::operator++()
{
    if (mEnd)
        return *this;
    mError = Fat::f_readdir(&mRecord->dir, &mRecord->info);
    // f_readdir reports the end of the directory as FR_OK with an empty name, so after a normal
    // end error() stays FR_OK.
    if (mError != Fat::FR_OK || mRecord->info.fname[0] == 0)
        mEnd = true;
    return *this;
}

std::string FatFS::iterator::fileName() const
{
    return mRecord->info.fname;
}

bool FatFS::iterator::isDir() const
{
    return (mRecord->info.fattrib & Fat::AM_DIR) != 0;
}

std::uint32_t FatFS::iterator::fileSize() const
{
    return mRecord->info.fsize;
}

std::uint32_t FatFS::iterator::directoryCluster() const
{
    return mRecord->dir.startCluster;
}

} // namespace Vermila

// Disk callbacks of the FAT module: the drive number selects the volume.
namespace Fat
{

std::uint8_t disk_status(std::uint8_t)
{
    return 0;
}

std::uint8_t disk_initialize(std::uint8_t)
{
    return 0;
}

std::uint8_t disk_read(std::uint8_t drive, std::uint8_t* buffer, std::uint32_t sector, unsigned count)
{
    Vermila::FatFS* v = Vermila::FatFS::instance(drive);
    // Returns 0 on success, and 1 when no volume holds this drive number or the sectors lie
    // outside its image.
    return v && v->rawRead(buffer, sector, count) ? 0 : 1;
}

std::uint8_t disk_write(std::uint8_t drive, const std::uint8_t* buffer, std::uint32_t sector, unsigned count)
{
    Vermila::FatFS* v = Vermila::FatFS::instance(drive);
    return v && v->rawWrite(buffer, sector, count) ? 0 : 1;
}

std::uint8_t disk_ioctl(std::uint8_t drive, std::uint8_t command, void* answer)
{
    Vermila::FatFS* v = Vermila::FatFS::instance(drive);
    if (!v)
        return 1;
    v->ioctl(command, answer);
    return 0;
}

// A fixed date, 1 January 1980 00:00:00: images come out the same on every run, and no entry
// carries the invalid month 0.
std::uint32_t get_fattime()
{
    // The year minus 1980 goes from bit 25, the month from bit 21 and the day from bit 16, with
    // time 0 in the low half: 0x00210000.
    return (0u << 25) | (1u << 21) | (1u << 16);
}

} // namespace Fat
