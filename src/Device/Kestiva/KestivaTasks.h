// The watch applications' commands: NSP message 11 (NSP_MSG_ID_APP_CUSTOM), one command per
// sub-id, and the debug event-log read (message 10, sub-id 5).
//
// Every command runs on its caller's thread like any NSP task (Tasks/NspTask.h): the caller
// builds it for one device, calls runTask() and reads its results when the result is
// TASK_RESULT_OK. Device errors come back as task results; no command throws for them.
//
// Answer records (little-endian, offsets into the answer's data area):
//   PMemIterator      (sub-ids 6..10)  u8 unused, u8 status, u16 count (6 and 9)
//   PMemIteratorData  (sub-id 11)      u8 unused, u8 status, u16 unused, u32 length (<= 1024),
//                                      then `length` data bytes; more packets follow while the
//                                      answer carries NSP_FLAG_DATA_CONTINUE
//   status bit 0x01 or 0x08 means the step failed.
//   NspFinalizeArray  (sub-id 39)      u32 count (<= 28), then per item u32 address and a
//                                      32-byte checksum: 1012 bytes in all
//   serial record     (sub-id 30)      8 zero bytes, u8 operation (1 read, 0 write), 15 bytes of
//                                      serial number, zero-padded
//   age record        (sub-ids 21, 41) sirfSgeeAge, 9 bytes (see KestivaDevice.h)
// Answers shorter than their record are refused (TASK_RESULT_ERROR) or, where a partial record
// is meaningful (ages, serials), their missing bytes read as zero.
#pragma once

