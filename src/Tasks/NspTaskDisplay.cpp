/*
 * Builds and runs the NSP display tasks. WriteDisplay and Screenshot walk an image row by row:
 * each sends one request per row, and they advance only when processResponsePacket accepts the
 * matching answer. WriteBuffer and the reply decoders finish on a single answer. Each runTask loop
 * polls, sends again on timeout or when the handler sets mSendNext, and ends with
 * TASK_RESULT_ERROR_TIMEOUT once tooManyRetries says so. mRow and mSendNext are the state the loop
 * shares with the handler, and an accepted answer also resets the retry count and the timeout.
 */
#include "Tasks/NspTaskDisplay.h"

#include "Tasks/NspTaskStream.h"
#include "Tasks/TaskSettings.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task::NSP
{

namespace
{

// Size of the screen format answer in bytes: three u32 words.
constexpr std::uint32_t kScreenFormatSize = 12;
// Size of a screenshot request in bytes: four u16 fields (x, y, width, line count).
constexpr std::uint32_t kScreenshotRequestSize = 8;

// NspDebugDisplayData into the packet's data area; returns the data size.
std::uint32_t putDisplayData(NspPacket& packet, std::uint8_t x, std::uint8_t y, const std::uint8_t* row,
                             std::uint32_t width)
{
    // The record is 4 header bytes plus the row, so a 255-byte row gives 259 data bytes.
    Util::ByteWriter w(NSP_MAX_DATA_SIZE);
    w.u8(x).u8(y).u16le(static_cast<std::uint16_t>(width)).bytes(row, width);
    // Only the written bytes are copied, so the packet's data area past the record keeps its
    // earlier contents.
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
    return static_cast<std::uint32_t>(w.size());
}

} // namespace

// ---- WriteDisplay ----

WriteDisplay::WriteDisplay(const unsigned char* image, int x, int y, int width, int height,
                           TaskDevice* device)
    : NspTask(NSP_MSG_ID_DEBUG, device), mX(x), mY(y), mWidth(width), mHeight(height)
{
    // A null image or a non-positive size leaves mpImage empty, and runTask then refuses to send.
    if (image && width > 0 && height > 0)
        mpImage.assign(image, image + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
}

TaskResult WriteDisplay::runTask()
{
    // The check is done here so that a bad size becomes the task result rather than a constructor
    // failure.
    if (mWidth <= 0 || mWidth > kMaxWidth || mHeight <= 0 || mpImage.empty()) {
        DBG_ERROR("%s: an image of %d x %d cannot be written (rows of 1 to %d bytes)", getName(), mWidth,
                  mHeight, kMaxWidth);
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    TaskScope scope(this);
    // mSendNext starts false, so the first row goes out only once timeoutExpired reports true.
    mRow = 0;
    mSendNext = false;
    NspPacket packet(mId, NSP_MSG_SUBID_DISPLAY_SET, 0);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        // A send happens when the wait ran out (the current row again) or when the handler
        // accepted the previous row.
        if (!timeoutExpired() && !mSendNext)
            continue;
        // mRetryRequested is cleared here, so a requested retry affects only this one
        // transmitPacket call.
        const bool firstTry = isFirstTry() || mRetryRequested;
        mRetryRequested = false;
        packet.setFlag(NSP_FLAG_REQUIRE_ACK);
        // Row mRow starts at mRow * mWidth; with width 10, row 3 starts at byte 30.
        const std::uint8_t* row =
            mpImage.data() + static_cast<std::size_t>(mRow) * static_cast<std::size_t>(mWidth);
        // y is mY + mRow cut to 8 bits, so mY 250 on row 10 travels as 4.
        packet.setDataSize(putDisplayData(packet, static_cast<std::uint8_t>(mX),
                                          static_cast<std::uint8_t>(mY + mRow), row,
                                          static_cast<std::uint32_t>(mWidth)));
        // This is checked after the packet is rebuilt but before sending, so the run ends without
        // another transmission.
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        mSendNext = false;
        if (!transmitPacket(packet, firstTry))
            break;
        // This restarts the wait for the answer to this row.
        setTimeout(defaultTimeout(kNspFileTimeout));
        resetTimeout();
    }
    return taskResult();
}

bool WriteDisplay::processResponsePacket(NspPacket& packet)
{
    // Answers of other sub-ids are not this task's and return false.
    if (packet.getSubId() != NSP_MSG_SUBID_DISPLAY_SET)
        return false;
    // Any answer with this sub-id counts as the row's acknowledgement, since no ACK flag is
    // checked.
    ++mRow;
    if (mRow < mHeight) {
        mSendNext = true;
        resetRetries();
        resetTimeout();
    } else {
        // The answer to row mHeight - 1 ends the task, so a height of 3 ends on the third accepted
        // answer.
        setTaskDone(TASK_RESULT_OK);
    }
    return true;
}

// ---- WriteBuffer ----

WriteBuffer::WriteBuffer(unsigned char index, const unsigned char* data, TaskDevice* device)
    : NspTask(NSP_MSG_ID_DEBUG, device), mBufferIndex(index)
{
    // Exactly kBufferSize bytes are read from data, and a null pointer leaves the zero-filled
    // buffer.
    if (data)
        std::memcpy(mBuffer.data(), data, kBufferSize);
}

TaskResult WriteBuffer::runTask()
{
    TaskScope scope(this);
    NspPacket packet(mId, kSubIdWriteBuffer, 0);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        // There is no mSendNext here: after the first send, only a timeout sends again, because
        // the answer ends the task.
        if (!timeoutExpired())
            continue;
        const bool firstTry = isFirstTry() || mRetryRequested;
        mRetryRequested = false;
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        packet.setFlag(NSP_FLAG_REQUIRE_ACK);
        // The buffer index travels in the x byte and y is 0, giving a data size of 4 + 128 = 132.
        packet.setDataSize(putDisplayData(packet, mBufferIndex, 0, mBuffer.data(), kBufferSize));
        if (!transmitPacket(packet, firstTry))
            break;
        setTimeout(defaultTimeout(kNspFileTimeout));
        resetTimeout();
    }
    return taskResult();
}

bool WriteBuffer::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != kSubIdWriteBuffer)
        return false;
    // Any answer with this sub-id ends the task, with or without ACK.
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// ---- ScreenFormat, ScreenshotToFile ----

