// The port manager's registry and discovery pass, and the device manager's worker: devices
// found and lost, ports without a device, silent serial devices, halting, and a pass that
// throws.
#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/DuraridevInitialize.h"
#include "Device/Matcher/DeviceMatcher.h"
#include "Duraridev/PortManager.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/ProtocolFactory.h"
#include "tests/Device/manager_fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace DiscoveryTest;
using Duraridev::PortManager;

namespace
{

bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    // Polls every 5 ms until the limit passes. It checks once more after the deadline, so a
    // condition that becomes true at the last moment still counts.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// ---- port manager ----

struct LostRecord {
    std::vector<Duraridev::IPort*> ports;
    std::vector<bool> hadRecord;
};
void recordLost(const std::shared_ptr<Duraridev::IPort>& port, void* context)
{
    auto* record = static_cast<LostRecord*>(context);
    record->ports.push_back(port.get());
    // Records whether the lost port still had an open-port record when the callback ran. The pass
    // test expects true, so the callback comes before the record is removed.
    bool open = false;
    for (const auto& o : PortManager::appInstance()->getOpenPorts())
        open = open || o->port == port;
    record->hadRecord.push_back(open);
}

TEST(PortManagerTest, HostRegistry)
{
    startLogCapture();
    auto* pm = PortManager::appInstance();
    struct Case {
        const char* name;
        Duraridev::PortType type;
    } names[] = {{"SERIAL", Duraridev::PORT_TYPE_SERIAL},
                 {"CDC", Duraridev::PORT_TYPE_USB_CDC},
                 {"HID", Duraridev::PORT_TYPE_USB_HID},
                 {"NETWORK", Duraridev::PORT_TYPE_NETWORK},
                 {"NETWORK_SERVER", Duraridev::PORT_TYPE_NETWORK_SERVER},
                 {"PROXY", Duraridev::PORT_TYPE_PROXY},
                 {"BLE_CENTRAL", Duraridev::PORT_TYPE_BLE_CENTRAL},
                 {"BLE_PERIPHERAL", Duraridev::PORT_TYPE_BLE_PERIPHERAL},
                 {"serial", Duraridev::PORT_TYPE_UNKNOWN},
                 {"", Duraridev::PORT_TYPE_UNKNOWN}};
    // Name lookup is case-sensitive: "serial" and the empty string both give PORT_TYPE_UNKNOWN.
    for (const auto& c : names)
        EXPECT_EQ(PortManager::portHostNameToType(c.name), c.type) << c.name;

    EXPECT_TRUE(pm->isEventingSupported());
    auto fake = std::make_shared<FakePortHost>(Duraridev::PORT_TYPE_SERIAL);
    pm->addPortHost(fake);
    pm->addPortHost("SERIAL");
    EXPECT_TRUE(logged("PortManager::addPortHost: No port host for type 1"));
    pm->addPortHost("PROXY");
    pm->addPortHost("nothing");
    // Adding by name "SERIAL" (which logs that no host exists for the type), "PROXY" and an
    // unknown name leaves the registry at the one fake host.
    EXPECT_EQ(pm->getPortHosts().size(), 1u);
    auto second = std::make_shared<FakePortHost>(Duraridev::PORT_TYPE_SERIAL);
    pm->addPortHost(second);
    EXPECT_EQ(pm->getPortHost("SERIAL"), fake);
    // The empty registry reported eventing support. With the fake host, which reports none, the
    // manager reports none too.
    EXPECT_FALSE(pm->isEventingSupported());
    pm->removePortHost(Duraridev::PORT_TYPE_SERIAL);
    // With two serial hosts, lookup returns the first one added. Removing by type drops that first
    // host and leaves the second.
    EXPECT_EQ(pm->getPortHost(Duraridev::PORT_TYPE_SERIAL), second);
    pm->removePortHost(std::shared_ptr<Duraridev::PortHost>(second));
    EXPECT_TRUE(pm->getPortHosts().empty());
}

TEST(PortManagerTest, PassOpensNewReportsLostAndRetriesFailures)
{
    startLogCapture();
    auto* pm = PortManager::appInstance();
    auto host = std::make_shared<FakePortHost>(Duraridev::PORT_TYPE_SERIAL);
    pm->addPortHost(host);
    LostRecord lost;
    pm->setPortLostCallback(&recordLost, &lost);

    host->list(Duraridev::PORT_TYPE_SERIAL, "a", tree({{"type", "serial"}}));
    host->list(Duraridev::PORT_TYPE_SERIAL, "b", tree({{"type", "serial"}}));
    EXPECT_EQ(pm->getNewPortsAndCleanup().size(), 2u);
    EXPECT_TRUE(pm->getNewPortsAndCleanup().empty()); // same descriptions: nothing new, nothing lost
    EXPECT_TRUE(lost.ports.empty());

    // "a" goes away: reported before its record goes and before its host deletes it.
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        // The host's mutex is taken because the fake host's lists are shared with anything
        // enumerating them.
        host->listed.erase(host->listed.begin());
    }
    // Open ports are kept in opening order, so index 0 is "a", read before the pass that loses it.
    Duraridev::IPort* a = pm->getOpenPorts()[0]->port.get();
    EXPECT_TRUE(pm->getNewPortsAndCleanup().empty());
    ASSERT_EQ(lost.ports.size(), 1u);
    EXPECT_EQ(lost.ports[0], a);
    EXPECT_TRUE(lost.hadRecord[0]);
    EXPECT_EQ(host->deleted, 1);
    EXPECT_EQ(pm->getOpenPorts().size(), 1u);

