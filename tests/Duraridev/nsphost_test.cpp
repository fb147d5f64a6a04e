// The NSP host over a scripted port: routing to the registering thread, connection filtering,
// request and fallback handlers, port loss and release while task threads wait.
#include "Duraridev/IPort.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspProtocol.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Duraridev;
using namespace std::chrono_literals;

namespace
{

// A port whose reads hand out what the test queued; fail() makes the next read fail.
class HostScriptedPort : public PortBase
{
  public:
    HostScriptedPort() : PortBase(PORT_TYPE_UNKNOWN) {}
    bool configure() override { return true; }
    const char* getName() override { return "HostScriptedPort"; }
    // Every write reports its full length as written, and fails only after fail().
    bool write(const std::uint8_t*, std::uint32_t length, std::uint32_t* pWritten) override
    {
        *pWritten = length;
        return !mFailed;
    }
    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override
    {
        // The host's poll thread reads while the test thread feeds, so the chunk queue is only
        // touched under this lock.
        std::lock_guard<std::mutex> lock(mLock);
        *pRead = 0;
        if (mFailed)
            return false;
        // With nothing queued, the read succeeds with zero bytes, which counts as "no data yet"
        // rather than a failure.
        if (mChunks.empty())
            return true;
        std::vector<std::uint8_t>& c = mChunks.front();
        // If the caller asks for less than the front chunk holds, the rest stays queued for the
        // next read. A packet may therefore arrive in several pieces.
        const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(c.size()));
        std::memcpy(pData, c.data(), n);
        c.erase(c.begin(), c.begin() + n);
        if (c.empty())
            mChunks.pop_front();
        *pRead = n;
        return true;
    }
    void feed(const NspPacket& p)
    {
        // One whole packet, header and payload, is queued as a single chunk.
        std::array<std::uint8_t, NSP_HEADER_SIZE> h{};
        p.header().writeWire(h);
        std::vector<std::uint8_t> b(h.begin(), h.end());
        b.insert(b.end(), p.payload().begin(), p.payload().end());
        std::lock_guard<std::mutex> lock(mLock);
        mChunks.push_back(std::move(b));
    }
    void fail() { mFailed = true; }

  private:
    std::mutex mLock;
    std::deque<std::vector<std::uint8_t>> mChunks;
    // Set from the test thread and read on the poll thread, hence atomic.
    std::atomic<bool> mFailed{false};
};

NspPacket answer(std::uint8_t id, std::uint8_t subId, std::uint16_t connection = 0)
{
    NspPacket p(static_cast<NspMsgId>(id), static_cast<NspMsgSubId>(subId), 0);
    // Marked as from the device so the NSP layer does not treat it as our own echo.
    p.header().Flags = NSP_FLAG_DEVICE;
    p.header().ConnectionId = connection;
    return p;
}

// Shared between handler threads and the test. packets is guarded by lock, while count is atomic
// so wait loops can read it without the lock. A non-zero holdFor makes the handler slow.
struct Seen {
    std::mutex lock;
    std::vector<std::pair<std::uint8_t, std::thread::id>> packets;
    std::atomic<int> count{0};
    std::chrono::milliseconds holdFor{0};
};

// Records the packet's id and the thread the handler ran on. Returning true counts as consuming
// the packet, so no other handler sees it.
bool recordHandler(void* ctx, NspPacket& p, std::shared_ptr<NspHost>)
{
    auto* s = static_cast<Seen*>(ctx);
    if (s->holdFor.count())
        std::this_thread::sleep_for(s->holdFor);
    {
        std::lock_guard<std::mutex> lock(s->lock);
        s->packets.emplace_back(p.getId(), std::this_thread::get_id());
    }
    ++s->count;
    return true;
}

bool acceptingRequestHandler(void* ctx, NspPacket& p, std::shared_ptr<NspHost> h)
{
    return recordHandler(ctx, p, h);
}

class NspHostTest : public ::testing::Test
{
  protected:
    // The port sits below the NSP layer and the host is started on that port. From then on,
    // incoming packets are read without the test polling, as the fallback and request tests rely
    // on.
    void SetUp() override
    {
        port = std::make_shared<HostScriptedPort>();
        nsp = std::make_shared<NspProtocol>();
        linkLayers(port, nsp);
        host = std::make_shared<NspHost>();
        host->initForPort(port);
    }
    void TearDown() override
    {
        // The host lets go of the port before the port's protocol layers are deleted.
        host->releasePort();
        port->deleteProtocols();
    }
    // Polls on the calling thread until `seen` reaches `n` packets or 30 seconds pass (a
    // bound for a loaded machine: the loop ends as soon as the packets came).
    void pollUntil(Seen& seen, int n)
    {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (seen.count < n && std::chrono::steady_clock::now() < end)
            host->poll(20);
    }

    std::shared_ptr<HostScriptedPort> port;
    std::shared_ptr<NspProtocol> nsp;
    std::shared_ptr<NspHost> host;
};

} // namespace

