// A FAT volume image, held in a host file (read and written in place) or in memory, presented
// as a volume with files and directories. Each volume registers with the FAT module under the
// lowest free drive number 0..9 for its whole life; at most ten volumes exist at a time.
//
// Sectors are 512 bytes: sector n of an image lies at byte n * 512.
// Threading: the volume table is process-wide and unguarded; one thread at a time.
// Files and iterators must not outlive their volume.
#pragma once

#include "Filesystem/Fat/FatModule.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace Vermila
{

class FatFS
{
  public:
    class File
    {
      public:
        ~File();
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        // Bytes read at the current position (at most 4 GiB - 1 per call); 0 on an error or
        // once closed.
        std::uint32_t read(void* buffer, unsigned long long count);
        // Bytes written at the current position; 0 on an error or once closed.
        std::uint32_t write(const void* buffer, unsigned long long count);
        // The new position, or 0 on an error. Seeking past the end of a file extends it with
        // zeros.
        unsigned long long seek(unsigned long long position);
        unsigned long long size() const;
        void close();
        // Why the last read, write or seek that returned 0 failed: FR_INT_ERR for a damaged
        // cluster chain (a loop, a free or out-of-range link), FR_DISK_ERR for the media; FR_OK
        // while none has failed.
        Fat::FRESULT error() const { return mError; }

      private:
        friend class FatFS;
        File() = default;
        std::unique_ptr<Fat::FIL> mFile;
        Fat::FRESULT mError = Fat::FR_OK;
    };

    class iterator
    {
      public:
        explicit iterator(const std::string& modulePath);
        ~iterator();
        iterator(iterator&&) noexcept;
        iterator& operator=(iterator&&) noexcept;

        // Reads the next entry; the end flag is set at the end of the directory or on an error.
        iterator& operator++();
        bool isEnd() const { return mEnd; }
        // FR_OK when the iteration ended at the end of the directory; otherwise why the directory
        // could not be opened or read on: FR_NO_PATH (no such directory), FR_NO_FILESYSTEM (no
        // FAT volume), FR_INT_ERR (a damaged boot sector or directory chain), FR_DISK_ERR.
        Fat::FRESULT error() const { return mError; }
        // The entry's 8.3 name, "NAME.EXT".
        std::string fileName() const;
        bool isDir() const;
        bool isFile() const { return !isDir(); }
        std::uint32_t fileSize() const;
        // The first cluster of the directory being read (the FAT12/16 root directory: 0). Two
        // iterators over the same directory give the same value, whatever path opened them.
        std::uint32_t directoryCluster() const;

      private:
        struct Record {
            Fat::DIR dir;
            Fat::FILINFO info;
        };
        bool mEnd = false;
        Fat::FRESULT mError = Fat::FR_OK;
        std::unique_ptr<Record> mRecord;
    };

    // File-backed volume over an existing host file, opened "rb+". Throws AssertException when
    // the file cannot be opened or all ten drive numbers are taken. `streamBuffer`, when not 0,
    // is the size of the host file's buffer: a walk that reads the volume in order (an unpack)
    // reads a run of small files with one system call, where the C library's own buffer of about
    // a block takes one per file; a volume written in place does better with that one.
    explicit FatFS(const char* path, std::size_t streamBuffer = 0);
    // Memory volume over the caller's bytes, which must outlive it.
    FatFS(unsigned char* image, unsigned long long size);
    // Memory volume over a new zero-filled image of size bytes that the volume owns.
    explicit FatFS(unsigned long long size);
    ~FatFS();
    FatFS(const FatFS&) = delete;
    FatFS& operator=(const FatFS&) = delete;

    // Reads the whole host file into a new memory volume that owns its image; null when the
    // file cannot be read, is 4 GiB or more, or no drive number is free.
    static FatFS* load(const std::string& path);

    std::string buildFilename(const char* name) const;
    bool format();
    File* open(const char* name);
    // Opens an existing file, as open(), that may share no cluster with the other files opened
    // with the same marks: reading (or writing) from its start, it marks each cluster of its
    // chain there as it reaches it, and a cluster marked already, by another of those files or by
    // its own chain, is a damaged chain (FR_INT_ERR). The marks must outlive the file.
    File* open(const char* name, Fat::ChainMarks& used);
    // As open() and open(name, used), for reading only: a file with the read-only attribute
    // opens as well, and write() on the handle returns 0 (FR_DENIED).
    File* openForReading(const char* name);
    File* openForReading(const char* name, Fat::ChainMarks& used);
    File* create(const char* name);
    bool mkdir(const char* name);
    iterator readDir(const char* name);
    // Writes the image to a host file, replacing it atomically. A file-backed volume writes its
    // host file's contents. False when nothing could be written.
    bool save(const std::string& path);

    // How many FAT and directory sectors the module keeps in memory for this volume (at least 1;
    // Fat::kDefaultCacheSectors unless set). Past it the cache is written back and emptied, so a
    // small bound makes that happen often, as on large volumes.
    void setCacheSectors(std::size_t sectors);

    unsigned char* getBuffer() { return mImage; }
    unsigned long long getBufferSize() const { return mImageSize; }
    int diskNumber() const { return mDiskNumber; }

    // Whole sectors from the host file or the memory image; false for sectors outside the image.
    bool rawRead(void* buffer, unsigned int sector, unsigned int count);
    bool rawWrite(const void* buffer, unsigned int sector, unsigned int count);
    // Disk control codes of the module: 0 sync, 1 sector count (u32), 2 sector size (u16),
    // 3 erase block size (u32, in sectors: 1, the images have no erase blocks). Always true.
    bool ioctl(unsigned char command, void* answer);

    // The volume registered under a drive number, or null (disk callbacks).
    static FatFS* instance(int drive);

  private:
    void init();
    File* openExisting(const char* name, std::uint8_t mode);
    unsigned long long imageBytes();
    // Positions the host file for a read or a write at offset. The stream is repositioned only
    // when it is elsewhere or changes direction (which C requires), so that runs of sectors go
    // through the stream's buffer instead of one seek and one system call each.
    enum class Io : unsigned char { None, Read, Write };
    bool seekFile(unsigned long long offset, Io io);

    std::size_t mStreamBuffer = 0;
    std::unique_ptr<char[]> mIoBuffer; // outlives the stream, which the destructor closes
    std::FILE* mpFile = nullptr;
    std::string mFileName;
    signed char mDiskNumber = -1;
    bool mOwnsImage = false;
    unsigned char* mImage = nullptr;
    unsigned long long mImageSize = 0;
    unsigned long long mFileSize = 0;    // of the host file, taken when it is opened
    unsigned long long mFilePos = ~0ULL; // the stream's position, ~0 when unknown
    Io mLastIo = Io::None;
    std::unique_ptr<Fat::FATFS> mWorkArea;

    static std::array<FatFS*, Fat::kVolumes> sInstances;
};

} // namespace Vermila
