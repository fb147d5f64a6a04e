// The NSP firmware upload commands (message 14): a start packet with the image's header block,
// the rest of the image as data blocks of one packet each, a finishing packet, and a text
// message to the device's firmware loader. Each is one request that the device acknowledges;
// every task keeps its own copy of the bytes it sends.
//
// Requests:
//   FirmwareUploadStart    0/0  NspData: u32 0, u32 block size, the block   data size block + 8
//   FirmwareV3UploadStart  0/0  the block from offset 0                     data size block
//   FirmwareUploadData     14/1 the block from offset 0                     data size block
//   FirmwareMessage        14/2 the text and its NUL                        data size text + 1
//   FirmwareUploadFinished 14/3 nothing
// A block or text that does not fit the 1044-byte data area is refused: the run ends with
// TASK_RESULT_ERROR and nothing is sent.
#pragma once

#include "Tasks/NspTask.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Task::NSP
{

class FirmwareUploadStart : public NspCommandTask
{
  public:
    FirmwareUploadStart(const std::uint8_t* block, std::uint32_t size, TaskDevice* device);
    const char* getName() const override { return "Nsp::FirmwareUploadStart"; }
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;

  protected:
    // The bytes of the data area besides the block.
    virtual std::uint32_t overhead() const { return 8; }
    std::vector<std::uint8_t> mBlock;
};

// The start packet of a version-3 image: the 40-byte block alone.
class FirmwareV3UploadStart : public FirmwareUploadStart
{
  public:
    FirmwareV3UploadStart(const std::uint8_t* block, std::uint32_t size, TaskDevice* device);
    const char* getName() const override { return "Nsp::FirmwareV3UploadStart"; }
    void preparePacket(NspPacket& packet) override;

  protected:
    std::uint32_t overhead() const override { return 0; }

  private:
    std::vector<std::uint8_t> mV3Block;
};

// Its default time-out is 120000 milliseconds: storing a block may take the device long.
class FirmwareUploadData : public NspCommandTask
{
  public:
    FirmwareUploadData(const std::uint8_t* block, std::uint32_t size, TaskDevice* device);
    const char* getName() const override { return "Nsp::FirmwareUploadData"; }
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;

  private:
    std::vector<std::uint8_t> mBlock;
};

class FirmwareMessage : public NspCommandTask
{
  public:
    FirmwareMessage(std::string text, TaskDevice* device);
    const char* getName() const override { return "Nsp::FirmwareMessage"; }
    TaskResult runTask() override;
    void preparePacket(NspPacket& packet) override;

  private:
    std::string mText;
};

class FirmwareUploadFinished : public NspCommandTask
{
  public:
    explicit FirmwareUploadFinished(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_FIRMWARE, static_cast<NspMsgSubId>(3), device)
    {
    }
    const char* getName() const override { return "NSP::FirmwareUploadFinished"; }
};

} // namespace Task::NSP
