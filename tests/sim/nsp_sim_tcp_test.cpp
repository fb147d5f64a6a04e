// The simulator served over TCP on 127.0.0.1: a plain socket client that builds and parses
// NSP bytes by hand, the real framings over a socket, connection loss, and the nsp_sim program.

#include "tests/TestSupport.h"
#include "tests/sim/SimTestUtil.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace SimTest;
using Sim::SimArea;

// Same connection as in the sync test, plus the 3 s receive timeout; returns -1 after closing the
// socket when connect fails.
int connectTo(std::uint16_t port)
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
    timeval tv{3, 0}; // a missing answer fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Owns a connected descriptor and closes it on destruction; fd is -1 when the connection failed,
// so tests check it before use.
struct Socket {
    explicit Socket(std::uint16_t port) : fd(connectTo(port)) {}
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

// An NSP request in wire order, written byte by byte: Id, SubId, Flags, ErrorFlags,
// ConnectionId u16le, PacketNumber u16le, DataSize u32le, data.
Bytes rawRequest(std::uint8_t id, std::uint8_t sub, std::uint16_t number, const Bytes& data)
{
    // The flags mark a PC request that needs an acknowledgement. ErrorFlags and ConnectionId are
    // 0, and the header adds up to 12 bytes (1+1+1+1+2+2+4), which is the length readAnswer reads
    // first.
    Util::ByteWriter w;
    w.u8(id).u8(sub).u8(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK).u8(0).u16le(0).u16le(number);
    w.u32le(static_cast<std::uint32_t>(data.size())).bytes(data);
    return w.take();
}

// A single send with MSG_NOSIGNAL, so writing to a peer that has closed returns an error instead
// of raising SIGPIPE in the test process; a partial send counts as failure.
bool sendAll(int fd, const Bytes& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Exactly n bytes, or fewer when the peer closes or 3 seconds pass without data.
Bytes recvExact(int fd, std::size_t n)
{
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        // recv returns 0 when the peer closes and -1 when the 3 s SO_RCVTIMEO passes or on error;
        // either one ends the loop.
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    // Shrinking to the count received lets the caller detect a short read by comparing sizes.
    out.resize(got);
    return out;
}

struct RawAnswer {
    std::uint8_t id = 0, sub = 0, flags = 0, errorFlags = 0;
    std::uint16_t connectionId = 0, number = 0;
    Bytes data;
};

// Reads one 12-byte header and then DataSize bytes of data; returns nullopt on a short header, a
// size over 1044, or short data, so a closed or silent connection makes the test fail instead of
// hang.
std::optional<RawAnswer> readAnswer(int fd)
{
    const Bytes head = recvExact(fd, 12);
    if (head.size() != 12)
        return std::nullopt;
    Util::ByteReader r(head);
    RawAnswer a;
    a.id = r.u8();
    a.sub = r.u8();
    a.flags = r.u8();
    a.errorFlags = r.u8();
    a.connectionId = r.u16le();
    a.number = r.u16le();
    const std::uint32_t size = r.u32le();
    // A larger size is refused before any wait for that many bytes.
    if (size > 1044)
        return std::nullopt;
    a.data = recvExact(fd, size);
    if (a.data.size() != size)
        return std::nullopt;
    return a;
}

// Starts from the default Options and sets only framing and once; port keeps its default.
Sim::NspSimTcpServer::Options tcpOptions(std::vector<std::string> framing, bool once = false)
{
    Sim::NspSimTcpServer::Options o;
    o.framing = std::move(framing);
    o.once = once;
    return o;
}

TEST(NspSimTcpTest, PlainSocketClientSpeaksRawNsp)
{
    Sim::NspSimConfig config;
    // With 2048 bytes of RAM, the read of 48 bytes at 2000 ends exactly at the end of RAM (2000 +
    // 48 = 2048).
    config.ramSize = 2048;
    Sim::NspSimTcpServer server(std::make_shared<Sim::NspSimDevice>(config), tcpOptions({}));
    server.start();
    ASSERT_NE(server.port(), 0);
    Socket s(server.port());
    ASSERT_GE(s.fd, 0);

    // A query with packet number 7; the answer echoes that number, carries the device and ack
    // flags, and brings a 48-byte record whose name field starts with "SimWatch".
    ASSERT_TRUE(sendAll(s.fd, rawRequest(0, 0, 7, {1, 0, 0, 0})));
    auto q = readAnswer(s.fd);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 0);
    EXPECT_EQ(q->sub, 2);
    EXPECT_EQ(q->flags, NSP_FLAG_DEVICE | NSP_FLAG_ACK);
    EXPECT_EQ(q->number, 7);
    EXPECT_EQ(q->connectionId, config.connectionId);
    ASSERT_EQ(q->data.size(), 48u);
    EXPECT_EQ(std::string(q->data.begin(), q->data.begin() + 8), "SimWatch");

    // Two requests in one send: both answered, in order.
    Bytes both = rawRequest(5, 0, 8, pos(2000, 48));
    const Bytes second = rawRequest(1, 2, 9, {});
    both.insert(both.end(), second.begin(), second.end());
    // Both requests arrive in one send, so the server must split them from the stream and answer
    // them in order, each with its own packet number.
    ASSERT_TRUE(sendAll(s.fd, both));
    auto read = readAnswer(s.fd);
    auto alive = readAnswer(s.fd);
    ASSERT_TRUE(read && alive);
    const std::vector<std::uint8_t> ram = server.device().image(SimArea::Ram);
    EXPECT_EQ(read->number, 8);
    // The read answer is the 8-byte position followed by RAM bytes 2000 to 2047.
    EXPECT_EQ(read->data, pos(2000, 48, Bytes(ram.begin() + 2000, ram.end())));
    EXPECT_EQ(alive->number, 9);
    EXPECT_EQ(alive->sub, NSP_MSG_SUBID_ALIVE);
}

// The real USB framing over a socket; the device keeps its state from one connection to the
// next and a fresh stack serves each.
TEST(NspSimTcpTest, UsbFramingOverTcpAcrossConnections)
{
    const std::vector<std::string> usb = {"UsbFrame"};
    Sim::NspSimTcpServer server(std::make_shared<Sim::NspSimDevice>(), tcpOptions(usb));
    server.start();
    {
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        HostStack host(std::make_shared<Sim::SocketPort>(fd), usb);
        // Writes 4, 5, 6 to the EEPROM at 0x100 on the first connection.
        EXPECT_EQ(host.call(makeRequest(6, 1, pos(0x100, 3, {4, 5, 6}))).header().ErrorFlags, 0);
    }
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    HostStack host(std::make_shared<Sim::SocketPort>(fd), usb);
    Bytes eeprom;
    // 64 reads of 1024 bytes cover 64 KiB; each answer is 1032 bytes, 8 of position and 1024 of
    // data, and only the data is kept.
    for (std::uint32_t address = 0; address < 64 * 1024; address += 1024) {
        const NspPacket a = host.call(makeRequest(6, 0, pos(address, 1024)));
        ASSERT_EQ(a.getDataSize(), 1032u);
        eeprom.insert(eeprom.end(), a.payload().begin() + 8, a.payload().end());
    }
    // Holds only if 64 KiB is the whole EEPROM and the write from the first connection is still
    // there.
    EXPECT_EQ(eeprom, server.device().image(SimArea::Eeprom));
    EXPECT_EQ(Bytes(eeprom.begin() + 0x100, eeprom.begin() + 0x103), (Bytes{4, 5, 6}));
    EXPECT_EQ(server.connections(), 2u);
}

TEST(NspSimTcpTest, PortLossClosesTheConnection)
{
    auto device = std::make_shared<Sim::NspSimDevice>();
    // The script makes the second alive request lose the port: the first request below is answered
    // and the second is not.
    device->setFaults(Sim::parseFaultScript("id=1 sub=2 n=2 portloss"));
    // once = true, so the server finishes once this connection ends.
    Sim::NspSimTcpServer server(device, tcpOptions({}, true));
    server.start();
    Socket s(server.port());
    ASSERT_GE(s.fd, 0);
    ASSERT_TRUE(sendAll(s.fd, rawRequest(1, 2, 1, {})));
    ASSERT_TRUE(readAnswer(s.fd));
    ASSERT_TRUE(sendAll(s.fd, rawRequest(1, 2, 2, {})));
    std::uint8_t byte = 0;
    // recv returns 0 for an orderly close; a timeout would return -1.
    EXPECT_EQ(::recv(s.fd, &byte, 1, 0), 0); // end of stream, no answer
    // Polls up to 300 × 10 ms = 3 s for the server to finish.
    for (int i = 0; i < 300 && !server.finished(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server.finished()); // `once`: nothing more is served
}

TEST(NspSimTcpTest, LosePortDropsTheCurrentConnectionOnly)
{
    Sim::NspSimTcpServer server(std::make_shared<Sim::NspSimDevice>(), tcpOptions({}));
    server.start();
    Socket first(server.port());
    ASSERT_TRUE(sendAll(first.fd, rawRequest(1, 2, 1, {})));
    ASSERT_TRUE(readAnswer(first.fd));
    // Only the current connection is closed; the server keeps listening, and the second socket
    // below is served.
    server.losePort();
    std::uint8_t byte = 0;
    EXPECT_EQ(::recv(first.fd, &byte, 1, 0), 0);
    Socket second(server.port());
    ASSERT_TRUE(sendAll(second.fd, rawRequest(1, 2, 1, {})));
    EXPECT_TRUE(readAnswer(second.fd));
}

TEST(NspSimTcpTest, BusyPortIsReported)
{
    // port() is read without start(), so the server already holds its port once the constructor
    // returns.
    Sim::NspSimTcpServer first(std::make_shared<Sim::NspSimDevice>(), tcpOptions({}));
    Sim::NspSimTcpServer::Options o = tcpOptions({});
    o.port = first.port();
    // A second server on the port in use throws runtime_error from its constructor.
    EXPECT_THROW(Sim::NspSimTcpServer(std::make_shared<Sim::NspSimDevice>(), o), std::runtime_error);
    // The port goes back to 0 so that the only failure left is the unknown framing name.
    o.port = 0;
    o.framing = {"Bogus"};
    EXPECT_THROW(Sim::NspSimTcpServer(std::make_shared<Sim::NspSimDevice>(), o), std::invalid_argument);
}

// The standalone program: port 0 is picked and printed, images are saved at start and exit,
// and what a client wrote and read matches the saved files (compared with cmp).
TEST(NspSimProgramTest, ServesOnceAndSavesImages)
{
    if (std::system("command -v cmp > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "cmp is missing";
    // A directory named by process id keeps concurrent runs from sharing files.
    const std::filesystem::path dir =
        std::filesystem::path(ZIB_BINARY_DIR) / ("nsp_sim_program_test." + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // With an EEPROM of 4K = 4096 bytes, the four reads of 1024 below cover all of it; the fault
    // script changes the packet number of the second EEPROM read by 0x10.
    const std::string cmd =
        std::string(NSP_SIM_PROGRAM) +
        " --port 0 --framing none --once --eeprom-size 4K --seed 0x99 --name ProgSim --save-dir " +
        (dir / "img").string() + " --fault-script 'id=6 sub=0 n=2 wrongnum=0x10'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    // fgets blocks until the program prints its first line, so the port is known before any
    // connection is made.
    ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
    const std::string text(line);
    const std::string prefix = "listening on 127.0.0.1:";
    // rfind with position 0 is a starts-with test; the port number follows the prefix.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const auto port = static_cast<std::uint16_t>(std::stoi(text.substr(prefix.size())));

    // The images are on disk before the first connection.
    const Bytes before = TestSupport::readFileBytes(dir / "img" / "eeprom.bin");
    // The saved EEPROM matches the default image for size 4096 and seed 0x99.
    EXPECT_EQ(before, Sim::NspSimDevice::defaultImage(SimArea::Eeprom, 4096, 0x99));

    Bytes read;
    {
        Socket s(port);
        ASSERT_GE(s.fd, 0);
        ASSERT_TRUE(sendAll(s.fd, rawRequest(0, 0, 1, {})));
        auto q = readAnswer(s.fd);
        ASSERT_TRUE(q);
        EXPECT_EQ(std::string(q->data.begin(), q->data.begin() + 7), "ProgSim");
        // Writes 0xAB, 0xCD at address 10 before the reads, so both the bytes read and the image
        // saved at exit contain them.
        ASSERT_TRUE(sendAll(s.fd, rawRequest(6, 1, 2, pos(10, 2, {0xAB, 0xCD}))));
        ASSERT_TRUE(readAnswer(s.fd));
        // Packet numbers 3 to 6; i == 1 is the second read, the one the fault script targets.
        for (std::uint16_t i = 0; i < 4; ++i) {
            const std::uint16_t number = static_cast<std::uint16_t>(3 + i);
            ASSERT_TRUE(sendAll(s.fd, rawRequest(6, 0, number, pos(i * 1024u, 1024))));
            auto a = readAnswer(s.fd);
            ASSERT_TRUE(a);
            EXPECT_EQ(a->number, i == 1 ? number + 0x10 : number); // the scripted fault
            read.insert(read.end(), a->data.begin() + 8, a->data.end());
        }
    }
    // pclose waits for the program to exit and returns its wait status.
    const int status = ::pclose(p); // --once: the program ends with the connection
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read[10], 0xAB);
    {
        // The bytes read go to a file so that cmp can compare them with the eeprom.bin the program
        // saved at exit.
        std::ofstream out(dir / "read.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(read.data()), static_cast<std::streamsize>(read.size()));
    }
    const std::string cmp =
        "cmp -s " + (dir / "read.bin").string() + " " + (dir / "img" / "eeprom.bin").string();
    EXPECT_EQ(std::system(cmp.c_str()), 0);
    std::filesystem::remove_all(dir);
}

TEST(NspSimProgramTest, BadOptionsExitWithTwo)
{
    // Each argument string holds one bad value, such as an unknown framing, a bad size suffix, or
    // port 70000, which is above the 16-bit range.
    for (const char* args :
         {"--port 0 --framing Bogus", "--port 0 --fault-script explode", "--port 0 --eeprom-size 12Q",
          "--port 0 --login 0102", "--port 0 --sw-version 1.2", "--port 0 --eeprom-file /nonexistent/file",
          "--port 70000", "--port 0 --no-such-option"}) {
        SCOPED_TRACE(args);
        // `timeout` turns an option that was wrongly accepted (the program would serve) into 124.
        const std::string cmd =
            "timeout 10 " + std::string(NSP_SIM_PROGRAM) + " " + args + " > /dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

} // namespace
