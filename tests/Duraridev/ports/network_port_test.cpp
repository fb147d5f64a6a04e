// TCP client and server hosts and ports on loopback, with Python as the peer.
#include "Duraridev/Port/NetworkPort.h"
#include "Duraridev/Port/NetworkPortHost.h"
#include "Duraridev/Port/TrafficLog.h"

#include "Common/debug.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace Duraridev;
using Bytes = std::vector<std::uint8_t>;

namespace
{

using TestSupport::CapturedLog;

// Narrows the captured-log count to int so it compares with plain integer literals in EXPECT_EQ.
int countLogged(const std::string& text)
{
    return static_cast<int>(CapturedLog::count(text));
}

// A Python program run in the background; its first output line is read by the test.
class PythonPeer
{
  public:
    explicit PythonPeer(const std::string& script, const std::string& arg = {})
    {
        // The process id and a per-process counter keep script files apart between parallel test
        // processes and between several peers in one test.
        const std::string path = ::testing::TempDir() + "zib_peer_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(s_count++) + ".py";
        // The temporary stream is flushed and closed at the end of this statement, before python3
        // starts on the file.
        std::ofstream(path) << script;
        // Stderr goes into the same pipe, so a Python error shows up as the line the test reads.
        mPipe = ::popen(("python3 " + path + " " + arg + " 2>&1").c_str(), "r");
    }
    // pclose waits for the Python process to exit, so each peer script must end on its own, for
    // example once its connection closes.
    ~PythonPeer()
    {
        if (mPipe)
            ::pclose(mPipe);
    }
    // Blocks until a whole line or end of output. Trailing CR and LF are stripped, and end of
    // output or a failed popen gives an empty string.
    std::string line()
    {
        std::array<char, 256> buf{};
        if (!mPipe || !std::fgets(buf.data(), buf.size(), mPipe))
            return {};
        std::string s = buf.data();
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }

  private:
    FILE* mPipe = nullptr;
    static inline int s_count = 0;
};

// Listens on a free loopback port, prints it, serves one connection by the mode.
const char* kServer = R"(
import socket, sys
mode = sys.argv[1]
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
if mode == 'echo':
    while True:
        d = c.recv(4096)
        if not d: break
        c.sendall(d)
elif mode == 'send-close':
    c.sendall(b'hello')
    c.recv(1)  # until the test says it has read
    c.close()
print('done', flush=True)
)";

// Connects to the port given, sends ping, expects pong.
const char* kClient = R"(
import socket, sys
c = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5)
c.sendall(b'ping')
print('got ' + c.recv(16).decode(), flush=True)
)";

boost::property_tree::ptree endpoint(const std::string& address, const std::string& port)
{
    boost::property_tree::ptree t;
    t.put("tcpaddress", address);
    t.put("tcpport", port);
    return t;
}

