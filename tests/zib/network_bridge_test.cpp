// Network ports and the bridge: the device mapping entries redirected to TCP (golden XML), and
// NSP packets relayed byte for byte between a test application on a loopback port and the NSP
// simulator.
#include "zib/NetworkBridge.h"

#include "tests/zib/ZibTestUtil.h"

#include "Device/DuraridevInitialize.h"
#include "Device/FactoryProgrammer/FactoryProgrammer.h"
#include "Device/Matcher/DeviceMatcher.h"
#include "Device/Matcher/MatchDescription.h"
#include "Device/NspEndDevice.h"
#include "tests/Device/NspDeviceRig.h"

#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <sstream>
#include <thread>

using namespace ZibTest;
namespace pt = boost::property_tree;

namespace
{

// There are three entries: two HID devices speaking NSP over UsbFrame, and one serial device
// speaking ZAR over SerialFrame. The selection tests pick among them by index, name and type.
const char* kDevices = R"(<?xml version="1.0"?>
<devices>
  <device name="Ostrel" type="Ostrel" model="Ostrel">
    <port type="HID"><driver>OstrelDriver</driver><match><vid>0xfff0</vid><pid>0x0001</pid></match></port>
    <host type="NspHost"><match><device>Ostrel</device></match></host>
    <protocols><protocol type="UsbFrame"/><protocol type="NSP"/></protocols>
  </device>
  <device name="Mivor" type="Mivor" model="Mivor">
    <port type="HID"><driver>OstrelDriver</driver><match><vid>0xfff0</vid><pid>0x0002</pid></match></port>
    <host type="NspHost"><match><device>Mivor</device></match></host>
    <protocols><protocol type="UsbFrame"/><protocol type="NSP"/></protocols>
  </device>
  <device name="Zantro" type="Zantro" model="Zantro">
    <port type="SERIAL"><driver>serial</driver><match><name>ttyUSB</name></match></port>
    <host type="ZarHost"><match><model>Zantro</model></match></host>
    <protocols><protocol type="SerialFrame"/><protocol type="ZAR"/></protocols>
  </device>
</devices>
)";

// The redirected entries as the property tree's writer prints them, one line per entry.
const char* kOstrelRedirected =
    R"(<device name="Ostrel" type="Ostrel" model="Ostrel"><host type="NspHost"><match><device>Ostrel</device></match></host>)"
    R"(<port type="NETWORK"><match><type>network</type></match><driver>network</driver></port>)"
    R"(<protocols><protocol type="SerialFrame"/><protocol type="NSP"/></protocols></device>)";
// Redirecting replaces the port with a NETWORK one placed after the host, and also changes the
// protocol stack. Ostrel's UsbFrame becomes SerialFrame, while Zantro drops SerialFrame and keeps
// only ZAR.
const char* kZantroRedirected =
    R"(<device name="Zantro" type="Zantro" model="Zantro"><host type="ZarHost"><match><model>Zantro</model></match></host>)"
    R"(<port type="NETWORK"><match><type>network</type></match><driver>network</driver></port>)"
    R"(<protocols><protocol type="ZAR"/></protocols></device>)";

// The entry without the layout text the reader kept between its elements.
std::string entryXml(Duraridev::MatchDevice& match)
{
    // Taking the block by value means that clearing its text below leaves the matcher's entry
    // unchanged.
    pt::ptree entry = match.getDeviceBlock();
    // Without this, write_xml would print that text, and the result would not match the one-line
    // golden strings.
    entry.data().clear();
    pt::ptree doc;
    doc.add_child("device", entry);
    std::ostringstream out;
    pt::write_xml(out, doc);
    std::string text = out.str();
    // Drops the XML declaration the writer puts first, plus one newline after it if present,
    // leaving just the device element.
    return text.substr(text.find("?>") + 2 + (text[text.find("?>") + 2] == '\n' ? 1 : 0));
}

