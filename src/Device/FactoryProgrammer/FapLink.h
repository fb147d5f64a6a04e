// The factory programmer's packet link (FAP link): the packet layout, the receive parser, the
// sender and the payloads the computer reads.
//
// Packet (both directions), little-endian, no checksum, no end marker:
//   0 u8  start byte 0x11
//   1 u8  type (kFapQuery 0, kFapSlaveFound 1, kFapSlaveGone 2, kFapSlaveData 3, 5 ignored)
//   2 u16 payload length, at most kFapMaxPayload
//   4     payload
// The computer writes a packet as two port writes: the header, then the payload (if any).
//
// Slave description (type 1 payload):
//   0 u8 (not read)  1 u16 product id  3 u16 vendor id
//   5 32 bytes device name, zero-terminated   37 32 bytes manufacturer, zero-terminated
//   69 serial number, zero-terminated within the rest of the payload
// Outgoing slave data (type 3, computer to programmer), n <= kFapMaxSlaveData data bytes:
//   0 u16 0 (the programmer ignores it)  2 u8 n + 2  3 u8 0x3F  4 u8 n  5 the data
//   (bytes 3.. are a report in the slave's HID report layout: report id, length, data)
// Incoming slave data (type 3, programmer to computer):
//   0 u16 (not read)  2 u8 n  3 n data bytes
//
// Threading: a FapReceiver belongs to one thread at a time (the handshake, then the bridge).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Duraridev
{
class IPort;

constexpr std::uint8_t kFapStartByte = 0x11;
constexpr std::size_t kFapHeaderSize = 4;
constexpr std::size_t kFapMaxPayload = 1024;
constexpr std::size_t kFapMaxSlaveData = 128;
constexpr std::uint8_t kFapReportId = 0x3F;

enum FapPacketType : std::uint8_t {
    kFapQuery = 0,
    kFapSlaveFound = 1,
    kFapSlaveGone = 2,
    kFapSlaveData = 3,
    kFapIgnored = 5,
};

struct PcPacket {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
};

// The byte-wise receive parser: idle -> header -> payload -> complete. Bytes outside a packet
// (before a start byte, or while a complete packet waits to be taken) are dropped. A header
// whose length exceeds kFapMaxPayload is refused: the parser logs it and looks for the next
// start byte after that header.
class FapReceiver
{
  public:
    // Feeds one byte; true while a complete packet waits.
    bool receive(std::uint8_t byte);
    // Takes the complete packet and returns to idle; false when none is complete.
    bool getPacket(PcPacket& packet);
    // Packets refused for their length so far.
    std::size_t refused() const { return mRefused; }

  private:
    enum class State { Idle, Header, Payload, Complete };
    State mState = State::Idle;
    std::array<std::uint8_t, kFapHeaderSize> mHeader{};
    std::size_t mHeaderFill = 0;
    std::uint16_t mLength = 0;
    std::vector<std::uint8_t> mPayload;
    std::size_t mRefused = 0;
};

// Writes the header and then the payload (when length is not 0) to the port; false when
// either write failed or length exceeds kFapMaxPayload (nothing is written then).
bool sendData(IPort& port, std::uint8_t type, const std::uint8_t* data, std::size_t length);

struct FapSlaveDescription {
    std::uint16_t productId = 0;
    std::uint16_t vendorId = 0;
    std::string device;
    std::string manufacturer;
    std::string serial;
};

// The type 1 payload read; none for a payload shorter than 70 bytes or a text without its
// terminating zero inside its field.
std::optional<FapSlaveDescription> parseSlaveDescription(std::span<const std::uint8_t> payload);

// The data bytes of an incoming type 3 payload; none when the count byte is missing or claims
// more bytes than the payload holds.
std::optional<std::span<const std::uint8_t>> parseSlaveData(std::span<const std::uint8_t> payload);

// The payload of an outgoing type 3 packet for at most kFapMaxSlaveData bytes.
std::vector<std::uint8_t> makeSlaveDataPayload(std::span<const std::uint8_t> data);

} // namespace Duraridev