TEST_F(NspHostTest, TwoTaskThreadsEachReceiveOnlyTheirOwnAnswers)
{
    Seen seenA, seenB;
    std::atomic<int> registered{0};
    std::thread::id idA, idB;
    // Each task registers a handler for its own id, then polls. A handler runs only on the thread
    // that registered it, which the checks at the end verify through the recorded thread ids.
    auto task = [&](std::uint8_t mid, Seen& seen, std::thread::id& me) {
        me = std::this_thread::get_id();
        host->addHandler(static_cast<NspMsgId>(mid), recordHandler, &seen);
        ++registered;
        pollUntil(seen, 3);
        host->removeHandler(static_cast<NspMsgId>(mid));
    };
    std::thread a(task, 3, std::ref(seenA), std::ref(idA));
    std::thread b(task, 4, std::ref(seenB), std::ref(idB));
    // Both handlers must be in place before any answer is fed, or an answer could arrive while its
    // id has no handler.
    while (registered < 2)
        std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 3; ++i) {
        port->feed(answer(3, 1));
        port->feed(answer(4, 1));
    }
    a.join();
    b.join();
    ASSERT_EQ(seenA.packets.size(), 3u);
    ASSERT_EQ(seenB.packets.size(), 3u);
    for (auto& [id, thread] : seenA.packets) {
        EXPECT_EQ(id, 3);
        EXPECT_EQ(thread, idA);
    }
    for (auto& [id, thread] : seenB.packets) {
        EXPECT_EQ(id, 4);
        EXPECT_EQ(thread, idB);
    }
}

TEST_F(NspHostTest, PollWithoutTrafficWaitsAboutItsTimeOutAndReturnsZero)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host->poll(60), 0);
    // 55 ms rather than 60 leaves room for timer slack while still proving the call waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
}

