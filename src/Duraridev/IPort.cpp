/*
 * Gives ports their shared behavior: an options tree, a poll loop that turns raw reads into
 * packets for the layers above, unlinking of the stack, and PortBase's packet send and hand-up.
 * Incoming bytes go from read through poll into receivePacket; outgoing packets are copied out and
 * pushed through write.
 */
#include "Duraridev/IPort.h"

#include "Duraridev/PortInfo.h"
#include "Duraridev/Protocol/ProtocolPacket.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <vector>

namespace Duraridev
{

IPort::IPort(PortType type)
    : ProtocolBase("IPort"), mPortType(type), mpOptions(std::make_unique<boost::property_tree::ptree>())
{
}

// A null description gives PORT_TYPE_UNKNOWN and no matched port rule.
IPort::IPort(const PortInfo* pInfo)
    : ProtocolBase("IPort"), mPortType(pInfo ? pInfo->getPortType() : PORT_TYPE_UNKNOWN),
      mpOptions(std::make_unique<boost::property_tree::ptree>()),
      mpMatchedPort(pInfo ? pInfo->getMatchedPort() : nullptr)
{
}

IPort::~IPort() = default;

// IPort has no data eventing, so the callback is dropped; PortBase stores it.
void IPort::setDataAvailableCallback(void (*)(void*), void*) {}

const char* IPort::getPortTypeName(PortType type)
{
    switch (type) {
    case PORT_TYPE_UNKNOWN:
        return "PORT_TYPE_UNKNOWN";
    case PORT_TYPE_SERIAL:
        return "PORT_TYPE_SERIAL";
    case PORT_TYPE_USB_CDC:
        return "PORT_TYPE_USB_CDC";
    case PORT_TYPE_USB_HID:
        return "PORT_TYPE_USB_HID";
    case PORT_TYPE_NETWORK:
        return "PORT_TYPE_NETWORK";
    case PORT_TYPE_NETWORK_SERVER:
        return "PORT_TYPE_NETWORK_SERVER";
    case PORT_TYPE_PROXY:
        return "PORT_TYPE_PROXY";
    case PORT_TYPE_BLE_CENTRAL:
        return "PORT_TYPE_BLE_CENTRAL";
    case PORT_TYPE_BLE_PERIPHERAL:
        return "PORT_TYPE_BLE_PERIPHERAL";
    }
    // Reached for a value cast into PortType that no case names.
    return "unknown";
}

void IPort::setOptions(const boost::property_tree::ptree& options)
{
    *mpOptions = options;
}

const boost::property_tree::ptree& IPort::getOptions() const
{
    return *mpOptions;
}

bool IPort::poll()
{
    std::uint8_t buf[kPollBufferSize];
    for (int reads = 0; reads < kMaxPollReads; ++reads) {
        std::uint32_t total = 0;
        const bool ok = read(buf, sizeof(buf), &total);
        // A failed read answers false and an empty read true; either ends the loop early, and
        // chunks already handed up stay handed up.
        if (!ok || total == 0)
            return ok;
        VERMILA_ASSERT(total <= sizeof(buf));
        // Clamps a port that reports more bytes than it was given, so the packet never covers
        // memory past buf.
        total = std::min<std::uint32_t>(total, sizeof(buf));
        ProtocolPacket packet(buf, total);
        receivePacket(&packet);
    }
    return true;
}

void IPort::deleteProtocols()
{
    // Each step clears the link from the layer below up to current and current's own down link,
    // but keeps current's upper link for the next step to follow. The port's upper link is cleared
    // last in every case.
    std::shared_ptr<ProtocolBase> current = getUpperLayer();
    while (current) {
        if (auto lower = current->getLowerLayer())
            lower->resetUpperLayer();
        current->resetLowerLayer();
        current = current->getUpperLayer();
    }
    resetUpperLayer();
}

PortBase::PortBase(PortType type) : IPort(type) {}

PortBase::PortBase(const PortInfo* pInfo) : IPort(pInfo) {}

void PortBase::setDataAvailableCallback(void (*callback)(void*), void* context)
{
    mpDataAvailableCallback = callback;
    mpDataAvailableContext = context;
}

int PortBase::transmitPacket(ProtocolPacket* pPacket)
{
    // Sized to the whole packet; the loop keeps writing while the packet reports data left.
    std::vector<std::uint8_t> buffer(pPacket->getSize());
    pPacket->resetRead();
    while (pPacket->hasData()) {
        const std::uint32_t toWrite =
            pPacket->getData(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        std::uint32_t written = 0;
        if (!write(buffer.data(), toWrite, &written))
            return -1;
        VERMILA_ASSERT(written == toWrite);
        // A port that takes fewer bytes than it was given has not sent the packet.
        if (written != toWrite)
            return -1;
    }
    return 0;
}

int PortBase::receivePacket(ProtocolPacket* pPacket)
{
    if (!mpUpperLayer) {
        DBG_ERROR("%s: missing upper layer", getName());
        return -1;
    }
    // Rewound so that the upper layer reads the packet from its start.
    pPacket->resetRead();
    return mpUpperLayer->receivePacket(pPacket);
}

} // namespace Duraridev
