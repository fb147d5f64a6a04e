// The ZAR layer: the command protocol of the ZAR dive computers, directly on a serial port.
//
// Packet on the wire (both directions):
//   0    u8  command id
//   1    u8  message size, high byte (sent as the sender set it; enters the checksum)
//   2    u8  message size, low byte = n, the number of data bytes that follow
//   3    n   data
//   3+n  u8  checksum: XOR of bytes 0 .. 2+n
// One packet carries at most 255 data bytes. There is no start marker and no escaping: after
// every checksum byte, good or bad, the next byte is taken as a command id. The parser relies
// on the request-and-answer pattern of the tasks, in which the device only speaks when asked.
// A packet with a wrong checksum is dropped without a message.
//
// Threading: the receive state belongs to the thread that polls the port (the task's thread);
// the queue of complete packets has a mutex of its own.
#pragma once

#include "Duraridev/Protocol/ProtocolBase.h"

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace Duraridev
{

enum ZarMsgId : std::uint8_t {
    ZAR_MSG_ID_SYSTEM_RESET = 1,
    ZAR_MSG_ID_READ_RAM = 2,
    ZAR_MSG_ID_READ_EEPROM = 5,
    ZAR_MSG_ID_WRITE_EEPROM = 6,
    ZAR_MSG_ID_SYSTEM_SLEEP = 11,
    ZAR_MSG_ID_QUERY = 15,
    ZAR_MSG_ID_SET_TIME = 16,
    ZAR_MSG_ID_UPDATE_MODE = 17,
    ZAR_MSG_ID_CLEAR_HIST_MAX_DEP = 32,
    ZAR_MSG_ID_READ_OC_MIXTURES = 48,
    ZAR_MSG_ID_WRITE_OC_MIXTURES = 49,
    ZAR_MSG_ID_READ_ALARMS = 50,
    ZAR_MSG_ID_WRITE_ALARMS = 51,
    ZAR_MSG_ID_READ_TISSUE = 52,
    ZAR_MSG_ID_WRITE_TISSUE = 53,
    ZAR_MSG_ID_READ_SET_POINT = 54,
    ZAR_MSG_ID_WRITE_SET_POINT = 55,
    ZAR_MSG_ID_READ_CC_MIXTURES = 56,
    ZAR_MSG_ID_WRITE_CC_MIXTURES = 57,
    ZAR_MSG_ID_WRITE_DIVE_MODE = 58,
    ZAR_MSG_ID_CLEAR_HIST_FREE_DIVE = 64,
    ZAR_MSG_ID_ALGORITHM_RESET = 65,
};

// The three header bytes in wire order.
struct ZarHeader {
    ZarMsgId commandId = static_cast<ZarMsgId>(0);
    std::uint8_t sizeHigh = 0;
    std::uint8_t sizeLow = 0;

    // sizeHigh * 256 + sizeLow.
    std::uint16_t getMessageSize() const { return static_cast<std::uint16_t>(sizeHigh * 256 + sizeLow); }
};

struct ZarPacket {
    static constexpr std::uint32_t kDataSize = 1024;
    ZarHeader hdr;
    std::array<std::uint8_t, kDataSize> data{};
};

class ZarProtocol : public ProtocolBase
{
  public:
    ZarProtocol();

    static const char* getName() { return "ZAR"; }
    static ProtocolType getType() { return PROTOCOL_TYPE_ZAR; }
    static ProtocolBase* create() { return new ZarProtocol(); }

    // Sends header, sizeLow data bytes and the checksum as one packet; the lower layer's
    // result, -1 without one.
    int transmitPacket(ZarPacket* pPacket);
    // Not used above ZAR: logs "Not implemented" and refuses with -1.
    int transmitPacket(ProtocolPacket* pPacket) override;
    // Parses every unread byte; queues each complete packet whose checksum holds. Always 0.
    int receivePacket(ProtocolPacket* pPacket) override;
    // Takes the oldest queued packet; false (argument untouched) when there is none.
    bool getReceivedPacket(ZarPacket& packet);

    // The wire bytes of a packet (header, sizeLow data bytes, checksum).
    static std::vector<std::uint8_t> encode(const ZarPacket& packet);

  private:
    enum State { STATE_COMMAND = 0, STATE_HEADER = 1, STATE_DATA = 2, STATE_CHECKSUM = 3 };

    State mState = STATE_COMMAND;
    ZarPacket mPacket;
    std::uint32_t mPos = 0;
    std::uint8_t mSum = 0;
    std::mutex mQueueMutex;
    std::deque<ZarPacket> mQueue;
};

} // namespace Duraridev
