// The ZAR command tasks: the task base, the one-byte status answer, the device query with its
// table of dive-computer models, the chunked memory read and write, the clock and the system
// commands. The dive settings commands are in ZarTaskSettings.h.
//
// A ZAR task registers itself with the device's ZarHost as the handler of its command id, sends
// its request through the host's ZAR layer, polls the host on its own thread until the answer
// has been handled, and repeats the request on each time-out until its retries run out (the
// default count of 5 allows four transmissions); the loops are those of DiveTask.h. Time-outs
// are the nominal ones scaled by the dive-link settings (Duraridev/Protocol/DiveTiming.h).
//
// "Size" below is the low message-size byte of an answer, data[i] the byte at packet offset
// 3 + i.
//
// Threading: everything runs on the thread that calls runTask(); the host has no thread.
#pragma once

#include "Duraridev/Protocol/NspDeviceInfo.h"
#include "Duraridev/Protocol/ZarHost.h"
#include "Duraridev/Protocol/ZarProtocol.h"
#include "Tasks/DiveTask.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <memory>

namespace Task
{

class ZarTask : public DiveTask<Duraridev::ZarPacket, Duraridev::ZarHost, Duraridev::ZarMsgId>
{
  public:
    ZarTask(Duraridev::ZarMsgId id, TaskDevice* device);
    const char* getName() const override { return "ZarTask"; }

    // setRetryCount(count), then resetRetries().
    void setRetryCounter(unsigned count);

    // Longest chunk of a memory transfer: an answer carries the 3 position bytes and the chunk
    // in at most 255 data bytes.
    static constexpr std::uint32_t kMaxChunk = 252;

  protected:
    std::uint32_t requestTimeout() const override { return 1000; }
    // Command 17 declares three data bytes, sent as zeros.
    void initRequest(Duraridev::ZarPacket& packet) override;
};

// A command answered by one status byte in data[0]: 1 is OK; anything else leaves the task
// running (the request goes out again at the next time-out). Answers to the sleep (11) and
// update-mode (17) commands end the task OK whatever they carry.
class ZarCommandTask : public ZarTask
{
  public:
    ZarCommandTask(Duraridev::ZarMsgId id, TaskDevice* device);
    const char* getName() const override { return "ZarCommandTask"; }
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;
};

namespace ZAR
{

// One row of the model table: the device ids of a model and what the query stores for it.
struct ZarModel {
    std::uint8_t ids[4];
    std::uint8_t idCount;
    const char* name;
    const char* logText;
    std::uint8_t serialOffset;
    std::uint32_t maxPacketDataLength;
};
// The 14 models the query knows, by device id.
const ZarModel* findZarModel(std::uint8_t deviceId);

// Command 15. Answer: data[0] device id, data[1..3] software major, minor, build. The record
// gets the model text (at most 16 characters are kept), the software version, the EEPROM offset
// of the serial number in the serial field's first byte and the maximum packet data length; for
// ids 16, 17, 19 and 20 the hardware major is the device id.
class QueryDevice : public ZarTask
{
  public:
    explicit QueryDevice(TaskDevice* device);
    const char* getName() const override { return "ZAR::QueryDevice"; }
    void preparePacket(Duraridev::ZarPacket& packet) override;
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;
    void getDeviceInfo(NspExtendedDeviceInfo& info) const { info = mDeviceInfo; }

  private:
    NspExtendedDeviceInfo mDeviceInfo;
};

// Chunked read. Request: size 3, data address high, address low, chunk length. Answer: size
// 3 + n, data[0..2] not examined, then n bytes. Chunks of the device's maximum packet data
// length, answers within 2000 milliseconds.
class ReadMemory : public DiveReadMemory<ZarTask>
{
  public:
    using DiveReadMemory::DiveReadMemory;
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;

  protected:
    std::uint32_t firstChunkSize() const override;
    std::uint32_t chunkTimeout() const override { return 2000; }
    void layoutRequest(Duraridev::ZarPacket& packet) override;
    void requestSent() override;
};

// Chunked write. Request: size 3 + n, data address high, address low, n, then n bytes. The
// device acknowledges with message size 3, normally carrying the chunk's address high, low and
// count; any answer of that size counts the chunk as written (one that does not echo the chunk
// is logged at DEBUG). Answers within 3000 milliseconds.
class WriteMemory : public DiveWriteMemory<ZarTask>
{
  public:
    using DiveWriteMemory::DiveWriteMemory;
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;

  protected:
    std::uint32_t firstChunkSize() const override;
    std::uint32_t chunkTimeout() const override { return 3000; }
    void layoutRequest(Duraridev::ZarPacket& packet, std::uint32_t address, const std::uint8_t* bytes,
                       std::uint32_t n) override;
};

ZIB_DIVE_READ_TASK(ReadRam, ReadMemory, Duraridev::ZAR_MSG_ID_READ_RAM, "ZAR::ReadRam");
ZIB_DIVE_READ_TASK(ReadEeprom, ReadMemory, Duraridev::ZAR_MSG_ID_READ_EEPROM, "ZAR::ReadEeprom");
ZIB_DIVE_WRITE_TASK(WriteEeprom, WriteMemory, Duraridev::ZAR_MSG_ID_WRITE_EEPROM, "ZAR::WriteEEPROM");

// Command 16: data year high, year low, month, day, hours, minutes, seconds.
class SetDateAndTime : public ZarCommandTask
{
  public:
    SetDateAndTime(const boost::gregorian::date& date, const boost::posix_time::time_duration& time,
                   TaskDevice* device);
    const char* getName() const override { return "ZAR::SetTime"; }
    void preparePacket(Duraridev::ZarPacket& packet) override;

  private:
    boost::posix_time::time_duration mTime;
    boost::gregorian::date mDate;
};

#define ZIB_ZAR_COMMAND_TASK(Class, MsgId, Name)                                                             \
    class Class : public ZarCommandTask                                                                      \
    {                                                                                                        \
      public:                                                                                                \
        explicit Class(TaskDevice* device) : ZarCommandTask(MsgId, device) {}                                \
        const char* getName() const override { return Name; }                                                \
    }

ZIB_ZAR_COMMAND_TASK(SystemReset, Duraridev::ZAR_MSG_ID_SYSTEM_RESET, "ZAR::SystemReset");
ZIB_ZAR_COMMAND_TASK(SystemSleep, Duraridev::ZAR_MSG_ID_SYSTEM_SLEEP, "ZAR::SystemSleep");
// Declares three data bytes, sent as zeros.
ZIB_ZAR_COMMAND_TASK(SystemUpdateMode, Duraridev::ZAR_MSG_ID_UPDATE_MODE, "ZAR::SystemUpdateMode");
ZIB_ZAR_COMMAND_TASK(AlgorithmReset, Duraridev::ZAR_MSG_ID_ALGORITHM_RESET, "ZAR::AlgorithmReset");
ZIB_ZAR_COMMAND_TASK(ClearHistMaxDep, Duraridev::ZAR_MSG_ID_CLEAR_HIST_MAX_DEP, "ZAR::ClearHistMaxDep");

#undef ZIB_ZAR_COMMAND_TASK

} // namespace ZAR
} // namespace Task
