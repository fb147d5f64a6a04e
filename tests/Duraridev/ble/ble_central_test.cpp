// The central manager on the simulated radio: filters and patterns, scanning, connection and
// GATT discovery, data and notifications, power changes.
#include "BleTestUtil.h"
#include "Duraridev/Port/BLE/CManager.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace Duraridev;
using namespace BleTest;

// Exercises the central manager against the simulated radio, first through pure helpers (LIKE
// matching, the connect filter) and then through SimRadioTest cases that add devices to the radio,
// drive the process-wide CManager::sharedManager() and advance virtual time. The usual path is:
// add a device, set a filter or call connectDevice, then settle() or runFor() so the manager's
// queued work and the radio's delayed events run. Only after that are connect requests, handles,
// buffered notification bytes, status codes and wake counters checked. The manager, the discovery
// record and the wake counters are shared state within the process. The fixture's SetUp must
// install the radio before sharedManager() is first called.
TEST(BleLikeMatch, WildcardsMatchTheWholeName)
{
    // Each row pairs a name with a pattern. The cases show that '*' spans any run, including an
    // empty one, and '?' takes exactly one character. Matching is case-sensitive and must cover
    // the whole text: "Devices" fails "Dev?ce" because the trailing 's' is left over, and "" fails
    // "?".
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"Device", "Dev*", true}, {"Device", "Dev?ce", true}, {"Devices", "Dev?ce", false},
        {"Dev", "Dev*", true},    {"device", "Dev*", false},  {"Watch 2", "*2", true},
        {"", "*", true},          {"", "?", false},           {"abc", "a*b*c", true},
        {"axbxc", "a*c", true},   {"abc", "abcd", false},     {"Dxx", "D??", true},
    };
    // The streamed text names the failing row, which a loop of EXPECTs would not otherwise show.
    for (const auto& c : cases)
        EXPECT_EQ(likeMatch(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
}

TEST(BleConnectFilter, IdentifiersNamesAndServices)
{
    // A fresh filter is unset. A non-identifier string becomes a name filter, while an identifier
    // switches to id filtering and clears the name, so name() returns "".
    ConnectFilter f;
    EXPECT_FALSE(f.isSet());
    f.set("Watch", std::nullopt);
    EXPECT_EQ(f.name(), "Watch");
    EXPECT_TRUE(f.isSet());
    EXPECT_FALSE(f.isIdFiltering());
    f.set(kDeviceA, std::nullopt);
    EXPECT_EQ(f.name(), "");
    EXPECT_TRUE(f.isIdFiltering());
    // B is added with the service, but A is still wanted without one, so the scan cannot be
    // narrowed.
    f.set(kDeviceB, std::string(NspGatt::kServiceUuid));
    EXPECT_TRUE(f.getServicesToScan().empty()); // one wanted device without a service: scan all
    // Removing an identifier that is not listed, or nullopt, gives 99. Removing A gives 0 and
    // leaves only B, whose service then becomes the scan list in upper case.
    EXPECT_EQ(f.remove(kDeviceC), 99);
    EXPECT_EQ(f.remove(std::nullopt), 99);
    EXPECT_EQ(f.remove(kDeviceA), 0);
    EXPECT_EQ(f.getServicesToScan(), std::vector<std::string>{upper(NspGatt::kServiceUuid)});
    // An empty name clears the filter, so isSet() is false again.
    f.set("", std::nullopt);
    EXPECT_FALSE(f.isSet());
}

TEST_F(SimRadioTest, NameFilterMatchesWhenIdentifiersDoNot)
{
    // sharedManager() runs after SetUp has installed the simulated radio, so the manager works on
    // it.
    auto cm = CManager::sharedManager();
    auto dev = sim->addDevice(nspDevice(kDeviceA, "Watch"));
    cm->filter().set(kDeviceB, std::nullopt);
    EXPECT_FALSE(cm->filter().isMatch(dev));
    cm->filter().set("Watch", std::nullopt);
    EXPECT_TRUE(cm->filter().isMatch(dev)); // identifier list without A, name equal
    // A null peripheral never matches, whatever the filter holds.
    EXPECT_FALSE(cm->filter().isMatch(nullptr));
}

TEST_F(SimRadioTest, GattServerOptionFollowsTheFirstMatchingConfigWithTheOption)
{
    auto cm = CManager::sharedManager();
    // "Device" matches both patterns, and the second one carries the option, so it gets true.
    // "Devices" matches only "Dev*", which lacks the option, so it gets false. A device with no
    // name at all gets false.
    cm->addConnectConfig("Dev*", false);
    cm->addConnectConfig("Dev?ce", true);
    EXPECT_TRUE(cm->hasGattServerOption(sim->addDevice(nspDevice(kDeviceA, "Device"))));
    EXPECT_FALSE(cm->hasGattServerOption(sim->addDevice(nspDevice(kDeviceB, "Devices"))));
    auto unnamed = nspDevice(kDeviceC, "");
    unnamed.name.reset();
    EXPECT_FALSE(cm->hasGattServerOption(sim->addDevice(unnamed)));
}

namespace
{
// One record per discovery report. Only the advertisement's size is kept, since the test checks
// just that it is empty.
struct Discovered {
    int handle;
    std::string id, name;
    int rssi;
    std::size_t advBytes;
};
// The callback and the test's check both take this lock before touching gDiscovered.
std::mutex gDiscoveredMutex;
std::vector<Discovered> gDiscovered;
// The user pointer is not used. Each call appends one record under the lock.
void onDiscovered(void*, int handle, const std::string& id, const std::string& name, int rssi,
                  const std::vector<std::uint8_t>& adv)
{
    std::lock_guard<std::mutex> lock(gDiscoveredMutex);
    gDiscovered.push_back({handle, id, name, rssi, adv.size()});
}
} // namespace

TEST_F(SimRadioTest, ScanReportsNamedDevicesAndConnectsOnlyWantedOnes)
{
    auto cm = CManager::sharedManager();
    cm->setDeviceDiscoveredCallback(&onDiscovered, nullptr);
    auto unnamedConfig = nspDevice(kDeviceC, "");
    unnamedConfig.name.reset();
    auto unnamed = sim->addDevice(unnamedConfig);
    auto other = sim->addDevice(nspDevice(kDeviceB, "Other"));
    auto wanted = sim->addDevice(nspDevice(kDeviceA, "Watch"));
    cm->filter().set("Watch", std::nullopt);
    // With only a name filter, the scan is started without a service limit, which scanServices()
    // later confirms is empty.
    cm->startScan(std::nullopt);
    // Five virtual seconds let discovery, the name match and the resulting connect run.
    runFor(5.0);
    EXPECT_TRUE(cm->isScanning());
    EXPECT_TRUE(sim->scanServices().empty());
    {
        std::lock_guard<std::mutex> lock(gDiscoveredMutex);
        // Two reports, not three: the device without a name (C) is never reported. Each report
        // carries handle -1 and no advertisement bytes. Only the "Watch" device is asked to
        // connect, once, and one wake-up follows.
        ASSERT_EQ(gDiscovered.size(), 2u);
        for (const auto& d : gDiscovered) {
            EXPECT_EQ(d.handle, -1);
            EXPECT_EQ(d.advBytes, 0u);
            EXPECT_NE(d.id, kDeviceC);
        }
    }
    EXPECT_EQ(unnamed->connectRequests(), 0);
    EXPECT_EQ(other->connectRequests(), 0);
    EXPECT_EQ(wanted->connectRequests(), 1);
    EXPECT_EQ(cm->getGattClientUserHandles().size(), 1u);
    EXPECT_EQ(foundWakes().load(), 1);
}

TEST_F(SimRadioTest, ScanIsLimitedToTheWantedServices)
{
    auto cm = CManager::sharedManager();
    cm->filter().set(kDeviceA, std::string(NspGatt::kServiceUuid));
    // The string given to startScan does not decide the scan list. The filter's wanted service
    // does, in upper case.
    cm->startScan(std::string("ignored"));
    settle();
    EXPECT_EQ(sim->scanServices(), std::vector<std::string>{upper(NspGatt::kServiceUuid)});
    // A stopped scan is started again by the next power-on.
    cm->stopScan();
    EXPECT_FALSE(cm->isScanning());
    sim->setCentralState(Ble::kStatePoweredOff);
    settle();
    sim->setCentralState(Ble::kStatePoweredOn);
    settle();
    EXPECT_TRUE(cm->isScanning());
    // Two starts: the first scan, and the one the power-on restarts after stopScan.
    EXPECT_EQ(sim->scanStarts(), 2);
}

TEST_F(SimRadioTest, ConnectDeviceStatusTable)
{
    auto cm = CManager::sharedManager();
    sim->addDevice(nspDevice(kDeviceA, "Watch"));
    // An empty identifier gives 3 and leaves the filter unset.
    EXPECT_EQ(cm->connectDevice(""), 3);
    EXPECT_FALSE(cm->filter().isSet());
    EXPECT_EQ(cm->connectDevice(kDeviceB), 3); // not known to the platform
    EXPECT_FALSE(cm->filter().isIdFiltering());
    // A name also gives 3, but it stays in the filter as a name for a later scan.
    EXPECT_EQ(cm->connectDevice("Watch"), 3); // a name: connected later, when a scan finds it
    EXPECT_EQ(cm->filter().name(), "Watch");
    sim->setCentralState(Ble::kStatePoweredOff);
    settle();
    // With the radio powered off, even a known device gives 1.
    EXPECT_EQ(cm->connectDevice(kDeviceA), 1);
}

TEST_F(SimRadioTest, ConnectDeviceConnectsAndChecksTheService)
{
    // Captures the log so the test can look for the write characteristic's discovery line.
    TestSupport::LogCapture log;
    auto cm = CManager::sharedManager();
    auto dev = sim->addDevice(nspDevice(kDeviceA, "Watch"));
    // Gives 0 once connected. settle() then runs the follow-up work, and one user handle (1 or
    // more) maps both ways to the device.
    EXPECT_EQ(cm->connectDevice(kDeviceA), 0);
    settle();
    ASSERT_EQ(cm->getGattClientUserHandles().size(), 1u);
    const int handle = cm->getGattClientUserHandles()[0];
    EXPECT_GE(handle, 1);
    EXPECT_EQ(cm->getPeripheralUsingGattClient(handle), dev);
    EXPECT_EQ(cm->getHandleForPeripheral(dev), handle);
    // With the wanted device connected, connectionAllowed() reports false.
    EXPECT_FALSE(cm->connectionAllowed());
    // Waiting connect of the connected device: 0 without asking the platform.
    const int requests = dev->connectRequests();
    EXPECT_EQ(cm->connectPeripheral(dev, false), 0);
    EXPECT_EQ(dev->connectRequests(), requests);
    EXPECT_TRUE(log.contains("CentralManager: Characteristic found UUID: " + upper(NspGatt::kWriteCharUuid)));
}

TEST_F(SimRadioTest, ConnectWhoseCheckOutlastsTenSecondsTimesOut)
{
    TestSupport::LogCapture log;
    auto cm = CManager::sharedManager();
    auto config = nspDevice(kDeviceA, "Watch");
    // 1 s pause + 4.9 s service discovery + characteristic discovery that never ends.
    config.serviceDiscoveryDelay = 4.9;
    config.characteristicDiscoveryDelay.reset();
    auto dev = sim->addDevice(config);
    // The 1 s pause, the 4.9 s service discovery and a characteristic discovery that never ends
    // pass the ten-second limit.
    EXPECT_EQ(cm->connectDevice(kDeviceA), 3);
    // connectDevice saw directConnect fail (the waiting connect gave 16) and dropped the id.
    EXPECT_TRUE(log.contains("CentralManager::connectPeripheral: Connection timeout"));
    EXPECT_TRUE(log.contains("BLE Central operation connectPeripheral timeout"));
    EXPECT_FALSE(cm->filter().isIdFiltering());
    // The timed-out connect asks the device to cancel at least once.
    EXPECT_GE(dev->cancelRequests(), 1);
    // Ten more virtual seconds show that no handle was left behind by the abandoned connection.
    runFor(10.0);
    EXPECT_TRUE(cm->getGattClientUserHandles().empty());
}

TEST_F(SimRadioTest, TheFirstStateIsSeenOnlyOnceTheManagerHasHandledIt)
{
    // (Bluetooth is off, so that making the platform manager starts nothing on this thread.)
    sim->setCentralState(Ble::kStatePoweredOff);
    // Holds the manager's thread for 50 ms at the last line of its state handling, on the first
    // matching line logged by another thread.
    HeldLogLine hold("CentralManager: Central manager state: Powered Off.");
    auto cm = CManager::sharedManager();
    cm->startScan(std::nullopt); // makes the platform manager; its first state report follows
    ASSERT_TRUE(hold.reached()); // the manager handles the report, held up at its last line
    // Whoever sees the state sees its handling done. Else a connect that saw the power-on could
    // meet the power-on's retrieval of the device it wants half-way, and take the device as
    // connected before its check has ended.
    EXPECT_EQ(cm->managerState(), Ble::kStatePoweredOff);
    EXPECT_TRUE(hold.released());
}

TEST_F(SimRadioTest, ConnectPeripheralTimeoutGives16)
{
    auto cm = CManager::sharedManager();
    auto config = nspDevice(kDeviceA, "Watch");
    config.serviceDiscoveryDelay = 4.9;
    config.characteristicDiscoveryDelay.reset();
    auto dev = sim->addDevice(config);
    // A name-only connectDevice makes the platform manager without connecting. The direct
    // connectPeripheral then waits on virtual time until it gives 16.
    cm->connectDevice("Watch"); // creates the platform manager, name filter only
    settle();
    EXPECT_EQ(cm->connectPeripheral(dev, false), 16);
    EXPECT_GE(dev->cancelRequests(), 1);
}

TEST_F(SimRadioTest, DeviceWithoutWriteCharacteristicGives8AndIsLetGo)
{
    auto cm = CManager::sharedManager();
    auto config = nspDevice(kDeviceA, "Watch");
    // Drops the write characteristic, the second one that nspDevice lists, leaving notify only.
    config.services[0].characteristics.pop_back(); // notify only
    auto dev = sim->addDevice(config);
    cm->connectDevice("Watch");
    settle(); // the power-on report has been handled
    // The identifier is set just before the connect, so the test can show it is dropped after the
    // failure.
    cm->filter().set(kDeviceA, std::nullopt);
    EXPECT_EQ(cm->connectPeripheral(dev, false), 8);
    runFor(3.0);
    EXPECT_TRUE(cm->getGattClientUserHandles().empty());
    EXPECT_EQ(dev->state(), Ble::kPeripheralDisconnected); // disconnected, not left hanging
    EXPECT_FALSE(cm->filter().isIdFiltering());            // and not retried without end
    // Exactly one connect request: the failed device is not retried by retrieval or scanning.
    EXPECT_EQ(dev->connectRequests(), 1);
}

TEST_F(SimRadioTest, DisconnectWithoutForgettingReconnectsByRetrieval)
{
    auto cm = CManager::sharedManager();
    auto dev = sim->addDevice(nspDevice(kDeviceA, "Watch"));
    ASSERT_EQ(cm->connectDevice(kDeviceA), 0);
    settle();
    // (The power-on report may have started a retrieval of its own meanwhile.)
    const int requests = dev->connectRequests();
    // A disconnect without forgetting keeps A wanted, so within 3 s the manager reconnects it by
    // retrieval. That adds exactly one request and restores one handle.
    EXPECT_EQ(cm->disconnectPeripheral(dev, false), 0);
    runFor(3.0);
    EXPECT_EQ(dev->connectRequests(), requests + 1);
    EXPECT_EQ(cm->getGattClientUserHandles().size(), 1u);
    // Forgetting removes A from the identifier filter, so no new request follows and no handle
    // remains.
    EXPECT_EQ(cm->disconnectPeripheral(dev, true), 0);
    runFor(3.0);
    EXPECT_EQ(dev->connectRequests(), requests + 1);
    EXPECT_TRUE(cm->getGattClientUserHandles().empty());
    EXPECT_FALSE(cm->filter().isIdFiltering());
}

namespace
{
// Counts every callback in the process. The per-test int behind `user` counts them for one test.
std::atomic<int> gDataCalls{0};
void onData(void* user)
{
    ++gDataCalls;
    *static_cast<int*>(user) += 1;
}
} // namespace

TEST_F(SimRadioTest, NotificationsAreBufferedAndTakenInOrder)
{
    auto cm = CManager::sharedManager();
    auto dev = sim->addDevice(nspDevice(kDeviceA, "Watch"));
    ASSERT_EQ(cm->connectDevice(kDeviceA), 0);
    settle();
    const int handle = cm->getGattClientUserHandles().at(0);
    int user = 0;
    // The callback is registered per handle, so it only fires for this device's data.
    cm->setDataAvailableCallback(handle, &onData, &user);
    ASSERT_EQ(cm->notification(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, dev, true), 0);
    EXPECT_EQ(cm->isNotifying(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, dev), 1);
    // Bytes 0 to 31 are sent as two notifications of 20 and 12. getData joins them: 25 bytes first
    // (0 to 24), then the remaining 7 (25 to 31), then nothing.
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(dev->notify(NspGatt::kNotifyCharUuid, {bytes.begin(), bytes.begin() + 20}));
    ASSERT_TRUE(dev->notify(NspGatt::kNotifyCharUuid, {bytes.begin() + 20, bytes.end()}));
    settle();
    EXPECT_EQ(user, 2); // one call per notification
    // A request for 0 bytes still gives a present but empty vector. An exhausted buffer gives no
    // value at all.
    auto empty = cm->getData(handle, NspGatt::kNotifyCharUuid, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto first = cm->getData(handle, NspGatt::kNotifyCharUuid, 25); // lower case finds it
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 25));
    // The upper-case UUID reaches the same buffer as the lower-case one.
    auto rest = cm->getData(handle, upper(NspGatt::kNotifyCharUuid), 25);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, std::vector<std::uint8_t>(bytes.begin() + 25, bytes.end()));
    EXPECT_FALSE(cm->getData(handle, NspGatt::kNotifyCharUuid, 25));
    // Without a callback the bytes are still kept.
    cm->setDataAvailableCallback(handle, nullptr, nullptr);
    // The 3 bytes wait in the buffer for getData even though no callback is told about them.
    dev->notify(NspGatt::kNotifyCharUuid, {1, 2, 3});
    settle();
    EXPECT_EQ(user, 2);
    EXPECT_EQ(cm->getData(handle, NspGatt::kNotifyCharUuid, 100)->size(), 3u);
}

