// The match rules of the device mapping: operators, "Any", version keys, the port rule's kind
// test, and comparisons that look alike but are not.
#include "Device/Matcher/MatchDescription.h"
#include "tests/Device/manager_fakes.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <sstream>

using namespace DiscoveryTest;
using Duraridev::MatchDevice;
using Duraridev::MatchPort;

namespace
{

// A rule block written as in "Devices.xml": the XML reader keeps text and comments as they are.
pt::ptree rule(const std::string& xml)
{
    // The rule is wrapped in a <match> root and read with default flags, so repeated keys stay
    // separate children, a comment becomes a child of its own and text keeps its white space;
    // get_child hands back just the block.
    std::istringstream in("<match>" + xml + "</match>");
    pt::ptree doc;
    pt::read_xml(in, doc);
    return doc.get_child("match");
}

TEST(MatchRules, DoesntMatchOperatorsOnText)
{
    // doesntMatch is true when a condition fails, so `fails` is the expected result; "le" and "EQ"
    // are not among the operators, and both report no failure.
    struct Case {
        const char* op;
        const char* value;
        const char* ruleValue;
        bool fails;
    } cases[] = {
        {"eq", "b", "b", false},
        {"eq", "b", "c", true},
        {"ne", "b", "b", true},
        {"ne", "b", "c", false},
        {"lt", "a", "b", false},
        {"lt", "b", "b", true},
        {"lt", "c", "b", true},
        {"lte", "b", "b", false},
        {"lte", "c", "b", true},
        {"gt", "c", "b", false},
        {"gt", "b", "b", true},
        {"gte", "b", "b", false},
        {"gte", "a", "b", true},
        {"le", "a", "b", false},
        {"EQ", "a", "b", false},
        // Shorter prefix is smaller; bytes compare unsigned; case counts.
        {"lt", "ab", "abc", false},
        {"lt", "\x7f", "\x80", false},
        {"eq", "Watch", "watch", true},
    };
    // Each case reads as tested value, operator, rule value: {"lt", "c", "b"} asks whether "c" <
    // "b", which is false, so the condition fails.
    for (const auto& c : cases)
        EXPECT_EQ(Duraridev::doesntMatch<std::string>(c.op, c.value, c.ruleValue), c.fails)
            << c.op << " " << c.value << " " << c.ruleValue;
}

TEST(MatchRules, UnknownOperatorIsLoggedAndHolds)
{
    startLogCapture();
    // "le" is unknown, so the condition holds even though "Z" is not below "A"; the port rule's
    // match on a bare tree returns true.
    EXPECT_TRUE(MatchPort(Duraridev::PORT_TYPE_SERIAL, "d", rule("<device op=\"le\">A</device>"))
                    .match(tree({{"device", "Z"}})));
    EXPECT_TRUE(logged("MatchPort::doesntMatch: unknown operand 'le'"));
}

TEST(MatchRules, VersionOrderIsNumeric)
{
    // 2.10.0 is above 2.9.0 because each part compares as a number; compared as text, "2.10.0"
    // would sort first, since '1' < '9'.
    NspVersion a(2, 10, 0);
    NspVersion b(2, 9, 0);
    EXPECT_FALSE(Duraridev::doesntMatch(std::string("gt"), a, b));
    EXPECT_TRUE(Duraridev::doesntMatch(std::string("lt"), a, b));
    EXPECT_FALSE(Duraridev::doesntMatch(std::string("eq"), NspVersion(1, 2, 3), NspVersion(1, 2, 3)));
}

TEST(MatchRules, TreeConditions)
{
    // Each case gives the rule block, the key-value pairs of the tested tree and whether the whole
    // rule holds; an empty rule holds for any tree, and "2.4.17" equals "02.04.017" because
    // leading zeros vanish in the numeric parts.
    struct Case {
        const char* rule;
        std::vector<std::pair<std::string, std::string>> tested;
        bool holds;
    } cases[] = {
        {"", {{"device", "X"}}, true},
        {"<device>Watch</device>", {{"device", "Watch"}}, true},
        {"<device>Watch</device>", {{"device", "Watch2"}}, false},
        {"<device>Any</device>", {{"device", "Whatever"}}, true},
        {"<device op=\"ne\">Any</device>", {{"device", "X"}}, true},
        {"<device op=\"lt\">A</device>", {{"device", "Any"}}, true},
        // A key the tested tree lacks fails, even "Any".
        {"<device>Any</device>", {{"serial", "1"}}, false},
        // Versions compare as numbers, bslVersion as text.
        {"<swVersion op=\"gt\">2.9.0</swVersion>", {{"swVersion", "2.10.0"}}, true},
        {"<bslVersion op=\"gt\">2.9.0</bslVersion>", {{"bslVersion", "2.10.0"}}, false},
        {"<hwVersion op=\"lte\">1.3.0</hwVersion>", {{"hwVersion", "1.3.0"}}, true},
        {"<swVersion>2.4.17</swVersion>", {{"swVersion", "02.04.017"}}, true},
        // A range written as two conditions on the same key.
        {"<swVersion op=\"gte\">2.0.0</swVersion><swVersion op=\"lt\">2.5.0</swVersion>",
         {{"swVersion", "2.0.0"}},
         true},
        {"<swVersion op=\"gte\">2.0.0</swVersion><swVersion op=\"lt\">2.5.0</swVersion>",
         {{"swVersion", "2.4.9"}},
         true},
        {"<swVersion op=\"gte\">2.0.0</swVersion><swVersion op=\"lt\">2.5.0</swVersion>",
         {{"swVersion", "2.5.0"}},
         false},
        {"<swVersion op=\"gte\">2.0.0</swVersion><swVersion op=\"lt\">2.5.0</swVersion>",
         {{"swVersion", "1.9.9"}},
         false},
        // Text keeps its white space and its case.
        {"<vid>\n 0x1234\n</vid>", {{"vid", "0x1234"}}, false},
        {"<vid>0x12AB</vid>", {{"vid", "0x12ab"}}, false},
        // A comment is a key no tested tree has.
        {"<!-- note --><device>W</device>", {{"device", "W"}}, false},
        // All conditions must hold.
        {"<vid>0x1</vid><pid>0x2</pid>", {{"vid", "0x1"}, {"pid", "0x3"}}, false},
        {"<vid>0x1</vid><pid>0x2</pid>", {{"pid", "0x2"}, {"vid", "0x1"}}, true},
    };
    for (const auto& c : cases) {
        pt::ptree tested;
        // add appends a new child for each pair, so the tested tree follows the list; the vid/pid
        // cases show that the order of tested keys does not matter.
        for (const auto& [k, v] : c.tested)
            tested.add(k, v);
        EXPECT_EQ(Duraridev::matchTrees(rule(c.rule), tested), c.holds) << c.rule;
    }
}

TEST(MatchRules, AnyIsNoVersion)
{
    // A version key is parsed as a version, so "Any" and the two-part "1.2" throw bad_lexical_cast
    // out of matchTrees instead of making the condition fail.
    EXPECT_THROW(Duraridev::matchTrees(rule("<swVersion>Any</swVersion>"), tree({{"swVersion", "1.2.3"}})),
                 boost::bad_lexical_cast);
    EXPECT_THROW(Duraridev::matchTrees(rule("<swVersion>1.2</swVersion>"), tree({{"swVersion", "1.2.3"}})),
                 boost::bad_lexical_cast);
}

TEST(MatchRules, PortRuleTestsKindThenTree)
{
    // The rule holds two conditions and is bound to the serial kind, so the port kind is tested as
    // well as the tree.
    MatchPort serial(Duraridev::PORT_TYPE_SERIAL, "SerialDriver",
                     rule("<type>serial</type><description>Any</description>"));
    auto serialPort = std::make_shared<FakePortInfo>(Duraridev::PORT_TYPE_SERIAL, "a",
                                                     tree({{"type", "serial"}, {"description", "Adapter"}}));
    auto hidPort = std::make_shared<FakePortInfo>(Duraridev::PORT_TYPE_USB_HID, "b",
                                                  tree({{"type", "serial"}, {"description", "Adapter"}}));
    auto proxyPort = std::make_shared<FakePortInfo>(Duraridev::PORT_TYPE_PROXY, "c",
                                                    tree({{"type", "serial"}, {"description", "x"}}));
    EXPECT_TRUE(serial.match(std::shared_ptr<Duraridev::PortInfo>(serialPort)));
    // A HID port is refused although its tree is the same as the serial port's.
    EXPECT_FALSE(serial.match(std::shared_ptr<Duraridev::PortInfo>(hidPort)));
    // A proxy port passes the kind test of a serial rule, and its description "x" passes "Any".
    EXPECT_TRUE(serial.match(std::shared_ptr<Duraridev::PortInfo>(proxyPort)));

    startLogCapture();
    // The fake port's tree matching throws; MatchPort catches it, logs the message and reports no
    // match.
    serialPort->throwOnMatch = true;
    EXPECT_FALSE(serial.match(std::shared_ptr<Duraridev::PortInfo>(serialPort)));
    EXPECT_TRUE(logged("MatchPort: got exception during matching: match tree failed"));
}

TEST(MatchRules, DeviceRuleUsesTheDevicesTree)
{
    // FakeDevice reads the shared fake identity, so the name and version set here are what the
    // device rules below are checked against.
    identity().setName("Watch");
    identity().swVersion = "2.4.9";
    DeviceInfoCache cache;
    FakeDevice device(nullptr, cache);
    // The device rule takes a name, a class, an empty options tree and the conditions; 2.4.9 lies
    // inside gte 2.0.0 and lt 2.5.0.
    MatchDevice inRange("W", "Fake", pt::ptree(),
                        rule("<device>Watch</device><swVersion op=\"gte\">2.0.0</swVersion><swVersion "
                             "op=\"lt\">2.5.0</swVersion>"));
    MatchDevice other("W", "Fake", pt::ptree(), rule("<device>Belt</device>"));
    // match is given the device itself, and its conditions are checked against the identity that
    // device reports.
    EXPECT_TRUE(inRange.match(&device));
    EXPECT_FALSE(other.match(&device));
    EXPECT_EQ(inRange.getDeviceName(), "W");
    EXPECT_EQ(inRange.getDeviceClass(), "Fake");
}

} // namespace
