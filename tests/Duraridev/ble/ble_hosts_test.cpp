// The two BLE port hosts and their facades on the simulated radio.
#include "BleTestUtil.h"
#include "Duraridev/Port/BLE/BleCentralLibrary.h"
#include "Duraridev/Port/BLE/BleCentralPortHost.h"
#include "Duraridev/Port/BLE/BlePeripheralLibrary.h"
#include "Duraridev/Port/BLE/BlePeripheralPortHost.h"
#include "Duraridev/Port/BLE/CManager.h"
#include "Duraridev/Port/BLE/PManager.h"
#include "Duraridev/PortManager.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

using namespace Duraridev;
using namespace BleTest;
namespace pt = boost::property_tree;

namespace
{
// Each pair is stored with put, so keys such as "gattserver" and "match" become direct children of
// the returned tree.
pt::ptree options(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    pt::ptree tree;
    for (const auto& e : entries)
        tree.put(e.first, e.second);
    return tree;
}
} // namespace

TEST_F(SimRadioTest, PortManagerMakesBothBleHosts)
{
    // The casts check that the port manager builds the concrete host class for each BLE port type,
    // not just a host carrying the right type tag.
    auto central = PortManager::appInstance()->createPortHost(PORT_TYPE_BLE_CENTRAL);
    auto peripheral = PortManager::appInstance()->createPortHost(PORT_TYPE_BLE_PERIPHERAL);
    ASSERT_TRUE(std::dynamic_pointer_cast<BleCentralPortHost>(central));
    ASSERT_TRUE(std::dynamic_pointer_cast<BlePeripheralPortHost>(peripheral));
    EXPECT_EQ(central->getType(), PORT_TYPE_BLE_CENTRAL);
    EXPECT_EQ(peripheral->getType(), PORT_TYPE_BLE_PERIPHERAL);
    EXPECT_TRUE(central->isEventingSupported());
}

TEST_F(SimRadioTest, CentralHostOptions)
{
    BleCentralPortHost host;
    auto cm = CManager::sharedManager();
    auto device = sim->addDevice(nspDevice(kDeviceA, "Dual One"));
    // With empty options no GATT server is started, so the library is not servicing once the radio
    // settles.
    host.setOptions(pt::ptree());
    settle();
    EXPECT_FALSE(host.library()->isServicing());
    host.setOptions(options({{"match", "Dual*"}})); // gattserver false: no option
    EXPECT_FALSE(cm->hasGattServerOption(device));
    // A "gattserver" value that does not parse as a bool behaves like false, and servicing stays
    // off.
    host.setOptions(options({{"gattserver", "not a bool"}}));
    settle();
    EXPECT_FALSE(host.library()->isServicing());
    host.setOptions(options({{"gattserver", "true"}}));
    settle();
    EXPECT_TRUE(host.library()->isServicing());
    EXPECT_FALSE(cm->hasGattServerOption(device)); // no configuration without "match"
    // Only with "gattserver" true together with a "match" pattern does a device whose name fits
    // "Dual*" get the GATT server option. Applying the options again does not publish a second
    // service.
    host.setOptions(options({{"gattserver", "true"}, {"match", "Dual*"}}));
    settle();
    EXPECT_TRUE(cm->hasGattServerOption(device));
    EXPECT_EQ(sim->publishedServices().size(), 1u); // the service was defined once
    EXPECT_EQ(cm->pManager(), PManager::sharedManager());
}

TEST_F(SimRadioTest, CentralHostReadsWritesAndLists)
{
    BleCentralPortHost host;
    PortInfoArray ports;
    host.getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());
    std::uint8_t buffer[8];
    std::uint32_t received = 77, written = 77;
    // A read on an unknown handle fails and leaves received at its sentinel 77.
    EXPECT_FALSE(host.read(5, buffer, sizeof buffer, &received));
    EXPECT_EQ(received, 77u);
    EXPECT_TRUE(host.write(5, buffer, 0, &written)); // nothing to send always succeeds
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(host.write(5, buffer, 1, &written)); // unknown handle: 7 from the server object
    EXPECT_TRUE(host.startScanning("x", true));
    // The power-on report is handled (and may have started the scan, which was asked for): the
    // stop ends any scan, so that the device added next is not found by one while it is connected.
    settle();
    EXPECT_TRUE(host.stopScanning());
    EXPECT_FALSE(sim->isScanning());

    auto dev = sim->addDevice(nspDevice(kDeviceA, "Watch"));
    // Connecting by device identifier yields one listed port, and its handle is used for every
    // later call.
    ASSERT_TRUE(host.connect(kDeviceA));
    settle();
    host.getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    const int handle = std::dynamic_pointer_cast<BtPortInfo>(ports[0])->getDeviceHandle();
    ASSERT_TRUE(host.openDevice(handle));
    EXPECT_TRUE(host.isAlive(handle));
    EXPECT_TRUE(host.write(handle, buffer, 5, nullptr)); // a null `written` still sends
    ASSERT_EQ(dev->writes().size(), 1u);
    // The device is open but nothing has been notified yet, so the read succeeds with zero bytes
    // rather than failing.
    EXPECT_TRUE(host.read(handle, buffer, sizeof buffer, &received));
    EXPECT_EQ(received, 0u);
    // Ten bytes are queued. With the 8-byte buffer they come back as 8 and then 2 over two reads.
    dev->notify(NspGatt::kNotifyCharUuid, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    settle();
    EXPECT_TRUE(host.read(handle, buffer, sizeof buffer, &received));
    EXPECT_EQ(received, 8u); // at most the capacity, the rest stays
    EXPECT_TRUE(host.read(handle, buffer, sizeof buffer, &received));
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(host.library()->getPeripheralUUID(handle), kDeviceA);
    EXPECT_EQ(host.library()->getPeripheralName(handle), "Watch");
    // An unknown handle gives an empty name instead of failing.
    EXPECT_EQ(host.library()->getPeripheralName(handle + 50), "");
    EXPECT_FALSE(host.library()->isConnected());
    // Closing forgets the device: it is not connected again by itself.
    const int requests = dev->connectRequests();
    host.closeDevice(handle);
    runFor(3.0);
    EXPECT_FALSE(host.isAlive(handle));
    EXPECT_FALSE(CManager::sharedManager()->filter().isIdFiltering());
    EXPECT_EQ(dev->connectRequests(), requests);
}

