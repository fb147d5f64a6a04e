/*
 * Holds the out-of-line parts of the firmware model. Each block owns its byte array and is shared
 * through boost::shared_ptr, so the bytes live until the last holder lets go. The segment queries
 * here treat a missing segment as empty and never create it.
 */
#include "Firmware/Firmware.h"

namespace DDR
{

Firmware::Block::Block(std::uint32_t address, std::uint32_t length, unsigned char* data)
    : mAddress(address), mLength(length), mData(data)
{
}

Firmware::Block::~Block()
{
    // delete[] matches the new[] arrays the loaders and targets hand over; a null array (an erase
    // range) is allowed, since delete[] on null does nothing.
    delete[] mData;
}

boost::shared_ptr<Firmware::Block> Firmware::Block::makeBlock(std::uint32_t address, std::uint32_t length,
                                                              unsigned char* data)
{
    return boost::shared_ptr<Block>(new Block(address, length, data));
}

Firmware::~Firmware() = default;

bool Firmware::serialize(FirmwareTarget&, unsigned char**, unsigned int*)
{
    return false;
}

void Firmware::setProperty(const std::string&, void*) {}

void Firmware::removeBlock(const std::string& name, std::uint32_t index)
{
    auto it = mSegments.find(name);
    if (it == mSegments.end() || index >= it->second.size())
        return;
    // Erasing shifts every later block down by one, so indices taken before the call no longer
    // match.
    it->second.erase(it->second.begin() + index);
}

std::size_t Firmware::getNumBlocks(const std::string& name) const
{
    auto it = mSegments.find(name);
    return it == mSegments.end() ? 0 : it->second.size();
}

std::uint32_t Firmware::getSize(const std::string& name) const
{
    auto it = mSegments.find(name);
    std::uint32_t size = 0;
    if (it != mSegments.end()) {
        for (const BlockPtr& b : it->second)
            size += b->getLength();
    }
    return size;
}

} // namespace DDR
