/*
 * Keeps a map from command byte to handler and user data, which addHandler fills and routePacket
 * reads under a recursive lock, plus the ACW layer found at the top of the port's stack. Each poll
 * drives the port, lets the layer pause, then drains the layer's queue of completed answers into
 * routePacket and counts them.
 */
#include "Duraridev/Protocol/AcwHost.h"

#include "Duraridev/Protocol/ZarHost.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

namespace Duraridev
{

AcwHost::AcwHost() = default;

AcwHost::~AcwHost()
{
    releasePort();
}

void AcwHost::initForPort(const std::shared_ptr<IPort>& port)
{
    // The assertion requires the host to be released before initForPort is called a second time.
    VERMILA_ASSERT(!mpAcw);
    ProtocolHost::initForPort(port);
    mpAcw = std::dynamic_pointer_cast<AcwProtocol>(topOfStack(port));
    VERMILA_ASSERT_MSG(mpAcw, "Upper protocol is not ACW");
    DBG_DEBUG("AcwHost: initialized for port %p", static_cast<void*>(port.get()));
}

void AcwHost::releasePort()
{
    mpAcw.reset();
    ProtocolHost::releasePort();
}

int AcwHost::poll(std::uint32_t)
{
    // Cleared first, so every early return reports no answers routed.
    mLastRouted = 0;
    // A line that failed for good (an unplugged adapter) is a lost port, like no port at all.
    if (!mpPort || !mpPort->isAlive() || interrupted())
        return -3;
    if (!mpAcw)
        return -1;
    const bool ok = mpPort->poll();
    // Called whether or not the port poll succeeded; it sleeps only if answers were completed
    // since the last call.
    mpAcw->pauseAfterAnswers();
    if (ok) {
        AcwPacket packet;
        AcwPacket last;
        // mpAcw is checked on each turn because a handler runs between turns and may release the
        // port.
        while (mpAcw && mpAcw->getReceivedPacket(packet)) {
            routePacket(packet);
            last = packet;
            ++mLastRouted;
        }
        if (mLastRouted > 0) {
            last.hdr.size = 0;
            last.data[0] = last.hdr.commandId;
            last.closing = true;
            routePacket(last);
        }
    }
    resetConnectionTimeout();
    return 0;
}

bool AcwHost::routePacket(AcwPacket& packet)
{
    AcwPacketHandler handler;
    {
        // The handler is copied out under the lock and called after the lock is released, so other
        // threads are not blocked while it runs.
        std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
        const auto it = mPacketHandlers.find(packet.hdr.commandId);
        if (it != mPacketHandlers.end())
            handler = it->second;
    }
    if (!handler.handler) {
        DBG_DEBUG("AcwHost: Cannot find handler for packet with id %d",
                  static_cast<int>(packet.hdr.commandId));
        return false;
    }
    // weak_from_this gives an empty host pointer when this host is not owned by a shared_ptr.
    return handler.handler(handler.userData, packet, weak_from_this().lock());
}

void AcwHost::addHandler(AcwMsgId mid, PacketHandlerFunc handler, void* userData)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    // A second handler for a command is refused, and the first one stays.
    if (mPacketHandlers.find(mid) != mPacketHandlers.end()) {
        VERMILA_ASSERT_MSG(mPacketHandlers.find(mid) == mPacketHandlers.end(),
                           "Already has handler for this messageid");
        return;
    }
    mPacketHandlers[mid] = AcwPacketHandler{handler, userData};
}

void AcwHost::removeHandler(AcwMsgId mid)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    mPacketHandlers.erase(mid);
    // The RAM read's task has ended: its answer is no longer awaited.
    if (mid == ACW_MSG_ID_READ_RAM && mpAcw)
        mpAcw->endRamRead();
}

} // namespace Duraridev
