// A peer on the configured TCP port that sends NSP packets without pause (tests/sim/flood_peer.py),
// against the real network port, framings, NSP layer and the NSP host's poll thread: memory stays
// bounded, and releasing the host (what Ctrl+C ends in) returns promptly. Durations are measured
// on the monotonic clock with generous bounds; the figures are printed.
#include "Duraridev/Port/NetworkPort.h"
#include "Duraridev/Port/NetworkPortHost.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"

#include "Common/debug.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

using namespace Duraridev;
using Clock = std::chrono::steady_clock;

namespace
{

// The flooding peer, listening on a free loopback port; killed when the test ends.
class FloodPeer
{
  public:
    explicit FloodPeer(const std::string& framing)
    {
        const std::string cmd = "exec python3 " + std::string(ZIB_SOURCE_DIR) +
                                "/tests/sim/flood_peer.py --framing " + framing + " 2>/dev/null";
        mPipe = ::popen(cmd.c_str(), "r");
        char buf[64] = {};
        if (mPipe && std::fgets(buf, sizeof(buf), mPipe))
            mPort = std::atoi(buf);
    }
    ~FloodPeer()
    {
        if (mPipe)
            ::pclose(mPipe); // the peer ends when the connection breaks
    }
    int port() const { return mPort; }

  private:
    FILE* mPipe = nullptr;
    int mPort = 0;
};

// Resident set of this process in KiB.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

std::shared_ptr<IPort> connectTo(NetworkPortHost& host, int port)
{
    boost::property_tree::ptree options;
    options.put("tcpaddress", "127.0.0.1");
    options.put("tcpport", std::to_string(port));
    host.setOptions(options);
    PortInfoArray ports;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ports.empty() && Clock::now() < deadline) {
        host.getAvailablePorts(ports);
        if (ports.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ports.empty())
        return nullptr;
    return host.createPort(ports.front().get());
}

bool countPacket(void* context, NspPacket&, std::shared_ptr<NspHost>)
{
    ++*static_cast<std::size_t*>(context);
    return true;
}

} // namespace

TEST(FloodingPeer, MemoryStaysBoundedAndReleaseEndsPromptly)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 missing";
    Vermila::setDebugLevel(LOG_LEVEL_INFO);
    for (const std::string framing : {"none", "serial"}) {
        SCOPED_TRACE(framing);
        FloodPeer peer(framing);
        ASSERT_GT(peer.port(), 0);
        NetworkPortHost portHost;
        std::shared_ptr<IPort> port = connectTo(portHost, peer.port());
        ASSERT_TRUE(port);
        std::shared_ptr<ProtocolBase> below = port;
        if (framing == "serial") {
            auto frame = std::make_shared<SerialFrameProtocol>(1024);
            linkLayers(below, frame);
            below = frame;
        }
        auto nsp = std::make_shared<NspProtocol>();
        linkLayers(below, nsp);
        auto host = std::make_shared<NspHost>();
        // This thread asks for the packets' message id and does not poll for a while, as a task
        // busy elsewhere would: its queue must not grow without bound either.
        std::size_t delivered = 0;
        host->addHandler(NSP_MSG_ID_QUERY, &countPacket, &delivered);
        host->initForPort(port);

        const long before = residentKiB();
        long peak = before;
        const auto floodEnd = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < floodEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            peak = std::max(peak, residentKiB());
        }
        EXPECT_EQ(host->poll(0), 0);
        EXPECT_GT(delivered, 0u) << "the peer's packets reached the host";
        EXPECT_LE(delivered, NspHost::kMaxQueuedPackets);
        std::cout << "[" << framing << "] resident set grew by " << (peak - before) / 1024
                  << " MiB during 3 s of flood, " << delivered << " packets queued for the idle thread"
                  << std::endl;
        // Unbounded, the queues grow by hundreds of MiB per second here; the allocator's and the
        // sanitizer's own caches stay well below this.
        EXPECT_LT(peak - before, 512L * 1024);

        // Release as the shutdown does; it must not wait for the peer to pause.
        const auto released = Clock::now();
        auto done = std::async(std::launch::async, [&] { host->releasePort(); });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "releasePort did not return while the peer floods";
            std::_Exit(1); // the poll thread cannot be stopped: end the test program
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released).count();
        std::cout << "[" << framing << "] release ended after " << ms << " ms" << std::endl;
        EXPECT_LT(ms, 5000);
        host->removeHandler(NSP_MSG_ID_QUERY);
        port->deleteProtocols();
        portHost.deletePort(port);
    }
}
