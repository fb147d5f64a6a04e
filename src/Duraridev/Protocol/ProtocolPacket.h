// The byte buffer that every layer of a protocol stack hands to its neighbour.
//
// A packet holds bytes in order plus a read position. Writing appends at the end; reading
// starts at the read position and never passes the last byte held. The buffer is a plain value:
// copyable, no locks, owned by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Duraridev
{

class ProtocolPacket
{
  public:
    ProtocolPacket() = default;
    explicit ProtocolPacket(std::uint32_t reserve);
    ProtocolPacket(const std::uint8_t* data, std::uint32_t length);

    ProtocolPacket(const ProtocolPacket&) = default;
    ProtocolPacket& operator=(const ProtocolPacket&) = default;
    ProtocolPacket(ProtocolPacket&&) noexcept = default;
    ProtocolPacket& operator=(ProtocolPacket&&) noexcept = default;

    void resetRead() { mReadPos = 0; }
    // Reserves room for `size` bytes in total; the bytes held are unchanged.
    void ensureSize(std::uint32_t size);

    void put(std::uint8_t byte) { mData.push_back(byte); }
    void put(const std::uint8_t* data, std::uint32_t length);
    void put(std::span<const std::uint8_t> data);
    // Appends every byte of `other` (not only its unread ones); `other` ends fully read.
    void append(ProtocolPacket& other);

    bool hasData() const { return getDataAvailable() != 0; }
    std::uint32_t getDataAvailable() const { return getSize() - mReadPos; }
    std::uint32_t getSize() const { return static_cast<std::uint32_t>(mData.size()); }
    std::uint32_t getSpaceAvailable() const
    {
        return static_cast<std::uint32_t>(mData.capacity() - mData.size());
    }
    std::uint32_t getReadPos() const { return mReadPos; }

    // Drops every byte (the reserved room stays) and rewinds.
    void reset();

    // Reading with nothing left logs an assertion and returns 0 without moving.
    std::uint8_t get();
    std::uint8_t peek() const;
    // Copies min(length, getDataAvailable()) bytes and advances; returns the count.
    std::uint32_t getData(std::uint8_t* dest, std::uint32_t length);
    // Pointer to the byte at read position + offset, or null past the last byte held.
    std::uint8_t* getDataPtr(std::uint32_t offset);
    const std::uint8_t* getDataPtr(std::uint32_t offset) const;

    // Removes `count` bytes from the end (all of them, with an assertion, if fewer are held).
    void popBack(std::uint32_t count);

    // Every byte held as "0x%02x", blank separated; with headerLength h > 0 the first h bytes
    // are bracketed apart from the rest: 01 02 03 with h = 2 gives "[0x01 0x02] [0x03]".
    std::string dumpPacket(std::uint8_t headerLength) const;

    // All bytes held / the unread bytes, as views that stay valid until the packet changes.
    std::span<const std::uint8_t> bytes() const { return mData; }
    std::span<const std::uint8_t> unread() const
    {
        return std::span<const std::uint8_t>(mData).subspan(mReadPos);
    }
    // Marks `count` unread bytes as read (at most all of them).
    void skip(std::uint32_t count);

  private:
    std::vector<std::uint8_t> mData;
    std::uint32_t mReadPos = 0;
};

} // namespace Duraridev
