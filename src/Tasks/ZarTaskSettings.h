// The ZAR dive settings commands: gas mixture tables (open circuit 48/49, closed circuit
// 56/57), alarm records (50/51, 4 bytes), tissue-calculation settings (52/53, 3 bytes), the set
// point (54/55, 8 bytes), the dive mode (58) and the history clears (32 in ZarTask.h, 64).
//
// Each is a ZarTask: one request, repeated on each time-out, finished by the first answer it
// accepts; answers it does not accept are ignored. The blocks are opaque bytes here.
//
//   task                 request (size; data)           time-out  accepted answer
//   mixture read         3; zeros                       2000 ms   size equal to the table length
//   mixture write        table length; the table        1000 ms   size 1 with data[0] 1, or
//                                                                 data[0] equal to the command
//   alarm read           1; selector                    2000 ms   size 4
//   alarm write          4; input bytes 0..3            1000 ms   size 1 with data[0] 1, or size 4
//   tissue read          1; selector                    2000 ms   size 3
//   tissue write         3; input bytes 0..2            1000 ms   size 3
//   set-point read       0                              2000 ms   size 8
//   set-point write      8; input bytes 0..7            1000 ms   size 1 with data[0] 1
//   dive mode write      1; mode                        1000 ms   status byte 1
//   free-dive clear      length; value, 0, 0, 0         2000 ms   size 4 or 1
//
// Buffers are bounded: the reads copy at most the length given at construction, the writes
// send zeros where the caller's block is shorter than the record, and a mixture table of more
// than 255 bytes is refused before anything is sent.
#pragma once