TEST_F(SimRadioTest, CentralHostOpenFailsWhenNotificationCannotStart)
{
    BleCentralPortHost host;
    auto config = nspDevice(kDeviceA, "Watch");
    // notifyFails makes the simulated device refuse to start notifications, so opening must fail.
    config.notifyFails = true;
    auto dev = sim->addDevice(config);
    ASSERT_TRUE(host.connect(kDeviceA));
    settle();
    const auto handles = host.library()->getPeripheralHandles();
    ASSERT_EQ(handles.size(), 1u);
    {
        Ble::VirtualClock::Scope scope(sim->clock()); // no reconnection completes meanwhile
        EXPECT_FALSE(host.openDevice(handles[0]));
    }
    // Five simulated seconds let the disconnect finish. The device ends disconnected, no id filter
    // remains and no handle is listed.
    runFor(5.0);
    EXPECT_EQ(dev->state(), Ble::kPeripheralDisconnected);
    EXPECT_FALSE(CManager::sharedManager()->filter().isIdFiltering()); // forgotten
    EXPECT_TRUE(host.library()->getPeripheralHandles().empty());
}

TEST_F(SimRadioTest, CentralFacadeDisconnectByUnknownIdGivesTheFilterAnswer)
{
    BleCentralLibrary lib;
    // Disconnecting by an unparsable identifier or by an unknown one returns 99.
    EXPECT_EQ(lib.disconnect("not a uuid"), 99);
    EXPECT_EQ(lib.disconnect(kDeviceC.c_str()), 99);
    // For an unknown handle, connect and dataWrite give 7, disconnect gives 0, startDataNotify
    // gives 3, and isConnected is false.
    EXPECT_EQ(lib.connect(42), 7); // nobody knows the handle
    EXPECT_EQ(lib.dataWrite(42, nullptr, 0), 7);
    EXPECT_EQ(lib.disconnect(42), 0);
    EXPECT_EQ(lib.startDataNotify(42), 3);
    EXPECT_FALSE(lib.isConnected(42));
    std::uint32_t received = 9;
    std::uint8_t b;
    // getData on an unknown handle leaves received untouched.
    lib.getData(42, &b, 1, &received);
    EXPECT_EQ(received, 9u); // untouched
    EXPECT_EQ(lib.startNotify(42, NspGatt::kServiceUuid, NspGatt::kNotifyCharUuid), 3);
}

TEST_F(SimRadioTest, DestroyingAFacadeClearsTheSharedReference)
{
    auto dev = sim->addDevice(nspDevice(kDeviceA, "Watch"));
    // The inner facade connects and scans. Its destruction must stop the scan and drop the
    // connected handles, and the surviving facade sees both effects.
    BleCentralLibrary survivor;
    {
        BleCentralLibrary other;
        ASSERT_EQ(other.connect(kDeviceA), 0);
        other.startScanning(nullptr, "ignored");
        EXPECT_TRUE(other.isScanning());
    }
    settle();
    EXPECT_FALSE(survivor.isScanning());
    EXPECT_TRUE(survivor.getPeripheralHandles().empty());
}

