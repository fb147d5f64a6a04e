// The factory programmer bridge: the FAP link's parser and packets, the query handshake, and a
// slave NSP device behind the simulated programmer reached through the bridge's proxy port.

#include "Device/DeviceInfoCache.h"
#include "Device/FactoryProgrammer/FactoryProgrammer.h"
#include "Duraridev/PortManager.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/ProtocolHost.h"
#include "Tasks/TaskSettings.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/TestSupport.h"
#include "tests/sim/FapSimProgrammer.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

using namespace Duraridev;
using namespace std::chrono_literals;

// Feeds the bytes to the receiver one at a time. Whenever receive reports a finished packet,
// getPacket must hand it over, and the packet is collected. Packets come back in stream order.
// Bytes after the last finished packet stay buffered inside the receiver.
std::vector<PcPacket> parseAll(FapReceiver& receiver, const std::vector<std::uint8_t>& bytes)
{
    std::vector<PcPacket> packets;
    for (std::uint8_t b : bytes) {
        if (receiver.receive(b)) {
            PcPacket p;
            EXPECT_TRUE(receiver.getPacket(p));
            packets.push_back(p);
        }
    }
    return packets;
}

TEST(FapLink, ReceiverFindsPacketsInAByteStream)
{
    FapReceiver receiver;
    PcPacket none;
    // A fresh receiver has nothing to hand out, so getPacket fails.
    EXPECT_FALSE(receiver.getPacket(none));
    // Noise before a start byte is dropped; a length-0 packet completes after its header; a
    // start byte inside a payload is payload.
    const std::vector<std::uint8_t> stream{0x00, 0x42, 0x11, 0x02, 0x00, 0x00, 0x11, 0x03, 0x03,
                                           0x00, 0x11, 0x11, 0x07, 0x99, 0x11, 0x05, 0x00, 0x00};
    // A header is the start byte 0x11, a type, then a little-endian 16-bit length. Tracing the
    // stream: 0x00 and 0x42 are dropped as noise. 0x11 0x02 0x00 0x00 is type 2 with length 0.
    // 0x11 0x03 0x03 0x00 is type 3 with three payload bytes, 0x11 0x11 0x07. The 0x99 is noise.
    // 0x11 0x05 0x00 0x00 is type 5.
    const auto packets = parseAll(receiver, stream);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, 2);
    EXPECT_TRUE(packets[0].payload.empty());
    EXPECT_EQ(packets[1].type, 3);
    EXPECT_EQ(packets[1].payload, (std::vector<std::uint8_t>{0x11, 0x11, 0x07}));
    EXPECT_EQ(packets[2].type, 5);

    // While a complete packet waits, further bytes are dropped.
    FapReceiver waiting;
    EXPECT_TRUE(waiting.receive(0x11) == false);
    // The third 0x00 completes a type 0 packet of length 0 (start, type 0, length 0x0000), and
    // that packet is left unread.
    for (std::uint8_t b : {0x00, 0x00, 0x00})
        waiting.receive(b);
    // With the type 0 packet still waiting, receive returns true for each of these bytes and
    // discards them. That is why only the type 0 packet comes out and the second getPacket finds
    // nothing.
    for (std::uint8_t b : {0x11, 0x01, 0x00, 0x00})
        EXPECT_TRUE(waiting.receive(b));
    PcPacket first;
    ASSERT_TRUE(waiting.getPacket(first));
    EXPECT_EQ(first.type, 0);
    EXPECT_FALSE(waiting.getPacket(first));
}

TEST(FapLink, OverlongPacketIsRefusedAndTheStreamGoesOn)
{
    TestSupport::LogCapture log;
    FapReceiver receiver;
    // The length bytes 0x01 0x04 read little-endian as 0x0401 = 1025, one more than the largest
    // accepted payload.
    std::vector<std::uint8_t> stream{0x11, 0x03, 0x01, 0x04}; // 1025 bytes claimed
    stream.insert(stream.end(), {0x11, 0x02, 0x00, 0x00});
    // After refusing the 1025-byte header, the receiver picks up the next start byte and still
    // yields the type 2 packet. refused() counts the one rejection.
    const auto packets = parseAll(receiver, stream);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 2);
    EXPECT_EQ(receiver.refused(), 1u);
    EXPECT_EQ(TestSupport::CapturedLog::count("length 1025 refused"), 1u);

    // 1024 is still a packet.
    std::vector<std::uint8_t> full{0x11, 0x03, 0x00, 0x04};
    full.resize(4 + 1024, 0xAB);
    EXPECT_EQ(parseAll(receiver, full).size(), 1u);
}