    // A port that fails to open leaves no record and is tried again.
    host->openResult = false;
    host->list(Duraridev::PORT_TYPE_SERIAL, "c", tree({{"type", "serial"}}));
    // The port that fails to open is not returned as new and leaves no record, so the next pass,
    // with opening allowed again, returns it.
    EXPECT_TRUE(pm->getNewPortsAndCleanup().empty());
    EXPECT_TRUE(logged("PortManager openPort() failed"));
    host->openResult = true;
    EXPECT_EQ(pm->getNewPortsAndCleanup().size(), 1u);

    // A port closed while still listed is new again in the next pass.
    pm->closePort(pm->getOpenPorts()[0]->port.get());
    EXPECT_EQ(pm->getNewPortsAndCleanup().size(), 1u);

    // reset reports every open port lost, in opening order, and forgets hosts and callback.
    lost = LostRecord();
    // By now "b" and the reopened "c" are open, so exactly two ports are reported lost.
    pm->reset();
    EXPECT_EQ(lost.ports.size(), 2u);
    EXPECT_TRUE(pm->getOpenPorts().empty());
    EXPECT_TRUE(pm->getPortHosts().empty());
    EXPECT_FALSE(logged("Failed to close all ports"));
}

TEST(PortManagerTest, HostThatThrowsLeavesThePassUntouched)
{
    auto* pm = PortManager::appInstance();
    auto host = std::make_shared<FakePortHost>(Duraridev::PORT_TYPE_SERIAL);
    pm->addPortHost(host);
    host->list(Duraridev::PORT_TYPE_SERIAL, "a", tree({}));
    EXPECT_EQ(pm->getNewPortsAndCleanup().size(), 1u);
    host->throwNext = true;
    // The exception reaches the caller. The open port's record survives and nothing is deleted, so
    // the failed pass is not taken as every port disappearing.
    EXPECT_THROW(pm->getNewPortsAndCleanup(), std::runtime_error);
    EXPECT_EQ(pm->getOpenPorts().size(), 1u);
    EXPECT_EQ(host->deleted, 0);
}

// ---- device manager ----

