// The simulator behind the library's own NspHost: answers reach the thread that waits for them
// while another thread talks to the same device, and an unplugged device wakes a waiting
// thread at once (the loopback port's data eventing carries the loss to the host).

#include "tests/sim/SimTestUtil.h"

#include "Duraridev/Protocol/NspHost.h"

#include <thread>

namespace
{

using namespace SimTest;
using Duraridev::NspHost;
using Sim::SimArea;

// The answers a thread's handler has been given.
struct Inbox {
    std::vector<NspPacket> packets;
    static bool handler(void* context, NspPacket& packet, std::shared_ptr<NspHost>)
    {
        static_cast<Inbox*>(context)->packets.push_back(packet);
        return true;
    }
};

struct NspSimHostTest : ::testing::Test {
    void SetUp() override { host->initForPort(sim.hostPort()); }
    void TearDown() override
    {
        host->releasePort();
        sim.hostPort()->deleteProtocols();
    }

    // Sends one request and polls (on this thread) until its answer came, the port was lost
    // or the time is up, the way a command task does.
    std::optional<NspPacket> exchange(NspPacket request, int* pollResult = nullptr)
    {
        Inbox inbox;
        const auto id = static_cast<NspMsgId>(request.header().Id);
        host->addHandler(id, &Inbox::handler, &inbox);
        EXPECT_EQ(nsp->transmitPacket(&request, true), 0);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int result = 0;
        while (inbox.packets.empty() && result == 0 && std::chrono::steady_clock::now() < deadline)
            result = host->poll(5000);
        host->removeHandler(id);
        if (pollResult)
            *pollResult = result;
        if (inbox.packets.empty())
            return std::nullopt;
        EXPECT_EQ(inbox.packets.front().header().PacketNumber, request.header().PacketNumber);
        return inbox.packets.front();
    }

    Sim::NspSimLoopback sim{Sim::NspSimConfig{}, kUsb};
    std::shared_ptr<Duraridev::NspProtocol> nsp = Sim::stackLayers(sim.hostPort(), kUsb);
    std::shared_ptr<NspHost> host = std::make_shared<NspHost>();
};

TEST_F(NspSimHostTest, TwoThreadsReadTwoAreasAtOnce)
{
    auto reader = [this](SimArea area, std::uint32_t chunk, Bytes& out) {
        const std::uint8_t id = Sim::simAreaMessageId(area);
        for (std::uint32_t address = 0; address < 32 * 1024; address += chunk) {
            const auto answer = exchange(makeRequest(id, 0, pos(address, chunk)));
            if (!answer) {
                ADD_FAILURE() << "no answer for area " << int(id) << " at " << address;
                return;
            }
            EXPECT_EQ(answer->header().Id, id);
            out.insert(out.end(), answer->payload().begin() + 8, answer->payload().end());
        }
    };
    Bytes ram, eeprom;
    std::thread a(reader, SimArea::Ram, 1024u, std::ref(ram));
    std::thread b(reader, SimArea::Eeprom, 512u, std::ref(eeprom));
    a.join();
    b.join();
    const std::vector<std::uint8_t> ramImage = sim.device().image(SimArea::Ram);
    const std::vector<std::uint8_t> eepromImage = sim.device().image(SimArea::Eeprom);
    EXPECT_EQ(ram, Bytes(ramImage.begin(), ramImage.begin() + 32 * 1024));
    EXPECT_EQ(eeprom, Bytes(eepromImage.begin(), eepromImage.begin() + 32 * 1024));
}

TEST_F(NspSimHostTest, QueryAdoptsTheConnectionAndTheDeviceKeepsIt)
{
    const auto q = exchange(makeRequest(0, 0, {}, 0));
    ASSERT_TRUE(q);
    host->setConnectionId(q->getConnectionId());
    const auto alive = exchange(makeRequest(1, 2));
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->getSubId(), NSP_MSG_SUBID_ALIVE);
    EXPECT_EQ(alive->getConnectionId(), Sim::NspSimConfig{}.connectionId);
    EXPECT_EQ(sim.device().requests().back().header.ConnectionId, Sim::NspSimConfig{}.connectionId);
}

TEST_F(NspSimHostTest, PortLossWakesTheWaitingThread)
{
    sim.device().setFaults(Sim::parseFaultScript("id=5 portloss=100"));
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    EXPECT_FALSE(exchange(makeRequest(5, 0, pos(0, 16)), &result));
    EXPECT_EQ(result, -3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s); // not the 5-second poll
    EXPECT_EQ(host->poll(5000), -3);                         // and at once from now on
}

TEST_F(NspSimHostTest, UnansweredRequestLeavesThePollToItsTimeOut)
{
    sim.device().setFaults(Sim::parseFaultScript("id=3 drop"));
    Inbox inbox;
    host->addHandler(NSP_MSG_ID_SET, &Inbox::handler, &inbox);
    NspPacket request = makeRequest(3, 6);
    ASSERT_EQ(nsp->transmitPacket(&request, true), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host->poll(200), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_TRUE(inbox.packets.empty());
    host->removeHandler(NSP_MSG_ID_SET);
    EXPECT_EQ(sim.device().requestCount(3, 6), 1u);
}

} // namespace