// The layout these cases build has a 69-byte fixed part. Product id is big-endian in bytes 0–1 and
// vendor id in bytes 2–3. The device text starts at offset 5 and the manufacturer text at 37, each
// in a 32-byte field. A zero-terminated serial follows after byte 69.
TEST(FapLink, PayloadsAreReadWithinTheirBounds)
{
    std::vector<std::uint8_t> description(69, 0);
    description[1] = 0x02; // product id 0x0002
    description[3] = 0x01; // vendor id 0x0001
    std::copy_n("Dev", 3, description.begin() + 5);
    std::copy_n("Maker", 5, description.begin() + 37);
    auto withSerial = description;
    for (char c : std::string("S1"))
        withSerial.push_back(static_cast<std::uint8_t>(c));
    withSerial.push_back(0);
    const auto parsed = parseSlaveDescription(withSerial);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->vendorId, 1);
    EXPECT_EQ(parsed->productId, 2);
    EXPECT_EQ(parsed->device, "Dev");
    EXPECT_EQ(parsed->manufacturer, "Maker");
    EXPECT_EQ(parsed->serial, "S1");

    // Short payloads and texts without their zero are refused.
    EXPECT_FALSE(parseSlaveDescription(description));
    auto unterminatedSerial = description;
    unterminatedSerial.push_back('X');
    EXPECT_FALSE(parseSlaveDescription(unterminatedSerial));
    auto unterminatedName = withSerial;
    // Filling all 32 bytes of the device field removes its terminator, so the name runs out of its
    // field and the whole description is refused.
    std::fill_n(unterminatedName.begin() + 5, 32, 'N');
    EXPECT_FALSE(parseSlaveDescription(unterminatedName));

    // Byte 2 is the count of data bytes that follow. Here the count 2 matches the two bytes 7 and
    // 8. A count of 0 with no data is valid and empty. A count of 3 with only two bytes, or a
    // payload shorter than three bytes, is refused.
    const std::vector<std::uint8_t> data{0, 0, 2, 7, 8};
    ASSERT_TRUE(parseSlaveData(data));
    EXPECT_EQ(parseSlaveData(data)->size(), 2u);
    EXPECT_EQ(parseSlaveData(std::vector<std::uint8_t>{0, 0, 0})->size(), 0u);
    EXPECT_FALSE(parseSlaveData(std::vector<std::uint8_t>{0, 0, 3, 7, 8}));
    EXPECT_FALSE(parseSlaveData(std::vector<std::uint8_t>{0, 0}));
}

// The bridge's host and slave port on a loopback line whose far end the test reads.
struct BridgeLine {
    // The first end of the loopback pair belongs to the FAPHost. The test reads what the host sent
    // from the second end through drain.
    BridgeLine() : pair(Sim::LoopbackPort::createPair()), host(pair.first.get()) {}
    std::vector<std::uint8_t> drain()
    {
        // Reads up to 4096 bytes in one call and shrinks the vector to the count actually
        // delivered. Calling it again right after a send gives an empty result.
        std::vector<std::uint8_t> bytes(4096);
        std::uint32_t n = 0;
        pair.second->read(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &n);
        bytes.resize(n);
        return bytes;
    }
    std::pair<std::shared_ptr<Sim::LoopbackPort>, std::shared_ptr<Sim::LoopbackPort>> pair;
    FAPHost host;
};

// Builds a slave-found payload in the layout parseSlaveDescription reads. It is 69 zero bytes plus
// one zero for an empty serial. Only the low byte of each id is stored, at offsets 1 and 3, so ids
// here must fit in one byte.
PcPacket slaveFound(std::uint16_t vid, std::uint16_t pid)
{
    PcPacket p;
    p.type = kFapSlaveFound;
    p.payload.assign(69, 0);
    p.payload[1] = static_cast<std::uint8_t>(pid);
    p.payload[3] = static_cast<std::uint8_t>(vid);
    p.payload.push_back(0);
    return p;
}

