// USB HID and CDC hosts, drivers and ports over fake back ends, and the real libraries' enumeration.
#include "FakeUsb.h"

#include "Duraridev/Port/UsbDriver.h"
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/Port/UsbPort.h"
#include "Duraridev/Port/UsbPortHost.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Duraridev;
using namespace PortTest;

namespace
{

// The vendor and product ids used throughout; the rules write them as "0x1493" and "0x0010".
constexpr std::uint16_t kVid = 0x1493;
constexpr std::uint16_t kPid = 0x0010;

// Registration order matters: OstrelDriver goes first, and the first-registered test relies on
// that. The factory is one app-wide instance, so every call registers against shared state.
void registerDrivers()
{
    auto* factory = UsbDriverFactory::appInstance();
    factory->addDriver(&OstrelDriver::create, OstrelDriver::getName());
    factory->addDriver(&GenericHID::create, GenericHID::getName());
}

// Byte values 1, 8, 15, … wrapping at 256, so a misplaced chunk changes the comparison.
Bytes payloadBytes(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

// Builds a report as the device side sends it. Byte 0 is the 0x3F marker and byte 1 a length that
// may deliberately disagree with the payload. The payload starts at byte 2, is cut off at size,
// and is followed by zeros. With size 1 only the marker is written.
Bytes report(const Bytes& payload, std::uint8_t lengthByte, std::size_t size = 64)
{
    Bytes r(size, 0);
    r[0] = 0x3F;
    if (size > 1)
        r[1] = lengthByte;
    for (std::size_t i = 0; i < payload.size() && 2 + i < size; ++i)
        r[2 + i] = payload[i];
    return r;
}

// Reads until `n` bytes arrived or `limit` passed (the default is a bound for a loaded machine;
// a shorter one only where nothing must come).
Bytes readAll(IPort& port, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Stops on a read failure or at the deadline, so it can return fewer than n bytes. It can also
    // return more when the last read brings extra. Callers compare the whole result.
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::uint8_t buf[1024];
        std::uint32_t count = 0;
        if (!port.read(buf, sizeof(buf), &count))
            break;
        got.insert(got.end(), buf, buf + count);
    }
    return got;
}

struct HidFixture : ::testing::Test {
    void SetUp() override
    {
        registerDrivers();
        // Pid 0x0010 maps to OstrelDriver and 0x0020 to GenericHID, so openPort chooses the driver
        // through the pid.
        UsbDriverFactory::appInstance()->addDriverMatch(rule("OstrelDriver", "0x1493", "0x0010"));
        UsbDriverFactory::appInstance()->addDriverMatch(rule("GenericHID", "0x1493", "0x0020"));
        backend = std::make_shared<FakeHidBackend>();
        host = std::make_unique<UsbHidHost>(backend);
    }

    // Adds the device at location 0x01200000 and keeps its state by path, so the test can push
    // reports into it. Then it enumerates and creates the port for that path, or returns nullptr
    // when the device was not offered. Each call lists every device added so far but opens only
    // the matching one.
    std::shared_ptr<IPort> openPort(const std::string& path, std::uint16_t pid = kPid)
    {
        auto state = backend->add(path, kVid, pid, 0x01200000);
        states[path] = state;
        PortInfoArray ports;
        host->getAvailablePorts(ports);
        for (auto& info : ports)
            if (static_cast<UsbPortInfo&>(*info).path == path)
                return host->createPort(info.get());
        return nullptr;
    }

