/*
 * Captures every frame that a run of tasks would send to a device, and answers the requests that
 * ask for an acknowledgement. SerializationPort appends each transmitted frame to its buffer. When
 * a frame begins an NSP packet whose header asks for an ack, the port queues a bare device-side
 * ack header, and poll() later hands it to the NSP layer so that the waiting task goes on.
 * SerializationStack::create wires port, USB framing and NSP layer, binds a new NSP host and asks
 * the installed factory for the device. release() undoes this in the order host, port protocols,
 * device.
 */
#include "Tasks/SerializeDevice.h"

#include "Tasks/TaskDevice.h"

#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"

#include "Common/debug.h"

#include <array>
#include <cstring>

namespace Task
{

namespace
{

// Offset of the NSP header in the first segment of a USB frame: ']', length, count, head CRC.
constexpr std::size_t kFramedHeaderOffset = 6;
constexpr std::uint8_t kFirstSegmentMark = Duraridev::UsbFrameProtocol::kFirstFrameMarker;
// The frame size the protocol factory gives the USB framing.
constexpr std::uint32_t kUsbFrameSize = 64;

} // namespace

SerializationPort::SerializationPort() : PortBase(Duraridev::PORT_TYPE_UNKNOWN) {}

bool SerializationPort::write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten)
{
    // The same mutex guards the answer queue, so bytes from the task thread and acknowledgements
    // taken by poll() never race.
    std::lock_guard<std::mutex> lock(mLock);
    mBuffer.insert(mBuffer.end(), pData, pData + length);
    *pWritten = length;
    return true;
}

// Nothing ever comes in through read(): acknowledgements reach the NSP layer only through poll().
bool SerializationPort::read(std::uint8_t*, std::uint32_t, std::uint32_t* pRead)
{
    *pRead = 0;
    return true;
}

int SerializationPort::transmitPacket(Duraridev::ProtocolPacket* pPacket)
{
    std::span<const std::uint8_t> frame = pPacket->bytes();
    std::uint32_t written = 0;
    if (!write(frame.data(), static_cast<std::uint32_t>(frame.size()), &written)) {
        DBG_ERROR("%s::transmitPacket: write failed!", getName());
        return -1;
    }
    // Only a frame's first segment carries the NSP header, at offset 6. Continuation segments, and
    // frames shorter than 6 plus the header size, are kept in the buffer but never acknowledged.
    if (frame.size() >= kFramedHeaderOffset + NSP_HEADER_SIZE && frame[0] == kFirstSegmentMark) {
        NspHeader header = NspHeader::readWire(frame.subspan(kFramedHeaderOffset, NSP_HEADER_SIZE));
        if (header.hasFlag(NSP_FLAG_REQUIRE_ACK)) {
            // The request header becomes its own answer: the flags are turned to a device ack and
            // the data size to 0, while the other header fields keep the request's values.
            header.clearFlag(NSP_FLAG_REQUIRE_ACK | NSP_FLAG_PC);
            header.setFlag(NSP_FLAG_DEVICE | NSP_FLAG_ACK);
            header.DataSize = 0;
            std::vector<std::uint8_t> answer(NSP_HEADER_SIZE);
            header.writeWire(answer);
            // The lock is taken only here, after write() has released its own, because std::mutex
            // cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lock(mLock);
            mAnswers.push_back(std::move(answer));
        }
    }
    return 0;
}

bool SerializationPort::poll()
{
    // One acknowledgement per poll. It is moved out under the lock and delivered after the lock is
    // dropped, so the NSP layer never handles it while the mutex is held.
    std::vector<std::uint8_t> answer;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mAnswers.empty())
            return true;
        answer = std::move(mAnswers.front());
        mAnswers.pop_front();
    }
    // The port holds only a weak reference. Once the NSP layer has been destroyed, a queued answer
    // is dropped.
    if (std::shared_ptr<Duraridev::NspProtocol> nsp = mpProtocol.lock()) {
        Duraridev::ProtocolPacket packet(answer.data(), static_cast<std::uint32_t>(answer.size()));
        nsp->receivePacket(&packet);
    }
    return true;
}

void SerializationPort::getBuffer(void** data, std::uint32_t* size)
{
    // The size is set even for an empty buffer; data stays null then. The copy belongs to the
    // caller.
    std::lock_guard<std::mutex> lock(mLock);
    *size = static_cast<std::uint32_t>(mBuffer.size());
    *data = nullptr;
    if (mBuffer.empty())
        return;
    auto* copy = new std::uint8_t[mBuffer.size()];
    std::memcpy(copy, mBuffer.data(), mBuffer.size());
    *data = copy;
}

namespace
{

// Made on first use, so that a factory installed from another file's static initializer is
// never reset by this file's own initialization.
struct FactorySlot {
    std::mutex lock;
    SerializeDeviceFactory factory;
};

FactorySlot& factorySlot()
{
    // A function-local static is built on the first call, and that build is thread-safe.
    static FactorySlot slot;
    return slot;
}

} // namespace

void setSerializeDeviceFactory(SerializeDeviceFactory factory)
{
    FactorySlot& slot = factorySlot();
    std::lock_guard<std::mutex> lock(slot.lock);
    slot.factory = std::move(factory);
}

std::unique_ptr<SerializationStack> SerializationStack::create()
{
    SerializeDeviceFactory factory;
    {
        FactorySlot& slot = factorySlot();
        std::lock_guard<std::mutex> lock(slot.lock);
        // The factory is copied under the lock and called outside it, so a slow factory never
        // blocks setSerializeDeviceFactory.
        factory = slot.factory;
    }
    if (!factory) {
        DBG_ERROR("SerializationStack::create: no serialization device is registered");
        return nullptr;
    }
    auto nsp = std::make_shared<Duraridev::NspProtocol>();
    auto port = std::make_shared<SerializationPort>();
    auto framing = std::make_shared<Duraridev::UsbFrameProtocol>(kUsbFrameSize);
    port->setProtocol(nsp);
    Duraridev::linkLayers(port, framing);
    Duraridev::linkLayers(framing, nsp);
    nsp->setConnectionId(SerializationPort::kConnectionId);
    auto host = std::make_shared<Duraridev::NspHost>();
    host->initForPort(port);
    std::unique_ptr<SerializationStack> stack(new SerializationStack());
    stack->mpNspHost = host;
    stack->mpPort = port;
    // The early returns destroy the unique_ptr, whose destructor runs release() on the host and
    // port already stored.
    if (!host->getProtocol())
        return nullptr;
    stack->mpDevice = factory(host);
    if (!stack->mpDevice)
        return nullptr;
    return stack;
}

SerializationStack::~SerializationStack()
{
    release();
}

void SerializationStack::release()
{
    if (mpNspHost)
        mpNspHost->releasePort();
    if (mpPort)
        mpPort->deleteProtocols();
    mpDevice.reset();
}

} // namespace Task
