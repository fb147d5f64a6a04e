// One layer of a protocol stack: a port at the bottom, link framings, a device protocol on top.
//
// Data goes down through transmitPacket and up through receivePacket; each call returns 0 on
// success and -1 (or a lower layer's own non-zero code) on failure, and logs the reason.
// Nothing on a packet path throws. Neighbouring layers hold each other through shared pointers,
// so a stack lives until IPort::deleteProtocols cuts the links. The links themselves are not
// locked: a stack is built on the discovery thread before anyone else sees it.
#pragma once

#include <memory>

namespace Duraridev
{

class ProtocolPacket;

// The kind of a protocol layer, as each layer class reports it through its static getType().
enum ProtocolType : int {
    PROTOCOL_TYPE_FIXED_FRAME = 1,
    PROTOCOL_TYPE_SERIAL_FRAME = 2,
    PROTOCOL_TYPE_USB_FRAME = 3,
    PROTOCOL_TYPE_NSP = 4,
    PROTOCOL_TYPE_ZAR = 5,
    PROTOCOL_TYPE_ACW = 6,
    PROTOCOL_TYPE_BLE_FRAME = 7,
    PROTOCOL_TYPE_CRC32 = 8,
};

class ICommLayer
{
  public:
    virtual ~ICommLayer() = default;
    virtual int transmitPacket(ProtocolPacket* pPacket) = 0;
    virtual int receivePacket(ProtocolPacket* pPacket) = 0;
    virtual void resetTransmit() = 0;
    virtual void resetReceive() = 0;
};

class ProtocolBase : public ICommLayer
{
  public:
    // `name` must be a static text (a layer passes its registration name, ports "IPort").
    explicit ProtocolBase(const char* name);
    ProtocolBase(const ProtocolBase&) = delete;
    ProtocolBase& operator=(const ProtocolBase&) = delete;

    void resetTransmit() override {}
    void resetReceive() override {}

    virtual void setUpperLayer(std::shared_ptr<ProtocolBase> layer);
    virtual void setLowerLayer(std::shared_ptr<ProtocolBase> layer);

    std::shared_ptr<ProtocolBase> getUpperLayer() const { return mpUpperLayer; }
    std::shared_ptr<ProtocolBase> getLowerLayer() const { return mpLowerLayer; }
    void resetUpperLayer() { mpUpperLayer.reset(); }
    void resetLowerLayer() { mpLowerLayer.reset(); }

    const char* getLayerName() const { return mName; }

  protected:
    // Log "<name>: missing lower layer" / "<name>: missing upper layer" at ERROR; return -1.
    int missingLowerLayer() const;
    int missingUpperLayer() const;

    std::shared_ptr<ProtocolBase> mpUpperLayer;
    std::shared_ptr<ProtocolBase> mpLowerLayer;
    const char* mName;
};

// Links `upper` on top of `lower` the way stacks are built, from the port upward.
void linkLayers(const std::shared_ptr<ProtocolBase>& lower, const std::shared_ptr<ProtocolBase>& upper);

} // namespace Duraridev