    std::shared_ptr<FakeHidBackend> backend;
    std::unique_ptr<UsbHidHost> host;
    std::map<std::string, std::shared_ptr<FakeHidState>> states;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Driver factory

TEST(UsbDriverFactoryTest, SupportFollowsTheAttachedRules)
{
    registerDrivers();
    auto* factory = UsbDriverFactory::appInstance();
    // A registered driver alone gives no support without a rule naming it.
    EXPECT_FALSE(factory->isSupportedDevice(kVid, kPid)) << "no rule, no support";

    factory->addDriverMatch(rule("NoSuchDriver", "0x1493"));
    EXPECT_FALSE(factory->isSupportedDevice(kVid, kPid)) << "a rule for an unknown driver is ignored";

    factory->addDriverMatch(rule("GenericHID", "0x1493"));
    EXPECT_TRUE(factory->isSupportedDevice(kVid, kPid));
    EXPECT_TRUE(factory->isSupportedDevice(kVid, 0xBEEF)) << "a vid-only rule covers every product";
    EXPECT_FALSE(factory->isSupportedDevice(0x1234, kPid));
}

TEST(UsbDriverFactoryTest, FirstRegisteredDriverWinsWhateverTheRuleOrder)
{
    registerDrivers();
    auto* factory = UsbDriverFactory::appInstance();
    // The rules are added GenericHID first, yet OstrelDriver is chosen because registerDrivers
    // registered it first.
    factory->addDriverMatch(rule("GenericHID", "0x1493", "0x0010"));
    factory->addDriverMatch(rule("OstrelDriver", "0x1493", "0x0010"));

    auto backend = std::make_shared<FakeHidBackend>();
    backend->add("/dev/hidraw0", kVid, kPid, 1);
    UsbHidHost host(backend);
    PortInfoArray ports;
    host.getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    auto port = host.createPort(ports[0].get());
    ASSERT_TRUE(port);
    EXPECT_STREQ(port->getName(), "OstrelDriver");
}

TEST(UsbDriverFactoryTest, MatchTreesUseFourLowerCaseDigits)
{
    const struct {
        std::uint16_t vid, pid;
        const char* vidText;
        const char* pidText;
    } cases[] = {
        {1, 171, "0x0001", "0x00ab"}, {0xFFFF, 0, "0xffff", "0x0000"}, {0x1493, 0x10, "0x1493", "0x0010"}};
    for (const auto& c : cases) {
        const auto block = createMatchBlock(c.vid, c.pid);
        EXPECT_EQ(block.get<std::string>("vid"), c.vidText);
        EXPECT_EQ(block.get<std::string>("pid"), c.pidText);
        UsbPortInfo info(PORT_TYPE_USB_HID, c.vid, c.pid);
        boost::property_tree::ptree tree;
        info.createMatchTree(tree);
        // A port info's match tree must equal the block built from the same ids.
        EXPECT_EQ(tree, block);
    }
}

// ---------------------------------------------------------------------------------------------
// Descriptions

TEST(UsbPortInfoTest, IdentityIsTypeIdsBusAndLocation)
{
    // The path is derived from the location, so the equal case has the same path. Each other case
    // changes exactly one of type, pid, bus or location.
    auto make = [](PortType type, std::uint16_t pid, std::uint8_t bus, std::int32_t location) {
        auto info = std::make_shared<UsbPortInfo>(type, kVid, pid);
        info->portBus = bus;
        info->portBusLocation = location;
        info->path = "/dev/hidraw" + std::to_string(location);
        return info;
    };
    const auto base = make(PORT_TYPE_USB_CDC, kPid, 1, 5);
    const struct {
        std::shared_ptr<UsbPortInfo> other;
        bool equal;
    } cases[] = {
        {make(PORT_TYPE_USB_CDC, kPid, 1, 5), true},      {make(PORT_TYPE_USB_HID, kPid, 1, 5), false},
        {make(PORT_TYPE_USB_CDC, kPid + 1, 1, 5), false}, {make(PORT_TYPE_USB_CDC, kPid, 2, 5), false},
        {make(PORT_TYPE_USB_CDC, kPid, 1, 6), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*base == *c.other, c.equal);
        // compare, called on the other side, must agree with operator==.
        EXPECT_EQ(c.other->compare(base.get()), c.equal);
    }
}

TEST(UsbPortInfoTest, CopiesHoldTheirOwnDeviceReference)
{
    auto backend = std::make_shared<FakeUsbBackend>();
    FakeUsbDevice* device = backend->add(kVid, kPid, 1, 7);
    UsbCdcHost cdc(backend);
    {
        auto first = std::make_unique<UsbPortInfo>(PORT_TYPE_USB_CDC, kVid, kPid);
        // The driver data carries the CDC host's add-ref and release callbacks, through which the
        // fake backend counts references per device.
        first->driverData = UsbDriverData(device, &UsbCdcHost::releaseRefCB, &UsbCdcHost::addRefCB, &cdc);
        EXPECT_EQ(backend->refs(device), 1);
        UsbPortInfo copy(PORT_TYPE_USB_CDC, 0, 0);
        // Copy assignment takes a second reference. Destroying the original then releases only its
        // own reference.
        copy = *first;
        EXPECT_EQ(backend->refs(device), 2);
        first.reset();
        EXPECT_EQ(backend->refs(device), 1);
        EXPECT_EQ(copy.driverData.platformDevice, device);
        const PortInfo& alias = copy;
        // Self-assignment through a base reference must neither drop nor double the reference.
        copy = alias;
        EXPECT_EQ(backend->refs(device), 1) << "self-assignment keeps the one reference";
    }
    // Leaving the block destroys the copy and releases the last reference.
    EXPECT_EQ(backend->refs(device), 0);
}

// ---------------------------------------------------------------------------------------------
// HID host

TEST_F(HidFixture, EnumerationOffersSupportedDevicesWithTheirLocations)
{
    backend->add("/dev/hidraw0", kVid, kPid, 0x01200000);
    // Two supported devices at distinct locations, plus a mouse whose ids match no rule.
    backend->add("/dev/hidraw1", 0x046d, 0xc077, 0x01300000); // a mouse: no rule
    backend->add("/dev/hidraw2", kVid, kPid, 0x01400000);
    PortInfoArray ports;
    ports.push_back(std::make_shared<UsbPortInfo>(PORT_TYPE_USB_HID, 1, 2)); // stays
    host->getAvailablePorts(ports);
    // New ports are appended after the kept entry, so the two supported devices land at indexes 1
    // and 2.
    ASSERT_EQ(ports.size(), 3u);
    const auto& a = static_cast<UsbPortInfo&>(*ports[1]);
    const auto& b = static_cast<UsbPortInfo&>(*ports[2]);
    EXPECT_EQ(a.getPortType(), PORT_TYPE_USB_HID);
    EXPECT_EQ(a.portBusLocation, 0x01200000);
    EXPECT_EQ(b.portBusLocation, 0x01400000);
    // HID ports report bus 0 and carry the whole packed location id instead.
    EXPECT_EQ(a.portBus, 0);
    EXPECT_FALSE(a == b) << "two identical watches differ by location";

    // Each opens its own node.
    auto portB = host->createPort(&b);
    ASSERT_TRUE(portB);
    EXPECT_EQ(backend->opened.back(), "/dev/hidraw2");
    EXPECT_EQ(portB->getPortBusLocation(), 0x01400000);
}

TEST_F(HidFixture, NothingAttachedOrEnumerationFailingOffersNothing)
{
    PortInfoArray ports;
    host->getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());
    backend->add("/dev/hidraw0", kVid, kPid, 1);
    // While enumeration fails, even a present, supported device is not offered.
    backend->failEnumerate = true;
    host->getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());
}