TEST_F(SimRadioTest, WriteAndNotificationStatusTable)
{
    auto cm = CManager::sharedManager();
    auto config = nspDevice(kDeviceA, "Watch");
    config.services[0].characteristics[0].properties = Ble::kPropIndicate; // indicate only: accepted
    config.services[0].characteristics[1].properties = Ble::kPropWrite;    // with response only
    auto dev = sim->addDevice(config);
    ASSERT_EQ(cm->connectDevice(kDeviceA), 0);
    settle();
    // A write characteristic that only supports writes with a response gives 11 and writes
    // nothing.
    EXPECT_EQ(cm->writeValue(NspGatt::kServiceUuid, NspGatt::kWriteCharUuid, dev, {1}), 11);
    EXPECT_TRUE(dev->writes().empty());
    // A characteristic UUID the device does not have gives 9.
    EXPECT_EQ(cm->writeValue(NspGatt::kServiceUuid, kDeviceC, dev, {1}), 9);
    EXPECT_EQ(cm->notification(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, dev, true), 0);
    EXPECT_EQ(cm->notification(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, dev, false), 0);
    // A notify characteristic that can do neither.
    config.services[0].characteristics[0].properties = Ble::kPropRead;
    // The new config takes effect only after the device is rediscovered. A disconnect without
    // forgetting, plus 3 s, reconnects it so the read-only notify characteristic is seen.
    dev->setConfig(config);
    cm->disconnectPeripheral(dev, false);
    runFor(3.0);
    EXPECT_EQ(cm->notification(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, dev, true), 15);
    // Never confirmed: 16 after 60 s.
    config.services[0].characteristics[0].properties = Ble::kPropNotify;
    config.notifyConfirmDelay.reset();
    dev->setConfig(config);
    cm->disconnectPeripheral(dev, false);
    runFor(3.0);
    // The virtual time before the call shows the wait lasted at least 60 s before giving 16.
    const double before = sim->clock().now();
    EXPECT_EQ(cm->notification(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, dev, true), 16);
    EXPECT_GE(sim->clock().now() - before, 60.0);
    cm->disconnectPeripheral(dev, true);
    settle();
    // After a forgetting disconnect, the characteristic no longer counts as notifying.
    EXPECT_EQ(cm->isNotifying(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, dev), 0);
}

