/*
 * Frames, parses and builds the factory programmer's link packets. Incoming bytes go one at a time
 * into a FapReceiver, whose state machine collects a header and then its payload. getPacket hands
 * the finished packet out and rearms the parser. The payload parsers read the slave description
 * and incoming slave data from such packets, while sendData and makeSlaveDataPayload produce the
 * outgoing side without sharing any state with the receiver.
 */
#include "Device/FactoryProgrammer/FapLink.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Duraridev/IPort.h"

#include <algorithm>

namespace Duraridev
{

bool FapReceiver::receive(std::uint8_t byte)
{
    switch (mState) {
    case State::Idle:
        // While idle, any byte other than the start byte is skipped, so the parser picks up again
        // at the next 0x11.
        if (byte == kFapStartByte) {
            mHeader[0] = byte;
            mHeaderFill = 1;
            mState = State::Header;
        }
        break;
    case State::Header:
        mHeader[mHeaderFill++] = byte;
        if (mHeaderFill == kFapHeaderSize) {
            // Bytes 2 and 3 form the little-endian length: a header 11 03 05 00 gives 5 and waits
            // for five payload bytes.
            mLength = static_cast<std::uint16_t>(mHeader[2] | (mHeader[3] << 8));
            mPayload.clear();
            if (mLength > kFapMaxPayload) {
                DBG_ERROR("FAP: packet of type 0x%02x with length %u refused",
                          static_cast<unsigned>(mHeader[1]), static_cast<unsigned>(mLength));
                ++mRefused;
                mState = State::Idle;
            } else {
                // A zero length completes the packet on its fourth header byte, with an empty
                // payload.
                mState = mLength == 0 ? State::Complete : State::Payload;
            }
        }
        break;
    case State::Payload:
        mPayload.push_back(byte);
        // mLength is at least 1 here, so the payload fills to exactly the header's count before
        // completing.
        if (mPayload.size() == mLength)
            mState = State::Complete;
        break;
    case State::Complete:
        break;
    }
    return mState == State::Complete;
}

bool FapReceiver::getPacket(PcPacket& packet)
{
    if (mState != State::Complete)
        return false;
    packet.type = mHeader[1];
    // The moved-from vector is valid but unspecified, so it is cleared to give the next packet an
    // empty start.
    packet.payload = std::move(mPayload);
    mPayload.clear();
    mState = State::Idle;
    return true;
}

bool sendData(IPort& port, std::uint8_t type, const std::uint8_t* data, std::size_t length)
{
    if (length > kFapMaxPayload || (length && !data))
        return false;
    Util::ByteWriter header;
    header.u8(kFapStartByte).u8(type).u16le(static_cast<std::uint16_t>(length));
    std::uint32_t written = 0;
    bool ok = port.write(header.buffer().data(), static_cast<std::uint32_t>(header.size()), &written);
    // The payload write runs whatever the header write returned; a failure of either makes the
    // result false.
    if (length != 0)
        ok = port.write(data, static_cast<std::uint32_t>(length), &written) && ok;
    return ok;
}

namespace
{

// A zero-terminated text inside `field`; none without the zero.
std::optional<std::string> terminatedText(std::span<const std::uint8_t> field)
{
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (end == field.end())
        return std::nullopt;
    return std::string(field.begin(), end);
}

} // namespace

std::optional<FapSlaveDescription> parseSlaveDescription(std::span<const std::uint8_t> payload)
{
    constexpr std::size_t kSerialOffset = 69;
    // A payload of 69 bytes or fewer cannot reach the serial field; a 70-byte payload leaves one
    // byte there, which must be the zero of an empty serial.
    if (payload.size() <= kSerialOffset)
        return std::nullopt;
    Util::ByteReader reader(payload);
    FapSlaveDescription description;
    description.productId = reader.peekAt<std::uint16_t>(1, Util::Endian::Little);
    description.vendorId = reader.peekAt<std::uint16_t>(3, Util::Endian::Little);
    auto device = terminatedText(payload.subspan(5, 32));
    auto manufacturer = terminatedText(payload.subspan(37, 32));
    auto serial = terminatedText(payload.subspan(kSerialOffset));
    if (!device || !manufacturer || !serial)
        return std::nullopt;
    description.device = std::move(*device);
    description.manufacturer = std::move(*manufacturer);
    description.serial = std::move(*serial);
    return description;
}

std::optional<std::span<const std::uint8_t>> parseSlaveData(std::span<const std::uint8_t> payload)
{
    if (payload.size() < 3)
        return std::nullopt;
    const std::size_t count = payload[2];
    // The count comes from byte 2: with an 8-byte payload a count of 5 yields bytes 3 to 7, while
    // a count of 6 is refused.
    if (count > payload.size() - 3)
        return std::nullopt;
    return payload.subspan(3, count);
}

std::vector<std::uint8_t> makeSlaveDataPayload(std::span<const std::uint8_t> data)
{
    // Data beyond 128 bytes is dropped: 200 bytes give n = 128, a length byte of 130 and a
    // 133-byte payload; 10 bytes give 12 and a 15-byte payload.
    const std::size_t n = std::min(data.size(), kFapMaxSlaveData);
    Util::ByteWriter writer;
    writer.u16le(0).u8(static_cast<std::uint8_t>(n + 2)).u8(kFapReportId).u8(static_cast<std::uint8_t>(n));
    writer.bytes(data.first(n));
    return writer.take();
}

} // namespace Duraridev
