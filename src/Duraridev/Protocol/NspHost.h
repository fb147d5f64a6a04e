// The protocol host of an NSP stack: a poll thread reads the port, takes every complete packet
// from the NSP layer and routes it
//   - to a request handler, run at once on the poll thread (device-originated requests);
//   - to the queue of the thread that registered the packet handler of the packet's message id,
//     which receives it later inside its own poll() (command tasks: register, send, poll);
//   - to the fallback handler, or to the debug log when nobody wants it.
//
// Threading and locks. Threads: the poll thread (one per host), any number of task threads,
// the thread that calls releasePort, and for eventing ports the port's own thread that raises
// the data-available callback. Lock order: a thread queue's poll lock, then its queue lock, then
// the handler lock (poll() routes under all three); the NSP layer's mutex is always innermost.
// The poll thread holds the handler lock while it runs request and fallback handlers and looks
// up queues, never while it takes a queue lock. releasePort and the poll thread's ending take
// the handler lock only to collect the queues.
//
// Stale answers: every handler registration gets a serial number and every queued packet keeps
// the serial of the registration it was queued for. poll() delivers a packet only while that
// same registration is in place, so an answer that arrived for a finished task is never handed
// to the next task that registers the same message id.
#pragma once

#include "Duraridev/Protocol/NspPacket.h"
#include "Duraridev/ProtocolHost.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace Duraridev
{

class NspProtocol;

class NspHost : public ProtocolHost, public std::enable_shared_from_this<NspHost>
{
  public:
    // Called with its context, the packet and the host; returns whether it handled the packet.
    // The host pointer is empty only while the host is being destroyed.
    typedef bool (*PacketHandlerFunc)(void* context, NspPacket& packet, std::shared_ptr<NspHost> host);

    struct NspPacketHandler {
        PacketHandlerFunc handler = nullptr;
        void* context = nullptr;
        std::thread::id threadId;
        // Serial of this registration (see "Stale answers" above).
        std::uint64_t registration = 0;
    };

    // One per thread that registers a handler or polls. Entries never move once created.
    struct ThreadQ {
        struct Entry {
            NspPacket packet;
            std::uint64_t registration = 0;
        };
        ThreadQ() = default;
        // Copies only the port-lost mark; locks and queue start fresh.
        ThreadQ(const ThreadQ& other) : portLost(other.portLost) {}
        ThreadQ& operator=(const ThreadQ&) = delete;

        std::mutex queueLock;
        std::mutex pollLock;
        std::condition_variable signal;
        std::deque<Entry> packets; // guarded by queueLock; at most kMaxQueuedPackets
        std::uint64_t dropped = 0; // guarded by queueLock
        bool portLost = false;     // guarded by queueLock; never cleared once set
    };

    NspHost();
    ~NspHost() override;

    // Binds the host to the port (whose topmost layer must be an NspProtocol) and starts the
    // poll thread. Called once per host.
    void initForPort(const std::shared_ptr<IPort>& port) override;
    // Stops and joins the poll thread, marks every thread queue lost (waking waiters), waits
    // for any delivery in progress, then lets go of the stack. Safe to call more than once.
    void releasePort() override;
    // True once the poll thread ended because the port was lost (not by a release).
    bool isPortLost() const override { return mPollLost.load(); }

    // Delivers this thread's queued packets to their handlers, waiting at most `milliseconds`
    // for one to arrive. Returns 0, or -3 (TASK_RESULT_PORT_DISCONNECTED) once this thread's
    // queue is marked lost or the host's interrupt flag is set (looked at least every
    // kInterruptCheck while waiting); the result does not say whether a packet came.
    virtual int poll(std::uint32_t milliseconds);
    // Calls the handler of the packet's message id on the calling thread; false without one.
    virtual bool routePacket(NspPacket& packet);
    // Wakes an eventing poll thread.
    virtual void setDataAvailable();

    // Registers the handler of `mid` for the calling thread. A second registration of the same
    // id is refused (assertion logged) and the first stays.
    void addHandler(NspMsgId mid, PacketHandlerFunc handler, void* context);
    void removeHandler(NspMsgId mid);
    void addRequestHandler(NspMsgId mid, PacketHandlerFunc handler, void* context);
    void removeRequestHandler(NspMsgId mid);
    void setFallbackHandler(PacketHandlerFunc handler, void* context);

    std::shared_ptr<NspProtocol> getProtocol() const;
    std::uint16_t getConnectionId() const;
    void setConnectionId(std::uint16_t id);

    static void dataAvailableCallback(void* context);

    // Longest stretch of a poll() wait between two looks at the interrupt flag.
    static constexpr std::chrono::milliseconds kInterruptCheck{100};

    // Most packets queued for one thread; a fuller queue drops its oldest packet.
    static constexpr std::size_t kMaxQueuedPackets = 1024;

    // Longest sleep of an eventing poll thread between two looks at the port.
    static constexpr std::chrono::milliseconds kEventingWaitCap{250};

    ThreadQ& getThreadQ(std::thread::id id);

  private:
    void pollThread(std::shared_ptr<IPort> port, std::shared_ptr<NspProtocol> nsp);
    void markQueuesLost(bool waitForDelivery);
    std::shared_ptr<NspHost> self();

    mutable std::mutex mNspLock; // guards mpNsp
    std::shared_ptr<NspProtocol> mpNsp;

    std::recursive_mutex mHandlerLock; // guards the three maps, the fallback and the serial
    PacketHandlerFunc mFallbackHandler = nullptr;
    void* mpFallbackContext = nullptr;
    std::map<std::uint8_t, NspPacketHandler> mPacketHandlers;
    std::map<std::uint8_t, NspPacketHandler> mRequestPacketHandlers;
    std::map<std::thread::id, ThreadQ> mThreadQueues;
    std::uint64_t mNextRegistration = 1;
    bool mPortLost = false;             // set once the queues were marked lost; new queues start lost
    std::atomic<bool> mPollLost{false}; // the poll thread ended on a lost port

    std::thread mPollThread;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mEventing{false};

    std::mutex mDataLock;
    std::condition_variable mDataSignal;
    bool mDataAvailable = false; // guarded by mDataLock
};

} // namespace Duraridev
