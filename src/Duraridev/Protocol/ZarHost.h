// The protocol host of a ZAR stack (a serial port with the ZAR layer directly on top).
//
// Unlike the NSP host it has no thread: poll() reads what the port has on the calling thread,
// lets the ZAR layer assemble packets and hands each complete one at once to the handler of its
// command id, on that same thread. It never waits for data. There are no request handlers, no
// per-thread queues and no fallback handler.
//
// Threading: a host is used by the thread of the task that runs (register, transmit, poll, be
// called back). The handler map has a recursive mutex for changes; the connection timer is the
// base's. A host must be owned by a shared pointer before packets are routed.
#pragma once

#include "Duraridev/Protocol/ZarProtocol.h"
#include "Duraridev/ProtocolHost.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Duraridev
{

class ZarHost : public ProtocolHost, public std::enable_shared_from_this<ZarHost>
{
  public:
    typedef bool (*PacketHandlerFunc)(void* userData, ZarPacket& packet, std::shared_ptr<ZarHost> host);

    struct ZarPacketHandler {
        PacketHandlerFunc handler = nullptr;
        void* userData = nullptr;
    };

    ZarHost();
    ~ZarHost() override;

    // Keeps the port and takes the topmost layer of its stack as the ZAR layer (an assertion is
    // logged, and the host has no layer, when the top is not ZAR).
    void initForPort(const std::shared_ptr<IPort>& port) override;
    void releasePort() override;

    // 0; -3 without a port, when the port is no longer alive or the interrupt flag is set; -1 when the stack
    // has no ZAR layer (the port is then not read). Routes every packet the port's bytes completed, oldest
    // first, and restarts the connection timer. `msec` is not used: the host never waits.
    virtual int poll(std::uint32_t msec);
    // The handler's result; false (logged) when no handler has the packet's command id.
    virtual bool routePacket(ZarPacket& packet);

    // A second handler for one id is refused (assertion logged); the first stays.
    void addHandler(ZarMsgId mid, PacketHandlerFunc handler, void* userData);
    void removeHandler(ZarMsgId mid);

    std::shared_ptr<ZarProtocol> getProtocol() const { return mpZar; }
    // How many packets the last poll routed.
    std::uint32_t getLastRouted() const { return mLastRouted; }

  private:
    std::shared_ptr<ZarProtocol> mpZar;
    std::recursive_mutex mHandlerLock;
    std::map<std::uint8_t, ZarPacketHandler> mPacketHandlers;
    std::uint32_t mLastRouted = 0;
};

// The topmost layer of the stack above `port` (the port itself when nothing is stacked on it).
std::shared_ptr<ProtocolBase> topOfStack(const std::shared_ptr<IPort>& port);

} // namespace Duraridev