TEST_F(SimRadioTest, ADisconnectionEndsOnlyThatDevicesWait)
{
    auto cm = CManager::sharedManager();
    auto config = nspDevice(kDeviceA, "Watch");
    config.notifyConfirmDelay.reset();
    auto dev = sim->addDevice(config);
    auto other = sim->addDevice(nspDevice(kDeviceB, "Other"));
    ASSERT_EQ(cm->connectDevice(kDeviceA), 0);
    settle();
    {
        // Both threads are tracked before either can let time pass.
        Ble::VirtualClock::Scope scope(sim->clock());
        // The promise holds the test until the helper has entered its clock scope. Time then
        // cannot run ahead before both threads are tracked.
        std::promise<void> tracked;
        std::thread otherDrops([&] {
            // Another device's disconnection report arrives during A's wait.
            Ble::VirtualClock::Scope otherScope(sim->clock());
            tracked.set_value();
            sim->clock().sleepFor(1.0);
            // At virtual second 1, B's disconnection arrives while A's notification wait is
            // running. A's wait still runs to its full 16.
            cm->didDisconnectPeripheral(other, Ble::Error{10, "failed"});
        });
        tracked.get_future().wait();
        EXPECT_EQ(cm->notification(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, dev, true), 16);
        otherDrops.join();
    }
    // A's own disconnection with the link-failed error ends A's wait with 18.
    {
        Ble::VirtualClock::Scope scope(sim->clock());
        std::promise<void> tracked;
        std::thread selfDrops([&] {
            Ble::VirtualClock::Scope selfScope(sim->clock());
            tracked.set_value();
            sim->clock().sleepFor(1.0);
            dev->dropLink(10);
        });
        tracked.get_future().wait();
        EXPECT_EQ(cm->notification(NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid, dev, true), 18);
        selfDrops.join();
    }
}