TEST(FapHost, SlaveLifecycleAndDataPackets)
{
    TestSupport::LogCapture log;
    BridgeLine line;
    PortInfoArray ports;
    line.host.getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());

    // Announcing a slave makes the bridge list exactly one proxy-type port description for it.
    line.host.processPacket(slaveFound(0x1, 0x2));
    line.host.getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0]->getPortType(), PORT_TYPE_PROXY);
    boost::property_tree::ptree match;
    ports[0]->createMatchTree(match);
    // The match tree spells the ids as 0x plus four hex digits: vendor 1 becomes "0x0001".
    EXPECT_EQ(match.get<std::string>("vid"), "0x0001");
    EXPECT_EQ(match.get<std::string>("pid"), "0x0002");
    EXPECT_EQ(TestSupport::CapturedLog::count("VID: 0x0001 PID: 0x0002"), 1u);

    auto port = line.host.createPort(ports[0].get());
    ASSERT_TRUE(port);
    EXPECT_EQ(port->getPortType(), PORT_TYPE_PROXY);
    // Another slave while this port exists is ignored.
    line.host.processPacket(slaveFound(0x9, 0x9));
    PortInfoArray again;
    line.host.getAvailablePorts(again);
    ASSERT_EQ(again.size(), 1u);
    // The listed slave is still the first one (vendor 1), not the vendor 0x9 one announced while
    // its port was open.
    EXPECT_EQ(std::static_pointer_cast<UsbPortInfo>(again[0])->vendorId, 1);

    // Writing 10 bytes sends one type 3 packet: length 15, then 12, 0x3F, 10 and the data.
    const std::uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::uint32_t written = 0;
    ASSERT_TRUE(port->write(ten, 10, &written));
    EXPECT_EQ(written, 10u);
    // Tracing the frame: the length 15 (bytes 15, 0 little-endian) counts the five payload bytes
    // before the data plus ten data bytes. The 12 is the data count plus two. The same rules are
    // checked for every packet at the end of the bridge test.
    std::vector<std::uint8_t> expected{0x11, 3, 15, 0, 0, 0, 12, 0x3F, 10};
    expected.insert(expected.end(), ten, ten + 10);
    EXPECT_EQ(line.drain(), expected);
    // More than one packet's worth is refused, nothing is sent.
    std::vector<std::uint8_t> big(129, 0x55);
    EXPECT_FALSE(port->write(big.data(), 129, &written));
    EXPECT_TRUE(line.drain().empty());

    // Incoming data: queued as it is; n = 0 queues nothing; a count beyond the payload is refused.
    PcPacket data{kFapSlaveData, {0, 0, 3, 0xA, 0xB, 0xC}};
    line.host.processPacket(data);
    line.host.processPacket(PcPacket{kFapSlaveData, {0, 0, 0}});
    // The count 9 with only one byte following is refused. The log reports the payload's total
    // size of 4 bytes.
    line.host.processPacket(PcPacket{kFapSlaveData, {0, 0, 9, 1}});
    std::uint8_t buffer[16];
    std::uint32_t received = 0;
    // Only the first packet put bytes in the queue, so the read returns its three bytes A, B, C in
    // order.
    ASSERT_TRUE(port->read(buffer, sizeof(buffer), &received));
    ASSERT_EQ(received, 3u);
    EXPECT_EQ(buffer[2], 0xC);
    EXPECT_EQ(TestSupport::CapturedLog::count("slave data packet of 4 bytes refused"), 1u);

    // Unknown types and a query reply outside the handshake change nothing.
    line.host.processPacket(PcPacket{0x07, {}});
    line.host.processPacket(PcPacket{kFapQuery, {}});
    line.host.processPacket(PcPacket{kFapIgnored, {}});
    // The log holds exactly one invalid-command line for 0x07 and one for 0x00. None of these
    // packets ends the port.
    EXPECT_EQ(TestSupport::CapturedLog::count("FAP: invalid cmd 0x07 received"), 1u);
    EXPECT_EQ(TestSupport::CapturedLog::count("FAP: invalid cmd 0x00 received"), 1u);
    EXPECT_TRUE(port->isAlive());

    // Gone: the port fails from now on and the next pass lists no slave.
    line.host.processPacket(PcPacket{kFapSlaveGone, {}});
    EXPECT_FALSE(port->isAlive());
    EXPECT_FALSE(port->read(buffer, sizeof(buffer), &received));
    EXPECT_FALSE(port->write(ten, 10, &written));
    PortInfoArray gone;
    line.host.getAvailablePorts(gone);
    EXPECT_TRUE(gone.empty());
    // Deleting the already dead port must not trip any assertion, which the log count checks.
    line.host.deletePort(port);
    EXPECT_EQ(TestSupport::CapturedLog::count("Assert failed"), 0u);
}

// Shortened handshake times; the reply window only needs to be long in the cases that succeed.
struct TimingScope {
    // Sets the reset delay to zero and the reply window to the given length, so the handshake
    // waits only for replies. On scope exit a value-initialised timing is handed back.
    explicit TimingScope(std::chrono::milliseconds window)
    {
        FactoryProgrammer::setHandshakeTiming({0ms, window});
    }
    ~TimingScope() { FactoryProgrammer::setHandshakeTiming({}); }
};