struct ManagerEvents {
    std::mutex mutex;
    std::vector<std::shared_ptr<EndDevice>> found;
    std::vector<std::shared_ptr<EndDevice>> lost;
    std::atomic<bool> listLockFree{true};
};
void recordFound(void* context, std::shared_ptr<EndDevice> device)
{
    auto* events = static_cast<ManagerEvents*>(context);
    std::lock_guard<std::mutex> lock(events->mutex);
    events->found.push_back(device);
}
void recordLost(void* context, std::shared_ptr<EndDevice> device)
{
    auto* events = static_cast<ManagerEvents*>(context);
    std::lock_guard<std::mutex> lock(events->mutex);
    events->lost.push_back(device);
}

class DeviceManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Each test gets a fresh log capture, default identity, and registered protocol and device
        // type. The inline mapping declares one device, "Watch" of type Fake, on a SERIAL port
        // matching type=serial. Its ProtocolHost matches device=Watch and uses the FixedFrame
        // protocol. Passes run every 10 ms.
        startLogCapture();
        identity() = FakeIdentity();
        Duraridev::ProtocolAdder<Duraridev::FixedFrameProtocol>();
        DeviceAdder<FakeDevice>("Fake");
        host = std::make_shared<FakePortHost>(Duraridev::PORT_TYPE_SERIAL);
        PortManager::appInstance()->addPortHost(host);
        std::istringstream mapping(
            "<devices><device name=\"Watch\" type=\"Fake\"><port type=\"SERIAL\"><match><type>serial</type>"
            "</match></port><host type=\"ProtocolHost\"><match><device>Watch</device></match></host>"
            "<protocols><protocol type=\"FixedFrame\"/></protocols></device></devices>");
        manager()->init(mapping);
        manager()->setPassInterval(std::chrono::milliseconds(10));
        manager()->setDeviceFoundCallback(&recordFound, &events);
        manager()->setDeviceLostCallback(&recordLost, &events);
    }
    // The managers are process-wide, so the reset keeps a test's devices and worker from leaking
    // into the next test.
    void TearDown() override { manager()->reset(); }

    static DeviceManager* manager() { return DeviceManager::appInstance(); }
    std::size_t foundCount()
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        return events.found.size();
    }
    std::size_t lostCount()
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        return events.lost.size();
    }
    // The manager's worker appends to `events` under its mutex while it runs: a device found or
    // lost again may grow the vectors while the test looks at the first.
    std::shared_ptr<EndDevice> foundDevice(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        return events.found.at(i);
    }
    std::shared_ptr<EndDevice> lostDevice(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        return events.lost.at(i);
    }

    std::shared_ptr<FakePortHost> host;
    ManagerEvents events;
};

TEST_F(DeviceManagerTest, FoundThenLostWhenThePortGoes)
{
    manager()->start();
    // The second start adds no worker; the start message is logged once.
    manager()->start(); // one worker
    host->list(Duraridev::PORT_TYPE_SERIAL, "a", tree({{"type", "serial"}}));
    ASSERT_TRUE(waitFor([&] { return foundCount() == 1; }));
    EXPECT_EQ(foundDevice(0)->getFriendlyName(), "Watch");
    EXPECT_EQ(static_cast<FakeDevice*>(foundDevice(0).get())->started.load(), 1);
    EXPECT_TRUE(manager()->hasActiveDevice(foundDevice(0)));
    EXPECT_EQ(loggedCount("DeviceManager: starting worker thread"), 1);

    host->unlistAll();
    ASSERT_TRUE(waitFor([&] { return lostCount() == 1; }));
    EXPECT_EQ(lostDevice(0), foundDevice(0));
    EXPECT_TRUE(waitFor([&] { return manager()->getActiveDevices().empty(); }));
    // The host let go of the port and the stack above the port is cut.
    EXPECT_EQ(lostDevice(0)->getHost()->getPort(), nullptr);
    EXPECT_FALSE(host->createdPort(0)->getUpperLayer());
    EXPECT_TRUE(logged("DeviceManager: connection lost for device Watch, closing"));
    manager()->stop();
    EXPECT_TRUE(logged("DeviceManager: worker thread stopped"));
}