TEST_F(HidFixture, UnpluggedAfterDiscoveryGivesNoPort)
{
    backend->add("/dev/hidraw0", kVid, kPid, 1);
    PortInfoArray ports;
    host->getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    // The device disappears between listing and opening, so createPort returns nullptr rather than
    // a port on a missing node.
    backend->remove("/dev/hidraw0");
    EXPECT_EQ(host->createPort(ports[0].get()), nullptr);
}

TEST_F(HidFixture, ConfigureReadsTheDeviceStrings)
{
    auto port = std::static_pointer_cast<UsbPort>(openPort("/dev/hidraw0"));
    ASSERT_TRUE(port);
    // Before configure runs, the product name is "undefined". configure fills in vendor, product
    // and serial from the device.
    EXPECT_EQ(port->getProductName(), "undefined");
    ASSERT_TRUE(port->configure());
    EXPECT_EQ(port->getVendorName(), "Maker");
    EXPECT_EQ(port->getProductName(), "Watch");
    EXPECT_EQ(port->getSerialNumber(), "SN1");
    EXPECT_EQ(port->getVID(), kVid);
    EXPECT_EQ(port->getPID(), kPid);
}

TEST_F(HidFixture, WritesLeaveAsReportsOfAtMost62Bytes)
{
    auto port = openPort("/dev/hidraw0");
    ASSERT_TRUE(port);
    const struct {
        std::size_t size;
        std::vector<std::uint8_t> lengths;
    } cases[] = {{130, {62, 62, 6}}, {62, {62}}, {63, {62, 1}}, {0, {}}};
    for (const auto& c : cases) {
        auto& state = *states["/dev/hidraw0"];
        // The fake keeps every report sent over the port's life, so each case counts only the
        // reports after before.
        const std::size_t before = state.written().size();
        const Bytes data = payloadBytes(c.size);
        std::uint32_t written = 99;
        ASSERT_TRUE(port->write(data.data(), static_cast<std::uint32_t>(data.size()), &written)) << c.size;
        EXPECT_EQ(written, c.size);
        const auto reports = state.written();
        ASSERT_EQ(reports.size() - before, c.lengths.size()) << c.size;
        Bytes joined;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            const Bytes& r = reports[before + i];
            ASSERT_EQ(r.size(), 64u);
            EXPECT_EQ(r[0], 0x3F);
            EXPECT_EQ(r[1], c.lengths[i]);
            // Rebuilds the payload from each report's length byte. The padding after it must be
            // zero up to byte 64.
            joined.insert(joined.end(), r.begin() + 2, r.begin() + 2 + r[1]);
            EXPECT_TRUE(std::all_of(r.begin() + 2 + r[1], r.end(), [](std::uint8_t b) { return b == 0; }));
        }
        EXPECT_EQ(joined, data);
    }
}