// config_network rewrites the matcher's entries in place. SetUp therefore reloads kDevices and
// clears the selection settings, and the case loop calls SetUp again before each case.
class NetworkConfigTest : public FrontEndTest
{
  protected:
    void SetUp() override
    {
        FrontEndTest::SetUp();
        duraridevInitialize();
        DeviceMatcher::appInstance()->reset();
        std::istringstream in(kDevices);
        DeviceMatcher::appInstance()->init(in);
        networkDeviceName.clear();
        networkDeviceType.clear();
        // With an index of -1 the choice falls to name and type. With those empty too, every entry
        // is redirected.
        networkDeviceIndex = -1;
    }
    std::vector<std::shared_ptr<Duraridev::MatchDevice>>& matches()
    {
        return DeviceMatcher::appInstance()->getDeviceMatches();
    }
    bool redirected(std::size_t i)
    {
        // An entry counts as redirected once its port type is NETWORK.
        return matches()[i]->getDeviceBlock().get<std::string>("port.<xmlattr>.type") == "NETWORK";
    }
};

TEST_F(NetworkConfigTest, SelectionsAndTheirMessages)
{
    ASSERT_EQ(matches().size(), 3u);
    struct Case {
        std::string name, type;
        int index;
        int result;
        std::vector<bool> chosen;
        std::string message;
    };
    // "Ostrel" with index 1 matches nothing, since Ostrel is entry 0. Names compare
    // case-sensitively. With nothing set, all three entries are redirected with a warning, yet the
    // call still returns 0.
    const std::vector<Case> cases = {
        {"", "", 0, 0, {true, false, false}, "Network connection configured.\n"},
        {"Mivor", "", -1, 0, {false, true, false}, "Network connection configured.\n"},
        {"", "Zantro", -1, 0, {false, false, true}, "Network connection configured.\n"},
        {"Ostrel",
         "",
         1,
         -1,
         {false, false, false},
         "\nNetwork configuration failed: did not found matching devices.\n"},
        {"ostrel",
         "",
         -1,
         -1,
         {false, false, false},
         "\nNetwork configuration failed: did not found matching devices.\n"},
        {"",
         "",
         -1,
         0,
         {true, true, true},
         "\nWARNING: found multiple matching devices in Devices.xml for network connection.\n\n"},
    };
    for (const auto& c : cases) {
        // Restores the three original entries, which the previous case may have rewritten.
        SetUp();
        networkDeviceName = c.name;
        networkDeviceType = c.type;
        networkDeviceIndex = c.index;
        testing::internal::CaptureStdout();
        EXPECT_EQ(config_network(), c.result) << c.name << c.type << c.index;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(redirected(i), c.chosen[i]) << c.name << c.type << c.index << " entry " << i;
    }
}

