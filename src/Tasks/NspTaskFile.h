// The NSP file and directory commands (message 16). The requests carry no handle: read,
// write, seek, size and close act on the device's open file, directory read and close on its
// open listing.
//
// Records (little-endian):
//   NspFile  0 u32 mode (FileOpen: 1 write, 0 read; 0 elsewhere)  4 name + NUL (field of 256)
//            data size name length + 5
//   NspData  0 u32 offset (0)  4 u32 length  8 the bytes (at most 1024); data size 8 + length
//   NspPos   0 u32 address  4 u32 length: read request, read answer header (data at 8), seek
//            request (address = position, length 0), size answer (length = size)
//   NspDirectory  0 u32 entries in this answer  4 u32 flags (bit 0: last answer)  8 entries:
//            u32 attributes (0x02: directory), u32 name length, the name, a NUL
#pragma once

#include "Tasks/NspTask.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Task::NSP
{

constexpr NspMsgSubId kSubIdDirectoryCreate = static_cast<NspMsgSubId>(11);
constexpr std::uint32_t kNspDataSize = 1024;

// A request that names a file or directory. A name of 256 characters or more does not fit the
// name field: the run ends with TASK_RESULT_ERROR and nothing is sent.
class NspNameTask : public NspCommandTask
{
  public:
    NspNameTask(NspMsgSubId subId, std::string name, TaskDevice* device);
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;

  protected:
    virtual std::uint32_t modeWord() const { return 0; }
    std::string mName;
};

class FileOpen : public NspNameTask
{
  public:
    FileOpen(const std::string& fileName, bool write, TaskDevice* device)
        : NspNameTask(NSP_MSG_SUBID_FILE_OPEN, fileName, device), mWrite(write)
    {
    }
    const char* getName() const override { return "NSP::FileOpen"; }

  protected:
    std::uint32_t modeWord() const override { return mWrite ? 1 : 0; }

  private:
    bool mWrite;
};

class FileDelete : public NspNameTask
{
  public:
    FileDelete(const std::string& fileName, TaskDevice* device)
        : NspNameTask(NSP_MSG_SUBID_FILE_DELETE, fileName, device)
    {
    }
    const char* getName() const override { return "NSP::FileDelete"; }
};

class DirectoryOpen : public NspNameTask
{
  public:
    DirectoryOpen(const std::string& path, TaskDevice* device)
        : NspNameTask(NSP_MSG_SUBID_FILE_DIRECTORY_OPEN, path, device)
    {
    }
    const char* getName() const override { return "NSP::DirectoryOpen"; }
};

class DirectoryCreate : public NspNameTask
{
  public:
    DirectoryCreate(const std::string& path, TaskDevice* device)
        : NspNameTask(kSubIdDirectoryCreate, path, device)
    {
    }
    const char* getName() const override { return "NSP::DirectoryCreate"; }
};

// Reads `size` bytes of the open file in requests of at most the device's maximum packet data
// length; each answer's address says where its bytes go.
class FileRead : public NspTask
{
  public:
    FileRead(std::uint32_t size, TaskDevice* device);
    const char* getName() const override { return "NSP::FileRead"; }
    TaskResult runTask() override;
    bool processResponsePacket(NspPacket& packet) override;

    // Copies min(capacity, byte count) bytes; returns how many.
    std::uint32_t getData(void* destination, std::uint32_t capacity) const;
    std::uint32_t getSize() const { return mSize; }

  private:
    std::uint32_t mSize;
    std::vector<std::uint8_t> mpData;
    std::uint32_t mChunkRoom = 0;
    std::uint32_t mReadRemaining;
    std::uint32_t mReadSoFar = 0;
    bool mNextRequest = false;
};

// Writes one block (copied) to the open file. A block above 1024 bytes does not fit NspData:
// the run ends with TASK_RESULT_ERROR and nothing is sent.
class FileWrite : public NspCommandTask
{
  public:
    FileWrite(const std::uint8_t* data, std::uint32_t size, TaskDevice* device);
    const char* getName() const override { return "NSP::FileWrite"; }
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;

  private:
    std::uint32_t mSize;
    std::vector<std::uint8_t> mBlock;
};

class FileSeek : public NspCommandTask
{
  public:
    FileSeek(std::uint32_t position, TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_SEEK, device), mPosition(position)
    {
    }
    const char* getName() const override { return "NSP::FileSeek"; }
    void preparePacket(NspPacket& packet) override;

  private:
    std::uint32_t mPosition;
};

class FileClose : public NspCommandTask
{
  public:
    explicit FileClose(TaskDevice* device) : NspCommandTask(NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_CLOSE, device)
    {
    }
    const char* getName() const override { return "NSP::FileClose"; }
};

class DirectoryClose : public NspCommandTask
{
  public:
    explicit DirectoryClose(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_DIRECTORY_CLOSE, device)
    {
    }
    const char* getName() const override { return "NSP::DirectoryClose"; }
};

class FileSize : public NspCommandTask
{
  public:
    explicit FileSize(TaskDevice* device) : NspCommandTask(NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_SIZE, device)
    {
    }
    const char* getName() const override { return "NSP::FileSize"; }
    bool processResponsePacket(NspPacket& packet) override;
    std::uint32_t getSize() const { return mSize; }

  private:
    std::uint32_t mSize = 0;
};

class DirectoryRead : public NspTask
{
  public:
    struct DirEntry {
        std::uint32_t attributes = 0;
        std::string name;
    };
    static constexpr std::uint32_t kAttributeDirectory = 0x02;

    explicit DirectoryRead(TaskDevice* device) : NspTask(NSP_MSG_ID_FILE, device) {}
    const char* getName() const override { return "NSP::DirectoryRead"; }
    TaskResult runTask() override;
    bool processResponsePacket(NspPacket& packet) override;
    const std::vector<DirEntry>& getEntries() const { return mEntries; }

    // The entries of one answer's data; false (nothing appended) when the announced entries
    // run past the data. `last` receives bit 0 of the flags.
    static bool parseEntries(std::span<const std::uint8_t> payload, std::vector<DirEntry>& entries,
                             bool& last);

  private:
    std::vector<DirEntry> mEntries;
    bool mNextRequest = false;
};

} // namespace Task::NSP