bool ScreenFormat::processResponsePacket(NspPacket& packet)
{
    // Other sub-ids and answers without ACK are claimed with true but leave the task running.
    if (packet.getSubId() != kSubIdScreenFormat || !packet.hasFlag(NSP_FLAG_ACK))
        return true;
    VERMILA_ASSERT(packet.getDataSize() == kScreenFormatSize);
    // A shorter answer leaves the missing words 0.
    std::array<std::uint8_t, kScreenFormatSize> reply{};
    const std::span<const std::uint8_t> payload = packet.payload();
    // An answer longer than 12 bytes is cut to 12.
    std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), reply.size()), reply.begin());
    Util::ByteReader r(reply);
    mFormat0 = r.u32le();
    mFormat1 = r.u32le();
    // Only the low byte of the third word is kept.
    mFormat2 = static_cast<std::uint8_t>(r.u32le() & 0xFF);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

bool ScreenshotToFile::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != kSubIdScreenshotToFile)
        return false;
    // An answer without ACK is claimed but does not end the task.
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    // The name is read from the NspFile record in the payload.
    mFileName = nspFileName(packet.payload());
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// ---- Screenshot ----

Screenshot::Screenshot(TaskDevice* device, unsigned x, unsigned y, unsigned width, unsigned height)
    : NspTask(NSP_MSG_ID_DEBUG, device), mX(x), mY(y), mWidth(width), mHeight(height)
{
    // The buffer is zero-filled at 2 bytes per pixel, and only when the area is within runTask's
    // limits.
    if (width <= kMaxWidth && height <= 0xFFFF)
        mpImage.assign(static_cast<std::size_t>(width) * height * 2, 0);
}

TaskResult Screenshot::runTask()
{
    if (mWidth == 0 || mWidth > kMaxWidth || mHeight == 0 || mHeight > 0xFFFF) {
        DBG_ERROR("%s: a screen area of %u x %u cannot be read (lines of 1 to %u pixels)", getName(),
                  static_cast<unsigned>(mWidth), static_cast<unsigned>(mHeight), kMaxWidth);
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    TaskScope scope(this);
    mRow = 0;
    // The first line request goes out on the first pass, without waiting for a timeout.
    mSendNext = true;
    NspPacket packet(mId, kSubIdScreenshot, kScreenshotRequestSize);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired() && !mSendNext)
            continue;
        const bool firstTry = isFirstTry() || mRetryRequested;
        mRetryRequested = false;
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        // The request is built only on a first try, so a resend after a timeout repeats the same
        // line.
        if (firstTry) {
            packet.setFlag(NSP_FLAG_REQUIRE_ACK);
            Util::ByteWriter w(kScreenshotRequestSize);
            // Each request asks for one line at y = mY + mRow, with a line count of 1.
            w.u16le(static_cast<std::uint16_t>(mX)).u16le(static_cast<std::uint16_t>(mY + mRow));
            w.u16le(static_cast<std::uint16_t>(mWidth)).u16le(1);
            std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
        }
        if (!transmitPacket(packet, firstTry))
            break;
        setTimeout(defaultTimeout(kNspFileTimeout));
        resetTimeout();
        // This is cleared after sending so the loop waits for an answer or a timeout.
        mSendNext = false;
    }
    return taskResult();
}

bool Screenshot::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != kSubIdScreenshot)
        return false;
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    // Width 522 gives 1044 bytes per line.
    const std::uint32_t lineBytes = mWidth * 2;
    const std::span<const std::uint8_t> payload = packet.payload();
    // A short answer, or one arriving after the last line, is refused without advancing mRow.
    if (payload.size() < lineBytes || mRow >= mHeight) {
        DBG_ERROR("%s: line answer (0x%02x) of %u bytes, %u expected, ignoring", getName(),
                  static_cast<unsigned>(packet.header().PacketNumber), static_cast<unsigned>(payload.size()),
                  static_cast<unsigned>(lineBytes));
        return false;
    }
    std::copy_n(payload.begin(), lineBytes, mpImage.begin() + static_cast<std::ptrdiff_t>(mRow) * lineBytes);
    mSendNext = true;
    ++mRow;
    resetRetries();
    resetTimeout();
    // The answer to the last line ends the task.
    if (mRow == mHeight)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace Task::NSP