TEST_F(DeviceManagerTest, PortWithoutDeviceIsClosedAndRetried)
{
    // "Belt" fails the host match on device=Watch. Each pass then fails to create a device, closes
    // the port and tries again, which at least two failures and two deletions show.
    identity().setName("Belt");
    manager()->start();
    host->list(Duraridev::PORT_TYPE_SERIAL, "a", tree({{"type", "serial"}}));
    // The manager logs the failure before it closes the port: wait for both.
    ASSERT_TRUE(waitFor([&] {
        return loggedCount("DeviceManager: Could not create device for port 0x") >= 2 && host->deleted >= 2;
    }));
    EXPECT_EQ(foundCount(), 0u);
    identity().setName("Watch");
    // Once the name matches again, the next retry on the still-listed port finds the device.
    ASSERT_TRUE(waitFor([&] { return foundCount() == 1; }));
}

TEST_F(DeviceManagerTest, InternalDeviceIsListedButNotReported)
{
    // A device that is not real is kept in the active list but triggers neither the found nor the
    // lost callback.
    identity().real = false;
    manager()->start();
    host->list(Duraridev::PORT_TYPE_SERIAL, "a", tree({{"type", "serial"}}));
    ASSERT_TRUE(waitFor([&] { return logged("DeviceManager: New device found! type=internal "); }));
    EXPECT_EQ(manager()->getActiveDevices().size(), 1u);
    host->unlistAll();
    ASSERT_TRUE(waitFor([&] { return manager()->getActiveDevices().empty(); }));
    EXPECT_EQ(foundCount(), 0u);
    EXPECT_EQ(lostCount(), 0u);
}

TEST_F(DeviceManagerTest, SilentSerialDeviceIsDroppedAndFoundAgain)
{
    manager()->start();
    host->list(Duraridev::PORT_TYPE_SERIAL, "a", tree({{"type", "serial"}}));
    ASSERT_TRUE(waitFor([&] { return foundCount() == 1; }));
    identity().timeouted = true;
    identity().alive = true; // timed out but answering: stays
    // 60 ms is about six passes at 10 ms. A device that has timed out but still answers is not
    // dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(lostCount(), 0u);
    identity().alive = false;
    ASSERT_TRUE(waitFor([&] { return lostCount() >= 1; }));
    // The port stays listed, so the next pass opens it again and finds the device anew.
    identity().timeouted = false;
    ASSERT_TRUE(waitFor([&] { return foundCount() >= 2; }));
    EXPECT_EQ(lostDevice(0), foundDevice(0));
    EXPECT_EQ(lostDevice(0)->getHost()->getPort(), nullptr);
}

TEST_F(DeviceManagerTest, AnExceptionInAPassDoesNotEndTheWorker)
{
    // The first enumeration throws. The worker logs the exception and goes on with later passes.
    host->throwNext = true;
    manager()->start();
    ASSERT_TRUE(
        waitFor([&] { return logged("DeviceManager: exception in discovery pass: enumeration failed"); }));
    host->list(Duraridev::PORT_TYPE_SERIAL, "a", tree({{"type", "serial"}}));
    ASSERT_TRUE(waitFor([&] { return foundCount() == 1; }));
}

TEST_F(DeviceManagerTest, HaltPausesPassesAndStopEndsAHaltedWorker)
{
    manager()->start();
    ASSERT_TRUE(waitFor([&] { return host->passes > 0; }));
    manager()->halt(true);
    // The pause lets any pass already running finish before the count is sampled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int passes = host->passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(host->passes, passes);
    EXPECT_TRUE(logged("DeviceManager: halted device connection thread"));
    manager()->halt(false);
    ASSERT_TRUE(waitFor([&] { return host->passes > passes; }));
    // Stopping a halted worker still ends it.
    manager()->halt(true);
    manager()->stop();
    EXPECT_TRUE(logged("DeviceManager: worker thread stopped"));
}

