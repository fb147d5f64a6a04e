// The restarting watch over TCP on 127.0.0.1: a reset and a switch into update mode each take
// the device off its port and bring it back after the set delay; the firmware upload and the
// external-flash reads are read back as the sync engine's tests need them.

#include "tests/sim/NspSimSync.h"
#include "tests/sim/SimTestUtil.h"

#include <atomic>
#include <condition_variable>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

using namespace SimTest;

int dialSyncSim(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Collects the restarter's callbacks, which arrive on another thread; the mutex guards both
// vectors and `changed` is notified after every push, so the test can wait until a list reaches an
// exact length.
struct ReturnLog {
    std::mutex mutex;
    std::condition_variable changed;
    // Boot modes in the order the device went off its port.
    std::vector<Sim::SimBootMode> dropped;
    // Boot modes in the order the device came back.
    std::vector<Sim::SimBootMode> returned;
};

TEST(NspSimRestarterTest, ResetAndUpdateModeDropThePortAndComeBack)
{
    const std::vector<std::string> usb = {"UsbFrame"};
    Sim::NspSimTcpServer server(std::make_shared<Sim::NspSimDevice>(), {0, usb, false});
    server.start();
    ReturnLog log;
    // The 100 ms delay is the time spent off the port; the first callback runs on the drop and the
    // second on the return.
    Sim::NspSimRestarter restarter(server.device(), std::chrono::milliseconds(100),
                                   {[&](Sim::SimBootMode m) {
                                        // The server loses its port before the drop is logged, so
                                        // once the test sees the log grow, the current TCP
                                        // connection is already closed.
                                        server.losePort();
                                        std::lock_guard<std::mutex> lock(log.mutex);
                                        log.dropped.push_back(m);
                                        log.changed.notify_all();
                                    },
                                    [&](Sim::SimBootMode m) {
                                        std::lock_guard<std::mutex> lock(log.mutex);
                                        log.returned.push_back(m);
                                        log.changed.notify_all();
                                    }});
    // Sub 2 (update mode) must come back as Update and sub 0 (reset) as Application; the second
    // case runs after the device has returned from the first.
    const struct {
        std::uint8_t sub;
        Sim::SimBootMode mode;
    } cases[] = {{2, Sim::SimBootMode::Update}, {0, Sim::SimBootMode::Application}};
    // Counts the commands sent so far; each wait asks for exactly n entries, so a second drop or
    // return for one command makes the size pass n and the wait times out.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.sub));
        // Each case needs a new connection because the previous one was dropped.
        const int fd = dialSyncSim(server.port());
        ASSERT_GE(fd, 0);
        HostStack host(std::make_shared<Sim::SocketPort>(fd), usb);
        EXPECT_EQ(host.call(makeRequest(1, 2)).getSubId(), 3); // alive
        // ErrorFlags 0 shows the command was accepted before the device leaves its port.
        EXPECT_EQ(host.call(makeRequest(2, c.sub)).header().ErrorFlags, 0);
        ++n;
        {
            std::unique_lock<std::mutex> lock(log.mutex);
            ASSERT_TRUE(log.changed.wait_for(lock, 10s, [&] { return log.dropped.size() == n; }));
        }
        // Off its port: nothing more is answered on this connection.
        host.send(makeRequest(1, 2));
        // No answer arrives within 300 ms on the dropped connection.
        EXPECT_FALSE(host.receive(300ms));
        {
            std::unique_lock<std::mutex> lock(log.mutex);
            ASSERT_TRUE(log.changed.wait_for(lock, 10s, [&] { return log.returned.size() == n; }));
            EXPECT_EQ(log.returned.back(), c.mode);
        }
        // After the return the restarter is back in and reports the mode of this case.
        EXPECT_FALSE(restarter.isOut());
        EXPECT_EQ(restarter.mode(), c.mode);
    }
    // Back: a new connection is answered.
    const int fd = dialSyncSim(server.port());
    ASSERT_GE(fd, 0);
    HostStack host(std::make_shared<Sim::SocketPort>(fd), usb);
    EXPECT_EQ(host.call(makeRequest(1, 2)).getSubId(), 3);
    // restarts() lists the boot mode of each restart in order: first Update, then Application.
    EXPECT_EQ(restarter.restarts(), (std::vector<Sim::SimBootMode>{cases[0].mode, cases[1].mode}));
    // Each system command was counted once by the device across the two connections.
    EXPECT_EQ(server.device().systemCommandCount(2), 1u);
    EXPECT_EQ(server.device().systemCommandCount(0), 1u);
}

TEST(NspSimRestarterTest, StayAwayNeverReturns)
{
    Sim::NspSimLoopback sim({}, kUsb);
    HostStack host(sim.hostPort(), kUsb);
    std::atomic<int> returned{0};
    Sim::NspSimRestarter restarter(sim.device(), std::chrono::milliseconds(10),
                                   {{}, [&](Sim::SimBootMode) { ++returned; }});
    restarter.setStayAway(true);
    EXPECT_EQ(host.call(makeRequest(2, 0)).header().ErrorFlags, 0);
    // Waits up to 10 s for the restarter to settle after the reset.
    ASSERT_TRUE(restarter.waitSettled(10s));
    host.send(makeRequest(1, 2));
    EXPECT_FALSE(host.receive(200ms));
    EXPECT_TRUE(restarter.isOut());
    // The return callback never ran.
    EXPECT_EQ(returned.load(), 0);
}

// An image of 32 + 1025 bytes goes as the start block and data blocks of 512, 512 and 1; the
// image read back is the one sent. External-flash reads are listed by their lengths.
TEST(NspSimSyncReadoutTest, FirmwareImageAndFlashReads)
{
    Sim::NspSimLoopback sim({}, kUsb);
    HostStack host(sim.hostPort(), kUsb);
    // 1057 bytes filled with i*7+3 mod 256, so a block that is lost, repeated or shifted changes
    // the image that is read back.
    Bytes image(32 + 1025);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Util::ByteWriter start;
    // The start block carries the words 0 and 32 as u32le, then the image's first 32 bytes.
    start.u32le(0).u32le(32).bytes(Bytes(image.begin(), image.begin() + 32));
    EXPECT_EQ(host.call(makeRequest(14, 0, start.take())).header().ErrorFlags, 0);
    // at runs 32, 544, 1056, giving n = 512, 512 and 1 (1057 - 1056).
    for (std::size_t at = 32; at < image.size(); at += 512) {
        const std::size_t n = std::min<std::size_t>(512, image.size() - at);
        EXPECT_EQ(host.call(makeRequest(14, 1, Bytes(image.begin() + at, image.begin() + at + n)))
                      .header()
                      .ErrorFlags,
                  0);
    }
    EXPECT_EQ(Sim::receivedFirmwareImage(sim.device()), image);
    EXPECT_EQ(Sim::firmwareBlockSizes(sim.device()), (std::vector<std::uint32_t>{512, 512, 1}));

    // The three external-flash reads all start at address 0, with lengths 512, 512 and 1, in that
    // order.
    for (std::uint32_t length : {512u, 512u, 1u})
        EXPECT_EQ(host.call(makeRequest(7, 0, pos(0, length))).header().ErrorFlags, 0);
    EXPECT_EQ(Sim::extFlashReadLengths(sim.device()), (std::vector<std::uint32_t>{512, 512, 1}));
}

} // namespace
