// The firmware memory model: named segments, each an ordered list of shared blocks; a block is
// one contiguous run of bytes at a start address. The model never sorts, merges, splits or
// checks blocks for overlap; consumers walk a segment from index 0 upwards.
//
// Segments in use: "main" (bytes to program; filled by the loaders, rebuilt by a target's
// optimize), "main_erase" (erase ranges without data, made by optimize), "ext" (bytes for the
// external flash, added by the front end).
// Threading: none; a model is used by one thread at a time.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace DDR
{

class FirmwareTarget;

// One flash segment of a target; the end address is the segment's last byte, inclusive.
struct MemorySegment {
    MemorySegment(std::uint32_t start, std::uint32_t end) : startAddr(start), endAddr(end) {}
    std::uint32_t startAddr;
    std::uint32_t endAddr;
};

class Firmware
{
  public:
    class Block
    {
      public:
        // Takes over data (a new[] array of length bytes, or null for an address range).
        Block(std::uint32_t address, std::uint32_t length, unsigned char* data);
        ~Block();
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;

        static boost::shared_ptr<Block> makeBlock(std::uint32_t address, std::uint32_t length,
                                                  unsigned char* data);

        std::uint32_t getAddr() const { return mAddress; }
        std::uint32_t getLength() const { return mLength; }
        unsigned char* getData() const { return mData; }
        // Address of the last byte, in 32-bit arithmetic (0xFFFFFFFF for an empty block at 0).
        std::uint32_t getEndAddr() const { return mAddress + mLength - 1; }

      private:
        std::uint32_t mAddress;
        std::uint32_t mLength;
        unsigned char* mData;
    };

    using BlockPtr = boost::shared_ptr<Block>;
    using BlockList = std::vector<BlockPtr>;
    using SegmentMap = std::map<std::string, BlockList>;

    Firmware() = default;
    virtual ~Firmware();
    Firmware(const Firmware&) = default;
    Firmware& operator=(const Firmware&) = default;

    // The base writes nothing and returns false.
    virtual bool serialize(FirmwareTarget& target, unsigned char** data, unsigned int* size);
    // The base ignores every key.
    virtual void setProperty(const std::string& key, void* value);

    SegmentMap& getMemorySegments() { return mSegments; }
    const SegmentMap& getMemorySegments() const { return mSegments; }
    // The three lookups create a missing segment empty.
    BlockList& getMemorySegment(const std::string& name) { return mSegments[name]; }
    BlockList& getOrCreateSegment(const std::string& name) { return mSegments[name]; }
    BlockList& getSegment(const std::string& name) { return mSegments[name]; }
    bool hasSegment(const std::string& name) const { return mSegments.count(name) != 0; }
    // Empties the segment (creating it when missing).
    void createSegment(const std::string& name) { mSegments[name] = BlockList(); }
    void addBlock(const std::string& name, const BlockPtr& block) { mSegments[name].push_back(block); }
    // Throws std::out_of_range for an index at or past the end; a missing segment is created
    // empty first.
    BlockPtr getBlock(const std::string& name, std::uint32_t index) { return mSegments[name].at(index); }
    // Removes one block; an index past the end or a missing segment is left alone.
    void removeBlock(const std::string& name, std::uint32_t index);
    std::size_t getNumBlocks(const std::string& name) const;
    // Removes the segment entirely.
    void removeAllBlocks(const std::string& name) { mSegments.erase(name); }
    // Sum of the segment's block lengths, in 32 bits.
    std::uint32_t getSize(const std::string& name) const;

  private:
    SegmentMap mSegments;
};

} // namespace DDR
