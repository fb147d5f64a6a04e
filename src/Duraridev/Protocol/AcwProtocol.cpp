#include "Duraridev/Protocol/AcwProtocol.h"

#include "Duraridev/Protocol/DiveTiming.h"
#include "Duraridev/Protocol/ProtocolPacket.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <chrono>
#include <deque>
#include <span>
#include <thread>

namespace Duraridev
{

namespace
{

bool isAnswerCommand(std::uint8_t b, bool ramReadWaits)
{
    return b == 0 || (ramReadWaits && b == ACW_MSG_ID_READ_RAM) || b == ACW_MSG_ID_READ_EEPROM ||
           b == ACW_MSG_ID_WRITE_EEPROM || b == ACW_MSG_ID_WRITE_ENABLE || b == ACW_MSG_ID_FIRST_PROFILE ||
           b == ACW_MSG_ID_NEXT_PROFILE;
}

} // namespace

AcwProtocol::AcwProtocol() : ProtocolBase(getName()) {}

std::vector<std::uint8_t> AcwProtocol::encodeRequest(AcwPacket& packet)
{
    std::vector<std::uint8_t> wire;
    switch (packet.hdr.commandId) {
    case ACW_MSG_ID_FIRST_PROFILE:
    case ACW_MSG_ID_NEXT_PROFILE:
        packet.hdr.byte1 = kMarker;
        packet.hdr.byte2 = static_cast<std::uint8_t>(packet.hdr.commandId ^ kMarker);
        wire = {packet.hdr.commandId, packet.hdr.byte1};
        break;
    case ACW_MSG_ID_WRITE_ENABLE:
        packet.hdr.byte1 = kMarker;
        wire = {packet.hdr.commandId, packet.hdr.byte1};
        break;
    // The RAM read has the layout of the EEPROM read: a request of the command byte alone
    // could never be answered.
    case ACW_MSG_ID_READ_RAM:
    case ACW_MSG_ID_READ_EEPROM:
        wire = {packet.hdr.commandId, packet.hdr.byte1, packet.hdr.byte2, packet.hdr.size};
        break;
    case ACW_MSG_ID_WRITE_EEPROM:
        if (packet.hdr.size > AcwPacket::kDataSize)
            return {};
        wire = {packet.hdr.commandId, packet.hdr.byte1, packet.hdr.byte2, packet.hdr.size};
        wire.insert(wire.end(), packet.data.begin(), packet.data.begin() + packet.hdr.size);
        break;
    default:
        return {};
    }
    std::uint8_t sum = 0;
    for (std::uint8_t b : wire)
        sum ^= b;
    wire.push_back(sum);
    return wire;
}

int AcwProtocol::transmitPacket(AcwPacket* pPacket)
{
    if (!mpLowerLayer)
        return missingLowerLayer();
    const std::vector<std::uint8_t> wire = encodeRequest(*pPacket);
    if (wire.empty()) {
        DBG_ERROR("%s: cannot send command %d with %d data bytes", getName(),
                  static_cast<int>(pPacket->hdr.commandId), static_cast<int>(pPacket->hdr.size));
        return -1;
    }
    // Set before the bytes go out, so the answer never arrives ahead of it.
    if (pPacket->hdr.commandId == ACW_MSG_ID_READ_RAM) {
        if (++mRamReadsSent == 0)
            ++mRamReadsSent;
        mRamReadWaits.store(mRamReadsSent);
    } else {
        mRamReadWaits.store(0);
    }
    ProtocolPacket out(static_cast<std::uint32_t>(wire.size()));
    out.put(wire);
    return mpLowerLayer->transmitPacket(&out);
}

int AcwProtocol::transmitPacket(ProtocolPacket*)
{
    VERMILA_ASSERT_MSG(FALSE, "Not implemented");
    return -1;
}

int AcwProtocol::receivePacket(ProtocolPacket* pPacket)
{
    std::uint32_t ramRead = mRamReadWaits.load();
    if (mState != STATE_COMMAND && mAnswerRamRead != 0 && mAnswerRamRead != ramRead)
        mState = STATE_COMMAND;
    const std::span<const std::uint8_t> input = pPacket->unread();
    std::size_t next = 0;
    // Bytes after a false start, taken again before the rest of the input.
    std::deque<std::uint8_t> again;
    const auto falseStart = [&] {
        again.insert(again.begin(), mAnswerBytes.begin() + 1, mAnswerBytes.end());
        mState = STATE_COMMAND;
    };
    while (!again.empty() || next < input.size()) {
        std::uint8_t byte;
        if (!again.empty()) {
            byte = again.front();
            again.pop_front();
        } else {
            byte = input[next++];
        }
        switch (mState) {
        case STATE_COMMAND:
            if (!isAnswerCommand(byte, ramRead != 0))
                break;
            mAnswerBytes.assign(1, byte);
            mAnswerRamRead = ramRead;
            mHeader = {byte, 0, 0, 0};
            mHeaderPos = 1;
            mShortHeader = byte == ACW_MSG_ID_WRITE_ENABLE || byte == ACW_MSG_ID_FIRST_PROFILE ||
                           byte == ACW_MSG_ID_NEXT_PROFILE;
            mState = STATE_HEADER;
            break;
        case STATE_HEADER: {
            mAnswerBytes.push_back(byte);
            if (mShortHeader && mHeaderPos == 1)
                mHeaderPos = 3;
            mHeader[mHeaderPos++] = byte;
            if (mHeaderPos < 4)
                break;
            mPacket = AcwPacket{};
            mDataPos = 0;
            mDataSum = 0;
            mOverLong = false;
            const std::uint8_t command = mHeader[0];
            if (mHeader[3] == kMarker) {
                mHeader[2] = kMarker;
                mHeader[3] = 0;
                if (command == ACW_MSG_ID_WRITE_EEPROM)
                    mPacket.data[0] = kMarker;
                mState = STATE_CHECKSUM;
            } else if (command == ACW_MSG_ID_WRITE_EEPROM) {
                // No write carries more than the data area; a larger count is no answer of ours.
                mOverLong = mHeader[3] > AcwPacket::kDataSize;
                mPacket.data[0] = mHeader[3];
                mState = STATE_CHECKSUM;
            } else if (mHeader[3] == 0) {
                mState = STATE_CHECKSUM;
            } else {
                // More than the data area holds: read past the bytes to stay in step, then
                // refuse the answer.
                mOverLong = mHeader[3] > AcwPacket::kDataSize;
                mState = STATE_DATA;
            }
            // While a RAM read waits, reading past such an answer could pass over the one
            // awaited, which may have begun among its header bytes.
            if (mOverLong && ramRead != 0) {
                falseStart();
                break;
            }
            mPacket.hdr.commandId = static_cast<AcwMsgId>(mHeader[0]);
            mPacket.hdr.byte1 = mHeader[1];
            mPacket.hdr.byte2 = mHeader[2];
            mPacket.hdr.size = mHeader[3];
            break;
        }
        case STATE_DATA:
            mAnswerBytes.push_back(byte);
            if (mDataPos < AcwPacket::kDataSize)
                mPacket.data[mDataPos] = byte;
            mDataSum ^= byte;
            if (++mDataPos == mHeader[3])
                mState = STATE_CHECKSUM;
            break;
        case STATE_CHECKSUM: {
            mAnswerBytes.push_back(byte);
            mState = STATE_COMMAND;
            const bool hunting = ramRead != 0;
            const bool queued = answerComplete(byte, ramRead);
            // An empty RAM read answer leaves the read waiting and may be a false start too:
            // 01 02 03 before the answer to a read from 0x0003 make 02 03 02 00 03, which passes.
            if (hunting &&
                (!queued || (mPacket.hdr.commandId == ACW_MSG_ID_READ_RAM && mPacket.hdr.size == 0)))
                falseStart();
            break;
        }
        }
    }
    pPacket->skip(pPacket->getDataAvailable());
    return 0;
}

bool AcwProtocol::answerComplete(std::uint8_t checksum, std::uint32_t& ramRead)
{
    const std::uint8_t expected =
        static_cast<std::uint8_t>(mHeader[0] ^ mHeader[1] ^ mHeader[2] ^ mHeader[3] ^
                                  (mPacket.hdr.commandId == ACW_MSG_ID_WRITE_EEPROM ? 0 : mDataSum));
    mPauseOwed = true;
    if (mOverLong) {
        DBG_ERROR("%d: AcwProtocol - Serial port errors !", static_cast<int>(AcwPacket::kDataSize));
        return false;
    }
    if (checksum != expected)
        return false;
    // The read task takes only an answer with data; until one comes the read still waits.
    if (ramRead != 0 && mPacket.hdr.commandId == ACW_MSG_ID_READ_RAM && mPacket.hdr.size > 0) {
        std::uint32_t waiting = ramRead;
        // Cleared before the answer can be taken: the next request goes out only after that.
        ramRead = mRamReadWaits.compare_exchange_strong(waiting, 0) ? 0 : waiting;
    }
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mQueue.push_back(mPacket);
    return true;
}

void AcwProtocol::pauseAfterAnswers()
{
    if (!mPauseOwed)
        return;
    mPauseOwed = false;
    if (const std::uint32_t pause = acwPacketPause())
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

bool AcwProtocol::getReceivedPacket(AcwPacket& packet)
{
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (mQueue.empty())
        return false;
    packet = mQueue.front();
    mQueue.pop_front();
    return true;
}

} // namespace Duraridev
