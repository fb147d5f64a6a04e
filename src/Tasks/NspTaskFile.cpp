/*
 * Implements the NSP file tasks. Name requests and single-block writes check their sizes in
 * runTask, then leave the exchange to NspCommandTask and fill the packet in preparePacket.
 * FileRead and DirectoryRead run their own loops. Each sends a request, processResponsePacket
 * stores what the answer carries and sets mNextRequest, and the loop sends again until the last
 * byte or the last directory answer arrives. FileRead places each chunk at the address the answer
 * reports, so mReadSoFar follows the device's position rather than a count of answers.
 */
#include "Tasks/NspTaskFile.h"

#include "Duraridev/Protocol/NspRecords.h"
#include "Tasks/NspTaskStream.h"
#include "Tasks/TaskDevice.h"
#include "Tasks/TaskSettings.h"

#include "Common/ByteReader.h"
#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>

namespace Task::NSP
{

// ---- name requests ----

NspNameTask::NspNameTask(NspMsgSubId subId, std::string name, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_FILE, subId, device), mName(std::move(name))
{
}

TaskResult NspNameTask::runTask()
{
    // The field also holds the NUL, so a name must be shorter than it: 255 characters fit and 256
    // do not.
    if (mName.length() >= kNspFileNameField) {
        DBG_ERROR("%s: name of %u characters does not fit the 256-byte name field", getName(),
                  static_cast<unsigned>(mName.length()));
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    return NspCommandTask::runTask();
}

void NspNameTask::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    // The data size is the name length + 5: the mode word, the name and its NUL.
    packet.setDataSize(putNspFile(packet.data(), modeWord(), mName));
}

// ---- FileRead ----

FileRead::FileRead(std::uint32_t size, TaskDevice* device)
    : NspTask(NSP_MSG_ID_FILE, device), mSize(size), mpData(size), mReadRemaining(size)
{
}

TaskResult FileRead::runTask()
{
    VERMILA_ASSERT(mSize > 0);
    TaskScope scope(this);
    mNextRequest = false;
    // The chunk size comes from the device, and each request asks for at most this many bytes.
    mChunkRoom = chunkRoomOf(mpDevice);
    // The counters are reset on each run, so every run reads from address 0.
    mReadRemaining = mSize;
    mReadSoFar = 0;
    DBG_DEBUG("%s: FileRead %d bytes from 0x%04x - 0x%04x", getName(), static_cast<int>(mSize), 0u,
              static_cast<unsigned>(mSize - 1));
    if (mSize == 0) {
        // Nothing to read: no request could be answered with bytes.
        setTaskDone(TASK_RESULT_OK);
        return taskResult();
    }
    // The request's data is the NspPos record: the address and the length wanted.
    NspPacket packet(mId, NSP_MSG_SUBID_FILE_READ, NspPos::kSize);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired() && !mNextRequest)
            continue;
        const bool firstTry = isFirstTry() || mRetryRequested;
        mRetryRequested = false;
        if (tooManyRetries()) {
            DBG_INFO("%s: Too many retries", getName());
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        // The request is built only on a first try, so a resend after a timeout repeats the same
        // position and length.
        if (firstTry) {
            packet.setFlag(NSP_FLAG_REQUIRE_ACK);
            // With size 3000 and chunk room 1024, full answers lead to requests of 1024 at 0, 1024
            // at 1024, then 952 at 2048.
            packet.setData(NspPos{mReadSoFar, std::min(mReadRemaining, mChunkRoom)});
        }
        if (!transmitPacket(packet, firstTry))
            break;
        setTimeout(defaultTimeout(kNspFileTimeout));
        resetTimeout();
        mNextRequest = false;
    }
    return taskResult();
}

