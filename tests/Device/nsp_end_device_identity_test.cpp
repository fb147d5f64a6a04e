// NspEndDevice against the simulator: the query and the identity it yields, the cache that
// spares a second query, the match tree, login and logout, the keep-alive and the refused
// packet data lengths.

#include "tests/Device/NspDeviceRig.h"

#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace
{

using namespace DeviceTest;

// The rig's default simulator answers the extended identity query, so every identity field is
// checked against the simulator's defaults, along with the connection id the query stores on the
// host.
TEST(NspEndDeviceIdentityTest, ExtendedQueryFillsTheIdentity)
{
    NspDeviceRig rig;
    auto device = rig.device();
    ASSERT_TRUE(device->isValid());
    EXPECT_EQ(device->getName(), "SimWatch");
    EXPECT_EQ(device->getSerialNumber(), "SIM0000012345");
    EXPECT_EQ(device->getClassName(), "NspEndDevice");
    EXPECT_EQ(device->getProtocol(), 4);
    EXPECT_EQ(device->getMaxPacketDataLength(), 1024u);
    EXPECT_EQ(device->getESWVersion(), NspVersion(2, 4, 17));
    EXPECT_EQ(rig.host->getConnectionId(), Sim::NspSimConfig{}.connectionId);

    // Each getter writes three components through its out-pointers and returns true on success.
    int major = 0, minor = 0, patch = 0;
    EXPECT_TRUE(device->getHardwareVersion(&major, &minor, &patch));
    EXPECT_EQ((std::vector<int>{major, minor, patch}), (std::vector<int>{1, 3, 0}));
    EXPECT_TRUE(device->getBootstrapVersion(&major, &minor, &patch));
    EXPECT_EQ((std::vector<int>{major, minor, patch}), (std::vector<int>{1, 1, 5}));
    // A null out-argument is logged and nothing is written.
    EXPECT_FALSE(device->getSoftwareVersion(&major, nullptr, &patch));

    boost::property_tree::ptree tree;
    ASSERT_TRUE(device->createMatchTree(tree));
    EXPECT_EQ(tree.get<std::string>("device"), "SimWatch");
    EXPECT_EQ(tree.get<std::string>("serial"), "SIM0000012345");
    EXPECT_EQ(tree.get<std::string>("swVersion"), "2.4.17");
    EXPECT_EQ(tree.get<std::string>("hwVersion"), "1.3.0");
    EXPECT_EQ(tree.get<std::string>("bslVersion"), "1.1.5");
    EXPECT_EQ(rig.sim.device().requestCount(0, 0), 1u);

    // The info tree carries the bootstrap version under "version.bsl", the same value the match
    // tree gives as "bslVersion".
    const auto info = device->getDeviceInfoTree();
    EXPECT_EQ(info.get<std::string>("version.bsl"), "1.1.5");
}

// The short query record carries no packet data length or bootstrap version, so the device falls
// back to 1024 and the match tree reports 0.0.0.
TEST(NspEndDeviceIdentityTest, ShortQueryAnswer)
{
    Sim::NspSimConfig config;
    config.extendedQuery = false;
    config.maxPacketDataLength = 200; // not on the wire in the short record
    NspDeviceRig rig(config);
    auto device = rig.device();
    ASSERT_TRUE(device->isValid());
    EXPECT_EQ(device->getMaxPacketDataLength(), 1024u);
    boost::property_tree::ptree tree;
    ASSERT_TRUE(device->createMatchTree(tree));
    EXPECT_EQ(tree.get<std::string>("bslVersion"), "0.0.0");
}

// Each row sets the length the simulator reports and checks validity, the length the device uses,
// and whether createMatchTree fills the tree.
TEST(NspEndDeviceIdentityTest, ReportedPacketDataLength)
{
    struct Row {
        std::uint32_t reported;
        bool valid;
        std::uint32_t used;
    };
    // 512 and 1036 are kept, 4096 is cut to the 1036 ceiling, and 0 makes the device invalid while
    // the getter still returns the 1024 default.
    const std::vector<Row> rows = {
        {512, true, 512},
        {1036, true, 1036},
        {4096, true, 1036}, // clamped to what the stack carries
        {0, false, 1024},   // refused: no transfer could move a byte
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reported);
        Sim::NspSimConfig config;
        config.maxPacketDataLength = row.reported;
        NspDeviceRig rig(config);
        auto device = rig.device();
        EXPECT_EQ(device->isValid(), row.valid);
        EXPECT_EQ(device->getMaxPacketDataLength(), row.used);
        boost::property_tree::ptree tree;
        EXPECT_EQ(device->createMatchTree(tree), row.valid);
        EXPECT_EQ(tree.empty(), !row.valid);
    }
}

