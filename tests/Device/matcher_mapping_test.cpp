// Loading a device mapping and finding the device on a new port: candidates by port match,
// entries told apart by software-version ranges, one identity query per lookup, refused
// entries, and what each failure leaves behind.
#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/DuraridevInitialize.h"
#include "Device/Matcher/DeviceMatcher.h"
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/PortManager.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/ProtocolFactory.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"
#include "tests/Device/manager_fakes.h"

#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <sstream>

using namespace DiscoveryTest;

namespace
{

// One entry on a serial port; `host` and `extra` fill the rest.
std::string entry(const std::string& name, const std::string& type, const std::string& hostMatch,
                  const std::string& protocols = "<protocol type=\"FixedFrame\"/>",
                  const std::string& host = "ProtocolHost", const std::string& extra = "")
{
    return "<device name=\"" + name + "\" type=\"" + type + "\" model=\"M-" + name +
           "\"><port type=\"SERIAL\"><driver>SerialDriver</driver><match><type>serial</type>"
           "<description>Any</description></match></port><host type=\"" +
           host + "\"><match>" + hostMatch + "</match></host><protocols>" + protocols + "</protocols>" +
           extra + "</device>";
}

// An entry without a type attribute: its port rule exists, its device rule does not.
std::string noType()
{
    std::string text = entry("NoType", "X", "");
    // The 9 characters are exactly ` type="X"`; only the device element carries the value X, so
    // the search cannot hit the port, host or protocol type attributes.
    text.erase(text.find(" type=\"X\""), 9);
    return text;
}

class MatcherTest : public ::testing::Test
{
  protected:
    // Each test starts with the two frame protocols and the classes "Fake" and "Fake2" registered,
    // and with a fresh fake identity, so query counts, versions and throw flags set by an earlier
    // test do not carry over.
    void SetUp() override
    {
        startLogCapture();
        Duraridev::ProtocolAdder<Duraridev::FixedFrameProtocol>();
        Duraridev::ProtocolAdder<Duraridev::UsbFrameProtocol>();
        DeviceAdder<FakeDevice>("Fake");
        DeviceAdder<FakeDevice>("Fake2");
        identity() = FakeIdentity();
    }

    // The entries go under a <devices> root because init reads them from there; a document without
    // it throws, as DocumentWithoutDevicesFails shows.
    void load(const std::string& entries)
    {
        std::istringstream in("<devices>" + entries + "</devices>");
        DeviceMatcher::appInstance()->init(in);
    }