TEST_F(HidFixture, ReadsReassembleTheReportPayloads)
{
    auto port = openPort("/dev/hidraw0");
    ASSERT_TRUE(port);
    const Bytes data = payloadBytes(130);
    auto& state = *states["/dev/hidraw0"];
    // The 130 bytes arrive as 62 + 62 + 6 with an empty report in between. readAll must return
    // them joined in order.
    state.push(report(Bytes(data.begin(), data.begin() + 62), 62));
    state.push(report({}, 0)); // an empty report queues nothing
    state.push(report(Bytes(data.begin() + 62, data.begin() + 124), 62));
    state.push(report(Bytes(data.begin() + 124, data.end()), 6));
    EXPECT_EQ(readAll(*port, 130), data);
}

TEST_F(HidFixture, OversizedHostWriteIsLoggedAndStillHandedOn)
{
    auto state = backend->add("/dev/hidraw0", kVid, kPid, 1);
    UsbPortInfo info(PORT_TYPE_USB_HID, kVid, kPid);
    info.path = "/dev/hidraw0";
    void* handle = nullptr;
    // Works below the port: it opens the node through the host directly, with no device pointer
    // and only the info's path.
    ASSERT_EQ(host->openDevice(nullptr, &handle, &info), 0);
    const Bytes data(65, 0xAA);
    int transferred = 0;
    // The host itself neither splits nor refuses a 65-byte write. It passes the data on whole and
    // reports 65 transferred.
    EXPECT_EQ(host->write(handle, 0, data.data(), 65, &transferred, 0), 65);
    EXPECT_EQ(transferred, 65);
    ASSERT_EQ(state->written().size(), 1u);
    EXPECT_EQ(state->written()[0].size(), 65u);
    host->closeDevice(handle);
}

