// A port: the bottom layer of a protocol stack (serial line, USB CDC or HID device, TCP socket,
// Bluetooth LE link).
//
// Threading: the receive path (poll/read, on a protocol host's poll thread) and the transmit
// path (write, on the threads that send requests) may run at the same time, so every port kind
// allows one read and one write concurrently. The layer links are not locked (see
// ProtocolBase).
#pragma once

#include "Duraridev/Protocol/ProtocolBase.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>

namespace Duraridev {

class MatchPort;
class PortInfo;

// The kind of a port, a port description and a port host. The enumerators bear the names that
// getPortTypeName returns.
enum PortType : int {
    PORT_TYPE_UNKNOWN = 0,
    PORT_TYPE_SERIAL = 1,
    PORT_TYPE_USB_CDC = 2,
    PORT_TYPE_USB_HID = 3,
    PORT_TYPE_NETWORK = 4,
    PORT_TYPE_NETWORK_SERVER = 5,
    PORT_TYPE_PROXY = 6,
    PORT_TYPE_BLE_CENTRAL = 7,
    PORT_TYPE_BLE_PERIPHERAL = 8,
};

class IPort : public ProtocolBase {
public:
    explicit IPort(PortType type);
    // Port type and matched port rule copied from the description.
    explicit IPort(const PortInfo* pInfo);
    ~IPort() override;

    // Reads until the port has nothing more or kMaxPollReads reads were made (true), or a read
    // fails (false), handing every chunk read up the stack through this port's own
    // receivePacket. The read limit lets the caller look at its stop flag and drain the layers
    // above while a peer sends without pause.
    virtual bool poll();
    virtual bool configure() = 0;
    virtual bool open() { return true; }
    virtual void close() {}
    // Writes `length` bytes and reports in *pWritten how many went out.
    virtual bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) = 0;
    // Reads at most `length` bytes; *pRead is set on every call (0 when nothing was read).
    virtual bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) = 0;
    virtual const char* getName() = 0;
    virtual bool isAlive() { return true; }
    virtual std::int32_t getPortBus() const { return 0; }
    virtual std::int32_t getPortBusLocation() const { return 0; }
    virtual bool isDataEventingSupported() { return false; }
    virtual void setDataAvailableCallback(void (*callback)(void*), void* context);

    PortType getPortType() const { return mPortType; }
    // "PORT_TYPE_SERIAL" and so on; "unknown" for any value outside the enumeration.
    static const char* getPortTypeName(PortType type);

    std::shared_ptr<MatchPort> getMatchedPort() const { return mpMatchedPort; }
    void setMatchedPort(std::shared_ptr<MatchPort> match) { mpMatchedPort = std::move(match); }

    // Replaces the options tree (baud rate and the like, read by configure()) with a copy.
    void setOptions(const boost::property_tree::ptree& options);
    const boost::property_tree::ptree& getOptions() const;

    // Cuts every link above the port, so that the layers of the stack can be freed.
    void deleteProtocols();

    // Size of the buffer that poll() reads into.
    static constexpr std::uint32_t kPollBufferSize = 1024;
    // Most reads of one poll() call (64 KiB at most).
    static constexpr int kMaxPollReads = 64;

private:
    PortType mPortType;
    std::unique_ptr<boost::property_tree::ptree> mpOptions;
    std::shared_ptr<MatchPort> mpMatchedPort;
};

// The base of every concrete port: sends a packet through write() and hands read bytes up.
class PortBase : public IPort {
public:
    explicit PortBase(PortType type);
    explicit PortBase(const PortInfo* pInfo);

    // Writes every byte of the packet from its first one. A failed write or one that takes
    // fewer bytes than it was given fails the send (-1).
    int transmitPacket(ProtocolPacket* pPacket) override;
    // Rewinds the packet and hands it to the upper layer.
    int receivePacket(ProtocolPacket* pPacket) override;
    const char* getName() override { return "PORTBASE"; }
    void setDataAvailableCallback(void (*callback)(void*), void* context) override;

protected:
    // Port kinds with data eventing call this when data arrives.
    void notifyDataAvailable()
    {
        if (mpDataAvailableCallback)
            mpDataAvailableCallback(mpDataAvailableContext);
    }

    void (*mpDataAvailableCallback)(void*) = nullptr;
    void* mpDataAvailableContext = nullptr;
};

} // namespace Duraridev
