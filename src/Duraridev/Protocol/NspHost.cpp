/*
 * Runs the host side of an NSP stack. initForPort finds the NSP layer on top of the port and
 * starts a poll thread. That thread drains complete packets and either runs a request or fallback
 * handler on the spot, or queues the packet for the thread that registered its handler, tagged
 * with that registration's serial. The registering thread later calls poll(), which hands each
 * still-current packet to routePacket. releasePort stops the thread and marks every queue lost, so
 * waiting pollers return -3, before it drops the stack.
 */
#include "Duraridev/Protocol/NspHost.h"

#include "Duraridev/Protocol/NspProtocol.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

namespace Duraridev
{

NspHost::NspHost() = default;

// Stops and joins the poll thread before the mutexes, maps and queues it uses are destroyed.
NspHost::~NspHost()
{
    NspHost::releasePort();
}

std::shared_ptr<NspHost> NspHost::self()
{
    // Empty when no shared_ptr owns the host any more, as during destruction; handlers receive it
    // as their host argument.
    return weak_from_this().lock();
}

void NspHost::initForPort(const std::shared_ptr<IPort>& port)
{
    VERMILA_ASSERT(!getProtocol());
    ProtocolHost::initForPort(port);
    if (!port)
        return;

    // Climbs from the port through getUpperLayer to the topmost layer, which must be the NSP layer
    // that packets are taken from.
    std::shared_ptr<ProtocolBase> top = port;
    while (std::shared_ptr<ProtocolBase> up = top->getUpperLayer())
        top = up;
    std::shared_ptr<NspProtocol> nsp = std::dynamic_pointer_cast<NspProtocol>(top);
    VERMILA_ASSERT_MSG(nsp, "Upper protocol is not NSP");
    if (!nsp)
        return; // no poll thread over a stack without an NSP layer
    {
        std::lock_guard<std::mutex> lock(mNspLock);
        mpNsp = nsp;
    }

    // mEventing is set before the thread starts, so its first pass already picks the eventing
    // wait; the raw this pointer stays registered until releasePort clears it.
    if (port->isDataEventingSupported()) {
        mEventing = true;
        port->setDataAvailableCallback(&NspHost::dataAvailableCallback, this);
    }

    DBG_DEBUG("NspHost: initialized for port %p", static_cast<void*>(port.get()));
    mRunning = true;
    // The thread holds its own references to port and layer, so they stay alive after releasePort
    // drops mpNsp.
    mPollThread = std::thread(&NspHost::pollThread, this, port, nsp);
}

void NspHost::pollThread(std::shared_ptr<IPort> port, std::shared_ptr<NspProtocol> nsp)
{
    while (mRunning) {
        if (!port->poll())
            break;

        NspPacket packet;
        while (nsp->getReceivedPacket(packet)) {
            // Called for every received packet, before any routing or filtering.
            resetConnectionTimeout();
            const std::uint16_t ourConnection = nsp->getConnectionId();
            ThreadQ* pTarget = nullptr;
            std::uint64_t registration = 0;
            {
                std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
                // Request handlers get the first look, and only at packets on our connection; one
                // returning false leaves the packet to the routing below.
                if (!mRequestPacketHandlers.empty()) {
                    auto req = mRequestPacketHandlers.find(packet.getId());
                    if (req != mRequestPacketHandlers.end() && packet.getConnectionId() == ourConnection &&
                        req->second.handler(req->second.context, packet, self()))
                        continue;
                }
                auto it = mPacketHandlers.find(packet.getId());
                // With no command handler for the id, the fallback handler or the debug log takes
                // the packet, whatever its connection.
                if (it == mPacketHandlers.end()) {
                    if (mFallbackHandler)
                        mFallbackHandler(mpFallbackContext, packet, self());
                    else
                        DBG_DEBUG("NspHost::pollThread: Cannot find handler for packet with id %d, subid %d",
                                  packet.getId(), packet.getSubId());
                    continue;
                }
                // With a connection set, packets from other connections are dropped, except query
                // packets; connection 0 accepts everything.
                if (ourConnection != 0 && packet.getId() != NSP_MSG_ID_QUERY &&
                    packet.getConnectionId() != ourConnection) {
                    DBG_DEBUG("NspHost: Connection is not ours, ignoring");
                    continue;
                }
                // Only the queue pointer and serial leave the handler lock; the queue lock is
                // taken after that lock is released, keeping the lock order.
                pTarget = &getThreadQ(it->second.threadId);
                registration = it->second.registration;
            }
            {
                std::lock_guard<std::mutex> lock(pTarget->queueLock);
                if (pTarget->packets.size() >= kMaxQueuedPackets) {
                    // A thread that does not poll while its peer floods keeps only the newest.
                    if (pTarget->dropped++ % 4096 == 0)
                        DBG_ERROR(
                            "NspHost: queue of a waiting thread full (%zu packets), dropping the oldest",
                            pTarget->packets.size());
                    // A log line is written on the first drop and then on every 4096th (drop
                    // counts 0, 4096, 8192), so a flood does not also flood the log.
                    pTarget->packets.pop_front();
                }
                pTarget->packets.push_back(ThreadQ::Entry{packet, registration});
            }
            pTarget->signal.notify_all();
        }

        if (mEventing) {
            // The port wakes us when data arrives. The wait is capped so that a port which
            // goes away without a last callback is still noticed; an idle host wakes four
            // times a second, not once a millisecond.
            std::unique_lock<std::mutex> lock(mDataLock);
            mDataSignal.wait_for(lock, kEventingWaitCap, [this] { return mDataAvailable || !mRunning; });
            // Cleared after the wait; data that arrives while the next batch is processed sets it
            // again, so that wakeup is not lost.
            mDataAvailable = false;
        } else {
            // Without eventing the port is looked at about once a millisecond. An eventing
            // port reads at once when woken: a pause here would add a millisecond to every
            // answer, a second to every mebibyte read in 1 KiB chunks.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Still running means the loop ended on a failed port poll, not on a release; mPollLost is set
    // only after the waiters were woken.
    if (mRunning) {
        markQueuesLost(false); // the port was lost; releasePort still has to come
        mPollLost = true;
    }
}

void NspHost::markQueuesLost(bool waitForDelivery)
{
    // Queue pointers are collected under the handler lock and used after it is released, so no
    // queue lock is taken under it; map nodes never move, so the pointers stay valid.
    std::vector<ThreadQ*> queues;
    {
        std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
        mPortLost = true;
        for (auto& [id, q] : mThreadQueues)
            queues.push_back(&q);
    }
    for (ThreadQ* q : queues) {
        {
            std::lock_guard<std::mutex> lock(q->queueLock);
            q->portLost = true;
        }
        q->signal.notify_all();
        // Taking and at once releasing the poll lock blocks until a poll() in progress on that
        // queue has finished routing, so the stack is not dropped under a running handler.
        if (waitForDelivery) {
            // A poll that is delivering holds the poll lock until it returns.
            std::lock_guard<std::mutex> lock(q->pollLock);
        }
    }
}

void NspHost::releasePort()
{
    // Cleared first, so the poll loop stops after its current pass.
    mRunning = false;
    if (IPort* port = getPort(); port && mEventing) {
        // The callback is unhooked before the last wakeup; notifying under mDataLock cannot fall
        // between the poll thread's predicate check and its wait, and the predicate then sees
        // mRunning false.
        port->setDataAvailableCallback(nullptr, nullptr);
        std::lock_guard<std::mutex> lock(mDataLock);
        mDataSignal.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A second release finds the thread no longer joinable and skips this.
    if (mPollThread.joinable()) {
        try {
            mPollThread.join();
        } catch (const std::system_error& e) {
            // Released from a handler on the poll thread itself: it ends by itself once it
            // sees the running flag clear.
            DBG_ERROR("NspHost::releasePort: Thread::join() threw exception %s", e.what());
            mPollThread.detach();
        }
    }
    // Marked only once the thread is gone and can queue nothing more.
    markQueuesLost(true);
    {
        std::lock_guard<std::mutex> lock(mNspLock);
        mpNsp.reset();
    }
    ProtocolHost::releasePort();
}

NspHost::ThreadQ& NspHost::getThreadQ(std::thread::id id)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    // Creates the queue the first time a thread id is seen and returns the same one afterwards.
    auto [it, created] = mThreadQueues.try_emplace(id);
    if (created && mPortLost) {
        // A thread that first polls after the loss must not wait for packets that never come.
        // The new queue is reachable only through this lock, so its queue lock is not needed
        // (taking it here would invert the lock order).
        it->second.portLost = true;
    }
    return it->second;
}

int NspHost::poll(std::uint32_t milliseconds)
{
    // The poll lock is held for the whole call, so markQueuesLost(true) can wait for the routing
    // below to end.
    ThreadQ& q = getThreadQ(std::this_thread::get_id());
    std::lock_guard<std::mutex> pollLock(q.pollLock);
    std::unique_lock<std::mutex> lock(q.queueLock);
    if (q.portLost || interrupted())
        return -3;
    // The wait is cut into slices of at most kInterruptCheck: 250 ms waits at most 100, 100 and 50
    // ms. With 0 the deadline has already passed, so only packets already queued are delivered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (q.packets.empty() && !q.portLost) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return 0;
        q.signal.wait_for(lock,
                          std::min<std::chrono::steady_clock::duration>(deadline - now, kInterruptCheck),
                          [&q] { return !q.packets.empty() || q.portLost; });
        if (interrupted())
            return -3;
    }
    if (q.packets.empty())
        return -3; // lost

    // Everything queued is delivered in one call, with the queue lock and handler lock held, so
    // the poll thread cannot add packets meanwhile.
    while (!q.packets.empty()) {
        ThreadQ::Entry entry = q.packets.front();
        q.packets.pop_front();
        bool current = false;
        {
            std::lock_guard<std::recursive_mutex> handlerLock(mHandlerLock);
            auto it = mPacketHandlers.find(entry.packet.getId());
            // A handler that was removed or registered again carries a new serial, so a packet
            // queued with serial 5 is dropped when the current entry has serial 7.
            current = it != mPacketHandlers.end() && it->second.registration == entry.registration;
            if (current)
                routePacket(entry.packet);
        }
        if (!current)
            DBG_DEBUG("NspHost::poll: dropping packet with id %d, subid %d queued for an earlier handler",
                      entry.packet.getId(), entry.packet.getSubId());
    }
    // A loss noticed during delivery still reports -3 once the packets are delivered.
    return q.portLost ? -3 : 0;
}

bool NspHost::routePacket(NspPacket& packet)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    auto it = mPacketHandlers.find(packet.getId());
    if (it == mPacketHandlers.end()) {
        DBG_DEBUG("NspHost::routePacket: Cannot find handler for packet with id %d, subid %d", packet.getId(),
                  packet.getSubId());
        return false;
    }
    // Copied because the recursive lock lets the handler add or remove registrations during the
    // call, which can erase the map entry.
    const NspPacketHandler h = it->second;
    return h.handler(h.context, packet, self());
}

void NspHost::addHandler(NspMsgId mid, PacketHandlerFunc handler, void* context)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    // try_emplace keeps an existing entry. The calling thread's id decides which queue receives
    // this id's packets.
    VERMILA_ASSERT_MSG(mPacketHandlers.find(mid) == mPacketHandlers.end(),
                       "Already has handler for this messageid");
    mPacketHandlers.try_emplace(
        mid, NspPacketHandler{handler, context, std::this_thread::get_id(), mNextRegistration++});
}