#include "Tasks/NspTask.h"
#include "Tasks/NspTaskReadMemory.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Task::NSP
{

inline constexpr NspMsgSubId appSubId(unsigned subId)
{
    return static_cast<NspMsgSubId>(subId);
}

// A message-11 command that is done when the watch acknowledges it.
class AppCommand : public NspCommandTask
{
  public:
    AppCommand(unsigned subId, TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, appSubId(subId), device)
    {
    }
};

#define ZIB_APP_COMMAND(Class, SubId, Name)                                                                  \
    class Class : public AppCommand                                                                          \
    {                                                                                                        \
      public:                                                                                                \
        explicit Class(TaskDevice* device) : AppCommand(SubId, device) {}                                    \
        const char* getName() const override { return Name; }                                                \
    }

ZIB_APP_COMMAND(NspTaskEraseWaypoints, 4, "NspTaskEraseWaypoints");
ZIB_APP_COMMAND(NspTaskEraseCustomModes, 15, "NspTaskEraseCustomModes");
ZIB_APP_COMMAND(NspTaskValidateCustomModes, 17, "NspTaskValidateCustomModes");
ZIB_APP_COMMAND(NspTaskActivateSgee, 20, "NspTaskActivateSgee");
ZIB_APP_COMMAND(NspTaskMarkLogsSynced, 27, "NspTaskMarkLogsSynced");
ZIB_APP_COMMAND(NspTaskStartServiceTests, 31, "NspTaskStartServiceTests");
ZIB_APP_COMMAND(NspTaskStartFlashTest, 34, "NspTaskStartFlashTest");
ZIB_APP_COMMAND(NspTaskStartFlashRandomTest, 35, "NspTaskStartFlashRandomTest");

#undef ZIB_APP_COMMAND

// ---- the persistent-memory iterator (sub-ids 6 to 11) ----

// Slice count (6) and data count (9): the count of the PMemIterator answer; time-out 10000 ms.
class PMemCountTask : public AppCommand
{
  public:
    static constexpr std::uint32_t kTimeout = 10000;
    PMemCountTask(unsigned subId, TaskDevice* device) : AppCommand(subId, device) {}
    void preparePacket(NspPacket& packet) override;
    bool processResponsePacket(NspPacket& packet) override;
    int getCount() const { return mCount; }

  private:
    int mCount = 0;
};

class PMemSliceCount : public PMemCountTask
{
  public:
    explicit PMemSliceCount(TaskDevice* device) : PMemCountTask(6, device) {}
    const char* getName() const override { return "NSP::PMemSliceCount"; }
};

class PMemDataCount : public PMemCountTask
{
  public:
    explicit PMemDataCount(TaskDevice* device) : PMemCountTask(9, device) {}
    const char* getName() const override { return "NSP::PMemDataCount"; }
};

// Slice begin (7), slice next (8), data begin (10): OK unless the status reports a failure.
class PMemStepTask : public AppCommand
{
  public:
    PMemStepTask(unsigned subId, TaskDevice* device) : AppCommand(subId, device) {}
    bool processResponsePacket(NspPacket& packet) override;
};

class PMemSliceBeginTask : public PMemStepTask
{
  public:
    explicit PMemSliceBeginTask(TaskDevice* device) : PMemStepTask(7, device) {}
    const char* getName() const override { return "NSP::PMemSliceBegin"; }
};

class PMemSliceNextTask : public PMemStepTask
{
  public:
    explicit PMemSliceNextTask(TaskDevice* device) : PMemStepTask(8, device) {}
    const char* getName() const override { return "NSP::PMemSliceNext"; }
};

class PMemDataBeginTask : public PMemStepTask
{
  public:
    explicit PMemDataBeginTask(TaskDevice* device) : PMemStepTask(10, device) {}
    const char* getName() const override { return "NSP::PMemDataBegin"; }
};

// Data next (11): one record, possibly in several packets.
class PMemDataNextTask : public AppCommand
{
  public:
    static constexpr std::uint32_t kMaxPieceSize = 1024;

    explicit PMemDataNextTask(TaskDevice* device) : AppCommand(11, device) {}
    const char* getName() const override { return "NSP::PMemDataNext"; }
    bool processResponsePacket(NspPacket& packet) override;

    // The bytes of all pieces so far.
    std::uint32_t getSize() const { return static_cast<std::uint32_t>(mData.size()); }
    // Copies at most `capacity` bytes, the pieces in order; returns the count copied.
    std::uint32_t getData(std::uint8_t* buffer, std::uint32_t capacity) const;

  private:
    std::vector<std::uint8_t> mData;
};

// ---- memory writes and reads of message 11 ----

// A chunked write under a message-11 sub-id, with its own time-out per packet.
class AppWriteMemory : public WriteMemory
{
  public:
    AppWriteMemory(unsigned subId, std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                   std::uint32_t timeout, TaskDevice* device);
    void preparePacket(NspPacket& packet) override;
    // Milliseconds each packet waits for its acknowledgement. Before runTask().
    void setTimeout(std::uint32_t milliseconds) { mPacketTimeout = milliseconds; }

  protected:
    std::uint32_t mPacketTimeout;
    bool mTraceTimeout;
};

class NspTaskWriteCustomModes : public AppWriteMemory
{
  public:
    NspTaskWriteCustomModes(const std::uint8_t* data, std::uint32_t length, TaskDevice* device);
    const char* getName() const override { return "NspTaskWriteCustomModes"; }
};

class NspTaskWriteSgee : public AppWriteMemory
{
  public:
    static constexpr std::uint32_t kTimeout = 30000;
    NspTaskWriteSgee(const std::uint8_t* data, std::uint32_t length, TaskDevice* device);
    const char* getName() const override { return "NspTaskWriteSgee"; }
};

class NspTaskWritePmemRaw : public AppWriteMemory
{
  public:
    static constexpr std::uint32_t kTimeout = 30000;
    NspTaskWritePmemRaw(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                        TaskDevice* device);
    const char* getName() const override { return "NspTaskWritePmemRaw"; }
};

class NspTaskReadPmemRaw : public ReadMemory
{
  public:
    NspTaskReadPmemRaw(std::uint32_t address, std::uint32_t length, TaskDevice* device)
        : ReadMemory(NSP_MSG_ID_APP_CUSTOM, appSubId(23), address, length, device)
    {
    }
    const char* getName() const override { return "NspTaskReadPmemRaw"; }
};

// ---- commands with fixed request data ----

// Sub-id 13 and 26: u32 flags at data offset 0.
class FlagsCommand : public AppCommand
{
  public:
    FlagsCommand(unsigned subId, std::uint32_t flags, TaskDevice* device)
        : AppCommand(subId, device), mFlags(flags)
    {
    }
    void preparePacket(NspPacket& packet) override;

  private:
    std::uint32_t mFlags;
};

class NspTaskSetModeFlags : public FlagsCommand
{
  public:
    NspTaskSetModeFlags(std::uint32_t flags, TaskDevice* device) : FlagsCommand(13, flags, device) {}
    const char* getName() const override { return "NspTaskSetModeFlags"; }
};

class NspTaskWriteRunTimeFlag : public FlagsCommand
{
  public:
    NspTaskWriteRunTimeFlag(std::uint32_t flags, TaskDevice* device) : FlagsCommand(26, flags, device) {}
    const char* getName() const override { return "NspTaskWriteRunTimeFlag"; }
};

class NspTaskReadRunTimeFlag : public AppCommand
{
  public:
    explicit NspTaskReadRunTimeFlag(TaskDevice* device) : AppCommand(25, device) {}
    const char* getName() const override { return "NspTaskReadRunTimeFlag"; }
    bool processResponsePacket(NspPacket& packet) override;
    std::uint32_t getRunTimeFlag() const { return mFlags; }

  private:
    std::uint32_t mFlags = 0;
};

// Sub-id 24: {u32 address, 4 zero bytes} and, with a checksum, at most 1024 of its characters.
class NspTaskWritePmemRawFinalize : public AppCommand
{
  public:
    static constexpr std::uint32_t kMaxChecksumText = 1024;
    NspTaskWritePmemRawFinalize(std::uint32_t address, TaskDevice* device)
        : AppCommand(24, device), mAddress(address)
    {
    }
    const char* getName() const override { return "NspTaskWritePmemRawFinalize"; }
    void preparePacket(NspPacket& packet) override;

  protected:
    std::uint32_t mAddress;
    std::string mChecksum;
};

class NspTaskWritePmemRawFinalizeWithChecksum : public NspTaskWritePmemRawFinalize
{
  public:
    NspTaskWritePmemRawFinalizeWithChecksum(std::uint32_t address, const std::string& checksum,
                                            TaskDevice* device)
        : NspTaskWritePmemRawFinalize(address, device)
    {
        mChecksum = checksum;
    }
    const char* getName() const override { return "NspTaskWritePmemRawFinalizeWithChecksum"; }
};

// Sub-id 30: the device serial number.
class SerialNumberCommand : public AppCommand
{
  public:
    static constexpr std::size_t kSerialSize = 16;
    static constexpr std::uint32_t kSerialOffset = 9;
    explicit SerialNumberCommand(TaskDevice* device) : AppCommand(30, device) {}
    bool processResponsePacket(NspPacket& packet) override;
    // Copies the 16-byte serial field to `out`; returns 16.
    int getData(char* out) const;

  protected:
    // Bytes of the answer's serial kept: 16 for the write command, 15 for the read command.
    virtual std::size_t keptSerialBytes() const = 0;
    std::array<std::uint8_t, kSerialSize> mSerial{};
};

class NspTaskReadDevSerialNumber : public SerialNumberCommand
{
  public:
    explicit NspTaskReadDevSerialNumber(TaskDevice* device) : SerialNumberCommand(device) {}
    const char* getName() const override { return "NspTaskReadDevSerialNumber"; }
    void preparePacket(NspPacket& packet) override;

  protected:
    std::size_t keptSerialBytes() const override { return 15; }
};

class NspTaskWriteDevSerialNumber : public SerialNumberCommand
{
  public:
    explicit NspTaskWriteDevSerialNumber(TaskDevice* device) : SerialNumberCommand(device) {}
    const char* getName() const override { return "NspTaskWriteDevSerialNumber"; }
    void preparePacket(NspPacket& packet) override;
    // Keeps min(length, 15) characters of `text` in a zeroed 16-byte field. Before runTask().
    void setDevSerial(const char* text, std::size_t length);

  protected:
    std::size_t keptSerialBytes() const override { return 16; }
};

// Sub-id 39: several written areas finalised at once.
class NspTaskWritePmemRawFinalizeArray : public AppCommand
{
  public:
    static constexpr std::uint32_t kMaxItems = 28;
    static constexpr std::size_t kChecksumSize = 32;
    static constexpr std::size_t kItemSize = 4 + kChecksumSize;
    static constexpr std::size_t kRecordSize = 4 + kMaxItems * kItemSize; // 1012

    struct Item {
        std::uint32_t address = 0;
        std::array<std::uint8_t, kChecksumSize> checksum{};
    };

    explicit NspTaskWritePmemRawFinalizeArray(TaskDevice* device) : AppCommand(39, device) {}
    const char* getName() const override { return "NspTaskWritePmemRawFinalizeArray"; }
    void preparePacket(NspPacket& packet) override;
    bool processResponsePacket(NspPacket& packet) override;

    // False, adding nothing, once 28 items are present. `checksumHex` is packed two digits
    // per byte into at most 32 bytes.
    bool addItem(std::uint32_t address, const std::string& checksumHex);
    bool success() const;
    std::uint32_t failedAddr() const;
    std::uint32_t itemCount() const { return mCount; }
    const Item& item(std::size_t i) const { return mItems.at(i); }

  private:
    std::uint32_t mCount = 0;
    std::array<Item, kMaxItems> mItems{};
};

class NspTaskReadSelfTestResults : public AppCommand
{
  public:
    explicit NspTaskReadSelfTestResults(TaskDevice* device) : AppCommand(40, device) {}
    const char* getName() const override { return "NspTaskReadSelfTestResult"; }
    bool processResponsePacket(NspPacket& packet) override;
    const std::string& getResultsStr() const { return mResults; }

  private:
    std::string mResults;
};

// Sub-ids 21 and 41: the 9-byte age record of the satellite-prediction data.
class AgeTask : public AppCommand
{
  public:
    static constexpr std::size_t kRecordSize = 9;
    AgeTask(unsigned subId, TaskDevice* device) : AppCommand(subId, device) {}
    bool processResponsePacket(NspPacket& packet) override;
    // Copies the 9 bytes into `record` (at most `size`); returns 9.
    int getData(void* record, std::size_t size) const;

  private:
    std::array<std::uint8_t, kRecordSize> mRecord{};
};

class NspTaskAppGetSgeeAge : public AgeTask
{
  public:
    explicit NspTaskAppGetSgeeAge(TaskDevice* device) : AgeTask(21, device) {}
    const char* getName() const override { return "NspTaskAppGetSgeeAge"; }
};

class NspTaskAppGetGlonassAge : public AgeTask
{
  public:
    explicit NspTaskAppGetGlonassAge(TaskDevice* device) : AgeTask(41, device) {}
    const char* getName() const override { return "NspTaskAppGetGlonassAge"; }
};

// Message 10, sub-id 5: {u32 unused, u32 count, bytes}; at most 1024 bytes are kept.
class NspTaskDebugEventLogGet : public NspCommandTask
{
  public:
    static constexpr std::uint32_t kBufferSize = 1024;
    explicit NspTaskDebugEventLogGet(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_EVENT_LOG_GET, device)
    {
    }
    const char* getName() const override { return "NSP::NspTaskDebugEventLogGet"; }
    bool processResponsePacket(NspPacket& packet) override;
    std::uint32_t getData(std::uint8_t* buffer, std::uint32_t size) const;

  private:
    std::vector<std::uint8_t> mReceived;
};

} // namespace Task::NSP
