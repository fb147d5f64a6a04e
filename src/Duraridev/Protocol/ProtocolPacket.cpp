/*
 * A growable byte buffer with a read cursor: put and append add bytes at the end, get, getData and
 * skip read from mReadPos, and popBack trims the tail. Reads clamp to the available bytes and
 * popBack pulls the cursor back, so mReadPos stays within the data.
 */
#include "Duraridev/Protocol/ProtocolPacket.h"

#include "Common/Exceptions.h"

#include <algorithm>
#include <cstring>

namespace Duraridev
{

ProtocolPacket::ProtocolPacket(std::uint32_t reserve)
{
    mData.reserve(reserve);
}

ProtocolPacket::ProtocolPacket(const std::uint8_t* data, std::uint32_t length)
{
    mData.reserve(length);
    put(data, length);
}

void ProtocolPacket::ensureSize(std::uint32_t size)
{
    mData.reserve(size);
}

void ProtocolPacket::put(const std::uint8_t* data, std::uint32_t length)
{
    if (length != 0)
        mData.insert(mData.end(), data, data + length);
}

void ProtocolPacket::put(std::span<const std::uint8_t> data)
{
    mData.insert(mData.end(), data.begin(), data.end());
}

void ProtocolPacket::append(ProtocolPacket& other)
{
    other.resetRead();
    // Inserting a vector's own range into itself may read from storage that reallocation frees, so
    // the bytes are copied first.
    if (&other == this) {
        const std::vector<std::uint8_t> copy(mData);
        put(copy);
    } else {
        put(other.mData);
    }
    // Marks the source as fully read; when it is this packet, the cursor moves to the new end.
    other.mReadPos = other.getSize();
}

void ProtocolPacket::reset()
{
    mData.clear();
    mReadPos = 0;
}

std::uint8_t ProtocolPacket::get()
{
    VERMILA_ASSERT(mReadPos < mData.size());
    if (mReadPos >= mData.size())
        return 0;
    return mData[mReadPos++];
}

std::uint8_t ProtocolPacket::peek() const
{
    VERMILA_ASSERT(mReadPos < mData.size());
    if (mReadPos >= mData.size())
        return 0;
    return mData[mReadPos];
}

std::uint32_t ProtocolPacket::getData(std::uint8_t* dest, std::uint32_t length)
{
    // Example: 10 bytes available and 16 asked copies 10 and returns 10.
    const std::uint32_t n = std::min(length, getDataAvailable());
    if (n != 0)
        std::memcpy(dest, mData.data() + mReadPos, n);
    mReadPos += n;
    return n;
}

std::uint8_t* ProtocolPacket::getDataPtr(std::uint32_t offset)
{
    // The sum is taken in 64 bits so a large offset cannot wrap to a valid index.
    const std::uint64_t index = std::uint64_t(mReadPos) + offset;
    return index < mData.size() ? mData.data() + index : nullptr;
}

const std::uint8_t* ProtocolPacket::getDataPtr(std::uint32_t offset) const
{
    const std::uint64_t index = std::uint64_t(mReadPos) + offset;
    return index < mData.size() ? mData.data() + index : nullptr;
}

void ProtocolPacket::popBack(std::uint32_t count)
{
    VERMILA_ASSERT(count <= mData.size());
    count = std::min<std::uint32_t>(count, getSize());
    // erase, not resize: shrinking never fills, and GCC 12 cannot see that through resize.
    mData.erase(mData.end() - static_cast<std::ptrdiff_t>(count), mData.end());
    // A cursor past the new end is pulled back to it.
    mReadPos = std::min(mReadPos, getSize());
}

void ProtocolPacket::skip(std::uint32_t count)
{
    mReadPos += std::min(count, getDataAvailable());
}

std::string ProtocolPacket::dumpPacket(std::uint8_t headerLength) const
{
    // Example: bytes 01 02 03 with headerLength 1 give "[0x01] [0x02 0x03]"; with headerLength 0
    // they give "0x01 0x02 0x03".
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Five characters per byte ("0x", two digits, a separator) plus room for the brackets.
    text.reserve(mData.size() * 5 + 4);
    if (headerLength > 0)
        text += '[';
    for (std::size_t i = 0; i < mData.size(); ++i) {
        text += "0x";
        text += kHex[mData[i] >> 4];
        text += kHex[mData[i] & 0x0F];
        if (headerLength > 0 && i + 1 == headerLength)
            text += "] [";
        else if (i + 1 < mData.size())
            text += ' ';
    }
    if (headerLength > 0)
        text += ']';
    return text;
}

} // namespace Duraridev