    // A serial port as the port manager hands it over: opened, with its matched rule.
    std::shared_ptr<FakePort> port(const std::string& description = "Adapter")
    {
        // The port tree holds the two keys every entry's port rule asks about, with a description
        // that "Any" accepts.
        auto info = std::make_shared<FakePortInfo>(Duraridev::PORT_TYPE_SERIAL, "p",
                                                   tree({{"type", "serial"}, {"description", description}}));
        std::shared_ptr<Duraridev::MatchPort> matched;
        // The matched rule is attached only when some port rule accepts the port; a port without
        // one gets no identity query at all, as PortWithoutMatchedRuleGetsNoAttempt shows.
        if (DeviceMatcher::appInstance()->matchPort(info, matched))
            info->setMatchedPort(matched);
        return std::make_shared<FakePort>(info.get());
    }
};

TEST_F(MatcherTest, VersionRangesPickTheEntry)
{
    // Both entries name class Fake and differ only in swVersion, split at 2.0.0 with lt and gte,
    // so every version fits exactly one of them.
    load(entry("Old", "Fake", "<device>Watch</device><swVersion op=\"lt\">2.0.0</swVersion>") +
         entry("New", "Fake", "<device>Watch</device><swVersion op=\"gte\">2.0.0</swVersion>"));
    struct Case {
        const char* version;
        const char* entry;
    } cases[] = {{"1.9.9", "Old"}, {"2.0.0", "New"}, {"2.10.0", "New"}, {"0.0.1", "Old"}};
    for (const auto& c : cases) {
        identity().swVersion = c.version;
        // The identity outlives each round of the loop, so its query counter is cleared before
        // each lookup.
        identity().queries = 0;
        auto p = port();
        auto device = DeviceMatcher::appInstance()->getDevice(p);
        ASSERT_TRUE(device) << c.version;
        EXPECT_EQ(device->getFriendlyName(), c.entry);
        EXPECT_EQ(device->getModel(), std::string("M-") + c.entry);
        // Both entries name the same class: one query for the whole lookup.
        EXPECT_EQ(identity().queries, 1) << c.version;
        // The layer stays stacked on the port, owned by it and the device.
        EXPECT_TRUE(p->getUpperLayer());
        // Each round undoes its match before the next port is made: the host lets go of the port
        // first, then the port deletes the protocol layers stacked on it.
        device->getHost()->releasePort();
        p->deleteProtocols();
    }
}

TEST_F(MatcherTest, ClassChangeResetsTheCacheAndOptionsReachDevice)
{
    // A's rule asks for a device named Other, which the fake identity is not, so A fails and B, of
    // another class, is tried; B's options hold a nested log.rate.
    load(entry("A", "Fake", "<device>Other</device>") +
         entry("B", "Fake2", "<device>Watch</device>", "<protocol type=\"FixedFrame\"/>", "ProtocolHost",
               "<options><log><rate>2</rate></log></options>"));
    auto p = port();
    auto device = DeviceMatcher::appInstance()->getDevice(p);
    ASSERT_TRUE(device);
    // Two queries: moving from class Fake to Fake2 drops the identity read for A, so B's class
    // asks again.
    EXPECT_EQ(identity().queries, 2);
    // The nested options block is read by its dotted path, so <log><rate>2 gives "2" for
    // "log.rate".
    EXPECT_EQ(device->getOption("log.rate"), "2");
    device->getHost()->releasePort();
    p->deleteProtocols();
}

TEST_F(MatcherTest, NoFitLeavesThePortBare)
{
    // A fails on its device name; B fits the identity but its class was never registered, so no
    // device can be built for it and the failure is logged.
    load(entry("A", "Fake", "<device>Belt</device>") + entry("B", "Unregistered", "<device>Watch</device>"));
    auto p = port();
    EXPECT_FALSE(DeviceMatcher::appInstance()->getDevice(p));
    // Each failed attempt takes its protocol layer off again, leaving nothing stacked above the
    // port.
    EXPECT_FALSE(p->getUpperLayer());
    EXPECT_TRUE(logged("Could not instantiate deviceclass 'Unregistered'"));
}

TEST_F(MatcherTest, PortWithoutMatchedRuleGetsNoAttempt)
{
    load(entry("A", "Fake", ""));
    // The port tree has no description and matchPort is never called, so the port carries no
    // matched rule.
    auto info = std::make_shared<FakePortInfo>(Duraridev::PORT_TYPE_SERIAL, "p", tree({{"type", "serial"}}));
    auto p = std::make_shared<FakePort>(info.get());
    EXPECT_FALSE(DeviceMatcher::appInstance()->getDevice(p));
    EXPECT_EQ(identity().queries, 0);
}

TEST_F(MatcherTest, UnknownProtocolOrHostIsRefusedAtLoad)
{
    // Four entries: one naming an unknown layer next to a known one, one whose host name differs
    // only in case from NspHost, one with an empty protocols block, and one valid entry.
    load(entry("BadProto", "Fake", "", "<protocol type=\"FixedFrame\"/><protocol type=\"NoSuchLayer\"/>") +
         entry("BadHost", "Fake", "", "<protocol type=\"FixedFrame\"/>", "nsphost") +
         entry("NoProtocols", "Fake", "", "") + entry("Good", "Fake", ""));
    EXPECT_TRUE(logged("DeviceMatcher: refusing device BadProto: unknown protocol 'NoSuchLayer'"));
    EXPECT_TRUE(logged("DeviceMatcher: refusing device BadHost: unknown protocol host 'nsphost'"));
    EXPECT_TRUE(logged("DeviceMatcher: refusing device NoProtocols: no protocols"));
    // A refused entry leaves neither a device rule nor a port rule behind; only Good's pair
    // remains.
    ASSERT_EQ(DeviceMatcher::appInstance()->getDeviceMatches().size(), 1u);
    EXPECT_EQ(DeviceMatcher::appInstance()->getDeviceMatches()[0]->getDeviceName(), "Good");
    EXPECT_EQ(DeviceMatcher::appInstance()->getPortMatches().size(), 1u);
}

TEST_F(MatcherTest, LoaderErrorsAndDefaults)
{
    // After a comment and an unknown element come three faulty entries: NoPort has no <port>,
    // NoType has no type attribute, and NoHostMatch has a host without <match> and a port without
    // <driver>.
    load("<!-- c --><other/>"
         "<device name=\"NoPort\" type=\"Fake\"><host type=\"ProtocolHost\"><match/></host>"
         "<protocols><protocol type=\"FixedFrame\"/></protocols></device>" +
         noType() +
         "<device name=\"NoHostMatch\" type=\"Fake\"><port type=\"HID\"><match><vid>0x1</vid></match></port>"
         "<host type=\"ProtocolHost\"/><protocols><protocol type=\"FixedFrame\"/></protocols></device>");
    EXPECT_TRUE(logged("DeviceMatcher::error while parsing porthosts:"));
    EXPECT_TRUE(logged("DeviceMatcher::error while parsing device port match:"));
    EXPECT_TRUE(logged("DeviceMatcher: Failed to parse, not creating device NoPort"));
    EXPECT_TRUE(logged("DeviceMatcher::error while parsing devices:"));
    // NoHostMatch keeps its port rule, with the default driver name.
    const auto& ports = DeviceMatcher::appInstance()->getPortMatches();
    ASSERT_EQ(ports.size(), 2u);
    // Port rules keep document order: NoType's rule, built by entry(), comes before NoHostMatch's,
    // which names no driver of its own and gets "not_valid".
    EXPECT_EQ(ports[0]->getPortName(), "SerialDriver");
    EXPECT_EQ(ports[1]->getPortName(), "not_valid");
    EXPECT_EQ(ports[1]->getPortType(), Duraridev::PORT_TYPE_USB_HID);
    // NoType keeps its port rule too; no entry got a device rule.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_TRUE(DeviceMatcher::appInstance()->getDeviceMatches().empty());
    // With no device rule kept, no class received a device match, so the factory lists no drivers.
    EXPECT_TRUE(DeviceFactory::appInstance()->listDrivers().empty());
}

TEST_F(MatcherTest, DocumentWithoutDevicesFails)
{
    // A document lacking <devices> throws ptree_bad_path out of init, and truncated XML throws the
    // parser's error; neither is turned into a log line.
    std::istringstream in("<mapping/>");
    EXPECT_THROW(DeviceMatcher::appInstance()->init(in), boost::property_tree::ptree_bad_path);
    std::istringstream bad("<devices><device>");
    EXPECT_THROW(DeviceMatcher::appInstance()->init(bad), boost::property_tree::xml_parser_error);
}

TEST_F(MatcherTest, ReloadWithoutResetDoublesAndListDrivers)
{
    const std::string text = entry("A", "Fake", "") + entry("B", "Fake2", "");
    load(text);
    // A second load appends to the rules of the first instead of replacing them, so two entries
    // give four device rules.
    load(text);
    EXPECT_EQ(DeviceMatcher::appInstance()->getDeviceMatches().size(), 4u);
    // listDrivers walks the classes in registration order and each class's matches in turn, so
    // both A rules come before both B rules although loading alternated them.
    const std::vector<std::string> expected = {"A (class Fake)", "A (class Fake)", "B (class Fake2)",
                                               "B (class Fake2)"};
    EXPECT_EQ(DeviceFactory::appInstance()->listDrivers(), expected);
    // reset() is what empties the rule list again.
    DeviceMatcher::appInstance()->reset();
    EXPECT_TRUE(DeviceMatcher::appInstance()->getDeviceMatches().empty());
}

TEST_F(MatcherTest, ExceptionWhileMatchingGoesToNextCandidate)
{
    load(entry("A", "Fake", "") + entry("B", "Fake", ""));
    // Both entries fit the port, but configuring the device throws for each; the exception is
    // logged per candidate and the next one is tried, so after B nothing remains.
    identity().throwOnConfigure = true;
    auto p = port();
    EXPECT_FALSE(DeviceMatcher::appInstance()->getDevice(p));
    EXPECT_EQ(loggedCount("DeviceMatcher: caught exception while matching device"), 2);
    EXPECT_FALSE(p->getUpperLayer());
}

TEST_F(MatcherTest, PortOptionsConfigureThePort)
{
    std::string withOptions = entry("A", "Fake", "");
    // The 7 characters are "</port>"; the options go inside the port element, just before its
    // closing tag.
    withOptions.replace(withOptions.find("</port>"), 7,
                        "<options><baudrate>9600</baudrate></options></port>");
    load(withOptions);
    auto p = port();
    // configure is made to fail, and the test checks that the match still succeeds and the options
    // still reached the port.
    p->configureResult = false;
    auto device = DeviceMatcher::appInstance()->getDevice(p);
    ASSERT_TRUE(device); // a failed configure is logged, the attempt goes on
    EXPECT_EQ(p->getOptions().get<std::string>("baudrate"), "9600");
    EXPECT_TRUE(logged("Failed to configure port for device A"));
    device->getHost()->releasePort();
    p->deleteProtocols();
}

// Runs without the fixture, so only the two registrations here apply; adding "Fake" twice keeps
// two separate classes with the same name.
TEST(DeviceFactoryTest, NamesAreExactAndFirstWins)
{
    DeviceAdder<FakeDevice>("Fake");
    DeviceAdder<FakeDevice>("Fake");
    DeviceInfoCache cache;
    // Lookup by class name is case-sensitive: "fake" builds nothing.
    EXPECT_EQ(DeviceFactory::appInstance()->create("fake", nullptr, cache), nullptr);
    EXPECT_EQ(DeviceFactory::appInstance()->getDeviceClasses().size(), 2u);
    // A match for a name held by two classes goes only to the first of them.
    DeviceFactory::appInstance()->addDeviceMatch("E", "Fake", nullptr);
    EXPECT_EQ(DeviceFactory::appInstance()->getDeviceClasses()[0].devices.size(), 1u);
    EXPECT_TRUE(DeviceFactory::appInstance()->getDeviceClasses()[1].devices.empty());
    // A match for an unregistered class is dropped, so listDrivers shows only E.
    DeviceFactory::appInstance()->addDeviceMatch("E", "Nope", nullptr);
    EXPECT_EQ(DeviceFactory::appInstance()->listDrivers(), std::vector<std::string>{"E (class Fake)"});
}

TEST(ProtocolHostCreation, NamesAreExact)
{
    struct Case {
        const char* name;
        bool made;
    } cases[] = {{"NspHost", true},  {"ZarHost", true},  {"AcwHost", true}, {"ProtocolHost", true},
                 {"nsphost", false}, {"zarhost", false}, {"", false},       {"Other", false}};
    // Only the four names in their exact spelling yield a host; lowercase, empty and unknown names
    // yield null.
    for (const auto& c : cases) {
        std::unique_ptr<Duraridev::ProtocolHost> host(DeviceManager::createProtocolHost(c.name));
        EXPECT_EQ(host != nullptr, c.made) << c.name;
    }
    // Each call builds a separate host, owned here by the caller through unique_ptr.
    std::unique_ptr<Duraridev::ProtocolHost> a(DeviceManager::createProtocolHost("NspHost"));
    std::unique_ptr<Duraridev::ProtocolHost> b(DeviceManager::createProtocolHost("NspHost"));
    EXPECT_NE(a.get(), b.get());
}

} // namespace

