// The NSP file-system sector commands (message 15): mount a drive, read or write one 512-byte
// sector, and the sparse read that answers with the next sector holding data. Drive 0 is the
// device's SD card, drive 1 its external flash.
//
// Records in the packet data area, little-endian:
//   NspFilesystemSector (8 bytes)   u32 drive, u32 sector
//   NspFilesystemData (524 bytes)   u32 drive, u32 sector, u32 flags, 512 bytes of sector data
//                                   (sparse-read answer: flags bit 0 = end of disk; the
//                                   answer may carry fewer than 512 sector bytes)
//
// Threading: each task runs on the thread that calls runTask().
#pragma once

#include "Tasks/NspTask.h"

#include <array>
#include <cstdint>

namespace Task::NSP
{

constexpr std::uint32_t kFilesystemSectorSize = 512;
constexpr std::uint32_t kFilesystemDataHeadSize = 12;

class FilesystemMount : public NspCommandTask
{
  public:
    FilesystemMount(int drive, TaskDevice* device);
    // The request carries the drive number as an 8-byte NspFilesystemSector {drive, 0}, so the
    // device receives the drive it is asked to mount.
    void preparePacket(NspPacket& packet) override;

  private:
    int mDrive;
};

class FilesystemSectorRead : public NspTask
{
  public:
    FilesystemSectorRead(std::uint32_t drive, std::uint32_t sector, TaskDevice* device);
    void preparePacket(NspPacket& packet) override;
    // An acknowledged answer of sub-id 2 must carry the whole 524-byte NspFilesystemData; a
    // shorter one ends the task with TASK_RESULT_ERROR instead of leaving stale bytes.
    bool processResponsePacket(NspPacket& packet) override;
    // Copies min(capacity, 512) bytes; returns the count copied.
    std::uint32_t getData(void* destination, std::uint32_t capacity) const;

  private:
    std::uint32_t mDrive;
    std::uint32_t mSector;
    std::array<std::uint8_t, kFilesystemSectorSize> mBuffer{};
};

class FilesystemSparseSectorRead : public NspTask
{
  public:
    FilesystemSparseSectorRead(std::uint32_t drive, std::uint32_t sector, TaskDevice* device);
    void preparePacket(NspPacket& packet) override;
    // Sector bytes the answer does not carry read 0xFF; more than 512 are cut.
    bool processResponsePacket(NspPacket& packet) override;
    std::uint32_t getData(void* destination, std::uint32_t capacity) const;
    // The sector the answer belongs to (the requested one until answered).
    std::uint32_t getSector() const { return mSector; }
    bool isEndOfDisk() const { return mEndOfDisk; }

  private:
    std::uint32_t mDrive;
    std::uint32_t mSector;
    bool mEndOfDisk = false;
    std::array<std::uint8_t, kFilesystemSectorSize> mBuffer{};
};

class FilesystemSectorWrite : public NspCommandTask
{
  public:
    // The first min(size, 512) bytes of data, padded with 0xFF.
    FilesystemSectorWrite(std::uint32_t drive, std::uint32_t sector, const std::uint8_t* data,
                          std::uint32_t size, TaskDevice* device);
    // The flags word is sent as 0.
    void preparePacket(NspPacket& packet) override;

  private:
    std::uint32_t mDrive;
    std::uint32_t mSector;
    std::array<std::uint8_t, kFilesystemSectorSize> mBuffer{};
};

} // namespace Task::NSP