// A reported 60000 is clamped to 1036, yet a 5000-byte RAM read still completes across several
// chunks and matches the simulator's image byte for byte.
TEST(NspEndDeviceIdentityTest, ClampedLengthStillReadsLargeBlocks)
{
    Sim::NspSimConfig config;
    config.maxPacketDataLength = 60000;
    NspDeviceRig rig(config);
    auto device = rig.device();
    std::vector<std::uint8_t> buffer(5000);
    ASSERT_EQ(device->readRam(0, buffer.data(), 5000), DEVICE_RESULT_OK);
    const auto image = rig.sim.device().image(Sim::SimArea::Ram);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin()));
}

// With every identity query dropped, the constructor's query fails and the name stays empty.
TEST(NspEndDeviceIdentityTest, FailedQueryLeavesDeviceInvalid)
{
    NspDeviceRig rig;
    rig.sim.device().setFaults(Sim::parseFaultScript("id=0 times=0 drop"));
    auto device = rig.device();
    EXPECT_FALSE(device->isValid());
    EXPECT_EQ(device->getName(), "");
    boost::property_tree::ptree tree;
    // createMatchTree on an invalid device sends the query again, so the count reaches at least
    // two: one from the constructor and one from this call.
    EXPECT_FALSE(device->createMatchTree(tree)); // queries again, fails again
    EXPECT_TRUE(tree.empty());
    EXPECT_GE(rig.sim.device().requestCount(0, 0), 2u);

    // The device comes back: the match tree's query makes the device valid.
    rig.sim.device().clearFaults();
    // After the faults are cleared, the match tree's own query succeeds, and that success also
    // makes the device valid.
    EXPECT_TRUE(device->createMatchTree(tree));
    EXPECT_TRUE(device->isValid());
    EXPECT_EQ(tree.get<std::string>("device"), "SimWatch");
}

// A fault with times=0 hits the identity query on every try and leaves the device invalid with no
// serial, while an n=1 fault hits it once and the retried query succeeds.
TEST(NspEndDeviceIdentityTest, QueryFaults)
{
    struct Row {
        const char* script;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"id=0 times=0 error=notsupported", false},
        {"id=0 times=0 error=failed", false},
        {"id=0 times=0 short=20", false}, // too short for the identity record
        {"id=0 times=0 portloss", false},
        {"id=0 n=1 drop", true}, // asked again after the time-out
        {"id=0 n=1 error=retry", true},
        {"id=0 n=1 duplicate", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        NspDeviceRig rig;
        rig.sim.device().setFaults(Sim::parseFaultScript(row.script));
        auto device = rig.device();
        EXPECT_EQ(device->isValid(), row.valid);
        EXPECT_EQ(device->getSerialNumber(), row.valid ? "SIM0000012345" : "");
    }
}

// A DeviceInfoCache passed to the constructor receives the identity record and the connection id
// after one successful query.
TEST(NspEndDeviceIdentityTest, CacheSharesOneQuery)
{
    NspDeviceRig rig;
    DeviceInfoCache cache;
    TestNspDevice first(rig.host, cache);
    ASSERT_TRUE(first.isValid());
    ASSERT_TRUE(cache.valid);
    ASSERT_TRUE(cache.deviceInfo);
    EXPECT_EQ(cache.deviceInfo->getName(), "SimWatch");
    EXPECT_EQ(cache.connectionId, Sim::NspSimConfig{}.connectionId);
    EXPECT_EQ(rig.sim.device().requestCount(0), 1u);

    // A second attempt on the same port takes the identity from the cache without traffic,
    // and restores the connection id on the host.
    cache.deviceInfo->maxPacketDataLength = 512;
    rig.host->setConnectionId(0);
    TestNspDevice second(rig.host, cache);
    EXPECT_TRUE(second.isValid());
    EXPECT_EQ(second.getSerialNumber(), "SIM0000012345");
    EXPECT_EQ(second.getMaxPacketDataLength(), 512u);
    EXPECT_EQ(rig.host->getConnectionId(), Sim::NspSimConfig{}.connectionId);
    EXPECT_EQ(rig.sim.device().requestCount(0), 1u);
}