// Passes until a port shows up (at most 30 seconds: a bound for a loaded machine).
PortInfoArray discover(PortHost& host)
{
    // Empty after 30 seconds if no port appears.
    PortInfoArray ports;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ports.empty() && std::chrono::steady_clock::now() < deadline) {
        host.getAvailablePorts(ports);
        if (ports.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ports;
}

// Reads in 64-byte pieces until n bytes are in, a read fails or 30 seconds pass. The result may
// hold more than n bytes when more arrive, and an empty read sleeps 2 ms instead of spinning.
Bytes readSome(IPort& port, std::size_t n)
{
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::uint8_t buf[64];
        std::uint32_t count = 0;
        if (!port.read(buf, sizeof(buf), &count))
            break;
        got.insert(got.end(), buf, buf + count);
        if (!count)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

struct NetFixture : ::testing::Test {
    // Trace level makes the ports log every read and write, and the captured lines are what
    // countLogged searches.
    void SetUp() override
    {
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 missing";
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        Vermila::setDebugLogCallback(&CapturedLog::captureLine);
    }
    // Detached so later tests do not log into this capture.
    void TearDown() override { Vermila::setDebugLogCallback(nullptr); }
};

// With port 0 the system picks a free port, which the tests read back through getListenPort.
class TestServerHost : public NetworkServerPortHost
{
  public:
    explicit TestServerHost(unsigned short port = 0) : NetworkServerPortHost(port) {}
};

} // namespace

TEST_F(NetFixture, ClientConnectsReadsWritesAndSeesTheEndOfTheStream)
{
    PythonPeer peer(kServer, "send-close");
    const std::string port = peer.line();
    ASSERT_FALSE(port.empty());

    NetworkPortHost host;
    host.setOptions(endpoint("127.0.0.1", port));
    host.setOptions(endpoint("127.0.0.1", port)); // already in the table: no second connection
    // A second setOptions with the same endpoint must not resolve again, so exactly one Resolving
    // line is expected.
    EXPECT_EQ(countLogged("NetworkPortHost::asyncConnect: Resolving"), 1);

    const auto ports = discover(host);
    ASSERT_EQ(ports.size(), 1u);
    const auto& info = static_cast<NetworkPortInfo&>(*ports[0]);
    EXPECT_EQ(info.address, "127.0.0.1");
    EXPECT_EQ(std::to_string(info.port), port);
    EXPECT_FALSE(info.server);
    EXPECT_EQ(info.getPortType(), PORT_TYPE_NETWORK);
    EXPECT_EQ(countLogged("NetworkPortHost::HandleConnect: Connected 127.0.0.1:" + port), 1);

    auto p = host.createPort(&info);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->open());
    EXPECT_STREQ(p->getName(), "NetworkPort");
    EXPECT_EQ(readSome(*p, 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(p->isAlive());
    // The log shows the received bytes in hex.
    EXPECT_EQ(countLogged("NetworkPort::read got 5 bytes: 68 65 6c 6c 6f"), 1);

    const Bytes go{'!'};
    ASSERT_TRUE(p->write(go.data(), 1, nullptr)); // the peer closes after this
    // Waiting for done ensures the peer has closed before the reads below look for the end of the
    // stream.
    EXPECT_EQ(peer.line(), "done");
    std::uint8_t buf[8];
    std::uint32_t count = 99;
    bool failed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads before the close arrives return true with nothing read, so the loop repeats until one
    // fails or 30 seconds pass.
    while (!failed && std::chrono::steady_clock::now() < deadline)
        failed = !p->read(buf, sizeof(buf), &count);
    EXPECT_TRUE(failed) << "a read at the end of the stream fails";
    EXPECT_FALSE(p->isAlive());
    EXPECT_FALSE(p->poll()) << "the stack's poll reports the loss";

    // After deletion the closed connection is neither listed nor resolved again by setOptions.
    host.deletePort(p);
    PortInfoArray after;
    host.getAvailablePorts(after);
    EXPECT_TRUE(after.empty()) << "a closed connection is not offered again";
    host.setOptions(endpoint("127.0.0.1", port));
    EXPECT_EQ(countLogged("NetworkPortHost::asyncConnect: Resolving"), 1) << "nor connected again";
}

TEST_F(NetFixture, EchoAndQuietChecks)
{
    PythonPeer peer(kServer, "echo");
    const std::string port = peer.line();
    NetworkPortHost host;
    host.setOptions(endpoint("127.0.0.1", port));
    const auto ports = discover(host);
    ASSERT_EQ(ports.size(), 1u);
    auto p = host.createPort(ports[0].get());
    ASSERT_TRUE(p && p->open());

    const int before = countLogged("NetworkPort::");
    // Starts at 99 so that a read which leaves count untouched fails the next check.
    std::uint32_t count = 99;
    std::uint8_t buf[8];
    EXPECT_TRUE(p->read(buf, sizeof(buf), &count));
    EXPECT_EQ(count, 0u) << "nothing waiting";
    // A null count pointer is accepted.
    EXPECT_TRUE(p->read(buf, sizeof(buf), nullptr));
    EXPECT_TRUE(p->write(buf, 0, nullptr));
    EXPECT_EQ(countLogged("NetworkPort::"), before) << "no line for empty reads and writes";

    EXPECT_TRUE(p->isAlive()) << "connected, nothing waiting";
    // Spans many 64-byte reads in readSome. The values are i*13 cut to a byte; for example, byte
    // 20 holds 260 mod 256 = 4.
    Bytes data(2000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13);
    std::uint32_t written = 0;
    ASSERT_TRUE(p->write(data.data(), static_cast<std::uint32_t>(data.size()), &written));
    EXPECT_EQ(written, data.size());
    // Gives the echo time to come back, so isAlive runs with data waiting and must leave all of it
    // for the read below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(p->isAlive());
    EXPECT_EQ(readSome(*p, data.size()), data) << "isAlive consumed nothing";
    p->close();
    p->close(); // harmless twice
    EXPECT_FALSE(p->isAlive());
}

TEST_F(NetFixture, LoginBytesNeverReachTheTrafficDump)
{
    PythonPeer peer(kServer, "echo");
    const std::string port = peer.line();
    NetworkPortHost host;
    host.setOptions(endpoint("127.0.0.1", port));
    const auto ports = discover(host);
    ASSERT_EQ(ports.size(), 1u);
    auto p = host.createPort(ports[0].get());
    const Bytes secret{0xDE, 0xAD, 0xBE, 0xEF};
    {
        // Inside the scope the write still happens, but its log line withholds the bytes.
        SensitiveTrafficScope scope;
        ASSERT_TRUE(p->write(secret.data(), 4, nullptr));
    }
    EXPECT_EQ(countLogged("de ad be ef"), 0);
    EXPECT_EQ(countLogged("NetworkPort::write wrote 4 bytes: <4 bytes withheld>"), 1);
}

TEST_F(NetFixture, UnreachableAddressesOfferNothing)
{
    NetworkPortHost host;
    host.setOptions(boost::property_tree::ptree());
    EXPECT_EQ(countLogged("NetworkPortHost::asyncConnect: Resolving 127.0.0.1:7074"), 1) << "the default";

    host.setOptions(endpoint("no-such-host.invalid", "7074"));
    EXPECT_EQ(countLogged("NetworkPortHost::asyncConnect: Resolve failed with"), 1);
    host.setOptions(endpoint("no-such-host.invalid", "7074"));
    // The second failed resolve is logged again, which would not happen if the first had left an
    // entry in the table.
    EXPECT_EQ(countLogged("NetworkPortHost::asyncConnect: Resolve failed with"), 2)
        << "no table entry was left";

    // A port this test holds bound without listening: the connect is refused, and no other test
    // running at the same time can take the port and answer.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // Port 0 lets bind pick a free port, and getsockname reads it back into bound.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t boundSize = sizeof(bound);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &boundSize), 0);
    const std::string refused = std::to_string(ntohs(bound.sin_port));
    host.setOptions(endpoint("127.0.0.1", refused));
    PortInfoArray ports;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string failed = ") to 127.0.0.1:" + refused;
    // Passes repeat without sleeping until the refused connect has been logged or 30 seconds pass.
    while (!countLogged(failed) && std::chrono::steady_clock::now() < deadline)
        host.getAvailablePorts(ports);
    // Only the refused address is checked: the default one (127.0.0.1:7074) is offered whenever
    // some other program on the machine happens to listen there.
    for (const auto& port : ports) {
        const auto* info = dynamic_cast<const NetworkPortInfo*>(port.get());
        ASSERT_NE(info, nullptr);
        EXPECT_NE(std::to_string(info->port), refused) << "the refused address is offered";
    }
    EXPECT_EQ(countLogged("NetworkPortHost::HandleConnect: Connection failed ("),
              countLogged(") to 127.0.0.1:"));
    EXPECT_EQ(countLogged(failed), 1);
    ::close(holder);
}

TEST_F(NetFixture, ServerAcceptsLocalPeersOnly)
{
    TestServerHost host;
    const unsigned short port = host.getListenPort();
    ASSERT_NE(port, 0);

    // The listening socket is bound to 127.0.0.1, as the kernel's own table shows.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char hexPort[8];
    // /proc/net/tcp gives ports as four uppercase hex digits; for example, 7074 is 1BA2.
    std::snprintf(hexPort, sizeof(hexPort), "%04X", port);
    bool listening = false;
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        // The local field is eight hex digits of address, a colon, then the port, so substr(9) is
        // the port and the first eight characters are the address.
        if (state == "0A" && local.size() > 9 && local.substr(9) == hexPort) {
            EXPECT_EQ(local.substr(0, 8), "0100007F") << line;
            listening = true;
        }
    }
    EXPECT_TRUE(listening);

    PortInfoArray ports;
    host.getAvailablePorts(ports);
    // The array is not cleared between the two calls, so two entries show the server is offered in
    // each pass.
    host.getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 2u) << "offered in every pass";
    const auto& info = static_cast<NetworkPortInfo&>(*ports[0]);
    EXPECT_TRUE(info.server);
    EXPECT_EQ(info.address, "127.0.0.1");
    EXPECT_EQ(info.port, port);
    EXPECT_EQ(info.getPortType(), PORT_TYPE_NETWORK_SERVER);

    auto idle = host.createPort(&info);
    ASSERT_TRUE(idle);
    // With no client connected yet, open fails and logs that it probably has no connection.
    EXPECT_FALSE(idle->open()) << "no connection waiting";
    EXPECT_EQ(countLogged("probably no connection yet"), 1);

    PythonPeer client(kClient, std::to_string(port));
    std::shared_ptr<IPort> p;
    // Until the client has started and connected: slow on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A fresh port is created for each attempt until one opens or 60 seconds pass.
    while (std::chrono::steady_clock::now() < deadline) {
        p = host.createPort(&info);
        if (p->open())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(p && p->open());
    EXPECT_EQ(readSome(*p, 4), (Bytes{'p', 'i', 'n', 'g'}));
    const Bytes pong{'p', 'o', 'n', 'g'};
    ASSERT_TRUE(p->write(pong.data(), 4, nullptr));
    EXPECT_EQ(client.line(), "got pong");
    host.deletePort(p);
    // Deleting the port through the host leaves the handle held here no longer alive.
    EXPECT_FALSE(p->isAlive());
}

TEST_F(NetFixture, ServerThatCannotBindStillOffersAPortThatNeverOpens)
{
    // The second host asks for the port the first already holds, so its bind fails and is logged
    // once.
    TestServerHost first;
    ASSERT_NE(first.getListenPort(), 0);
    TestServerHost second(first.getListenPort());
    EXPECT_EQ(countLogged("NetworkServerPortHost: bind failed with"), 1);
    PortInfoArray ports;
    second.getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    auto port = second.createPort(ports[0].get());
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->open());
}

