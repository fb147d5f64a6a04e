// The serialization stack of TaskList::serializeTasks: a port that keeps every byte the tasks
// send and acknowledges every request that asks for it, under a USB framing and an NSP layer
// with connection id 9, served by an NSP host, and the device the tasks run against.
#pragma once

#include "Device/EndDevice.h"
#include "Duraridev/IPort.h"

#include <cstdint>
#include <deque>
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

class NSPSerializeDevice : public EndDevice
{
  public:
    NSPSerializeDevice(std::shared_ptr<Duraridev::NspHost> host, std::shared_ptr<SerializationPort> port);
    ~NSPSerializeDevice() override;

    // Builds port, USB framing and NSP layer, binds a new NSP host to them and the device to
    // the host. Empty when the host could not find its NSP layer.
    static std::shared_ptr<NSPSerializeDevice> create();

    bool queryDevice() override { return true; }
    std::string getName() override { return std::string(); }
    std::string getSerialNumber() override { return std::string(); }
    std::string getClassName() override { return std::string(); }
    std::string getDeviceFamily() override { return std::string(); }

    SerializationPort* getPort() const { return mpPort.get(); }
    // Stops the host and cuts the stack.
    void release();

  private:
    std::shared_ptr<Duraridev::NspHost> mpNspHost;
    std::shared_ptr<SerializationPort> mpPort;
};

} // namespace Task