// Gives a new ProtocolHost the simulator's host port and builds a FactoryProgrammer on it. The
// static_cast expects create to return that class. The DeviceInfoCache lives only for this call.
std::unique_ptr<FactoryProgrammer> programmerOn(const std::shared_ptr<Sim::LoopbackPort>& port)
{
    auto* host = new ProtocolHost();
    host->initForPort(port);
    DeviceInfoCache cache;
    return std::unique_ptr<FactoryProgrammer>(
        static_cast<FactoryProgrammer*>(FactoryProgrammer::create(host, cache)));
}

TEST(FactoryProgrammer, DefaultsAndIdentity)
{
    // These are read before any TimingScope has changed them: a 5000 ms reset delay and a 3000 ms
    // reply window.
    const auto timing = FactoryProgrammer::handshakeTiming();
    EXPECT_EQ(timing.resetDelay, 5000ms);
    EXPECT_EQ(timing.replyWindow, 3000ms);
    Sim::FapSimProgrammer sim;
    auto programmer = programmerOn(sim.hostPort());
    EXPECT_EQ(programmer->getName(), "FAP");
    EXPECT_EQ(programmer->getSerialNumber(), "000000000");
    EXPECT_EQ(programmer->getClassName(), "FactoryProgrammer");
    EXPECT_EQ(programmer->getDeviceFamily(), "FAP");
    EXPECT_FALSE(programmer->isRealDevice());
    EXPECT_TRUE(programmer->canMatchDevice());
    boost::property_tree::ptree tree;
    // The programmer produces no match tree: the call fails and the tree stays empty.
    EXPECT_FALSE(programmer->createMatchTree(tree));
    EXPECT_TRUE(tree.empty());
}

TEST(FactoryProgrammer, HandshakeAnsweredAtTheFirstQuery)
{
    TimingScope timing(5000ms);
    TestSupport::LogCapture log;
    Sim::FapSimProgrammer sim;
    // A slave announcement before the reply is dropped by the handshake.
    sim.sendPacket(1, std::vector<std::uint8_t>(70, 0));
    auto programmer = programmerOn(sim.hostPort());
    EXPECT_TRUE(programmer->matchDevice());
    EXPECT_EQ(sim.queries(), 1u);
    EXPECT_EQ(TestSupport::CapturedLog::count("FAP: sending query"), 1u);
    EXPECT_EQ(TestSupport::CapturedLog::count("FAP: got reply from device"), 2u);
    EXPECT_EQ(TestSupport::CapturedLog::count("FAP: got query reply from device"), 1u);
}

TEST(FactoryProgrammer, HandshakeAnsweredAtTheSecondQuery)
{
    TimingScope timing(1000ms);
    TestSupport::LogCapture log;
    // With this simulator setting, the first query goes unanswered. After one timeout inside the
    // 1000 ms window, the second query is answered, giving two queries and one timeout.
    Sim::FapSimProgrammer sim({1});
    auto programmer = programmerOn(sim.hostPort());
    EXPECT_TRUE(programmer->matchDevice());
    EXPECT_EQ(sim.queries(), 2u);
    EXPECT_EQ(TestSupport::CapturedLog::count("FAP: sending query"), 2u);
    EXPECT_EQ(TestSupport::CapturedLog::count("FAP: timeout"), 1u);
}

TEST(FactoryProgrammer, SilentOrLostProgrammerIsNotAccepted)
{
    TimingScope timing(150ms);
    TestSupport::LogCapture log;
    Sim::FapSimProgrammer silent({5});
    auto programmer = programmerOn(silent.hostPort());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(programmer->matchDevice());
    // Two unanswered 150 ms reply windows take at least 300 ms in all, so matchDevice gives up
    // after its second query.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(TestSupport::CapturedLog::count("FAP: timeout while waiting for device"), 1u);

    Sim::FapSimProgrammer lost;
    lost.hostPort()->lose();
    auto unplugged = programmerOn(lost.hostPort());
    EXPECT_FALSE(unplugged->matchDevice());
    // The silent programmer accounts for two "sending query" lines. The third comes from the lost
    // port, which gets one query before the match fails.
    EXPECT_EQ(TestSupport::CapturedLog::count("FAP: sending query"), 3u);
}