#include "Tasks/ZarTask.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Task::ZAR
{

class ReadMixtures : public ZarTask
{
  public:
    ReadMixtures(Duraridev::ZarMsgId id, std::uint32_t size, TaskDevice* device);
    void preparePacket(Duraridev::ZarPacket& packet) override;
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;
    std::uint32_t getData(void* destination, std::uint32_t capacity) const;

  protected:
    std::uint32_t requestTimeout() const override { return 2000; }
    std::uint32_t mReadSize;
    std::uint32_t mReadRemaining;
    std::uint32_t mBufferPos = 0;
    std::unique_ptr<std::uint8_t[]> mpOutBuffer;
};

class WriteMixtures : public ZarTask
{
  public:
    WriteMixtures(Duraridev::ZarMsgId id, const std::uint8_t* data, std::uint32_t size, TaskDevice* device);
    TaskResult runTask() override;
    void preparePacket(Duraridev::ZarPacket& packet) override;
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;

  protected:
    std::unique_ptr<std::uint8_t[]> mpInBuffer;
    std::uint32_t mInBufferSize;
};

// The fixed-length reads (alarm, tissue setting, set point): `record` data bytes are taken into a
// buffer of the length given at construction.
class ReadRecord : public ZarTask
{
  public:
    ReadRecord(Duraridev::ZarMsgId id, std::uint32_t record, std::uint32_t length,
               std::optional<std::uint8_t> selector, TaskDevice* device);
    void preparePacket(Duraridev::ZarPacket& packet) override;
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;
    // Copies min(capacity, length) bytes; returns the length given at construction.
    std::uint32_t getData(void* destination, std::uint32_t capacity) const;

  protected:
    std::uint32_t requestTimeout() const override { return 2000; }
    std::uint32_t mRecord;
    std::uint32_t mReadSize;
    std::unique_ptr<std::uint8_t[]> mpOutBuffer;
    std::optional<std::uint8_t> mSelector;
};

// The fixed-length writes: the first `record` bytes of the input (zeros past its end).
class WriteRecord : public ZarTask
{
  public:
    WriteRecord(Duraridev::ZarMsgId id, std::uint32_t record, const std::uint8_t* data, std::uint32_t length,
                TaskDevice* device);
    void preparePacket(Duraridev::ZarPacket& packet) override;

  protected:
    std::uint32_t mRecord;
    std::unique_ptr<std::uint8_t[]> mpInBuffer;
    std::uint8_t mInBufferSize;
};

#define ZIB_ZAR_NAMED(Name)                                                                                  \
    const char* getName() const override                                                                     \
    {                                                                                                        \
        return Name;                                                                                         \
    }

class ReadOcMixtures : public ReadMixtures
{
  public:
    ReadOcMixtures(std::uint32_t size, TaskDevice* device)
        : ReadMixtures(Duraridev::ZAR_MSG_ID_READ_OC_MIXTURES, size, device)
    {
    }
    ZIB_ZAR_NAMED("ZAR::ReadOcMixtures")
};

class ReadCcMixtures : public ReadMixtures
{
  public:
    ReadCcMixtures(std::uint32_t size, TaskDevice* device)
        : ReadMixtures(Duraridev::ZAR_MSG_ID_READ_CC_MIXTURES, size, device)
    {
    }
    ZIB_ZAR_NAMED("ZAR::ReadCcMixtures")
};

class WriteOcMixtures : public WriteMixtures
{
  public:
    WriteOcMixtures(const std::uint8_t* data, std::uint32_t size, TaskDevice* device)
        : WriteMixtures(Duraridev::ZAR_MSG_ID_WRITE_OC_MIXTURES, data, size, device)
    {
    }
    ZIB_ZAR_NAMED("ZAR::WriteOcMixtures")
};

class WriteCcMixtures : public WriteMixtures
{
  public:
    WriteCcMixtures(const std::uint8_t* data, std::uint32_t size, TaskDevice* device)
        : WriteMixtures(Duraridev::ZAR_MSG_ID_WRITE_CC_MIXTURES, data, size, device)
    {
    }
    ZIB_ZAR_NAMED("ZAR::WriteCcMixtures")
};

class ReadAlarms : public ReadRecord
{
  public:
    ReadAlarms(std::uint8_t selector, std::uint8_t length, TaskDevice* device)
        : ReadRecord(Duraridev::ZAR_MSG_ID_READ_ALARMS, 4, length, selector, device)
    {
    }
    ZIB_ZAR_NAMED("ZAR::ReadAlarms")
};

class ReadTissueCalcSetting : public ReadRecord
{
  public:
    ReadTissueCalcSetting(std::uint8_t selector, std::uint8_t length, TaskDevice* device)
        : ReadRecord(Duraridev::ZAR_MSG_ID_READ_TISSUE, 3, length, selector, device)
    {
    }
    ZIB_ZAR_NAMED("ZAR::ReadTissueCalcSetting")
};

class ReadSetPoint : public ReadRecord
{
  public:
    ReadSetPoint(std::uint8_t length, TaskDevice* device)
        : ReadRecord(Duraridev::ZAR_MSG_ID_READ_SET_POINT, 8, length, std::nullopt, device)
    {
    }
    ZIB_ZAR_NAMED("ZAR::ReadSetPoint")
};

// The index is not sent: every index gives the same request.
class WriteAlarms : public WriteRecord
{
  public:
    WriteAlarms(std::uint8_t index, const std::uint8_t* data, std::uint32_t length, TaskDevice* device);
    ZIB_ZAR_NAMED("ZAR::WriteAlarms")
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;
};

class WriteTissueCalcSetting : public WriteRecord
{
  public:
    WriteTissueCalcSetting(std::uint8_t index, const std::uint8_t* data, std::uint32_t length,
                           TaskDevice* device);
    ZIB_ZAR_NAMED("ZAR::WriteTissueCalcSetting")
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;
};

class WriteSetPoint : public WriteRecord
{
  public:
    WriteSetPoint(const std::uint8_t* data, std::uint32_t length, TaskDevice* device);
    ZIB_ZAR_NAMED("ZAR::WriteSetPoint")
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;
};

class WriteDiveMode : public ZarCommandTask
{
  public:
    WriteDiveMode(std::uint8_t mode, TaskDevice* device);
    ZIB_ZAR_NAMED("ZAR::WriteDiveMode")
    void preparePacket(Duraridev::ZarPacket& packet) override;

  private:
    std::uint8_t mMode;
};

// Value and length 1 or 4: sends the value alone, or the value and three zeros.
class ClearHistFreeDive : public ZarTask
{
  public:
    ClearHistFreeDive(std::uint8_t value, std::uint8_t length, TaskDevice* device);
    ZIB_ZAR_NAMED("ZAR::ClearHistFreeDive")
    void preparePacket(Duraridev::ZarPacket& packet) override;
    bool processResponsePacket(Duraridev::ZarPacket& packet) override;

  protected:
    std::uint32_t requestTimeout() const override { return 2000; }

  private:
    std::uint8_t mDataByte;
    std::uint8_t mDataLength;
};

#undef ZIB_ZAR_NAMED

} // namespace Task::ZAR