TEST_F(SimRadioTest, NotificationOfAnUnhandledDeviceIsDropped)
{
    auto cm = CManager::sharedManager();
    auto dev = sim->addDevice(nspDevice(kDeviceA, "Watch"));
    // The value update is fed straight to a device that was never connected. No handle is made and
    // nothing is buffered under handle 1.
    cm->didUpdateValue(dev, NspGatt::kNotifyCharUuid, {1, 2, 3}, std::nullopt);
    EXPECT_TRUE(cm->getGattClientUserHandles().empty());
    EXPECT_FALSE(cm->getData(1, NspGatt::kNotifyCharUuid, 10));
}

TEST_F(SimRadioTest, PowerOffEmptiesTheMapsAndWakesTheDeviceManagerOnce)
{
    TestSupport::LogCapture log;
    auto cm = CManager::sharedManager();
    sim->addDevice(nspDevice(kDeviceA, "Watch"));
    ASSERT_EQ(cm->connectDevice(kDeviceA), 0);
    settle();
    const int handle = cm->getGattClientUserHandles().at(0);
    int user = 0;
    cm->setDataAvailableCallback(handle, &onData, &user);
    // The counter is shared by the whole process, so only the change across the power-off is
    // checked.
    const int lostBefore = lostWakes();
    sim->setCentralState(Ble::kStatePoweredOff);
    settle();
    // Power-off empties the peripheral map and wakes the device manager exactly once.
    EXPECT_TRUE(cm->getPeripheralHandles().empty());
    EXPECT_EQ(lostWakes() - lostBefore, 1);
    EXPECT_TRUE(log.contains("CentralManager: Central manager state: Powered Off."));
    // Back on: the wanted device comes back through retrieval, under a new handle.
    sim->setCentralState(Ble::kStatePoweredOn);
    runFor(3.0);
    ASSERT_EQ(cm->getGattClientUserHandles().size(), 1u);
    // The device comes back through retrieval under a handle different from the one held before
    // power-off.
    EXPECT_NE(cm->getGattClientUserHandles()[0], handle);
}

