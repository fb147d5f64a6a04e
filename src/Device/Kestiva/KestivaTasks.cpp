/*
 * Builds the watch application's command requests and decodes their answers into fields that
 * callers read once a task has finished with TASK_RESULT_OK. Two helpers in an anonymous namespace
 * read the iterator status byte and cut bounded slices from an answer, so short answers never read
 * past the payload. Each preparePacket runs the base preparation first and then fills the fixed
 * request data. Each processResponsePacket either checks the ACK flag itself or lets the base
 * class decide done and result, then copies what it needs. Where an answer is short, the missing
 * bytes read as zero.
 */
#include "Device/Kestiva/KestivaTasks.h"

#include "Common/ByteReader.h"
#include "Common/StringConv.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task::NSP
{

namespace
{

// Both the step check and the data-next check use this mask. For example, status 0x04 passes,
// while status 0x09 fails because bit 0x01 is set.
constexpr std::uint8_t kStatusFailed = 0x01 | 0x08;

// The status byte of a PMemIterator answer; nothing when the answer is too short to hold it.
std::optional<std::uint8_t> iteratorStatus(const NspPacket& packet)
{
    const std::span<const std::uint8_t> data = packet.payload();
    // A one-byte payload gives nothing here, which PMemStepTask turns into TASK_RESULT_ERROR.
    if (data.size() < 2)
        return std::nullopt;
    return data[1];
}

// The answer's data bytes from `offset`, at most `count` of them.
std::span<const std::uint8_t> answerBytes(const NspPacket& packet, std::size_t offset, std::size_t count)
{
    const std::span<const std::uint8_t> data = packet.payload();
    // An offset at or past the end gives an empty span. Otherwise the count is clamped to the
    // bytes left: a 12-byte payload read from offset 8 asking for 1024 bytes yields 4.
    if (offset >= data.size())
        return {};
    return data.subspan(offset, std::min(count, data.size() - offset));
}

} // namespace

// ---- the persistent-memory iterator ----

void PMemCountTask::preparePacket(NspPacket& packet)
{
    AppCommand::preparePacket(packet);
    // The time-out is set after the base preparation, so this packet waits kTimeout milliseconds.
    setTimeout(kTimeout);
}

bool PMemCountTask::processResponsePacket(NspPacket& packet)
{
    // A packet without the ACK flag leaves the task unfinished.
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    // The count is a u16 at offset 2, so fewer than 4 bytes cannot hold it.
    if (packet.payload().size() < 4) {
        DBG_ERROR("%s: answer of %u bytes carries no count", getName(),
                  static_cast<unsigned>(packet.getDataSize()));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // For example, bytes 00 00 2C 01 give a count of 300.
    mCount = Util::ByteReader(packet.payload()).peekAt<std::uint16_t>(2, Util::Endian::Little);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

bool PMemStepTask::processResponsePacket(NspPacket& packet)
{
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    const std::optional<std::uint8_t> status = iteratorStatus(packet);
    // A missing status byte counts as a failure, the same as a set failure bit.
    setTaskDone(!status || (*status & kStatusFailed) != 0 ? TASK_RESULT_ERROR : TASK_RESULT_OK);
    return true;
}

bool PMemDataNextTask::processResponsePacket(NspPacket& packet)
{
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    const std::span<const std::uint8_t> data = packet.payload();
    if (data.size() < 8) {
        DBG_ERROR("%s: answer of %u bytes carries no record", getName(), static_cast<unsigned>(data.size()));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    Util::ByteReader in(data);
    // The u32 length sits at offset 4, just before the data that starts at offset 8.
    const std::uint32_t length = in.peekAt<std::uint32_t>(4, Util::Endian::Little);
    // The 1024-byte cap is checked before the status byte.
    if (length > kMaxPieceSize) {
        DBG_ERROR("PMemDataNextTask::processResponsePacket size of data (%d) exceeds max size (%d)",
                  static_cast<int>(length), static_cast<int>(kMaxPieceSize));
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    }
    if ((data[1] & kStatusFailed) != 0) {
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // This cannot underflow because the payload has at least 8 bytes here. A 100-byte payload
    // announcing 120 bytes carries only 92, so it is refused.
    if (length > data.size() - 8) {
        DBG_ERROR("%s: answer announces %u data bytes but carries %u", getName(),
                  static_cast<unsigned>(length), static_cast<unsigned>(data.size() - 8));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    const std::span<const std::uint8_t> piece = in.bytesAt(8, length);
    // Pieces are appended, so mData gathers the whole record across continuation packets.
    mData.insert(mData.end(), piece.begin(), piece.end());
    // While more pieces are coming, the retry count and time-out restart and the task stays open.
    if (packet.hasFlag(NSP_FLAG_DATA_CONTINUE)) {
        // The next piece is due within a full time-out of this one.
        resetRetries();
        resetTimeout();
        return true;
    }
    setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t PMemDataNextTask::getData(std::uint8_t* buffer, std::uint32_t capacity) const
{
    // A capacity of 0 or an empty record copies nothing and never touches `buffer`.
    const std::uint32_t n = std::min(capacity, getSize());
    if (n != 0)
        std::memcpy(buffer, mData.data(), n);
    return n;
}

// ---- memory writes ----

AppWriteMemory::AppWriteMemory(unsigned subId, std::uint32_t address, const std::uint8_t* data,
                               std::uint32_t length, std::uint32_t timeout, TaskDevice* device)
    : WriteMemory(NSP_MSG_ID_APP_CUSTOM, address, data, length, device), mPacketTimeout(timeout),
      mTraceTimeout(timeout != 0)
{
    // The message-11 sub-id replaces whatever sub-id the WriteMemory base would otherwise use.
    WriteMemory::setSubId(appSubId(subId));
}

void AppWriteMemory::preparePacket(NspPacket& packet)
{
    WriteMemory::preparePacket(packet);
    // mTraceTimeout is fixed at construction from the first time-out. With 0 the base time-out is
    // kept, so setTimeout only takes effect on tasks built with a nonzero value.
    if (!mTraceTimeout)
        return;
    DeviceTask::setTimeout(mPacketTimeout);
    DBG_TRACE("%s: setting timeout %d", getName(), static_cast<int>(mPacketTimeout));
}

// Sub-id 16 at address 0, with time-out 0, so the base packet time-out applies.
NspTaskWriteCustomModes::NspTaskWriteCustomModes(const std::uint8_t* data, std::uint32_t length,
                                                 TaskDevice* device)
    : AppWriteMemory(16, 0, data, length, 0, device)
{
}

// Sub-id 18 at address 0, waiting 30000 ms per packet.
NspTaskWriteSgee::NspTaskWriteSgee(const std::uint8_t* data, std::uint32_t length, TaskDevice* device)
    : AppWriteMemory(18, 0, data, length, kTimeout, device)
{
}

// Sub-id 22 at the caller's address, waiting 30000 ms per packet.
NspTaskWritePmemRaw::NspTaskWritePmemRaw(std::uint32_t address, const std::uint8_t* data,
                                         std::uint32_t length, TaskDevice* device)
    : AppWriteMemory(22, address, data, length, kTimeout, device)
{
}

// ---- fixed request data ----

void FlagsCommand::preparePacket(NspPacket& packet)
{
    AppCommand::preparePacket(packet);
    packet.setDataSize(4);
    Util::ByteWriter w;
    // The flags are written little-endian, so 0x00000102 becomes 02 01 00 00.
    w.u32le(mFlags);
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
}

bool NspTaskReadRunTimeFlag::processResponsePacket(NspPacket& packet)
{
    const bool handled = AppCommand::processResponsePacket(packet);
    // The flags are reset before the check, so any failed or unfinished answer reads as 0.
    mFlags = 0;
    if (taskDone() && taskResult() == TASK_RESULT_OK) {
        // Missing bytes read as zero: a 2-byte answer 01 02 gives 0x0201.
        const std::span<const std::uint8_t> flags = answerBytes(packet, 0, 4);
        std::array<std::uint8_t, 4> bytes{};
        std::copy(flags.begin(), flags.end(), bytes.begin());
        mFlags = Util::ByteReader(bytes).u32le();
    }
    return handled;
}

void NspTaskWritePmemRawFinalize::preparePacket(NspPacket& packet)
{
    AppCommand::preparePacket(packet);
    // The checksum text is cut at 1024 characters. The plain finalize has no checksum and sends
    // only its 8 bytes.
    const std::size_t n = std::min<std::size_t>(mChecksum.size(), kMaxChecksumText);
    Util::ByteWriter w;
    w.u32le(mAddress).u32le(0);
    w.bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(mChecksum.data()), n));
    // The data size is 8 plus the checksum characters kept.
    packet.setDataSize(static_cast<std::uint32_t>(w.size()));
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
}

bool SerialNumberCommand::processResponsePacket(NspPacket& packet)
{
    const bool handled = AppCommand::processResponsePacket(packet);
    // Only a successful answer replaces mSerial.
    if (!taskDone() || taskResult() != TASK_RESULT_OK)
        return handled;
    if (packet.getDataSize() > 25)
        DBG_ERROR("Assert failed: %s(%d) 'rPacket.getDataSize() <= sizeof(uint8)*25'", __FILE__, __LINE__);
    // Zeroing before the copy leaves trailing zeros when the answer is short.
    mSerial.fill(0);
    // The read command keeps bytes 9 to 23, so mSerial[15] stays 0. The write command keeps bytes
    // 9 to 24.
    const std::span<const std::uint8_t> serial = answerBytes(packet, kSerialOffset, keptSerialBytes());
    std::copy(serial.begin(), serial.end(), mSerial.begin());
    return handled;
}

int SerialNumberCommand::getData(char* out) const
{
    // This always copies 16 bytes, so `out` must hold at least 16.
    std::memcpy(out, mSerial.data(), kSerialSize);
    return static_cast<int>(kSerialSize);
}

void NspTaskReadDevSerialNumber::preparePacket(NspPacket& packet)
{
    AppCommand::preparePacket(packet);
    // The request is 17 zeroed bytes with operation byte 1 (read) at offset 8.
    packet.setDataSize(17);
    std::fill_n(packet.data().begin(), 17, 0);
    packet.data()[8] = 1;
}

void NspTaskWriteDevSerialNumber::setDevSerial(const char* text, std::size_t length)
{
    mSerial.fill(0);
    // A null `text` leaves the field all zero. At most 15 characters are kept, so the last byte is
    // always 0.
    if (text)
        std::memcpy(mSerial.data(), text, std::min<std::size_t>(length, kSerialSize - 1));
}

void NspTaskWriteDevSerialNumber::preparePacket(NspPacket& packet)
{
    AppCommand::preparePacket(packet);
    // The request is 24 bytes: 8 zeros, operation byte 0 (write), and 15 serial bytes at offsets 9
    // to 23.
    packet.setDataSize(24);
    std::fill_n(packet.data().begin(), 24, 0);
    packet.data()[8] = 0;
    std::copy_n(mSerial.begin(), 15, packet.data().begin() + kSerialOffset);
}

// NspFinalizeArray: u32 count, then per item u32 address and 32 checksum bytes.
void NspTaskWritePmemRawFinalizeArray::preparePacket(NspPacket& packet)
{
    AppCommand::preparePacket(packet);
    Util::ByteWriter w(kRecordSize);
    w.u32le(mCount);
    // Each item adds 36 bytes, so two items give 4 + 72 = 76 bytes of data.
    for (std::uint32_t i = 0; i < mCount; ++i)
        w.u32le(mItems[i].address).bytes(mItems[i].checksum);
    packet.setDataSize(static_cast<std::uint32_t>(w.size()));
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
}

bool NspTaskWritePmemRawFinalizeArray::processResponsePacket(NspPacket& packet)
{
    // The base class decides done and result; only a successful answer is decoded.
    const bool handled = AppCommand::processResponsePacket(packet);
    if (!taskDone() || taskResult() != TASK_RESULT_OK)
        return handled;
    // The answered record replaces ours; bytes it does not carry read as zero.
    std::array<std::uint8_t, kRecordSize> record{};
    const std::span<const std::uint8_t> bytes = answerBytes(packet, 0, kRecordSize);
    std::copy(bytes.begin(), bytes.end(), record.begin());
    Util::ByteReader in(record);
    // The count is clamped to 28, so an answer announcing 100 items still gives 28.
    mCount = std::min(in.u32le(), kMaxItems);
    // All 28 slots are overwritten, including those past the answered count.
    for (Item& item : mItems) {
        item.address = in.u32le();
        in.copyTo(item.checksum);
    }
    return handled;
}

bool NspTaskWritePmemRawFinalizeArray::addItem(std::uint32_t address, const std::string& checksumHex)
{
    // Once 28 items are present the array is full.
    if (mCount >= kMaxItems)
        return false;
    Item& item = mItems[mCount];
    item.address = address;
    // The checksum is zeroed first, so hex shorter than 64 digits leaves trailing zero bytes.
    item.checksum.fill(0);
    Util::asciiStringToHexBuffer(item.checksum.data(), kChecksumSize, checksumHex.c_str(),
                                 checksumHex.size());
    ++mCount;
    return true;
}

bool NspTaskWritePmemRawFinalizeArray::success() const
{
    // The answer's count replaces ours, so success means the watch answered OK with a count of
    // zero.
    return taskDone() && taskResult() == TASK_RESULT_OK && mCount == 0;
}

std::uint32_t NspTaskWritePmemRawFinalizeArray::failedAddr() const
{
    // The answer is the first item still listed after an OK answer, or 0 when none remain or the
    // task did not succeed.
    return taskDone() && taskResult() == TASK_RESULT_OK && mCount != 0 ? mItems[0].address : 0;
}

bool NspTaskReadSelfTestResults::processResponsePacket(NspPacket& packet)
{
    // Without ACK this returns false and the task stays open.
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return false;
    // Everything after the 8-byte header becomes the text. An answer of 8 bytes or fewer gives an
    // empty string.
    const std::span<const std::uint8_t> text = answerBytes(packet, 8, NSP_MAX_DATA_SIZE);
    mResults.assign(text.begin(), text.end());
    setTaskDone(TASK_RESULT_OK);
    return true;
}

bool AgeTask::processResponsePacket(NspPacket& packet)
{
    const bool handled = AppCommand::processResponsePacket(packet);
    if (taskDone() && taskResult() == TASK_RESULT_OK) {
        const std::span<const std::uint8_t> bytes = answerBytes(packet, 0, kRecordSize);
        // Zeroing first lets a short answer leave the remaining record bytes at zero.
        mRecord.fill(0);
        std::copy(bytes.begin(), bytes.end(), mRecord.begin());
    }
    return handled;
}

int AgeTask::getData(void* record, std::size_t size) const
{
    // This copies min(size, 9) bytes but returns 9 either way: with size 4, four bytes are copied
    // and 9 is returned.
    std::memcpy(record, mRecord.data(), std::min(size, kRecordSize));
    return static_cast<int>(kRecordSize);
}

bool NspTaskDebugEventLogGet::processResponsePacket(NspPacket& packet)
{
    // Decoding runs whenever the task is done, whatever its result.
    const bool handled = NspCommandTask::processResponsePacket(packet);
    if (!taskDone())
        return handled;
    mReceived.clear();
    // An answer under 8 bytes leaves nothing kept.
    if (packet.payload().size() >= 8) {
        const std::uint32_t announced =
            Util::ByteReader(packet.payload()).peekAt<std::uint32_t>(4, Util::Endian::Little);
        // The announced count is capped at 1024 and at the bytes present. An announced 2000 with a
        // 508-byte payload keeps 500 bytes.
        const std::span<const std::uint8_t> bytes = answerBytes(packet, 8, std::min(announced, kBufferSize));
        mReceived.assign(bytes.begin(), bytes.end());
    }
    return handled;
}

std::uint32_t NspTaskDebugEventLogGet::getData(std::uint8_t* buffer, std::uint32_t size) const
{
    const std::uint32_t n = std::min(size, static_cast<std::uint32_t>(mReceived.size()));
    if (n != 0)
        std::memcpy(buffer, mReceived.data(), n);
    return n;
}

} // namespace Task::NSP