void NspHost::removeHandler(NspMsgId mid)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    // Packets already queued for this registration are dropped by poll(), since no entry carries
    // their serial any more.
    mPacketHandlers.erase(mid);
}

void NspHost::addRequestHandler(NspMsgId mid, PacketHandlerFunc handler, void* context)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    VERMILA_ASSERT_MSG(mRequestPacketHandlers.find(mid) == mRequestPacketHandlers.end(),
                       "Already has request handler for this messageid");
    mRequestPacketHandlers.try_emplace(
        mid, NspPacketHandler{handler, context, std::this_thread::get_id(), mNextRegistration++});
}

void NspHost::removeRequestHandler(NspMsgId mid)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    mRequestPacketHandlers.erase(mid);
}

void NspHost::setFallbackHandler(PacketHandlerFunc handler, void* context)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlerLock);
    mFallbackHandler = handler;
    mpFallbackContext = context;
}

std::shared_ptr<NspProtocol> NspHost::getProtocol() const
{
    std::lock_guard<std::mutex> lock(mNspLock);
    return mpNsp;
}

std::uint16_t NspHost::getConnectionId() const
{
    std::shared_ptr<NspProtocol> nsp = getProtocol();
    // 0 without a bound stack, the same value the poll thread treats as accepting every
    // connection.
    return nsp ? nsp->getConnectionId() : 0;
}

void NspHost::setConnectionId(std::uint16_t id)
{
    if (std::shared_ptr<NspProtocol> nsp = getProtocol())
        nsp->setConnectionId(id);
}

void NspHost::setDataAvailable()
{
    {
        std::lock_guard<std::mutex> lock(mDataLock);
        // Set under the lock so that a wakeup between the poll thread's predicate check and its
        // wait is not lost.
        mDataAvailable = true;
    }
    mDataSignal.notify_all();
}

void NspHost::dataAvailableCallback(void* context)
{
    // Static trampoline for the port's callback; the context is the host that initForPort
    // registered.
    static_cast<NspHost*>(context)->setDataAvailable();
}

} // namespace Duraridev