namespace
{

// The registration table's order; the ZAR and ACW layers and the device classes take their
// places in it as they are built.
TEST(Registration, OrderAndOnce)
{
    // Called twice so the tables below show that the second call registers nothing again: each
    // name appears once, in registration order.
    duraridevInitialize();
    duraridevInitialize();
    std::vector<std::string> protocols;
    for (const auto& d : Duraridev::ProtocolFactory::appInstance()->getDefinitions())
        protocols.push_back(d.name);
    const std::vector<std::string> expectedProtocols = {
        "BleFrame", "NSP", "ZAR", "ACWProt", "SerialFrame", "FixedFrame", "UsbFrame", "CRC32Protocol"};
    EXPECT_EQ(protocols, expectedProtocols);
    std::vector<std::string> drivers;
    for (const auto& d : Duraridev::UsbDriverFactory::appInstance()->getDrivers())
        drivers.push_back(d.driverName);
    // The USB driver table holds just these two drivers, in this order.
    EXPECT_EQ(drivers, (std::vector<std::string>{"OstrelDriver", "GenericHID"}));
    std::vector<std::string> classes;
    for (const auto& c : DeviceFactory::appInstance()->getDeviceClasses())
        classes.push_back(c.name);
    // The 18 device classes, listed in the order they were registered.
    EXPECT_EQ(classes, (std::vector<std::string>{"Vk8Device", "Vk7mDevice", "Vk5eDevice", "Vk2eDevice",
                                                 "VeDudu", "PindelKrestRental", "PindelKrest", "Vk2rDevice",
                                                 "TesselKrest", "Vk2", "Vk5", "Vk7", "Zantro", "Brenth3",
                                                 "ACWDevice", "DummyBridge", "Talvo", "FAP"}));
}

} // namespace