TEST_F(HidFixture, ReportLengthByteIsClampedToTheReport)
{
    auto port = openPort("/dev/hidraw0");
    ASSERT_TRUE(port);
    auto& state = *states["/dev/hidraw0"];
    const Bytes full = payloadBytes(62);
    state.push(report(full, 200));                             // claims 200 bytes in a 64-byte report
    state.push(report(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 50, 10)); // a 10-byte report claiming 50
    state.push(Bytes{0x3F});                                   // no length byte at all
    Bytes expected = full;
    expected.insert(expected.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    // The length is clamped to the bytes actually present. 200 in a 64-byte report yields 62, 50
    // in a 10-byte report yields 8, and a one-byte report yields none: 70 in total.
    EXPECT_EQ(readAll(*port, expected.size()), expected);
    // The short limit is used because nothing more must arrive.
    EXPECT_EQ(readAll(*port, 1, std::chrono::seconds(1)), Bytes{});
}

TEST_F(HidFixture, PartialReadsAndFlush)
{
    auto ostrel = openPort("/dev/hidraw0");
    auto generic = openPort("/dev/hidraw1", 0x0020);
    ASSERT_TRUE(ostrel && generic);
    EXPECT_STREQ(generic->getName(), "GenericHID");
    // Both devices get the same five-byte report, so the two drivers differ only in how they
    // handle it.
    for (auto& [path, state] : states)
        state->push(report(Bytes{1, 2, 3, 4, 5}, 5));
    for (auto* port : {ostrel.get(), generic.get()}) {
        auto* driver = static_cast<HidReportDriver*>(static_cast<UsbPort*>(port)->getDriver());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits until the driver's reading thread has queued all five bytes, so the partial read
        // that follows is deterministic.
        while (driver->queuedBytes() < 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::uint8_t buf[3];
        std::uint32_t count = 0;
        ASSERT_TRUE(port->read(buf, 3, &count));
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(driver->queuedBytes(), 2u);
        port->resetReceive();
        // resetReceive empties OstrelDriver's queue but leaves GenericHID's two bytes queued.
        EXPECT_EQ(driver->queuedBytes(), port == ostrel.get() ? 0u : 2u) << port->getName();
    }
}

TEST_F(HidFixture, EmptyReadWaitsAboutTenMilliseconds)
{
    auto port = openPort("/dev/hidraw0");
    ASSERT_TRUE(port);
    std::uint8_t buf[8];
    std::uint32_t count = 99;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port->read(buf, sizeof(buf), &count));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count, 0u);
    // An empty read waits about 10 ms. The 9 ms floor allows for clock granularity and the 500 ms
    // ceiling for a loaded machine.
    EXPECT_GE(waited, std::chrono::milliseconds(9));
    EXPECT_LT(waited, std::chrono::milliseconds(500));
}

TEST_F(HidFixture, ShortOrFailedReportWriteFailsTheWrite)
{
    auto port = openPort("/dev/hidraw0");
    ASSERT_TRUE(port);
    auto& state = *states["/dev/hidraw0"];
    // Every report write comes back one byte short, so the first of the three reports already
    // fails.
    state.shortWriteBy = 1;
    const Bytes data = payloadBytes(130);
    std::uint32_t written = 99;
    EXPECT_FALSE(port->write(data.data(), 130, &written));
    // On this failure the count is set to 0, whereas the serial port leaves its count untouched.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(state.written().size(), 1u) << "nothing more after the short report";
}

TEST_F(HidFixture, ReadFailureIsReportedOnceThenReadsAreEmpty)
{
    auto port = openPort("/dev/hidraw0");
    ASSERT_TRUE(port);
    states["/dev/hidraw0"]->unplug();
    std::uint8_t buf[8];
    std::uint32_t count = 0;
    bool failed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads may still succeed until the reading thread meets the unplugged device, so the loop
    // polls until the first failure.
    while (!failed && std::chrono::steady_clock::now() < deadline)
        failed = !port->read(buf, sizeof(buf), &count);
    ASSERT_TRUE(failed);
    // The failure is reported only once; after it, reads succeed and return nothing.
    EXPECT_TRUE(port->read(buf, sizeof(buf), &count));
    EXPECT_EQ(count, 0u);
}

TEST_F(HidFixture, IdleReaderSleepsInTheBackEnd)
{
    auto port = openPort("/dev/hidraw0");
    ASSERT_TRUE(port);
    auto& state = *states["/dev/hidraw0"];
    state.push(report(Bytes{1}, 1)); // recent traffic used to make the reader spin
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Each read waits up to 100 ms for a report: about 5 calls, never thousands.
    EXPECT_LE(state.reads.load(), 12);
}

namespace
{
class TimedUsbPort : public UsbPort
{
  public:
    using UsbPort::UsbPort;
    double elapsed = 0.0;
    int productQueries = 0;

  protected:
    // Returns the time the test sets, so the alive check can be driven without waiting.
    double aliveElapsed() override { return elapsed; }
};
} // namespace

