// The NSP display commands (message 10) and the screen lock (message 11, sub-id 28).
//
// Display write and buffer write (NspDebugDisplayData, sub-ids 2 and 8):
//   0 u8 x   1 u8 y (cut to 8 bits)   2 u16 width   4 width bytes
//   data size width + 4: every byte of the row travels.
// Screen format answer (sub-id 6): three u32 words at 0, 4 and 8.
// Screenshot request (sub-id 7): u16 x, u16 y, u16 width, u16 lines (1); data size 8. The answer
// carries the line's pixels, 2 bytes each, from offset 0.
// Screenshot to file answer (sub-id 9): NspFile, the name from offset 4.
//
// The display and screenshot loops wait "NSPTasks.defaultTimeout", 2000 milliseconds when the
// key is absent, per try; the one-request commands 5000.
#pragma once

#include "Tasks/NspTask.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Task::NSP
{

constexpr NspMsgSubId kSubIdScreenFormat = static_cast<NspMsgSubId>(6);
constexpr NspMsgSubId kSubIdScreenshot = static_cast<NspMsgSubId>(7);
constexpr NspMsgSubId kSubIdWriteBuffer = static_cast<NspMsgSubId>(8);
constexpr NspMsgSubId kSubIdScreenshotToFile = static_cast<NspMsgSubId>(9);

class CaptureDisplay : public NspCommandTask
{
  public:
    explicit CaptureDisplay(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_CAPTURE_START, device)
    {
    }
    const char* getName() const override { return "NSP::CaptureDisplay"; }
};

class ReleaseDisplay : public NspCommandTask
{
  public:
    explicit ReleaseDisplay(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_CAPTURE_STOP, device)
    {
    }
    const char* getName() const override { return "NSP::ReleaseDisplay"; }
};

class ReverseDisplay : public NspCommandTask
{
  public:
    explicit ReverseDisplay(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_DEBUG, NSP_MSG_SUBID_DISPLAY_TOGGLE_REVERSE, device)
    {
    }
    const char* getName() const override { return "NSP::ReverseDisplay"; }
};

class LockScreen : public NspCommandTask
{
  public:
    explicit LockScreen(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(28), device)
    {
    }
    const char* getName() const override { return "NSP::LockScreen"; }
};

// Writes an image row by row, one packet per row with a new packet number each; done on the
// answer to the last row (no ACK needed). Rows are 1 to 255 bytes wide; anything else ends the
// run with TASK_RESULT_ERROR before a packet is sent.
class WriteDisplay : public NspTask
{
  public:
    static constexpr int kMaxWidth = 255;

    // Copies width x height bytes of `image`.
    WriteDisplay(const unsigned char* image, int x, int y, int width, int height, TaskDevice* device);
    const char* getName() const override { return "NSP::WriteDisplay"; }
    TaskResult runTask() override;
    bool processResponsePacket(NspPacket& packet) override;

  private:
    std::vector<std::uint8_t> mpImage;
    int mX;
    int mY;
    int mWidth;
    int mHeight;
    bool mSendNext = false;
    int mRow = 0;
};

// Writes one 128-byte display buffer (`index` travels as x).
class WriteBuffer : public NspTask
{
  public:
    static constexpr std::uint32_t kBufferSize = 128;

    WriteBuffer(unsigned char index, const unsigned char* data, TaskDevice* device);
    const char* getName() const override { return "NSP::WriteBuffer"; }
    TaskResult runTask() override;
    bool processResponsePacket(NspPacket& packet) override;

  private:
    std::uint8_t mBufferIndex;
    std::array<std::uint8_t, kBufferSize> mBuffer{};
};

class ScreenFormat : public NspCommandTask
{
  public:
    explicit ScreenFormat(TaskDevice* device) : NspCommandTask(NSP_MSG_ID_DEBUG, kSubIdScreenFormat, device)
    {
    }
    const char* getName() const override { return "NSP::ScreenFormat"; }
    bool processResponsePacket(NspPacket& packet) override;

    std::uint32_t getFormat0() const { return mFormat0; }
    std::uint32_t getFormat1() const { return mFormat1; }
    std::uint8_t getFormat2() const { return mFormat2; }

  private:
    std::uint32_t mFormat0 = 0;
    std::uint32_t mFormat1 = 0;
    std::uint8_t mFormat2 = 0;
};

// Reads a screen area line by line, 2 bytes per pixel. A line must fit one packet: width 1 to
// 522; anything else ends the run with TASK_RESULT_ERROR before a request is sent.
class Screenshot : public NspTask
{
  public:
    static constexpr unsigned kMaxWidth = NSP_MAX_DATA_SIZE / 2; // 522

    Screenshot(TaskDevice* device, unsigned x, unsigned y, unsigned width, unsigned height);
    const char* getName() const override { return "NSP::Screenshot"; }
    TaskResult runTask() override;
    bool processResponsePacket(NspPacket& packet) override;

    // The lines read so far, width x 2 bytes each, row after row (zero where none came).
    const std::vector<std::uint8_t>& getImage() const { return mpImage; }

  private:
    std::vector<std::uint8_t> mpImage;
    std::uint32_t mX;
    std::uint32_t mY;
    std::uint32_t mWidth;
    std::uint32_t mHeight;
    std::uint32_t mRow = 0;
    bool mSendNext = false;
};

class ScreenshotToFile : public NspCommandTask
{
  public:
    explicit ScreenshotToFile(TaskDevice* device)
        : NspCommandTask(NSP_MSG_ID_DEBUG, kSubIdScreenshotToFile, device)
    {
    }
    const char* getName() const override { return "NSP::ScreenshotToFile"; }
    bool processResponsePacket(NspPacket& packet) override;
    // The file the device reported; null before a successful run.
    const char* getFilename() const { return mFileName ? mFileName->c_str() : nullptr; }

  private:
    std::optional<std::string> mFileName;
};

} // namespace Task::NSP
