/*
 * Adds files to a zip archive through minizip, opening and closing the archive anew for every
 * file. addFileToArchive probes whether the archive exists to pick create or append mode, dates
 * the entry with filetime, derives the entry name from the path, opens one entry, copies the file
 * into it in 16 KiB chunks, then closes the entry and the archive. Every failure is logged and
 * passed through setStatus, which keeps the latest non-zero code, so a later success never hides
 * an earlier failure. addDirectoryToArchive lists a directory and feeds each regular file to
 * addFileToArchive, stopping at the first non-zero status.
 */
#include "Common/Zipper.h"

#include "Common/debug.h"

#include <minizip/zip.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace Zipper
{

namespace
{

constexpr std::size_t kCopyBufferSize = 16384;

struct FileCloser {
    void operator()(std::FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};

} // namespace

// `when` stays 0 for "-" and for a failed stat, so the entry then gets the epoch in local time. A
// trailing slash is dropped before stat, so "logs/" is looked up as "logs".
unsigned long filetime(const char* path, tm_zip_s* date, unsigned long* /*dosDate*/)
{
    unsigned long found = 0;
    std::time_t when = 0;
    if (std::strcmp(path, "-") != 0) {
        // The whole path is used: cutting it (as fixed-size name buffers do) could read the
        // time of another file. Only a trailing '/' is dropped.
        std::string name(path);
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        struct stat st {
        };
        if (::stat(name.c_str(), &st) == 0) {
            when = st.st_mtime;
            found = 1;
        }
    }
    std::tm local{};
    ::localtime_r(&when, &local);
    date->tm_sec = static_cast<uInt>(local.tm_sec);
    date->tm_min = static_cast<uInt>(local.tm_min);
    date->tm_hour = static_cast<uInt>(local.tm_hour);
    date->tm_mday = static_cast<uInt>(local.tm_mday);
    date->tm_mon = static_cast<uInt>(local.tm_mon);
    date->tm_year = static_cast<uInt>(local.tm_year);
    return found;
}

Zipper::Zipper(const std::string& archivePath) : mArchivePath(archivePath) {}

Zipper::~Zipper() = default;

// For example, from status 0, setStatus(-1) gives -1, and a later setStatus(0) still returns -1.
int Zipper::setStatus(int code)
{
    if (code != 0)
        mStatus = code;
    return mStatus;
}

int Zipper::addFileToArchive(const std::string& filePath)
{
    // Add to an existing archive, create a missing one. The trial open only tests existence.
    int mode = APPEND_STATUS_CREATE;
    // When the archive exists but mAppend is false, it is opened in create mode, just like a
    // missing archive.
    if (std::FILE* probe = std::fopen(mArchivePath.c_str(), "rb")) {
        if (mAppend)
            mode = APPEND_STATUS_ADDINZIP;
        std::fclose(probe);
    }
    zipFile zf = zipOpen64(mArchivePath.c_str(), mode);
    if (!zf)
        DBG_ERROR("Error opening/creating zip file: %s. mode=%d", mArchivePath.c_str(), mode);

    zip_fileinfo info;
    std::memset(&info, 0, sizeof info);
    filetime(filePath.c_str(), &info.tmz_date, &info.dosDate);

    // "/logs/a.txt" becomes "logs/a.txt" after the leading separator is dropped, then "a.txt" when
    // mBaseNameOnly is set. Only one leading '/' or '\\' is removed.
    std::string entryName = filePath;
    if (!entryName.empty() && (entryName.front() == '/' || entryName.front() == '\\'))
        entryName.erase(0, 1);
    if (mBaseNameOnly)
        entryName = std::filesystem::path(entryName).filename().string();

    // Level 0 selects method 0 (stored), and any other level selects deflate. The negative window
    // bits request raw deflate data, as zip entries hold. An empty password passes null, which
    // leaves the entry unencrypted.
    int err =
        zipOpenNewFileInZip3_64(zf, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                mCompressionLevel != 0 ? Z_DEFLATED : 0, mCompressionLevel, 0, -MAX_WBITS, 8,
                                Z_DEFAULT_STRATEGY, mPassword.empty() ? nullptr : mPassword.c_str(), 0, 0);

    std::unique_ptr<std::FILE, FileCloser> in;
    // Whether the entry opened is kept apart from `err`, because `err` is overwritten by the copy
    // loop. The input file is opened only once an entry exists; if that open fails, the entry is
    // still open and is handled below.
    const bool entryOpen = err == ZIP_OK;
    if (!entryOpen) {
        DBG_ERROR("error in opening %s in zipfile", filePath.c_str());
    } else {
        in.reset(std::fopen(filePath.c_str(), "rb"));
        if (!in) {
            err = -1;
            DBG_ERROR("error in opening %s for reading", filePath.c_str());
        }
    }

    // If the buffer cannot be had, the input is closed and the archive is closed with no entry
    // close. The status becomes ZIP_INTERNALERROR.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
    if (!buffer) {
        DBG_ERROR("Error allocating memory");
        in.reset();
        if (zf)
            zipClose(zf, nullptr);
        return setStatus(ZIP_INTERNALERROR);
    }

    if (entryOpen && in) {
        std::size_t got = 0;
        // For a 40000-byte file, the reads return 16384, 16384 and 7232. The third read sets
        // end-of-file, so the loop stops after three writes.
        do {
            err = ZIP_OK;
            got = std::fread(buffer.get(), 1, kCopyBufferSize, in.get());
            if (got > 0 && zipWriteInFileInZip(zf, buffer.get(), static_cast<unsigned>(got)) < 0) {
                err = ZIP_ERRNO;
                DBG_ERROR("error in writing %s in the zipfile", filePath.c_str());
                break;
            }
            // A read error is a failure of the add, not an end of file: the entry would
            // otherwise hold a silently truncated copy.
            if (got < kCopyBufferSize && std::ferror(in.get())) {
                err = -1;
                DBG_ERROR("error in reading %s", filePath.c_str());
                break;
            }
            if (std::feof(in.get()))
                break;
        } while (err == ZIP_OK && got > 0);
    }

    if (entryOpen) {
        in.reset();
        // Any negative code, such as ZIP_ERRNO from a failed write, is reported as -1.
        // zipCloseFileInZip runs only for a complete copy.
        if (err < 0) {
            err = -1; // the entry is closed with the archive
        } else {
            err = zipCloseFileInZip(zf);
            if (err != ZIP_OK)
                DBG_ERROR("error in closing %s in the zipfile", filePath.c_str());
        }
    }

    // A close failure becomes the result only when nothing failed earlier, so the first failure's
    // code is the one kept.
    const int closeErr = zipClose(zf, nullptr);
    if (closeErr != ZIP_OK) {
        DBG_ERROR("error in closing %s", mArchivePath.c_str());
        // The central directory may be missing: the archive is not usable, so the add failed.
        if (err == ZIP_OK)
            err = closeErr;
    }
    // On success `err` is 0, which leaves any earlier failure in the status.
    return setStatus(err);
}

bool Zipper::addDirectoryToArchive(const std::string& directoryPath)
{
    namespace fs = std::filesystem;
    const fs::path dir(directoryPath);
    std::error_code ec;
    if (!fs::exists(dir, ec) || !fs::is_directory(dir))
        return true;

    // The directory is fully listed before any file is added to the archive.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir))
        entries.push_back(entry.path());

    for (const auto& path : entries) {
        if (!fs::is_regular_file(path))
            continue;
        // The status is kept across calls, so a failure from before this call also stops the loop
        // at the first file.
        if (addFileToArchive(path.string()) != 0) {
            DBG_ERROR("TuvaroDeviceServiceImplementation::addDirectoryToArchive: can not add log file %s",
                      path.string().c_str());
            return false;
        }
    }
    return true;
}

} // namespace Zipper
