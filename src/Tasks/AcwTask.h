// The ACW command tasks: the task base, the chunked RAM and EEPROM reads (commands 2 and 5),
// the EEPROM write (6), the write enable (7) and the dive-profile reads (8 first, 9 next).
//
// Same shape as the ZAR tasks (ZarTask.h) with ACW packets: register for the command byte with
// the device's AcwHost, send through its ACW layer, poll on the caller's thread. Requests wait
// 2000 milliseconds (scaled by the dive-link settings, Duraridev/Protocol/DiveTiming.h); the
// ACW layer pauses after every answer it receives, which sets much of a transfer's pace.
//
// The empty copy of the last answer that the host routes after every poll (AcwPacket::closing)
// finishes the write enable like any answer; the reads, the write and the profile reads ignore
// it, so a profile read ends only at a real answer of fewer than 32 bytes.
//
// Threading: the caller's thread only.
#pragma once

#include "Duraridev/Protocol/AcwProtocol.h"
#include "Tasks/DeviceTask.h"

#include <cstdint>
#include <memory>

namespace Duraridev
{
class AcwHost;
}

namespace Task
{

class AcwTask : public DeviceTask
{
  public:
    AcwTask(Duraridev::AcwMsgId id, TaskDevice* device);

    // Throws AssertException when the device has no ACW host.
    void startTask() override;
    void endTask() override;
    TaskResult runTask() override;
    const char* getName() const override { return "AcwTask"; }

    virtual void preparePacket(Duraridev::AcwPacket& packet);
    virtual bool processResponsePacket(Duraridev::AcwPacket& packet) = 0;
    virtual bool processPacket(Duraridev::AcwPacket& packet);

    bool poll();
    bool transmitPacket(Duraridev::AcwPacket& packet);
    static bool processPacketCB(void* task, Duraridev::AcwPacket& packet,
                                std::shared_ptr<Duraridev::AcwHost> host);

    Duraridev::AcwMsgId getMsgId() const { return mId; }
    std::shared_ptr<Duraridev::AcwHost> getHost() const { return mpHost; }

    static constexpr std::uint32_t kRequestTimeout = 2000;

  protected:
    Duraridev::AcwMsgId mId;
    std::shared_ptr<Duraridev::AcwHost> mpHost;
};

namespace ACW
{

// Chunks of 27 bytes, one transmission each (a missed answer ends the read with
// TASK_RESULT_ERROR_TIMEOUT). Request: address high, low, count in bytes 1..3. The address
// travels as 16 bits: a range past 0xFFFF is refused before anything is sent. An answer with
// more bytes than remain ends the task with TASK_RESULT_ERROR.
class ReadMemory : public AcwTask
{
  public:
    static constexpr std::uint32_t kChunk = 27;

    ReadMemory(Duraridev::AcwMsgId id, std::uint32_t address, std::uint32_t size, TaskDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(Duraridev::AcwPacket& packet) override;
    std::uint32_t getData(void* destination, std::uint32_t capacity) const;

  protected:
    std::uint32_t mAddress;
    std::uint32_t mChunkSize = kChunk;
    std::uint32_t mReadRemaining;
    std::uint32_t mReadSize;
    std::uint32_t mBufferPos = 0;
    std::unique_ptr<std::uint8_t[]> mpOutBuffer;
    bool mSendNext = false;
};

// Chunks of 27 bytes. The device acknowledges each with the count it took in byte 3; a chunk
// counts only when that is the count sent.
class WriteMemory : public AcwTask
{
  public:
    WriteMemory(Duraridev::AcwMsgId id, std::uint32_t address, const std::uint8_t* data, std::uint32_t size,
                TaskDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(Duraridev::AcwPacket& packet) override;
    virtual void setEncryption(bool encryption) { mEncryption = encryption; }

  protected:
    std::uint32_t mAddress;
    std::uint32_t mChunkSize = ReadMemory::kChunk;
    std::uint32_t mWriteRemaining = 0;
    std::uint32_t mWritePos = 0;
    std::unique_ptr<std::uint8_t[]> mpInBuffer;
    std::uint32_t mInBufferSize;
    bool mSendNext = false;
    bool mEncryption = false;
};

// One dive profile of at most 8192 bytes, in pieces of up to 32 bytes; a piece of fewer than 32
// bytes (the empty answer included) completes it. A profile longer than the buffer ends the
// task with TASK_RESULT_ERROR. While it runs the host's connection time-out is 90000
// milliseconds, afterwards 4000 (both scaled).
class ReadProfile : public AcwTask
{
  public:
    static constexpr std::uint32_t kProfileSize = 8192;
    static constexpr std::uint32_t kPiece = 32;

    // The reference is accepted and not used.
    ReadProfile(Duraridev::AcwMsgId id, int& profile, TaskDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(Duraridev::AcwPacket& packet) override;
    // Copies the profile bytes and returns their count; `capacity` must hold them (8192 does).
    std::uint32_t getData(void* destination, std::uint32_t capacity) const;

  protected:
    std::uint32_t mBufferPos = 0;
    std::uint32_t mReadSize = kProfileSize;
    std::unique_ptr<std::uint8_t[]> mpOutBuffer;
    bool mSendNext = false;
};

class ReadRam : public ReadMemory
{
  public:
    ReadRam(std::uint32_t address, std::uint32_t size, TaskDevice* device)
        : ReadMemory(Duraridev::ACW_MSG_ID_READ_RAM, address, size, device)
    {
    }
    const char* getName() const override { return "ACW::ReadRam"; }
};

class ReadEeprom : public ReadMemory
{
  public:
    ReadEeprom(std::uint32_t address, std::uint32_t size, TaskDevice* device)
        : ReadMemory(Duraridev::ACW_MSG_ID_READ_EEPROM, address, size, device)
    {
    }
    const char* getName() const override { return "ACW::ReadEeprom"; }
};

class WriteEeprom : public WriteMemory
{
  public:
    WriteEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t size, TaskDevice* device)
        : WriteMemory(Duraridev::ACW_MSG_ID_WRITE_EEPROM, address, data, size, device)
    {
    }
    const char* getName() const override { return "ACW::WriteEEPROM"; }
};

// Command 7 with the marker 0xA5; finished by any answer to command 7.
class WriteEnable : public AcwTask
{
  public:
    explicit WriteEnable(TaskDevice* device);
    const char* getName() const override { return "ACW::WriteEnable"; }
    void preparePacket(Duraridev::AcwPacket& packet) override;
    bool processResponsePacket(Duraridev::AcwPacket& packet) override;
};

class ReadFirstProfile : public ReadProfile
{
  public:
    ReadFirstProfile(int& profile, TaskDevice* device)
        : ReadProfile(Duraridev::ACW_MSG_ID_FIRST_PROFILE, profile, device)
    {
    }
    const char* getName() const override { return "ACW::ReadFirstProfile"; }
};

class ReadNextProfile : public ReadProfile
{
  public:
    ReadNextProfile(int& profile, TaskDevice* device)
        : ReadProfile(Duraridev::ACW_MSG_ID_NEXT_PROFILE, profile, device)
    {
    }
    const char* getName() const override { return "ACW::ReadNextProfile"; }
};

} // namespace ACW
} // namespace Task
