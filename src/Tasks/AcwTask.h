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

#include "Duraridev/Protocol/AcwHost.h"
#include "Duraridev/Protocol/AcwProtocol.h"
#include "Tasks/DiveTask.h"

#include <cstdint>
#include <memory>

namespace Task
{

class AcwTask : public DiveTask<Duraridev::AcwPacket, Duraridev::AcwHost, Duraridev::AcwMsgId>
{
  public:
    AcwTask(Duraridev::AcwMsgId id, TaskDevice* device);
    const char* getName() const override { return "AcwTask"; }

    static constexpr std::uint32_t kRequestTimeout = 2000;

  protected:
    std::uint32_t requestTimeout() const override { return kRequestTimeout; }
};

namespace ACW
{

// Chunks of 27 bytes, one transmission each (a missed answer ends the read with
// TASK_RESULT_ERROR_TIMEOUT). Request: address high, low, count in bytes 1..3.
class ReadMemory : public DiveReadMemory<AcwTask>
{
  public:
    static constexpr std::uint32_t kChunk = 27;

    using DiveReadMemory::DiveReadMemory;
    bool processResponsePacket(Duraridev::AcwPacket& packet) override;

  protected:
    std::uint32_t firstChunkSize() const override { return kChunk; }
    std::uint32_t chunkTimeout() const override { return kRequestTimeout; }
    void layoutRequest(Duraridev::AcwPacket& packet) override;
    void beforeTransfer() override;
};

// Chunks of 27 bytes. The device acknowledges each with the count it took in byte 3; a chunk
// counts only when that is the count sent.
class WriteMemory : public DiveWriteMemory<AcwTask>
{
  public:
    using DiveWriteMemory::DiveWriteMemory;
    bool processResponsePacket(Duraridev::AcwPacket& packet) override;

  protected:
    std::uint32_t firstChunkSize() const override { return ReadMemory::kChunk; }
    std::uint32_t chunkTimeout() const override { return kRequestTimeout; }
    void layoutRequest(Duraridev::AcwPacket& packet, std::uint32_t address, const std::uint8_t* bytes,
                       std::uint32_t n) override;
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

ZIB_DIVE_READ_TASK(ReadRam, ReadMemory, Duraridev::ACW_MSG_ID_READ_RAM, "ACW::ReadRam");
ZIB_DIVE_READ_TASK(ReadEeprom, ReadMemory, Duraridev::ACW_MSG_ID_READ_EEPROM, "ACW::ReadEeprom");
ZIB_DIVE_WRITE_TASK(WriteEeprom, WriteMemory, Duraridev::ACW_MSG_ID_WRITE_EEPROM, "ACW::WriteEEPROM");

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