// A cached record marked valid but reporting a packet length of 0 is not used: the device queries,
// gets the real identity, and overwrites the cached record.
TEST(NspEndDeviceIdentityTest, UnusableCachedRecordIsQueriedAgain)
{
    NspDeviceRig rig;
    DeviceInfoCache cache;
    cache.valid = true;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>();
    cache.deviceInfo->setSerial("STALE");
    cache.deviceInfo->maxPacketDataLength = 0;
    TestNspDevice device(rig.host, cache);
    EXPECT_TRUE(device.isValid());
    EXPECT_EQ(device.getSerialNumber(), "SIM0000012345");
    EXPECT_EQ(device.getMaxPacketDataLength(), 1024u);
    EXPECT_EQ(rig.sim.device().requestCount(0), 1u);
    EXPECT_EQ(cache.deviceInfo->getSerial(), "SIM0000012345");
}

// When the query fails, the cache stays invalid with no record, and fields the device does not
// set, such as className, keep their values.
TEST(NspEndDeviceIdentityTest, FailedQueryLeavesCacheAlone)
{
    NspDeviceRig rig;
    rig.sim.device().setFaults(Sim::parseFaultScript("id=0 times=0 drop"));
    DeviceInfoCache cache;
    cache.className = "kept";
    TestNspDevice device(rig.host, cache);
    EXPECT_FALSE(device.isValid());
    EXPECT_FALSE(cache.valid);
    EXPECT_FALSE(cache.deviceInfo);
    EXPECT_EQ(cache.className, "kept");
}

// A device built from a given record is valid at once and sends nothing; the test expects 1024 as
// its packet length although the record says 300.
TEST(NspEndDeviceIdentityTest, RecordConstructorSendsNothing)
{
    NspDeviceRig rig;
    NspExtendedDeviceInfo info;
    info.setSerial("GIVEN");
    info.maxPacketDataLength = 300;
    TestNspDevice device(info, rig.host);
    EXPECT_TRUE(device.isValid());
    EXPECT_EQ(device.getSerialNumber(), "GIVEN");
    EXPECT_EQ(device.getMaxPacketDataLength(), 1024u);
    EXPECT_EQ(rig.sim.device().requests().size(), 0u);

    // This constructor form, taking a host and true, leaves the device invalid and also sends no
    // request.
    TestNspDevice skipped(rig.host, true);
    EXPECT_FALSE(skipped.isValid());
    EXPECT_EQ(rig.sim.device().requests().size(), 0u);
}

// A fake serial of 17 characters is refused and the real serial stays; one of 16 characters
// replaces what getSerialNumber returns.
TEST(NspEndDeviceIdentityTest, FakeSerial)
{
    NspDeviceRig rig;
    auto device = rig.device();
    EXPECT_FALSE(device->setFakeSerial("12345678901234567"));
    EXPECT_EQ(device->getSerialNumber(), "SIM0000012345");
    EXPECT_TRUE(device->setFakeSerial("ABCDEFGHIJKLMNOP"));
    EXPECT_EQ(device->getSerialNumber(), "ABCDEFGHIJKLMNOP");
}

// Every log line, collected at TRACE level while registered.
std::mutex s_logMutex;
// Shared by the two login tests and the null-argument test; each clears it under s_logMutex before
// it registers collectLine.
std::vector<std::string> s_logLines;
bool collectLine(LogLevel, const char* line)
{
    std::lock_guard<std::mutex> lock(s_logMutex);
    s_logLines.emplace_back(line);
    return false;
}

