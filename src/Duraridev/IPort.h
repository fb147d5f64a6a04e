// A port: the bottom layer of a protocol stack (serial line, USB CDC or HID device, TCP socket,
// Bluetooth LE link).
//
// Life: a port host creates the port (PortHost::createPort); the port manager then calls open()
// and configure() on the discovery thread, the matcher links the protocol layers above it and
// hands it to a protocol host, whose poll thread calls poll() until the port is released. The
// port manager closes it (close(), through its host's deletePort) when the host no longer
// lists it or the device is released. Ports are shared (std::shared_ptr); the last owner frees
// it, and a port must not own the layers above it (deleteProtocols cuts those links).
//
// Threading: the receive path (poll/read, on a protocol host's poll thread) and the transmit
// path (write, on the threads that send requests) may run at the same time, so every port kind
// allows one read and one write concurrently. The layer links are not locked (see
// ProtocolBase). Everything else (open, configure, close, setOptions, the match rule) runs on
// the discovery thread before the port is handed on or after its host has let go of it.
//
// Failure: no method throws for a lost or failing device; they answer false (or -1, 0) and
// log. A port that failed once may keep failing; its owner releases it.
#pragma once

#include "Duraridev/Protocol/ProtocolBase.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>

namespace Duraridev
{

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

class IPort : public ProtocolBase
{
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
    // Applies the options (line settings, time-outs) to the opened device. Discovery thread:
    // once after open(), and again when the matcher sets a device entry's port options. False
    // when the device refuses them; after open() the port is then dropped unused.
    virtual bool configure() = 0;
    // Opens the device. Discovery thread, once, right after creation. False when it cannot be
    // opened (gone, no permission); the port is then dropped and tried again next pass.
    virtual bool open() { return true; }
    // Closes the device; later reads and writes fail. Discovery thread (or whoever releases the
    // port last), after its protocol host has let go. Safe to call more than once.
    virtual void close() {}
    // Writes `length` bytes and reports in *pWritten how many went out. Any sending thread (one
    // at a time); may block for the port kind's write time-out. False on failure (device gone,
    // time-out); *pWritten then holds what went out before.
    virtual bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) = 0;
    // Reads at most `length` bytes; *pRead is set on every call (0 when nothing was read).
    // Poll thread only; never waits long for data. False when the device is gone.
    virtual bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) = 0;
    // A static text naming the port kind for logs; any thread.
    virtual const char* getName() = 0;
    // False once the port knows its device is gone (a closed TCP peer, a lost BLE link). Any
    // thread; the port manager asks on the discovery thread.
    virtual bool isAlive() { return true; }
    // USB bus number and address (or location id) of the device; 0 when unknown or not USB.
    virtual std::int32_t getPortBus() const { return 0; }
    virtual std::int32_t getPortBusLocation() const { return 0; }
    // True when the port calls a data-available callback instead of being polled without end.
    virtual bool isDataEventingSupported() { return false; }
    // Installs (or, with null, removes) the callback a port with data eventing calls when data
    // arrives; `context` is passed back and not owned. The protocol host sets it on its own
    // thread before polling starts and removes it before it lets go of the port. The callback
    // runs on the port's own event thread and must only wake the poll thread. IPort ignores it.
    virtual void setDataAvailableCallback(void (*callback)(void*), void* context);

    PortType getPortType() const { return mPortType; }
    // "PORT_TYPE_SERIAL" and so on; "unknown" for any value outside the enumeration.
    static const char* getPortTypeName(PortType type);

    std::shared_ptr<MatchPort> getMatchedPort() const { return mpMatchedPort; }
    void setMatchedPort(std::shared_ptr<MatchPort> match) { mpMatchedPort = std::move(match); }

    // Replaces the options tree (baud rate and the like, read by configure()) with a copy.
    // Discovery thread, before the port is handed to a protocol host; configure() follows.
    void setOptions(const boost::property_tree::ptree& options);
    const boost::property_tree::ptree& getOptions() const;

    // Cuts every link above the port, so that the layers of the stack can be freed. Called by
    // the owner of the stack after its protocol host has stopped polling the port.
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
class PortBase : public IPort
{
  public:
    explicit PortBase(PortType type);
    explicit PortBase(const PortInfo* pInfo);

    // Writes every byte of the packet from its first one, on the sending thread. A failed write
    // or one that takes fewer bytes than it was given fails the send (-1); 0 otherwise.
    int transmitPacket(ProtocolPacket* pPacket) override;
    // Rewinds the packet and hands it to the upper layer, on the poll thread; -1 (logged) when
    // no layer is linked above, else the upper layer's result.
    int receivePacket(ProtocolPacket* pPacket) override;
    const char* getName() override { return "PORTBASE"; }
    void setDataAvailableCallback(void (*callback)(void*), void* context) override;

  protected:
    // Port kinds with data eventing call this when data arrives, from their event thread.
    void notifyDataAvailable()
    {
        if (mpDataAvailableCallback)
            mpDataAvailableCallback(mpDataAvailableContext);
    }

    void (*mpDataAvailableCallback)(void*) = nullptr;
    void* mpDataAvailableContext = nullptr;
};

} // namespace Duraridev
