// The NSP memory commands: chunked reads and writes and the erase of RAM (message id 5),
// internal flash (4), EEPROM (6) and external flash (7).
//
// Every chunk is a request of its own that the device acknowledges:
//   read request   data size 8      NspPos {first address of the chunk, chunk length}
//   read answer    data size 8 + n  NspPos {address of the bytes carried, n}, then n bytes
//   write request  data size 8 + n  NspPos {first address of the chunk, n}, then n bytes
//   erase request  data size 8      NspPos {address, length}
// A chunk is at most the device's maximum packet data length (1024 unless its query said
// otherwise), so that the position record and the chunk fit one 1044-byte data area. After an
// acknowledged chunk the next request goes out at once, without waiting for the time-out.
#pragma once

#include "Tasks/NspTask.h"

#include <cstdint>
#include <memory>

namespace Task::NSP
{

class ReadMemory : public NspTask
{
  public:
    ReadMemory(NspMsgId id, NspMsgSubId subId, std::uint32_t address, std::uint32_t size, TaskDevice* device);
    ReadMemory(NspMsgId id, std::uint32_t address, std::uint32_t size, TaskDevice* device);

    TaskResult runTask() override;
    bool processResponsePacket(NspPacket& packet) override;

    // Copies the bytes received so far (from the start of the read) into `destination`, at most
    // `size` of them, and returns how many were copied.
    std::uint32_t getData(void* destination, std::uint32_t size) const;

  protected:
    NspMsgSubId mSubId;
    std::uint32_t mAddress;
    std::uint32_t mChunkSize = 0;
    std::uint32_t mReadRemaining;
    std::uint32_t mReadSize;
    std::uint32_t mReadOffset = 0;
    std::unique_ptr<std::uint8_t[]> mpOutBuffer;
    std::uint16_t mLastPacketNumber = 0;
    bool mNextRequest = false;
};

class WriteMemory : public NspTask
{
  public:
    WriteMemory(NspMsgId id, std::uint32_t address, const std::uint8_t* data, std::uint32_t size,
                TaskDevice* device);

    TaskResult runTask() override;
    bool processResponsePacket(NspPacket& packet) override;

    // Marks every data packet NSP_FLAG_ENCRYPTED (the bytes go out as given). Before runTask().
    virtual void setEncryption(bool encryption) { mEncryption = encryption; }
    // Before runTask().
    virtual void setSubId(NspMsgSubId subId) { mSubId = subId; }

  protected:
    std::uint32_t mAddress;
    std::uint32_t mChunkSize = 0;
    std::uint32_t mWriteRemaining = 0;
    std::uint32_t mWriteOffset = 0;
    std::unique_ptr<std::uint8_t[]> mpInBuffer;
    std::uint32_t mInBufferSize;
    bool mNextRequest = false;
    bool mEncryption = false;
    NspMsgSubId mSubId = NSP_MSG_SUBID_WRITE;
};

class EraseMemory : public NspCommandTask
{
  public:
    EraseMemory(NspMsgId id, std::uint32_t address, std::uint32_t length, TaskDevice* device);

    const char* getName() const override { return "NSP::EraseMemory"; }
    void preparePacket(NspPacket& packet) override;

  protected:
    std::uint32_t mAddress;
    std::uint32_t mLength;
};

// The thin forms fix the message id (and the name in the log).
#define ZIB_NSP_READ_TASK(Class, MsgId, Name)                                                                \
    class Class : public ReadMemory                                                                          \
    {                                                                                                        \
      public:                                                                                                \
        Class(std::uint32_t address, std::uint32_t size, TaskDevice* device)                                 \
            : ReadMemory(MsgId, address, size, device)                                                       \
        {                                                                                                    \
        }                                                                                                    \
        const char* getName() const override { return Name; }                                                \
    }
#define ZIB_NSP_WRITE_TASK(Class, MsgId, Name)                                                               \
    class Class : public WriteMemory                                                                         \
    {                                                                                                        \
      public:                                                                                                \
        Class(std::uint32_t address, const std::uint8_t* data, std::uint32_t size, TaskDevice* device)       \
            : WriteMemory(MsgId, address, data, size, device)                                                \
        {                                                                                                    \
        }                                                                                                    \
        const char* getName() const override { return Name; }                                                \
    }

ZIB_NSP_READ_TASK(ReadRam, NSP_MSG_ID_RAM, "NSP::ReadRam");
ZIB_NSP_READ_TASK(ReadFlash, NSP_MSG_ID_FLASH, "NSP::ReadFlash");
ZIB_NSP_READ_TASK(ReadEeprom, NSP_MSG_ID_EEPROM, "NSP::ReadEeprom");
ZIB_NSP_READ_TASK(ReadExtFlash, NSP_MSG_ID_EXT_FLASH, "NSP::ReadExtFlash");
ZIB_NSP_WRITE_TASK(WriteEeprom, NSP_MSG_ID_EEPROM, "NSP::WriteEeprom");
ZIB_NSP_WRITE_TASK(WriteFlash, NSP_MSG_ID_FLASH, "NSP::WriteFlash");
ZIB_NSP_WRITE_TASK(WriteExtFlash, NSP_MSG_ID_EXT_FLASH, "NSP::WriteExtFlash");

#undef ZIB_NSP_READ_TASK
#undef ZIB_NSP_WRITE_TASK

class EraseFlash : public EraseMemory
{
  public:
    EraseFlash(std::uint32_t address, std::uint32_t length, TaskDevice* device)
        : EraseMemory(NSP_MSG_ID_FLASH, address, length, device)
    {
    }
    const char* getName() const override { return "NSP::EraseFlash"; }
};

// Erasing the external flash takes long: its default time-out is 60000 milliseconds.
class EraseExtFlash : public EraseMemory
{
  public:
    EraseExtFlash(std::uint32_t address, std::uint32_t length, TaskDevice* device)
        : EraseMemory(NSP_MSG_ID_EXT_FLASH, address, length, device)
    {
    }
    const char* getName() const override { return "NSP::EraseExtFlash"; }
    void preparePacket(NspPacket& packet) override;

    static constexpr std::uint32_t kDefaultEraseTimeout = 60000;
};

} // namespace Task::NSP