// The block sent by the login tests; loginConfig configures the simulator with its first eight
// bytes.
const std::array<std::uint8_t, 16> kLoginBlock = {0xC3, 0x5A, 0x9E, 0x71, 0xD2, 0x4B, 0x86, 0xE0,
                                                  0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

Sim::NspSimConfig loginConfig()
{
    Sim::NspSimConfig config;
    config.login = std::array<std::uint8_t, 8>{0xC3, 0x5A, 0x9E, 0x71, 0xD2, 0x4B, 0x86, 0xE0};
    return config;
}

// Logs in at TRACE level, collecting every line, and checks that the login block appears in
// none of them in any hexadecimal form.
void loginWithoutLoggingTheBlock(NspEndDevice& device)
{
    {
        // The previous test's lines are cleared before the callback is registered, so only this
        // login's lines are checked.
        std::lock_guard<std::mutex> lock(s_logMutex);
        s_logLines.clear();
    }
    // Registration and TRACE level wrap only the login call, and the level goes back to ERROR at
    // once, so later tests log nothing here.
    Vermila::setDebugLogCallback(&collectLine);
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    const DeviceResult loginResult = device.login(kLoginBlock.data());
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    Vermila::setDebugLogCallback(nullptr);

    EXPECT_EQ(loginResult, DEVICE_RESULT_OK);
    EXPECT_TRUE(device.isLoggedIn());
    EXPECT_FLOAT_EQ(device.getProgress(), 1.0f);

    std::lock_guard<std::mutex> lock(s_logMutex);
    ASSERT_FALSE(s_logLines.empty());
    bool sawLogin = false;
    // Each line must mention NSP::Login at least once, and no line may contain a fragment of the
    // block's leading bytes in spaced, packed or 0x-prefixed hex of either case, or as raw bytes.
    for (const auto& line : s_logLines) {
        SCOPED_TRACE(line);
        sawLogin = sawLogin || line.find("NSP::Login") != std::string::npos;
        for (const char* needle : {"c3 5a 9e", "C3 5A 9E", "c35a9e", "C35A9E", "9e 71 d2", "9E 71 D2",
                                   "d2 4b 86", "D2 4B 86", "0xc3", "0xC3", "\xC3\x5A\x9E"})
            EXPECT_EQ(line.find(needle), std::string::npos) << needle;
    }
    EXPECT_TRUE(sawLogin); // the run was logged, only the block was kept out
}

// After a login the simulator holds the block the device sent, and logout clears the logged-in
// state on both sides.
TEST(NspEndDeviceSessionTest, LoginAndLogout)
{
    NspDeviceRig rig(loginConfig());
    auto device = rig.device();
    loginWithoutLoggingTheBlock(*device);
    EXPECT_TRUE(rig.sim.device().isLoggedIn());
    const auto sent = rig.sim.device().lastLogin();
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), kLoginBlock.begin()));

    EXPECT_EQ(device->logout(), DEVICE_RESULT_OK);
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_FALSE(rig.sim.device().isLoggedIn());
}

// The network port dumps its traffic at TRACE: the login packet shows its length only.
TEST(NspEndDeviceSessionTest, LoginOverTcpKeepsTheBlockOutOfTrafficDumps)
{
    // Over TCP the port dumps whole packets at TRACE; the login packet must still leave the block
    // out, and some line must contain "withheld".
    NspTcpRig rig(loginConfig());
    auto device = rig.makeDevice();
    ASSERT_TRUE(device->isValid());
    loginWithoutLoggingTheBlock(*device);
    EXPECT_TRUE(rig.device->isLoggedIn());
    {
        std::lock_guard<std::mutex> lock(s_logMutex);
        EXPECT_TRUE(std::any_of(s_logLines.begin(), s_logLines.end(), [](const std::string& line) {
            return line.find("withheld") != std::string::npos;
        }));
    }
    EXPECT_EQ(device->logout(), DEVICE_RESULT_OK);
}

