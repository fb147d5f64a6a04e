// What the tasks need of a device: its protocol host and its maximum packet data length. The
// device layer implements this interface (EndDevice derives from it), so the tasks depend on
// no device class and the task library links without the device library.
#pragma once

#include <cstdint>
#include <memory>

namespace Duraridev
{
class NspHost;
class ProtocolHost;
} // namespace Duraridev

namespace Task
{

class TaskDevice
{
  public:
    virtual ~TaskDevice() = default;

    // The protocol host on top of the device's port; empty when the device has none. Called
    // on the thread that runs the task, at the start of every run.
    virtual std::shared_ptr<Duraridev::ProtocolHost> getProtocolHost() const = 0;
    // The most data bytes one packet may carry for the device, as learnt from its identity.
    virtual std::uint32_t getMaxPacketDataLength() const = 0;
};

// The device's protocol host when it is an NSP host; empty otherwise.
std::shared_ptr<Duraridev::NspHost> nspHostOf(const TaskDevice* device);

// Payload bytes of one memory chunk for the device: its maximum packet data length, kept
// within 1 .. (1044 - 8) so that the 8-byte position record and the chunk fit one packet.
std::uint32_t chunkRoomOf(const TaskDevice* device);

} // namespace Task
