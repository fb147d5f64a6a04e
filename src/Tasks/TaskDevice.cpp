/*
 * Two helpers that read a TaskDevice: its protocol host as an NSP host, and its packet data length
 * clamped for memory chunks.
 */
#include "Tasks/TaskDevice.h"

#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspPacket.h"

#include <algorithm>

namespace Task
{

namespace
{

// The position record that precedes every memory chunk.
constexpr std::uint32_t kPositionRecordSize = 8;

} // namespace

std::shared_ptr<Duraridev::NspHost> nspHostOf(const TaskDevice* device)
{
    if (!device)
        return nullptr;
    return std::dynamic_pointer_cast<Duraridev::NspHost>(device->getProtocolHost());
}

std::uint32_t chunkRoomOf(const TaskDevice* device)
{
    const std::uint32_t room = device ? device->getMaxPacketDataLength() : 0;
    // A null device or a length of 0 gives 1. A length above the limit gives NSP_MAX_DATA_SIZE -
    // 8.
    return std::clamp<std::uint32_t>(room, 1, NSP_MAX_DATA_SIZE - kPositionRecordSize);
}

} // namespace Task
