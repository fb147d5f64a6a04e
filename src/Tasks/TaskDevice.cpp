#include "Tasks/TaskDevice.h"

#include "Device/EndDevice.h"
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

std::shared_ptr<Duraridev::NspHost> nspHostOf(const EndDevice* device)
{
    if (!device)
        return nullptr;
    return device->getHost<Duraridev::NspHost>();
}

std::uint32_t chunkRoomOf(const EndDevice* device)
{
    const std::uint32_t room = device ? device->getMaxPacketDataLength() : 0;
    return std::clamp<std::uint32_t>(room, 1, NSP_MAX_DATA_SIZE - kPositionRecordSize);
}

} // namespace Task
