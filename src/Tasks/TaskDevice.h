// What the tasks need of a device: its NSP host and its maximum packet data length. Kept in one
// place so that the tasks depend on the device class through these two calls only.
#pragma once

#include <cstdint>
#include <memory>

class EndDevice;

namespace Duraridev
{
class NspHost;
}

namespace Task
{

// The device's protocol host when it is an NSP host; empty otherwise.
std::shared_ptr<Duraridev::NspHost> nspHostOf(const EndDevice* device);

// Payload bytes of one memory chunk for the device: its maximum packet data length, kept
// within 1 .. (1044 - 8) so that the 8-byte position record and the chunk fit one packet.
std::uint32_t chunkRoomOf(const EndDevice* device);

} // namespace Task