TEST_F(NspHostTest, LostPortWakesAWaitingTaskAndEveryLaterPollFailsAtOnce)
{
    Seen seen;
    std::atomic<int> result{1};
    std::atomic<bool> polling{false};
    std::chrono::steady_clock::duration waited{};
    std::thread t([&] {
        host->addHandler(NSP_MSG_ID_SET, recordHandler, &seen);
        polling = true;
        const auto start = std::chrono::steady_clock::now();
        result = host->poll(5000);
        waited = std::chrono::steady_clock::now() - start;
        host->removeHandler(NSP_MSG_ID_SET);
    });
    while (!polling)
        std::this_thread::sleep_for(1ms);
    // The short sleep gives the thread time to be inside poll, so fail() must wake a waiting poll
    // rather than one not yet started.
    std::this_thread::sleep_for(20ms);
    port->fail();
    t.join();
    // The failed read ends the 5000 ms poll with -3 in well under 2 s. Every later poll returns -3
    // at once instead of waiting out its timeout.
    EXPECT_EQ(result, -3);
    EXPECT_LT(waited, 2s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host->poll(5000), -3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(NspHostTest, ReleaseWakesWaitersAlsoWhileTheirHandlerRuns)
{
    Seen waiting, busy;
    busy.holdFor = 150ms;
    std::atomic<int> r1{1}, r2{1};
    std::atomic<int> ready{0};
    std::thread t1([&] {
        host->addHandler(NSP_MSG_ID_SET, recordHandler, &waiting);
        ++ready;
        r1 = host->poll(5000);
    });
    std::thread t2([&] {
        host->addHandler(NSP_MSG_ID_RAM, recordHandler, &busy);
        ++ready;
        // t2 polls until its own handler has run. When releasePort is called it is inside the 150
        // ms handler, and its next 5000 ms poll must still return -3.
        while (busy.count == 0 && r2 == 1) {
            const int r = host->poll(50);
            if (r != 0)
                r2 = r;
        }
        r2 = host->poll(5000);
    });
    while (ready < 2)
        std::this_thread::sleep_for(1ms);
    // The packet's id selects t2's handler, and the 50 ms sleep lets t2 pick it up and enter the
    // slow handler before the port is released.
    port->feed(answer(NSP_MSG_ID_RAM, 0));
    std::this_thread::sleep_for(50ms); // t2 is now inside its slow handler
    host->releasePort();
    t1.join();
    t2.join();
    EXPECT_EQ(r1, -3);
    EXPECT_EQ(r2, -3);
    EXPECT_EQ(busy.count, 1);
    // After release the host holds no protocol layer.
    EXPECT_FALSE(host->getProtocol());
}

TEST_F(NspHostTest, ForeignConnectionIsDroppedExceptForTheQueryAnswer)
{
    // With a connection id set, packets from another connection are dropped. The one exception is
    // id QUERY with sub 2, which the name table calls the extended query response.
    host->setConnectionId(0x1234);
    Seen seen;
    host->addHandler(NSP_MSG_ID_SET, recordHandler, &seen);
    host->addHandler(NSP_MSG_ID_QUERY, recordHandler, &seen);
    port->feed(answer(NSP_MSG_ID_SET, 1, 0x9999));
    port->feed(answer(NSP_MSG_ID_QUERY, 2, 0x9999));
    port->feed(answer(NSP_MSG_ID_SET, 1, 0x1234));
    pollUntil(seen, 2);
    // The extra poll gives a wrongly delivered packet time to show up before the count is checked.
    host->poll(50);
    ASSERT_EQ(seen.packets.size(), 2u);
    EXPECT_EQ(seen.packets[0].first, NSP_MSG_ID_QUERY);
    EXPECT_EQ(seen.packets[1].first, NSP_MSG_ID_SET);
}

TEST_F(NspHostTest, WithConnectionIdZeroAnyConnectionIsDelivered)
{
    Seen seen;
    host->addHandler(NSP_MSG_ID_SET, recordHandler, &seen);
    port->feed(answer(NSP_MSG_ID_SET, 1, 0x9999));
    pollUntil(seen, 1);
    EXPECT_EQ(seen.count, 1);
}

TEST_F(NspHostTest, RequestHandlerSeesOnlyOurConnectionAndConsumesWhatItHandles)
{
    host->setConnectionId(0x1234);
    Seen requests, answers;
    // Id 18 has no name in the id table. The request handler runs on the poll thread, so the test
    // waits by sleeping instead of polling.
    host->addRequestHandler(static_cast<NspMsgId>(18), acceptingRequestHandler, &requests);
    host->addHandler(static_cast<NspMsgId>(18), recordHandler, &answers);
    // The foreign packet skips the request handler and is then dropped, so the answer handler must
    // not see it either.
    port->feed(answer(18, 0, 0x9999)); // not ours: skips the request handler, then dropped
    port->feed(answer(18, 0, 0x1234)); // handled on the poll thread
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (requests.count < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    host->poll(50);
    EXPECT_EQ(requests.count, 1);
    ASSERT_EQ(requests.packets.size(), 1u);
    // The request was handled on a thread other than the test thread and consumed there, so the
    // answer handler's count stays 0.
    EXPECT_NE(requests.packets[0].second, std::this_thread::get_id());
    EXPECT_EQ(answers.count, 0);
}

TEST_F(NspHostTest, UnhandledPacketsReachTheFallbackHandler)
{
    Seen fallback;
    // No handler exists for FILE, so the fallback gets the packet without the test thread polling.
    host->setFallbackHandler(recordHandler, &fallback);
    port->feed(answer(NSP_MSG_ID_FILE, 3));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (fallback.count < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(fallback.count, 1);
}

TEST_F(NspHostTest, SecondRegistrationOfAnIdKeepsTheFirstHandler)
{
    Seen first, second;
    host->addHandler(NSP_MSG_ID_SET, recordHandler, &first);
    // Registering an id a second time does not replace the first handler.
    host->addHandler(NSP_MSG_ID_SET, recordHandler, &second);
    port->feed(answer(NSP_MSG_ID_SET, 1));
    pollUntil(first, 1);
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(second.count, 0);
}

TEST_F(NspHostTest, AnswerQueuedForAFinishedTaskNeverReachesTheNextTaskOfThatId)
{
    Seen old, next;
    host->addHandler(NSP_MSG_ID_EEPROM, recordHandler, &old);
    port->feed(answer(NSP_MSG_ID_EEPROM, 0));
    // Let the poll thread queue the answer for this thread without delivering it.
    NspHost::ThreadQ& queue = host->getThreadQ(std::this_thread::get_id());
    auto queued = [&queue] {
        std::lock_guard<std::mutex> lock(queue.queueLock);
        return !queue.packets.empty();
    };
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!queued() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(queued());
    // Removing the handler and adding a new one for the same id makes the queued answer stale. The
    // poll below must discard it, so neither old nor next counts it.
    host->removeHandler(NSP_MSG_ID_EEPROM);
    host->addHandler(NSP_MSG_ID_EEPROM, recordHandler, &next);
    host->poll(50);
    EXPECT_EQ(old.count, 0);
    EXPECT_EQ(next.count, 0);
    // A fresh answer after the new registration reaches the new handler.
    port->feed(answer(NSP_MSG_ID_EEPROM, 0));
    pollUntil(next, 1);
    EXPECT_EQ(next.count, 1);
}

TEST(NspHostLifecycle, HostWithoutPortIsDestroyedAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    {
        auto host = std::make_shared<NspHost>();
        EXPECT_EQ(host->getConnectionId(), 0);
        // A host with no port has no layer, so setting the id has no effect. The host still
        // reports no protocol, and its destruction must not wait on anything.
        host->setConnectionId(5); // no layer: nothing happens
        EXPECT_FALSE(host->getProtocol());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(NspHostLifecycle, StackWithoutNspLayerStartsNoPollThread)
{
    auto port = std::make_shared<HostScriptedPort>();
    auto host = std::make_shared<NspHost>();
    // The port has no NSP layer above it, so the host finds no protocol and starts no poll thread.
    // releasePort must still return.
    host->initForPort(port);
    EXPECT_FALSE(host->getProtocol());
    host->releasePort();
}