TEST_F(SimRadioTest, WaitForPowerGivesUpAfter25Polls)
{
    TestSupport::LogCapture log;
    // An Unknown state keeps the manager from ever becoming ready.
    sim->setCentralState(Ble::kStateUnknown);
    auto cm = CManager::sharedManager();
    cm->startScan(std::nullopt);
    settle();
    const double before = sim->clock().now();
    cm->waitUntilManagerReady(5);
    // The wait gives up after 5 virtual seconds, within 0.01, and logs that the manager is not
    // ready.
    EXPECT_NEAR(sim->clock().now() - before, 5.0, 0.01);
    EXPECT_TRUE(log.contains("BLE Central Manager not ready"));
    // A command that never ran counts as ready: no wait.
    const double t = sim->clock().now();
    // A command identifier that never ran counts as ready, so virtual time does not move.
    cm->waitUntilManagerReady(kDeviceC, 10, "x");
    EXPECT_EQ(sim->clock().now(), t);
}

TEST_F(SimRadioTest, RetrievalAsksNothingWhenEveryWantedDeviceIsHeld)
{
    auto cm = CManager::sharedManager();
    sim->addDevice(nspDevice(kDeviceA, "Watch"));
    ASSERT_EQ(cm->connectDevice(kDeviceA), 0);
    settle();
    // A snapshot of the radio's retrieval count. With A already held, retrieveDevices() must add
    // nothing to it.
    const int asked = sim->retrieveRequests();
    cm->retrieveDevices();
    settle();
    EXPECT_EQ(sim->retrieveRequests(), asked);
}

TEST_F(SimRadioTest, SharedManagerIsOneInstanceAcrossThreads)
{
    // Each thread writes only its own slot, and the joins come before any slot is read. All four
    // must see the same instance.
    CManager* seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { seen[i] = CManager::sharedManager(); });
    for (auto& t : threads)
        t.join();
    for (auto* p : seen)
        EXPECT_EQ(p, seen[0]);
}