// The simulator expects the block {1..8} and the device sends {9, 9, 9, 0, ...}; each row ends the
// login in a different result, and none leaves the device logged in.
TEST(NspEndDeviceSessionTest, LoginResults)
{
    struct Row {
        const char* script;
        DeviceResult expected;
    };
    const std::vector<Row> rows = {
        {"", DEVICE_RESULT_ERROR}, // wrong login block: FAILED
        {"id=1 sub=0 times=0 drop", DEVICE_RESULT_ERROR_TIMEOUT},
        {"id=1 sub=0 error=notsupported", DEVICE_RESULT_NOT_SUPPORTED},
        {"id=1 sub=0 portloss", DEVICE_RESULT_DEVICE_LOST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        Sim::NspSimConfig config;
        config.login = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
        NspDeviceRig rig(config);
        auto device = rig.device();
        rig.sim.device().setFaults(Sim::parseFaultScript(row.script));
        const std::array<std::uint8_t, 16> wrong{9, 9, 9};
        EXPECT_EQ(device->login(wrong.data()), row.expected);
        EXPECT_FALSE(device->isLoggedIn());
    }
}

// Logout's result follows the fault on its request (id=1 sub=1), but the device counts itself
// logged out in every case.
TEST(NspEndDeviceSessionTest, LogoutReportsItsResult)
{
    struct Row {
        const char* script;
        DeviceResult expected;
    };
    const std::vector<Row> rows = {
        {"", DEVICE_RESULT_OK},
        {"id=1 sub=1 times=0 drop", DEVICE_RESULT_ERROR_TIMEOUT},
        {"id=1 sub=1 error=failed", DEVICE_RESULT_ERROR},
        {"id=1 sub=1 portloss", DEVICE_RESULT_DEVICE_LOST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        NspDeviceRig rig;
        auto device = rig.device();
        const std::array<std::uint8_t, 16> block{};
        ASSERT_EQ(device->login(block.data()), DEVICE_RESULT_OK);
        rig.sim.device().setFaults(Sim::parseFaultScript(row.script));
        EXPECT_EQ(device->logout(), row.expected);
        EXPECT_FALSE(device->isLoggedIn()); // cleared whatever the device said
    }
}

// With a 60000 connection time-out, isAlive sends one keep-alive request (id=1 sub=2) and the
// device is not timed out; a time-out of 0 makes it timed out.
TEST(NspEndDeviceSessionTest, KeepAlive)
{
    NspDeviceRig rig;
    auto device = rig.device();
    rig.host->setConnectionTimeout(60000);
    EXPECT_TRUE(device->isAlive());
    EXPECT_FALSE(device->isTimeouted());
    EXPECT_EQ(rig.sim.device().requestCount(1, 2), 1u);

    rig.host->setConnectionTimeout(0);
    EXPECT_TRUE(device->isTimeouted());

    // A dropped keep-alive and then a lost port each make isAlive report false.
    rig.sim.device().setFaults(Sim::parseFaultScript("id=1 sub=2 times=0 drop"));
    EXPECT_FALSE(device->isAlive());
    rig.sim.losePort();
    EXPECT_FALSE(device->isAlive());
}

// A device with no host still answers version getters from its record; a null out-argument makes
// the call return false, leave major untouched and log exactly one assert line naming the source
// file and the condition.
TEST(NspEndDeviceSessionTest, NullVersionArgumentIsLoggedNotWritten)
{
    NspExtendedDeviceInfo info;
    info.swVersion = NspVersion(3, 2, 1);
    TestNspDevice device(info, nullptr);
    {
        std::lock_guard<std::mutex> lock(s_logMutex);
        s_logLines.clear();
    }
    Vermila::setDebugLogCallback(&collectLine);
    int major = 0, patch = 0;
    EXPECT_FALSE(device.getSoftwareVersion(&major, nullptr, &patch));
    Vermila::setDebugLogCallback(nullptr);
    EXPECT_EQ(major, 0);
    std::lock_guard<std::mutex> lock(s_logMutex);
    ASSERT_EQ(s_logLines.size(), 1u);
    EXPECT_NE(s_logLines[0].find("[ERROR] Assert failed: Device/NspEndDevice("), std::string::npos)
        << s_logLines[0];
    EXPECT_NE(s_logLines[0].find(") 'major && minor && patch'"), std::string::npos) << s_logLines[0];
}

// A default-built device has no host, is neither valid nor timed out, and resetTimeout can still
// be called on it.
TEST(NspEndDeviceSessionTest, OfflineDeviceHasNoHost)
{
    TestNspDevice offline;
    EXPECT_FALSE(offline.getHost());
    EXPECT_FALSE(offline.isValid());
    EXPECT_FALSE(offline.isTimeouted());
    offline.resetTimeout();
}

} // namespace