TEST_F(DeviceManagerTest, ResetReportsDevicesLostAndEmptiesEverything)
{
    manager()->start();
    host->list(Duraridev::PORT_TYPE_SERIAL, "a", tree({{"type", "serial"}}));
    host->list(Duraridev::PORT_TYPE_SERIAL, "b", tree({{"type", "serial"}}));
    ASSERT_TRUE(waitFor([&] { return foundCount() == 2; }));
    // reset reports both devices lost and empties the active list and the matcher's device
    // matches.
    manager()->reset();
    EXPECT_EQ(lostCount(), 2u);
    EXPECT_TRUE(manager()->getActiveDevices().empty());
    EXPECT_FALSE(logged("there are active devices after destruction"));
    EXPECT_TRUE(DeviceMatcher::appInstance()->getDeviceMatches().empty());
}

TEST_F(DeviceManagerTest, EventingHostsPassOncePerDeviceEvent)
{
    manager()->stop(); // never started: nothing happens
    EXPECT_FALSE(logged("DeviceManager: stopping worker thread"));
    host->eventing = true;
    manager()->start();
    // With an eventing host, the worker makes one pass and then waits. Each deviceFound call
    // triggers exactly one more pass.
    ASSERT_TRUE(waitFor([&] { return host->passes == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(host->passes, 1); // waiting for an event
    host->list(Duraridev::PORT_TYPE_SERIAL, "a", tree({{"type", "serial"}}));
    manager()->deviceFound();
    ASSERT_TRUE(waitFor([&] { return foundCount() == 1; }));
    EXPECT_EQ(host->passes, 2);
    EXPECT_TRUE(logged("DeviceManager: deviceEvent()"));
    manager()->stop(); // wakes the waiting worker
    EXPECT_TRUE(logged("DeviceManager: worker thread stopped"));
}

TEST_F(DeviceManagerTest, ListOperations)
{
    DeviceInfoCache cache;
    // A FakeDevice with no host is enough for the list operations, which never use the host.
    std::shared_ptr<EndDevice> d(new FakeDevice(nullptr, cache));
    manager()->addActiveDevice(d);
    // Adding a device twice logs the failed assertion text but still adds it, so the list holds
    // two entries.
    manager()->addActiveDevice(d);
    EXPECT_TRUE(logged("'!hasActiveDevice(device)'"));
    EXPECT_EQ(manager()->getActiveDevices().size(), 2u);
    // closeDevice removes one of the two entries; removeActiveDevice then removes the other.
    manager()->closeDevice(d);
    EXPECT_TRUE(logged("DeviceManager: closing device Watch"));
    EXPECT_EQ(manager()->getActiveDevices().size(), 1u);
    manager()->removeActiveDevice(d);
    EXPECT_FALSE(manager()->hasActiveDevice(d));
    // Passing null to closeDevice or addActiveDevice logs the failed assertion on the parameter
    // name.
    manager()->closeDevice(nullptr);
    EXPECT_TRUE(logged("'endDevice'"));
    manager()->addActiveDevice(nullptr);
    EXPECT_TRUE(logged("'device'"));
}

TEST(DeviceManagerInit, PathFailuresBecomeFatalErrorAndEmptyPathUsesBuiltIn)
{
    startLogCapture();
    // A mapping path that cannot be read is logged and then raised as FatalError.
    EXPECT_THROW(DeviceManager::appInstance()->init(std::string("/nonexistent/Devices.xml")), FatalError);
    EXPECT_TRUE(logged("DeviceManager: using mapping file '/nonexistent/Devices.xml'"));
    EXPECT_TRUE(logged("DeviceManager: Exception catched when reading device mapping:"));

    // The built-in mapping is the shipped config/Devices.xml.
    std::ifstream shipped(std::string(ZIB_SOURCE_DIR) + "/config/Devices.xml");
    std::stringstream text;
    text << shipped.rdbuf();
    EXPECT_EQ(DeviceManager::getBuiltInMapping(), text.str());
    duraridevInitialize();
    // After initialisation, an empty path makes init use the built-in mapping, which fills the
    // matcher's port matches.
    DeviceManager::appInstance()->init(std::string());
    EXPECT_FALSE(DeviceMatcher::appInstance()->getPortMatches().empty());
}

} // namespace
