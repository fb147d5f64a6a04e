// The ACW layer: the command protocol of the older dive computers, directly on a serial port.
//
// In memory a packet is a 4-byte header (command, byte 1, byte 2, count in byte 3) and a data
// area of 34 bytes. The length of a packet on the wire depends on its command byte.
//
// Requests (each followed by a checksum, the XOR of the bytes before it):
//   2, 5  read RAM / EEPROM   cmd, address high, address low, count
//   6     write EEPROM        cmd, address high, address low, count, count data bytes
//   7     write enable        cmd, 0xA5
//   8, 9  first / next dive profile   cmd, 0xA5
// Any other command byte is refused (nothing is sent).
//
// Answers, by their first byte (any other first byte is skipped, the only resynchronisation):
//   0, 5     cmd, byte 1, byte 2, count, count data bytes, checksum
//   2        the same, but only while a RAM read waits (see below): otherwise a 2 is line noise
//            like 1 and 3, and taking it as a header would swallow the answer after it
//   6        cmd, address high, address low, count, checksum (no data; the count is also kept
//            as data byte 0)
//   7, 8, 9  cmd, count, count data bytes, checksum; stored as cmd, 0, 0, count
// A count of 0xA5 marks the empty answer: it is stored in byte 2, the count becomes 0 and the
// checksum follows at once. The checksum is the XOR of the stored header and the data (for
// command 6 of the header alone). An answer whose count exceeds the data area (for command 6:
// a write acknowledgement for more bytes than a write can carry) is refused, as is one with a
// wrong checksum; neither is queued. Complete answers, good or not, owe the receiving thread a
// pause (200 milliseconds, see DiveTiming.h) before the next request: the device needs it after
// it answered. The host takes it once after each port poll that completed answers
// (pauseAfterAnswers), so the wait does not grow with the bytes a poll brought: a line sending
// zeros completes an answer every five bytes.
//
// A RAM read waits from the moment its request is sent until an answer to it that carries data
// (first byte 2, a count above 0, a good checksum) is queued, its task ends (endRamRead, called
// when the host's handler for command 2 goes) or another request is sent. A RAM read answer has
// nothing that tells it from the line noise before it (the device echoes nothing the receiver
// may rely on, and the count is whatever the device had), so while a RAM read waits an answer
// that fails (a wrong checksum, or a count beyond the data area, known once its header is
// complete) was a false start: the receiver looks for the answer again from the byte after the
// false start's first byte. So it does after an empty RAM read answer (queued all the same),
// which leaves the read waiting. Without a RAM read waiting, a failed answer is dropped and the
// receiver goes on after it. An answer still in progress that began while a RAM read waited is
// given up once that read no longer waits: its bytes were noise or a late answer.
//
// Threading: the receive state belongs to the thread that polls the port (the task's thread);
// the queue has a mutex of its own. Which RAM read waits is written by the sending thread (and
// by the thread that ends the task) and read and cleared by the receiving one, so it is atomic;
// the receiver clears it before it queues the answer, so a RAM read sent after that answer was
// taken is never cleared by it.
#pragma once

#include "Duraridev/Protocol/ProtocolBase.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace Duraridev
{

enum AcwMsgId : std::uint8_t {
    ACW_MSG_ID_ANSWER = 0,
    ACW_MSG_ID_READ_RAM = 2,
    ACW_MSG_ID_READ_EEPROM = 5,
    ACW_MSG_ID_WRITE_EEPROM = 6,
    ACW_MSG_ID_WRITE_ENABLE = 7,
    ACW_MSG_ID_FIRST_PROFILE = 8,
    ACW_MSG_ID_NEXT_PROFILE = 9,
};

struct AcwHeader {
    AcwMsgId commandId = ACW_MSG_ID_ANSWER;
    std::uint8_t byte1 = 0;
    std::uint8_t byte2 = 0;
    std::uint8_t size = 0;

    std::uint16_t getMessageSize() const { return size; }
};

struct AcwPacket {
    static constexpr std::uint32_t kDataSize = 34;
    AcwHeader hdr;
    std::array<std::uint8_t, kDataSize> data{};
    // Set on the empty copy of the last answer that the host routes after every poll that
    // routed answers; never set by the layer.
    bool closing = false;
};

class AcwProtocol : public ProtocolBase
{
  public:
    static constexpr std::uint8_t kMarker = 0xA5;

    AcwProtocol();

    static const char* getName() { return "ACWProt"; }
    static ProtocolType getType() { return PROTOCOL_TYPE_ACW; }
    static ProtocolBase* create() { return new AcwProtocol(); }

    // Lays out the request by its command byte (see above; for 7, 8 and 9 it writes byte 1 and
    // byte 2 into the packet) and sends it with its checksum. The lower layer's result; -1
    // without one, for an unknown command or for a write count beyond the data area.
    int transmitPacket(AcwPacket* pPacket);
    // Not used above ACW: logs "Not implemented" and refuses with -1.
    int transmitPacket(ProtocolPacket* pPacket) override;
    // Parses every unread byte; queues complete answers whose checksum holds. Always 0.
    int receivePacket(ProtocolPacket* pPacket) override;
    bool getReceivedPacket(AcwPacket& packet);
    // The RAM read's task has ended: a 2 no longer starts an answer. Any thread.
    void endRamRead() { mRamReadWaits.store(0); }
    // Sleeps the pause once when answers were completed since the last call; else returns at
    // once. On the receiving thread.
    void pauseAfterAnswers();

    // The wire bytes of a request; empty for a command the layer does not lay out.
    static std::vector<std::uint8_t> encodeRequest(AcwPacket& packet);

  private:
    enum State { STATE_COMMAND = 0, STATE_HEADER = 1, STATE_DATA = 2, STATE_CHECKSUM = 3 };

    // Checks and queues the answer whose checksum byte this is; true when it was queued. A
    // queued RAM read answer with data ends the wait for `ramRead` (the number of the RAM read
    // waiting, 0 for none), which then holds what waits from now on.
    bool answerComplete(std::uint8_t checksum, std::uint32_t& ramRead);

    State mState = STATE_COMMAND;
    AcwPacket mPacket;
    std::array<std::uint8_t, 4> mHeader{};
    std::uint32_t mHeaderPos = 0;
    std::uint32_t mDataPos = 0;
    std::uint8_t mDataSum = 0;
    bool mShortHeader = false;
    bool mOverLong = false;
    bool mPauseOwed = false;
    // The wire bytes of the answer in progress from its first byte on (at most 4 + 255 + 1),
    // looked at again after a false start.
    std::vector<std::uint8_t> mAnswerBytes;
    // The number of the RAM read that waited when the answer in progress began; 0 for none.
    std::uint32_t mAnswerRamRead = 0;
    // The number of the RAM read (command 2) whose answer is awaited, 0 when none is: only while
    // one is does a 2 start an answer. Numbered by the sender (mRamReadsSent, sending thread
    // only), so an answer begun for an earlier read is told from one begun for the current one.
    std::atomic<std::uint32_t> mRamReadWaits{0};
    std::uint32_t mRamReadsSent = 0;
    std::mutex mQueueMutex;
    std::deque<AcwPacket> mQueue;
};

} // namespace Duraridev