bool FileRead::processResponsePacket(NspPacket& packet)
{
    // Other or unacknowledged answers return false and leave the state unchanged.
    if (packet.getSubId() != NSP_MSG_SUBID_FILE_READ || !packet.hasFlag(NSP_FLAG_ACK))
        return false;
    const std::span<const std::uint8_t> payload = packet.payload();
    // An answer needs the 8-byte position record before any data.
    if (payload.size() < NspPos::kSize) {
        DBG_ERROR("%s: read answer of %u bytes has no position record, ignoring", getName(),
                  static_cast<unsigned>(payload.size()));
        return false;
    }
    const NspPos pos = NspPos::decode(payload);
    const std::uint32_t addr = pos.address;
    const std::uint32_t readSize = pos.length;
    // An answer bigger than what is still missing is refused.
    if (mReadRemaining < readSize) {
        VERMILA_ASSERT(mReadRemaining >= readSize);
        return false;
    }
    // clang-format off
    if (std::uint64_t{addr} + readSize > mSize) {
        VERMILA_ASSERT(addr+readSize <= mSize);
        // The range test above adds in 64 bits, so a large address cannot wrap around past mSize.
        return false;
    }
    // clang-format on
    if (readSize > payload.size() - NspPos::kSize) {
        // The bytes carried after the 8-byte record must cover the announced length.
        DBG_ERROR("%s: read answer announces %u bytes and carries %u, ignoring", getName(),
                  static_cast<unsigned>(readSize), static_cast<unsigned>(payload.size() - NspPos::kSize));
        return false;
    }
    if (readSize == 0) {
        // The device has no more bytes: asking again would get the same answer for ever.
        DBG_ERROR("%s: the file ended after %u of %u bytes", getName(), static_cast<unsigned>(mReadSoFar),
                  static_cast<unsigned>(mSize));
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return true;
    }
    // The bytes go where the answer's address says, not where the request asked.
    std::memcpy(mpData.data() + addr, payload.data() + NspPos::kSize, readSize);
    // Address 1024 with length 1024 gives 2048 read and, of 3000, 952 remaining.
    mReadSoFar = addr + readSize;
    mReadRemaining = mSize - mReadSoFar;
    mNextRequest = true;
    resetTimeout();
    resetRetries();
    // Progress is reported as a fraction from 0 to 1.
    updateProgress(static_cast<float>(mReadSoFar) / static_cast<float>(mSize));
    if (mReadRemaining == 0)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t FileRead::getData(void* destination, std::uint32_t capacity) const
{
    // At most the file size is copied, and a null destination copies nothing but n is still
    // returned.
    const std::uint32_t n = std::min(capacity, mSize);
    if (n != 0 && destination)
        std::memcpy(destination, mpData.data(), n);
    return n;
}

// ---- FileWrite, FileSeek, FileSize ----

FileWrite::FileWrite(const std::uint8_t* data, std::uint32_t size, TaskDevice* device)
    : NspCommandTask(NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_WRITE, device), mSize(data ? size : 0),
      mBlock(data, data ? data + size : data)
{
}

TaskResult FileWrite::runTask()
{
    if (mSize > kNspDataSize) {
        DBG_ERROR("%s: block of %u bytes does not fit the 1024 data bytes of a write", getName(),
                  static_cast<unsigned>(mSize));
        setTaskDone(TASK_RESULT_ERROR);
        return taskResult();
    }
    return NspCommandTask::runTask();
}

void FileWrite::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    Util::ByteWriter w(NSP_MAX_DATA_SIZE);
    // The NspData record is offset 0, the length, then the bytes, for a data size of 8 + length.
    w.u32le(0).u32le(mSize).bytes(mBlock.data(), mBlock.size());
    std::copy(w.buffer().begin(), w.buffer().end(), packet.data().begin());
    packet.setDataSize(static_cast<std::uint32_t>(w.size()));
}

void FileSeek::preparePacket(NspPacket& packet)
{
    NspCommandTask::preparePacket(packet);
    // A seek sends the position as the address, with length 0.
    packet.setDataSize(NspPos::kSize);
    packet.setData(NspPos{mPosition, 0});
}

bool FileSize::processResponsePacket(NspPacket& packet)
{
    // Other or unacknowledged answers are claimed with true without ending the task.
    if (packet.getSubId() != mSubId || !packet.hasFlag(NSP_FLAG_ACK))
        return true;
    const std::span<const std::uint8_t> payload = packet.payload();
    if (payload.size() < NspPos::kSize) {
        DBG_ERROR("%s: size answer of %u bytes has no position record", getName(),
                  static_cast<unsigned>(payload.size()));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // The size is the record's length word, and the address word is ignored.
    mSize = NspPos::decode(payload).length;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// ---- DirectoryRead ----

bool DirectoryRead::parseEntries(std::span<const std::uint8_t> payload, std::vector<DirEntry>& entries,
                                 bool& last)
{
    // Entries collect in a local vector first, so a malformed answer appends nothing.
    std::vector<DirEntry> parsed;
    try {
        Util::ByteReader r(payload);
        const std::uint32_t count = r.u32le();
        // Only bit 0 of the flags word marks the last answer.
        last = (r.u32le() & 1u) != 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            DirEntry e;
            e.attributes = r.u32le();
            const std::uint32_t length = r.u32le();
            // The name and its NUL must both fit, so length 5 needs at least 6 bytes left.
            if (length >= r.remaining())
                return false;
            e.name = r.fixedString(length);
            // This skips the NUL after the name.
            r.skip(1);
            parsed.push_back(std::move(e));
        }
    } catch (const Util::ByteRangeError&) {
        return false;
    }
    entries.insert(entries.end(), std::make_move_iterator(parsed.begin()),
                   std::make_move_iterator(parsed.end()));
    return true;
}

TaskResult DirectoryRead::runTask()
{
    TaskScope scope(this);
    mEntries.clear();
    mNextRequest = false;
    // The same empty request is sent for every batch of entries.
    NspPacket packet(mId, NSP_MSG_SUBID_FILE_DIRECTORY_READ, 0);
    while (!taskDone()) {
        if (!poll() || taskDone())
            break;
        if (!timeoutExpired() && !mNextRequest)
            continue;
        const bool firstTry = isFirstTry() || mRetryRequested;
        mRetryRequested = false;
        packet.setFlag(NSP_FLAG_REQUIRE_ACK);
        if (tooManyRetries()) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        if (!transmitPacket(packet, firstTry))
            break;
        // This uses the default timeout, with no file-transfer fallback.
        setTimeout(defaultTimeout());
        resetTimeout();
        mNextRequest = false;
    }
    return taskResult();
}

bool DirectoryRead::processResponsePacket(NspPacket& packet)
{
    if (packet.getSubId() != NSP_MSG_SUBID_FILE_DIRECTORY_READ)
        return false;
    if (!packet.hasFlag(NSP_FLAG_ACK))
        return true;
    bool last = false;
    if (!parseEntries(packet.payload(), mEntries, last)) {
        DBG_ERROR("%s: directory answer (0x%02x) of %u bytes holds less than it announces", getName(),
                  static_cast<unsigned>(packet.header().PacketNumber),
                  static_cast<unsigned>(packet.getDataSize()));
        // A malformed answer ends the task with an error rather than asking again.
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    mNextRequest = true;
    resetTimeout();
    resetRetries();
    // Only an answer with the last flag ends the task; otherwise the loop sends another request.
    if (last)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace Task::NSP