TEST_F(HidFixture, AliveCheckAsksTheDeviceOnlyAfterThreeQuietSeconds)
{
    auto state = backend->add("/dev/hidraw0", kVid, kPid, 1);
    UsbPortInfo info(PORT_TYPE_USB_HID, kVid, kPid);
    info.path = "/dev/hidraw0";
    // The port is built directly on an OstrelDriver instead of going through createPort.
    TimedUsbPort port(OstrelDriver::create(&info, host.get()), &info);
    state->unplug(); // any device access would now fail

    const struct {
        double elapsed;
        bool alive;
    } cases[] = {{0.0, true}, {2.999, true}, {3.0, false}, {10.0, false}};
    for (const auto& c : cases) {
        port.elapsed = c.elapsed;
        EXPECT_EQ(port.isAlive(), c.alive) << c.elapsed;
    }
}

TEST_F(HidFixture, AliveCheckSucceedsWhileTheDeviceAnswers)
{
    auto state = backend->add("/dev/hidraw0", kVid, kPid, 1);
    UsbPortInfo info(PORT_TYPE_USB_HID, kVid, kPid);
    info.path = "/dev/hidraw0";
    TimedUsbPort port(OstrelDriver::create(&info, host.get()), &info);
    // Past the 3 s threshold the device is queried, and a present device keeps the port alive.
    port.elapsed = 5.0;
    EXPECT_TRUE(port.isAlive());
}

// ---------------------------------------------------------------------------------------------
// CDC host

namespace
{

struct CdcFixture : ::testing::Test {
    void SetUp() override
    {
        registerDrivers();
        // Only OstrelDriver is matched here; BulkDriver is built by hand in its own test.
        UsbDriverFactory::appInstance()->addDriverMatch(rule("OstrelDriver", "0x1493", "0x0010"));
        backend = std::make_shared<FakeUsbBackend>();
        host = std::make_unique<UsbCdcHost>(backend);
    }
    std::shared_ptr<FakeUsbBackend> backend;
    std::unique_ptr<UsbCdcHost> host;
};

// A plain bulk driver: the base behaviour (configure claims, 64-byte chunks).
class BulkDriver : public UsbDriver
{
  public:
    using UsbDriver::UsbDriver;
    // Only the name is overridden, so configure, write and read are the UsbDriver base versions.
    const char* getDriverName() override { return "Bulk"; }
};

} // namespace

TEST_F(CdcFixture, EnumerationDescribesBusAndAddressAndHoldsOneReference)
{
    FakeUsbDevice* watch = backend->add(kVid, kPid, 3, 9);
    // This device matches no rule, so it is neither offered nor referenced.
    FakeUsbDevice* other = backend->add(0x0403, 0x6001, 3, 4);
    {
        PortInfoArray ports;
        host->getAvailablePorts(ports);
        ASSERT_EQ(ports.size(), 1u);
        const auto& info = static_cast<UsbPortInfo&>(*ports[0]);
        EXPECT_EQ(info.getPortType(), PORT_TYPE_USB_CDC);
        EXPECT_EQ(info.portBus, 3);
        EXPECT_EQ(info.portBusLocation, 9);
        // The listed info holds one reference to its device. Destroying the list at the end of the
        // block releases it.
        EXPECT_EQ(backend->refs(watch), 1);
        EXPECT_EQ(backend->refs(other), 0);
    }
    EXPECT_EQ(backend->refs(watch), 0);
}

TEST_F(CdcFixture, ReportDriverDetachesTheKernelDriverWhileOpen)
{
    FakeUsbDevice* watch = backend->add(kVid, kPid, 1, 2);
    PortInfoArray ports;
    host->getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    {
        auto port = host->createPort(ports[0].get());
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->configure());
        EXPECT_EQ(static_cast<UsbPort&>(*port).getProductName(), "Bridge");
        // While the configured port exists, the kernel driver is expected to be detached from the
        // device.
        EXPECT_FALSE(backend->snapshot(watch).kernelDriverBound);

        const Bytes data = payloadBytes(130);
        std::uint32_t written = 0;
        ASSERT_TRUE(port->write(data.data(), 130, &written));
        EXPECT_EQ(written, 130u);
        const auto out = backend->snapshot(watch).outTransfers;
        ASSERT_EQ(out.size(), 3u);
        // The same 62-byte report framing as the HID host, sent to endpoint 0x02 as 64-byte bulk
        // transfers.
        const std::uint8_t lengths[] = {62, 62, 6};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(out[i].first, 0x02);
            ASSERT_EQ(out[i].second.size(), 64u);
            EXPECT_EQ(out[i].second[1], lengths[i]);
        }
        for (unsigned t : backend->snapshot(watch).bulkTimeouts)
            EXPECT_GT(t, 0u) << "no bulk transfer waits without limit";

        backend->pushIn(watch, report(Bytes(data.begin(), data.begin() + 62), 62));
        backend->pushIn(watch, report(Bytes(data.begin() + 62, data.begin() + 124), 62));
        backend->pushIn(watch, report(Bytes(data.begin() + 124, data.end()), 6));
        EXPECT_EQ(readAll(*port, 130), data);
    }
    // Leaving the block destroys the port. That must rebind the kernel driver and close every
    // handle.
    const auto after = backend->snapshot(watch);
    EXPECT_TRUE(after.kernelDriverBound) << "the kernel driver is back once the port is gone";
    EXPECT_EQ(backend->openHandles, 0);
}