TEST(NetworkPortInfoTest, IdentityAndMatchTree)
{
    // Each case changes one of the server flag, address or port, and only the identical info
    // compares equal.
    const NetworkPortInfo client(false, "127.0.0.1", 7074);
    const struct {
        NetworkPortInfo other;
        bool equal;
    } cases[] = {
        {NetworkPortInfo(false, "127.0.0.1", 7074), true},
        {NetworkPortInfo(true, "127.0.0.1", 7074), false},
        {NetworkPortInfo(false, "127.0.0.2", 7074), false},
        {NetworkPortInfo(false, "127.0.0.1", 7075), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client == c.other, c.equal);
    boost::property_tree::ptree a, b;
    client.createMatchTree(a);
    // cases[1] is the server variant of the same address and port, so its match tree carries the
    // server type.
    cases[1].other.createMatchTree(b);
    EXPECT_EQ(a.get<std::string>("type"), "network");
    EXPECT_EQ(b.get<std::string>("type"), "network_server");
    EXPECT_EQ(NetworkPortHost::combineAddr("127.0.0.1", 7074), "127.0.0.1:7074");
}

TEST(NetworkPortTest, PortWithoutSocketNeverOpens)
{
    const NetworkPortInfo info(false, "127.0.0.1", 7074);
    // With no socket, open, isAlive and write all fail, and close still returns normally.
    NetworkPort port(&info, std::shared_ptr<boost::asio::ip::tcp::socket>());
    EXPECT_FALSE(port.open());
    EXPECT_FALSE(port.isAlive());
    std::uint8_t b = 0;
    EXPECT_FALSE(port.write(&b, 1, nullptr));
    port.close();
}
