// The serialization stack of TaskList::serializeTasks: a port that keeps every byte the tasks
// send and acknowledges every request that asks for it, under a USB framing and an NSP layer
// with connection id 9, served by an NSP host, and the device the tasks run against. The device
// object comes from a factory that the device layer installs when it registers its classes
// (duraridevInitialize), so the task library does not depend on the device classes.
#pragma once

#include "Duraridev/IPort.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Duraridev
{
class NspHost;
class NspProtocol;
} // namespace Duraridev

namespace Task
{

// Threading: the list's thread writes (transmitPacket) while the host's poll thread takes the
// queued answers (poll); one mutex guards the buffer and the answer queue.
class SerializationPort : public Duraridev::PortBase
{
  public:
    SerializationPort();

    // Keeps the frame; queues an acknowledgement when it starts an NSP packet (']', header at
    // offset 6) that asks for one.
    int transmitPacket(Duraridev::ProtocolPacket* pPacket) override;
    // Hands the oldest queued acknowledgement straight to the NSP layer.
    bool poll() override;
    bool configure() override { return true; }
    bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) override;
    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override;
    const char* getName() override { return "SerializationPort"; }

    void setProtocol(const std::shared_ptr<Duraridev::NspProtocol>& nsp) { mpProtocol = nsp; }
    // A copy of every byte written, in a new array of `*size` bytes (null when empty).
    void getBuffer(void** data, std::uint32_t* size);

    static constexpr std::uint16_t kConnectionId = 9;

  private:
    std::weak_ptr<Duraridev::NspProtocol> mpProtocol;
    std::mutex mLock;
    std::vector<std::uint8_t> mBuffer;
    std::deque<std::vector<std::uint8_t>> mAnswers;
};

class TaskDevice;

// Makes the device object that serialized tasks run against, bound to the serialization
// stack's NSP host. Its maximum packet data length sets the chunk size of memory writes.
using SerializeDeviceFactory =
    std::function<std::shared_ptr<TaskDevice>(std::shared_ptr<Duraridev::NspHost> host)>;

// Installs the factory (an empty one removes it). Called on the start-up thread by the device
// layer's registration; a lock guards it against a list that serializes at the same time.
void setSerializeDeviceFactory(SerializeDeviceFactory factory);

// One serialization run's stack: port, framing, NSP layer, host and device.
class SerializationStack
{
  public:
    // Builds port, USB framing and NSP layer, binds a new NSP host to them and asks the
    // installed factory for the device. Empty when no factory is installed, the factory gives
    // no device or the host could not find its NSP layer.
    static std::unique_ptr<SerializationStack> create();
    ~SerializationStack();
    SerializationStack(const SerializationStack&) = delete;
    SerializationStack& operator=(const SerializationStack&) = delete;

    TaskDevice* getDevice() const { return mpDevice.get(); }
    SerializationPort* getPort() const { return mpPort.get(); }
    // Stops the host and cuts the stack; the device is let go after the stack.
    void release();

  private:
    SerializationStack() = default;

    std::shared_ptr<Duraridev::NspHost> mpNspHost;
    std::shared_ptr<SerializationPort> mpPort;
    std::shared_ptr<TaskDevice> mpDevice;
};

} // namespace Task