// Waits (generously) until the bridge lists the slave or stops listing it.
bool waitForSlave(FAPHost& host, bool present)
{
    // Polls every 2 ms for up to 10 s. It returns true once the port list is non-empty when
    // present is true, or empty when present is false, and false if the deadline passes first.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        PortInfoArray ports;
        host.getAvailablePorts(ports);
        if (ports.empty() != present)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(FactoryProgrammer, SlaveBehindTheBridgeAnswersAnNspQuery)
{
    TimingScope timing(5000ms);
    // Only errors are logged, and tasks default to a 1000 ms timeout. The timeout provider is
    // cleared again at the end of the test.
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(1000); });
    Sim::FapSimProgrammer sim;
    auto programmer = programmerOn(sim.hostPort());
    ASSERT_TRUE(programmer->matchDevice());
    programmer->start();
    auto bridge = programmer->getBridgeHost();
    ASSERT_TRUE(bridge);
    // Once started, the programmer's bridge is registered as the application's proxy port host.
    // After the programmer is reset it is gone again, as the last check shows.
    EXPECT_EQ(PortManager::appInstance()->getPortHost(PORT_TYPE_PROXY), bridge);

    Sim::NspSimConfig config;
    config.serial = "SLAVE-NSP-77";
    auto slave = std::make_shared<Sim::NspSimDevice>(config);
    // The slave device is reached through a UsbFrame layer. The test stacks the same layer on the
    // proxy port so both ends frame the traffic alike.
    sim.attachSlave(slave, Sim::FapSimSlave{}, {"UsbFrame"});
    ASSERT_TRUE(waitForSlave(*bridge, true));
    PortInfoArray ports;
    bridge->getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);

    {
        auto port = bridge->createPort(ports[0].get());
        ASSERT_TRUE(port && port->open());
        auto nsp = Sim::stackLayers(port, {"UsbFrame"});
        auto host = std::make_shared<NspHost>();
        host->initForPort(port);
        {
            DeviceTest::TestNspDevice device(host, false);
            EXPECT_TRUE(device.isValid());
            EXPECT_EQ(device.getSerialNumber(), "SLAVE-NSP-77");
            // Packets of many frames cross the bridge too.
            std::vector<std::uint8_t> eeprom(3000);
            ASSERT_EQ(device.readEeprom(0x100, eeprom.data(), 3000), DEVICE_RESULT_OK);
            const std::vector<std::uint8_t> image = slave->image(Sim::SimArea::Eeprom);
            EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), image.begin() + 0x100));
        }
        EXPECT_GE(slave->requestCount(0, 0), 1u);
        // Every packet to the slave went out as a HID report of at most 128 data bytes.
        for (const auto& payload : sim.slaveDataPackets()) {
            ASSERT_GE(payload.size(), 5u);
            EXPECT_EQ(payload[3], 0x3F);
            EXPECT_EQ(payload[2], payload[4] + 2);
            EXPECT_EQ(payload.size(), payload[4] + 5u);
        }

        // The teardown order is: the slave goes, the bridge unlists it, and the port reports dead.
        // Only then does the NSP host let go of the port, the protocol layers come off, and the
        // bridge deletes the port.
        sim.detachSlave();
        ASSERT_TRUE(waitForSlave(*bridge, false));
        EXPECT_FALSE(port->isAlive());
        host->releasePort();
        port->deleteProtocols();
        bridge->deletePort(port);
    }
    Task::setDefaultTimeoutProvider({});
    programmer.reset();
    EXPECT_FALSE(PortManager::appInstance()->getPortHost(PORT_TYPE_PROXY));
}

TEST(DummyBridgeDevice, AcceptsWithoutAsking)
{
    DeviceTest::NspDeviceRig rig;
    const std::size_t before = rig.sim.device().requests().size();
    DeviceInfoCache cache;
    std::unique_ptr<EndDevice> bridge(
        DummyBridgeDevice::create(new NspHost(), cache)); // a host without an NSP layer
    EXPECT_TRUE(bridge->queryDevice());
    EXPECT_TRUE(bridge->isValid());
    EXPECT_TRUE(bridge->matchDevice());
    EXPECT_EQ(bridge->getClassName(), "DummyBridgeDevice");
    EXPECT_EQ(bridge->getDeviceFamily(), "Bridge");

    // On a stack with an NSP layer its default flags become 0, and nothing is sent.
    DummyBridgeDevice onStack(rig.host);
    EXPECT_TRUE(onStack.queryDevice());
    // The simulated device's request count is the same as before the query, so no request went
    // out.
    EXPECT_EQ(rig.sim.device().requests().size(), before);
    EXPECT_EQ(rig.nsp->getDefaultFlags(), 0);
}

} // namespace