TEST_F(NetworkConfigTest, RedirectedEntriesMatchGoldenXml)
{
    // With no selection every entry is redirected. quiet hides the multiple-match warning, so
    // nothing is printed.
    quiet = 1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(config_network(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(entryXml(*matches()[0]), kOstrelRedirected);
    EXPECT_EQ(entryXml(*matches()[2]), kZantroRedirected);
}

TEST_F(NetworkConfigTest, BridgeEntryIsAppendedAndRegistered)
{
    // The bridge appends a fourth, network-server entry after the three loaded ones. It also
    // installs stasiUpdateDevicesState as the update hook that found() calls in the relay tests.
    ASSERT_EQ(config_stasi_bridge(), 0);
    ASSERT_EQ(matches().size(), 4u);
    auto& bridge = *matches().back();
    EXPECT_EQ(bridge.getDeviceName(), "Tuvaro Dummy Bridge");
    EXPECT_EQ(bridge.getDeviceClass(), "DummyBridge");
    EXPECT_EQ(
        entryXml(bridge),
        R"(<device name="Tuvaro Dummy Bridge" type="DummyBridge"><port type="NETWORK_SERVER"><driver>network_server</driver>)"
        R"(<match><type>network_server</type></match></port><host type="NspHost"><match><device>DummyBridge</device>)"
        R"(</match></host><protocols><protocol type="SerialFrame"/><protocol type="NSP"/></protocols></device>)");
    EXPECT_EQ(stasi_update_devices_state, &stasiUpdateDevicesState);
}

// ---- the relay ----------------------------------------------------------------------------

class BridgeTest : public FrontEndTest
{
  protected:
    // real is a simulated NSP device with its own host. The test application sits on a loopback
    // port pair: appHost serves one end, and the test sends and receives through appNsp on the
    // other.
    DeviceTest::NspDeviceRig real;
    std::shared_ptr<Sim::LoopbackPort> appHostPort, appPort;
    std::shared_ptr<Duraridev::NspProtocol> appHostNsp, appNsp;
    std::shared_ptr<Duraridev::NspHost> appHost = std::make_shared<Duraridev::NspHost>();
    std::shared_ptr<EndDevice> realDevice, appDevice;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        auto [hostEnd, appEnd] = Sim::LoopbackPort::createPair();
        appHostPort = hostEnd;
        appPort = appEnd;
        appHostNsp = Sim::stackLayers(appHostPort, {"UsbFrame"});
        appNsp = Sim::stackLayers(appPort, {"UsbFrame"});
        appHost->initForPort(appHostPort);
        realDevice = std::shared_ptr<EndDevice>(real.device());
        // The test application's device accepts packets of either direction (flags 0).
        appDevice = std::make_shared<DummyBridgeDevice>(appHost);
        // Installs the update hook that found() calls.
        config_stasi_bridge();
    }
    void TearDown() override
    {
        releaseDevices();
        // setFallbackHandler takes a handler and its context. Both hosts have theirs cleared
        // before the device pointers are reset and the port is released.
        real.host->setFallbackHandler(nullptr, nullptr);
        appHost->setFallbackHandler(nullptr, nullptr);
        realDevice.reset();
        appDevice.reset();
        appHost->releasePort();
        appHostPort->deleteProtocols();
        appPort->deleteProtocols();
        FrontEndTest::TearDown();
    }
    // Adds the devices to mFoundDevices under deviceMutex and runs the update hook while still
    // holding the lock. Returns what the hook printed.
    std::string found(std::vector<std::shared_ptr<EndDevice>> devices)
    {
        testing::internal::CaptureStdout();
        {
            std::lock_guard<std::mutex> lock(deviceMutex);
            for (auto& d : devices)
                mFoundDevices.push_back(d);
            stasi_update_devices_state();
        }
        return testing::internal::GetCapturedStdout();
    }
    // The next packet the test application receives; waits as long as the exchange needs.
    std::optional<NspPacket> appReceive()
    {
        // Gives up after 20 seconds and returns nullopt. Each pass polls the application's port so
        // arriving data is processed, then sleeps 1 ms.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            NspPacket p;
            if (appNsp->getReceivedPacket(p))
                return p;
            appPort->poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }
};

TEST_F(BridgeTest, EitherOrderConnectsTheBridge)
{
    // The first side to connect is announced alone. Once the second arrives the bridge line
    // follows, with nothing printed after "Bridge connected: ".
    EXPECT_EQ(found({realDevice}), "Device connected.\n");
    EXPECT_EQ(found({appDevice}), "Test application connected.\nBridge connected: ");
    {
        // Both sides lost, as the lost callback would clear them.
        std::lock_guard<std::mutex> lock(deviceMutex);
        s_pEndDevice.reset();
        s_pStasiEndDevice.reset();
    }
    // Found in the reverse order, the two sides form the same bridge.
    EXPECT_EQ(found({appDevice, realDevice}),
              "Test application connected.\nDevice connected.\nBridge connected: ");
    // A second real device while the bridge stands is dropped; the bridge is announced again.
    auto another = std::shared_ptr<EndDevice>(real.device());
    EXPECT_EQ(found({another}), "Bridge connected: ");
    EXPECT_EQ(currentDevice(), realDevice);
}

TEST_F(BridgeTest, PacketsAreRelayedUnchangedWithTheConnectionIdRule)
{
    found({realDevice, appDevice});
    testing::internal::CaptureStdout();
    // A query from the application with a connection id and packet number of its own.
    NspPacket query(NSP_MSG_ID_QUERY, static_cast<NspMsgSubId>(0), 0);
    query.header().Flags = NSP_FLAG_PC;
    query.header().ConnectionId = 0x1234;
    query.header().PacketNumber = 77;
    ASSERT_EQ(appNsp->transmitRawPacket(&query), 0);
    const auto answer = appReceive();
    // Each relay prints its mark after its transmit, on its own host's poll thread, under that
    // host's handler lock: once the answer is here, taking both locks waits for both marks.
    // Which thread prints first is open.
    appHost->removeRequestHandler(NSP_MSG_ID_FILESYSTEM);
    real.host->removeRequestHandler(NSP_MSG_ID_FILESYSTEM);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answer.has_value());
    const auto requests = real.sim.device().requests();
    ASSERT_FALSE(requests.empty());
    // The simulator received the header exactly as the application sent it.
    EXPECT_EQ(requests.back().header, query.header());
    EXPECT_EQ(answer->getId(), NSP_MSG_ID_QUERY);
    EXPECT_TRUE(answer->hasFlag(NSP_FLAG_ACK));
    EXPECT_EQ(answer->header().PacketNumber, 77);
    // Each direction prints one mark, and the two may come in either order.
    EXPECT_TRUE(out == "\\/" || out == "/\\") << out;
    // The acknowledged query sets the connection id on both hosts.
    EXPECT_EQ(real.host->getConnectionId(), answer->getConnectionId());
    EXPECT_EQ(appHost->getConnectionId(), answer->getConnectionId());

    // Any other packet leaves the ids alone; with quiet set nothing is printed.
    real.host->setConnectionId(0x0101);
    appHost->setConnectionId(0x0202);
    quiet = 1;
    testing::internal::CaptureStdout();
    NspPacket other(NSP_MSG_ID_SYSTEM, NSP_MSG_SUBID_RESET, 0);
    other.header().Flags = NSP_FLAG_PC;
    other.header().ConnectionId = 0x5555;
    ASSERT_EQ(appNsp->transmitRawPacket(&other), 0);
    ASSERT_TRUE(appReceive().has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(real.host->getConnectionId(), 0x0101);
    EXPECT_EQ(appHost->getConnectionId(), 0x0202);
    // The reset packet also reaches the simulator with its header unchanged.
    EXPECT_EQ(real.sim.device().requests().back().header, other.header());
}

TEST_F(BridgeTest, NothingIsRelayedWithoutBothSides)
{
    found({realDevice, appDevice});
    NspPacket p(NSP_MSG_ID_QUERY, static_cast<NspMsgSubId>(0), 0);
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        s_pStasiEndDevice.reset(); // as the lost callback does
    }
    int stranger = 0;
    // With the application side gone, the handler relays nothing, whatever context it gets: none,
    // an unknown pointer, or the application device with its own host.
    EXPECT_FALSE(stasiBridgeHandler(nullptr, p, nullptr));
    EXPECT_FALSE(stasiBridgeHandler(&stranger, p, nullptr));
    EXPECT_FALSE(stasiBridgeHandler(appDevice.get(), p, appHost));
}

TEST_F(BridgeTest, ASideWithoutNspEndsTheBridgeFromTheMainThread)
{
    // This MemoryDevice is not an NSP device, so pairing it with the application prints the error
    // instead of a bridge line.
    auto dive = std::make_shared<MemoryDevice>("Dive", 5);
    EXPECT_EQ(found({dive, appDevice}), "Device connected.\nTest application connected.\nERROR: only NSP "
                                        "devices are supported in stasi bridge "
                                        "mode\n");
    testing::internal::CaptureStdout();
    // stasi_bridge prints its waiting line, then returns -1.
    EXPECT_EQ(stasi_bridge(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Waiting for device and test application... \n");
}

} // namespace