TEST_F(SimRadioTest, PeripheralFacadeHandleLists)
{
    // create hands back a raw pointer; wrapping it here destroys the host when the test ends.
    auto host = std::unique_ptr<BlePeripheralPortHost>(BlePeripheralPortHost::create());
    ASSERT_TRUE(host);
    settle();
    EXPECT_TRUE(host->library()->isServicing());
    // Subscribing to the notify characteristic makes the simulated central appear as one port of
    // the peripheral host.
    auto a = sim->addCentral(kDeviceA);
    a->subscribe(NspGatt::kNotifyCharUuid);
    settle();
    PortInfoArray ports;
    host->getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    const int h = std::dynamic_pointer_cast<BtPortInfo>(ports[0])->getDeviceHandle();
    std::uint8_t buffer[4];
    std::uint32_t received = 5, written = 5;
    EXPECT_FALSE(host->read(h, buffer, 4, &received)); // not opened yet
    EXPECT_EQ(received, 5u);
    EXPECT_FALSE(host->isAlive(h));
    ASSERT_TRUE(host->openDevice(h));
    EXPECT_TRUE(host->isAlive(h));
    EXPECT_TRUE(host->read(h, buffer, 4, &received));
    EXPECT_EQ(received, 0u);
    // A zero-length write succeeds without notifying the central. The 3-byte write that follows
    // sends exactly one notification.
    EXPECT_TRUE(host->write(h, buffer, 0, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(a->notifications().empty());
    EXPECT_TRUE(host->write(h, buffer, 3, nullptr));
    EXPECT_EQ(a->notifications().size(), 1u);
    // The central writes 5 bytes. The 4-byte read with a null received takes the first 4, leaving
    // 1 byte for the next read.
    a->write(NspGatt::kWriteCharUuid, {1, 2, 3, 4, 5});
    settle();
    EXPECT_TRUE(host->read(h, buffer, 4, nullptr)); // a null `received` still takes the bytes
    EXPECT_TRUE(host->read(h, buffer, 4, &received));
    EXPECT_EQ(received, 1u);
    // Closed by the port layer: no longer listed, no longer alive.
    host->closeDevice(h);
    ports.clear();
    host->getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());
    EXPECT_FALSE(host->isAlive(h));
    // Connecting the closed handle twice lists it only once among connected centrals and makes it
    // alive again.
    host->library()->connect(h);
    host->library()->connect(h);
    EXPECT_EQ(host->library()->getConnectedCentralHandles(), std::vector<int>{h});
    EXPECT_TRUE(host->isAlive(h));
    // A second host leaves the running service alone.
    auto second = std::unique_ptr<BlePeripheralPortHost>(BlePeripheralPortHost::create());
    settle();
    EXPECT_EQ(sim->publishedServices().size(), 1u);
}

TEST_F(SimRadioTest, GattServerObjectBeforeActivation)
{
    // Before activation the server object lists no handles, is not servicing and answers connect
    // with 7. The base object answers a write with 7 and accepts no handle as valid.
    GattServerImpl server;
    EXPECT_TRUE(server.getHandles().empty());
    EXPECT_FALSE(server.isServicing());
    EXPECT_EQ(server.connect(1), 7);
    GattServerBase base;
    EXPECT_EQ(base.dataWrite(1, nullptr, 0), 7);
    EXPECT_FALSE(base.isValidHandle(1));
}

TEST_F(SimRadioTest, ProspectsGiveOneHandleInBothRolesAndClientsComeFirst)
{
    BleCentralPortHost host;
    // Both options are set so that a device named "Dual Watch" becomes a GATT server user.
    host.setOptions(options({{"gattserver", "true"}, {"match", "Dual*"}}));
    settle();
    auto* cm = CManager::sharedManager();
    auto* pm = PManager::sharedManager();
    // The device subscribes to the computer's service first: the peripheral role's handle.
    auto dualDevice = sim->addDevice(nspDevice(kDeviceB, "Dual Watch"));
    auto dualCentral = sim->addCentral(kDeviceB);
    dualCentral->subscribe(NspGatt::kNotifyCharUuid);
    settle();
    // A valid handle from the peripheral manager is at least 1.
    const int h = pm->getHandleForCentral(dualCentral);
    ASSERT_GE(h, 1);
    EXPECT_EQ(cm->gattServerUserProspectHandles(), std::vector<int>{h});
    EXPECT_EQ(pm->getHandles(false), std::vector<int>{h}); // the peripheral host's, for now
    // A GATT client user, then the same dual device in the central role: it keeps handle h.
    sim->addDevice(nspDevice(kDeviceA, "Watch"));
    ASSERT_TRUE(host.connect(kDeviceA));
    ASSERT_TRUE(host.connect(kDeviceB));
    settle();
    // kDeviceA, which does not match "Dual*", is the only GATT client user. kDeviceB reuses h
    // instead of getting a second handle.
    const auto clients = cm->getGattClientUserHandles();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(cm->getPeripheralUsingGattServer(h), dualDevice);
    EXPECT_EQ(pm->getHandles(true), std::vector<int>{h});
    EXPECT_TRUE(pm->getHandles(false).empty());
    EXPECT_EQ(host.library()->getPeripheralHandles(), (std::vector<int>{clients[0], h}));
    EXPECT_GT(clients[0], h); // listed first although newer
    ASSERT_TRUE(host.openDevice(h));
    EXPECT_TRUE(host.isAlive(h));
    // The dual device leaves the computer's service: both roles let it go.
    dualCentral->unsubscribe(NspGatt::kNotifyCharUuid);
    settle();
    EXPECT_FALSE(host.isAlive(h));
}