TEST_F(CdcFixture, ControlTransfersHaveAFiniteTimeout)
{
    FakeUsbDevice* watch = backend->add(kVid, kPid, 1, 2);
    void* handle = nullptr;
    ASSERT_EQ(host->openDevice(watch, &handle, nullptr), 0);
    std::uint8_t data[4] = {};
    EXPECT_EQ(host->sendControlData(handle, 1, 2, 3, data, 4), 4);
    EXPECT_EQ(host->readControlData(handle, 1, 2, 3, data, 4), 4);
    // Exactly one timeout is recorded per control transfer, and each equals the host's fixed
    // constant.
    const auto timeouts = backend->snapshot(watch).controlTimeouts;
    ASSERT_EQ(timeouts.size(), 2u);
    for (unsigned t : timeouts)
        EXPECT_EQ(t, UsbCdcHost::kControlTimeoutMs);
    host->closeDevice(handle);
}

TEST_F(CdcFixture, BulkDriverWritesChunksOf64AndFailsOnAShortOne)
{
    FakeUsbDevice* watch = backend->add(kVid, kPid, 1, 2);
    UsbPortInfo info(PORT_TYPE_USB_CDC, kVid, kPid);
    // The info is built by hand with the host's reference callbacks, so the driver can open the
    // device without enumeration.
    info.driverData = UsbDriverData(watch, &UsbCdcHost::releaseRefCB, &UsbCdcHost::addRefCB, host.get());
    BulkDriver driver(&info, host.get());
    ASSERT_TRUE(driver.configure());
    const Bytes data = payloadBytes(130);
    std::uint32_t written = 0;
    ASSERT_TRUE(driver.write(data.data(), 130, &written));
    EXPECT_EQ(written, 130u);
    const auto out = backend->snapshot(watch).outTransfers;
    // The base driver sends raw 64-byte chunks to endpoint 0x01 with no report header: 130 gives
    // 64, 64, 2.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].first, 0x01);
    EXPECT_EQ(out[0].second.size(), 64u);
    EXPECT_EQ(out[2].second.size(), 2u);

    // After unplugging, the first chunk fails and written is set to 0.
    backend->unplug(watch);
    EXPECT_FALSE(driver.write(data.data(), 130, &written));
    EXPECT_EQ(written, 0u);
}

TEST_F(CdcFixture, OpeningAnUnpluggedDeviceGivesNoPort)
{
    FakeUsbDevice* watch = backend->add(kVid, kPid, 1, 2);
    PortInfoArray ports;
    host->getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    backend->unplug(watch);
    // Listing took a reference, but the unplugged device can no longer be opened, so no port
    // results.
    EXPECT_EQ(host->createPort(ports[0].get()), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The real libraries on this machine: enumeration runs and finds nothing.

TEST(UsbRealLibraries, EnumerationRunsAndFindsNothing)
{
    registerDrivers();
    // A vendor id no device carries: every attached device is enumerated and refused.
    UsbDriverFactory::appInstance()->addDriverMatch(rule("OstrelDriver", "0xfffe"));
    // Default-constructed hosts use the system's HID and USB libraries rather than a fake back
    // end.
    UsbHidHost hid;
    UsbCdcHost cdc;
    PortInfoArray ports;
    hid.getAvailablePorts(ports);
    cdc.getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());
    // poll runs once on each host after enumeration; nothing about its result is checked.
    hid.poll();
    cdc.poll();
}
