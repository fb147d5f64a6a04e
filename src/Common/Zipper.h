// Writing files into a zip archive, one entry per add.
//
// The archive is never held open between calls: each add opens it (creating it when it does
// not exist, adding to it when it does), writes one deflated entry (level 7) named by the
// file's last path component with the file's modification time in local time, and closes it.
// Failures are logged at ERROR and kept as a status: 0 while every add has succeeded, else the
// code of the latest failure (-1 input file unreadable, a write or read failed; -102 no
// archive handle; -104 no copy buffer; other negative minizip codes from the entry or the
// archive close). A successful add never clears the status.
//
// Threading: one thread per writer, one writer per archive path at a time.
#pragma once

#include <string>

struct tm_zip_s; // minizip's date record

namespace Zipper
{

class Zipper
{
  public:
    explicit Zipper(const std::string& archivePath);
    ~Zipper();

    // Adds the file as one entry; returns the status after the add.
    int addFileToArchive(const std::string& filePath);
    // Adds every regular file directly inside the directory (links followed, subdirectories
    // skipped), stopping at the first add that leaves a non-zero status; false then. A path
    // that does not exist or is not a directory adds nothing and gives true. Errors of the
    // listing itself leave as std::filesystem::filesystem_error.
    bool addDirectoryToArchive(const std::string& directoryPath);

    int getStatus() const { return mStatus; }
    // A non-zero code replaces the status; 0 leaves it. Returns the status.
    int setStatus(int code);

  private:
    int mStatus = 0;
    std::string mArchivePath;
    bool mAppend = true;
    int mCompressionLevel = 7;
    std::string mPassword; // empty: no encryption
    bool mBaseNameOnly = true;
};

// Fills `date` with the file's modification time in local time (seconds, minutes, hours, day,
// month 0-11, years since 1900) and returns 1; for "-" or a file whose status cannot be read,
// fills in time 0 (the epoch, local time) and returns 0. `dosDate` is not touched.
unsigned long filetime(const char* path, tm_zip_s* date, unsigned long* dosDate);

} // namespace Zipper
