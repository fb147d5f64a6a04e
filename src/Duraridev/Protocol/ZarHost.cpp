/*
 * Finds the ZAR layer at the top of a port's stack. Each poll reads the port on the caller's
 * thread, drains the packets the ZAR layer queued and dispatches each by command id to a handler
 * from a map guarded by mHandlerLock.
 */
#include "Duraridev/Protocol/ZarHost.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

namespace Duraridev
{

std::shared_ptr<ProtocolBase> topOfStack(const std::shared_ptr<IPort>& port)
{
    std::shared_ptr<ProtocolBase> top = port;
    // A stack is a short chain; the bound only guards against a cycle of links.
    for (int depth = 0; top && top->getUpperLayer() && depth < 64; ++depth)
        top = top->getUpperLayer();
    return top;
}

ZarHost::ZarHost() = default;

ZarHost::~ZarHost()
{
    releasePort();
}

void ZarHost::initForPort(const std::shared_ptr<IPort>& port)
{
    VERMILA_ASSERT(!mpZar);
    ProtocolHost::initForPort(port);
    mpZar = std::dynamic_pointer_cast<ZarProtocol>(topOfStack(port));
    VERMILA_ASSERT_MSG(mpZar, "Upper protocol is not ZAR");
    DBG_DEBUG("ZarHost: initialized for port %p", static_cast<void*>(port.get()));
}

void ZarHost::releasePort()
{
    mpZar.reset();
    ProtocolHost::releasePort();
}

int ZarHost::poll(std::uint32_t)
{
    // Zeroed first, so a poll that returns early reports no routed packets.
    mLastRouted = 0;
    // A line that failed for good (an unplugged adapter) is a lost port, like no port at all.
    if (!mpPort || !mpPort->isAlive() || interrupted())
        return -3;
    if (!mpZar)
        return -1;
    if (mpPort->poll()) {
        ZarPacket packet;
        // mpZar is checked on each turn because a handler, which receives the host, may release
        // the port and clear it.
        while (mpZar && mpZar->getReceivedPacket(packet)) {
            routePacket(packet);
            ++mLastRouted;
        }
    }
    // Runs after every poll that reached the port, whether or not data arrived.
    resetConnectionTimeout();
    return 0;
}

bool ZarHost::routePacket(ZarPacket& packet)
{
    // The handler is copied under the lock and called after the lock is released.
    ZarPacketHandler handler;
    {
        std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
        const auto it = mPacketHandlers.find(packet.hdr.commandId);
        if (it != mPacketHandlers.end())
            handler = it->second;
    }
    if (!handler.handler) {
        DBG_DEBUG("ZarHost: Cannot find handler for packet with id %d",
                  static_cast<int>(packet.hdr.commandId));
        return false;
    }
    // weak_from_this() is empty when no shared pointer owns the host, and the handler then
    // receives null.
    return handler.handler(handler.userData, packet, weak_from_this().lock());
}

void ZarHost::addHandler(ZarMsgId mid, PacketHandlerFunc handler, void* userData)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    if (mPacketHandlers.find(mid) != mPacketHandlers.end()) {
        VERMILA_ASSERT_MSG(mPacketHandlers.find(mid) == mPacketHandlers.end(),
                           "Already has handler for this messageid");
        return;
    }
    mPacketHandlers[mid] = ZarPacketHandler{handler, userData};
}

void ZarHost::removeHandler(ZarMsgId mid)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    mPacketHandlers.erase(mid);
}

} // namespace Duraridev
