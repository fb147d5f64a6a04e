// The peripheral manager on the simulated radio: service and advertising, one central at a
// time with pending and discarded subscribers, prospects from the central manager, written
// bytes and notifications with flow control.
#include "BleTestUtil.h"
#include "Duraridev/Port/BLE/PManager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace Duraridev;
using namespace BleTest;

namespace
{
// The central manager's side of the reports.
class FakePartner : public DeviceEventDelegate
{
  public:
    void deviceFound(int handle, const std::string& id) override { record("found", handle, id); }
    void deviceLost(int handle, const std::string& id) override { record("lost", handle, id); }
    bool implementsDeviceDiscarded() const override { return true; }
    void deviceDiscarded(int handle, const std::string& id) override { record("discarded", handle, id); }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

  private:
    void record(const char* what, int handle, const std::string& id)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(std::string(what) + " " + std::to_string(handle) + " " + id.substr(0, 4));
    }
    std::mutex mMutex;
    std::vector<std::string> mEvents;
};

class PManagerTest : public SimRadioTest
{
  protected:
    void startNspService()
    {
        pm = PManager::sharedManager();
        pm->setDeviceEventDelegate(&partner);
        pm->setService(NspGatt::kServiceName, NspGatt::kServiceUuid,
                       std::vector<std::string>{NspGatt::kNotifyCharUuid},
                       std::vector<std::string>{NspGatt::kWriteCharUuid}, std::vector<std::string>{});
        settle();
        pm->startService();
        settle();
    }
    // A central accepted on its own; returns its handle.
    int accept(const std::shared_ptr<Ble::SimCentral>& central)
    {
        central->subscribe(NspGatt::kNotifyCharUuid);
        settle();
        return pm->getHandleForCentral(central);
    }

    PManager* pm = nullptr;
    FakePartner partner;
};

std::atomic<int> gWrites{0};
void onWrite(void*)
{
    ++gWrites;
}
} // namespace

TEST_F(PManagerTest, ServiceRequestedBeforePowerOnStartsAtPowerOn)
{
    sim->setPeripheralState(Ble::kStatePoweredOff);
    startNspService();
    EXPECT_FALSE(pm->isServicing());
    EXPECT_TRUE(sim->publishedServices().empty());
    sim->setPeripheralState(Ble::kStatePoweredOn);
    settle();
    EXPECT_TRUE(pm->isServicing());
    ASSERT_EQ(sim->publishedServices().size(), 1u);
    const auto service = sim->publishedServices()[0];
    EXPECT_EQ(service.uuid, upper(NspGatt::kServiceUuid));
    ASSERT_EQ(service.characteristics.size(), 2u);
    EXPECT_EQ(service.characteristics[0].uuid, upper(NspGatt::kNotifyCharUuid));
    EXPECT_EQ(service.characteristics[0].properties, Ble::kPropNotify);
    EXPECT_EQ(service.characteristics[0].permissions, Ble::kPermReadable);
    EXPECT_EQ(service.characteristics[1].properties, Ble::kPropWriteWithoutResponse);
    EXPECT_EQ(service.characteristics[1].permissions, Ble::kPermWriteable);
    EXPECT_EQ(sim->advertisedName(), "Tuvaro NSP");
    EXPECT_EQ(sim->advertisedServices(), std::vector<std::string>{upper(NspGatt::kServiceUuid)});
}

TEST_F(PManagerTest, ServiceStartedWhileThePowerOnIsHandledIsSetUpOnce)
{
    HeldLogLine hold("PeripheralManager is powered on"); // the first line of the handling
    pm = PManager::sharedManager();
    pm->setService(NspGatt::kServiceName, NspGatt::kServiceUuid,
                   std::vector<std::string>{NspGatt::kNotifyCharUuid},
                   std::vector<std::string>{NspGatt::kWriteCharUuid}, std::vector<std::string>{});
    ASSERT_TRUE(hold.reached()); // the platform manager's power-on is being handled
    // The call sees the power-on only once the manager has handled it (without a start request),
    // so the service is set up and advertised once, by the call.
    pm->startService();
    settle();
    EXPECT_TRUE(pm->isServicing());
    EXPECT_EQ(TestSupport::CapturedLog::count("PeripheralManager: peripheralManagerDidStartAdvertising"), 1u);
    EXPECT_EQ(sim->publishedServices().size(), 1u);
}

TEST_F(PManagerTest, OneCentralAtATimeTheNextWaitsItsTurn)
{
    startNspService();
    auto a = sim->addCentral(kDeviceA);
    auto b = sim->addCentral(kDeviceB);
    const int ha = accept(a);
    ASSERT_GE(ha, 1);
    EXPECT_FALSE(pm->isServicing()); // advertising stops while a central is connected
    EXPECT_TRUE(pm->connectionAllowed(kDeviceA));
    EXPECT_FALSE(pm->connectionAllowed(kDeviceB));
    EXPECT_FALSE(pm->connectionAllowed(std::nullopt));
    b->subscribe(NspGatt::kNotifyCharUuid);
    settle();
    EXPECT_EQ(pm->getHandleForCentral(b), -1);
    EXPECT_EQ(pm->pendingSubscriptions().size(), 1u);
    // A second subscription by the connected central is a newcomer too.
    a->subscribe(NspGatt::kNotifyCharUuid);
    settle();
    EXPECT_EQ(pm->pendingSubscriptions().size(), 2u);
    a->unsubscribe(NspGatt::kNotifyCharUuid);
    settle();
    const int hb = pm->getHandleForCentral(b);
    ASSERT_GE(hb, 1);
    EXPECT_NE(hb, ha);
    EXPECT_FALSE(sim->peripheralAdvertising()); // accepted without advertising in between
    const auto events = partner.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "found " + std::to_string(ha) + " 1111");
    EXPECT_EQ(events[1], "lost " + std::to_string(ha) + " 1111");
    EXPECT_EQ(events[2], "found " + std::to_string(hb) + " AAAA");
    b->unsubscribe(NspGatt::kNotifyCharUuid);
    settle();
    EXPECT_TRUE(pm->isServicing()); // nobody left: advertising again
}

TEST_F(PManagerTest, AProspectSubscribingWhileBusyIsDiscarded)
{
    startNspService();
    pm->deviceFound(7, sim->addCentral(kDeviceB)->identifier());
    const int ha = accept(sim->addCentral(kDeviceA));
    ASSERT_GE(ha, 1);
    auto b = sim->addCentral(kDeviceB);
    b->subscribe(NspGatt::kNotifyCharUuid);
    settle();
    EXPECT_TRUE(pm->pendingSubscriptions().empty());
    EXPECT_TRUE(pm->prospectHandles().empty());
    ASSERT_FALSE(partner.events().empty());
    EXPECT_EQ(partner.events().back(), "discarded 7 AAAA");
}

TEST_F(PManagerTest, AProspectIsAcceptedUnderThePartnersHandle)
{
    startNspService();
    auto a = sim->addCentral(kDeviceA);
    pm->deviceFound(9, a->identifier());
    pm->deviceFound(7, a->identifier()); // the same device again: one prospect, the new handle
    EXPECT_EQ(pm->prospectHandles(), std::vector<int>{7});
    EXPECT_EQ(accept(a), 7);
    EXPECT_EQ(pm->getHandles(true), std::vector<int>{7});
    EXPECT_TRUE(pm->getHandles(false).empty());
    pm->deviceFound(7, a->identifier()); // a repeated report changes nothing
    EXPECT_EQ(pm->getHandles(true), std::vector<int>{7});
    pm->deviceLost(7, a->identifier());
    EXPECT_EQ(pm->getHandles(false), std::vector<int>{7});
}

TEST_F(PManagerTest, WrittenBytesAreKeptPerHandleAndReadFromTheFront)
{
    startNspService();
    auto a = sim->addCentral(kDeviceA);
    const int h = accept(a);
    int user = 0;
    pm->setDataAvailableCallback(h, &onWrite, &user);
    a->write(NspGatt::kWriteCharUuid, {1, 2, 3});
    a->write(NspGatt::kWriteCharUuid, {4, 5, 6, 7});
    settle();
    EXPECT_EQ(gWrites.load(), 2); // once per request
    auto none = pm->getData(h, NspGatt::kWriteCharUuid, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(pm->getData(h, NspGatt::kWriteCharUuid, 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(pm->getData(h, NspGatt::kWriteCharUuid, 5), (std::vector<std::uint8_t>{6, 7}));
    EXPECT_FALSE(pm->getData(h, NspGatt::kWriteCharUuid, 5));
    // A batch is answered once, with success; a stranger's batch with "not supported".
    const auto before = sim->responses().size();
    a->writeBatch({{NspGatt::kWriteCharUuid, {8}}, {NspGatt::kWriteCharUuid, {9}}});
    sim->addCentral(kDeviceB)->write(NspGatt::kWriteCharUuid, {1});
    settle();
    const auto responses = sim->responses();
    ASSERT_EQ(responses.size(), before + 2);
    EXPECT_EQ(responses[before].second, 0);
    EXPECT_EQ(responses[before + 1].second, 6);
    EXPECT_EQ(gWrites.load(), 4);
    // Without a callback, writes are only kept.
    pm->setDataAvailableCallback(h, nullptr, nullptr);
    a->write(NspGatt::kWriteCharUuid, {1});
    // A characteristic the service lacks: dropped, still answered with success.
    a->write(kDeviceC, {1});
    settle();
    EXPECT_EQ(gWrites.load(), 4);
    EXPECT_EQ(sim->responses().back().second, 0);
    EXPECT_EQ(pm->getData(h, NspGatt::kWriteCharUuid, 10)->size(), 3u);
}

TEST_F(PManagerTest, WhatACentralMayQueueIsCapped)
{
    startNspService();
    auto a = sim->addCentral(kDeviceA);
    const int h = accept(a);
    a->write(NspGatt::kWriteCharUuid, std::vector<std::uint8_t>(PManager::kMaxBufferedBytes, 0x5A));
    a->write(NspGatt::kWriteCharUuid, {1});
    settle();
    const auto responses = sim->responses();
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].second, 0);
    EXPECT_NE(responses[1].second, 0); // refused, and said so
    EXPECT_EQ(pm->getData(h, NspGatt::kWriteCharUuid, PManager::kMaxBufferedBytes + 10)->size(),
              PManager::kMaxBufferedBytes);
    // Read again, there is room again.
    a->write(NspGatt::kWriteCharUuid, {2});
    settle();
    EXPECT_EQ(sim->responses().back().second, 0);
}

TEST_F(PManagerTest, SendingWaitsForRoomAndGivesUpAfterFiveSeconds)
{
    startNspService();
    auto a = sim->addCentral(kDeviceA);
    const int h = accept(a);
    EXPECT_EQ(pm->sendData(h + 100, NspGatt::kNotifyCharUuid, {1}), 14);
    EXPECT_EQ(pm->sendData(h, NspGatt::kNotifyCharUuid, {}), 0);
    EXPECT_TRUE(a->notifications().empty());
    EXPECT_EQ(pm->sendData(h, NspGatt::kNotifyCharUuid, {1, 2}), 0);
    ASSERT_EQ(a->notifications().size(), 1u);

    // Full queue, room comes back after 1 s: the ready callback's retry sends it.
    sim->setTransmitRoom(0);
    {
        // Both threads are tracked before either can let time pass.
        Ble::VirtualClock::Scope scope(sim->clock());
        std::promise<void> tracked;
        std::thread room([&] {
            Ble::VirtualClock::Scope roomScope(sim->clock());
            tracked.set_value();
            sim->clock().sleepFor(1.0);
            sim->readyToUpdate();
        });
        tracked.get_future().wait();
        EXPECT_EQ(pm->sendData(h, NspGatt::kNotifyCharUuid, {3}), 0);
        room.join();
    }
    ASSERT_EQ(a->notifications().size(), 2u);
    EXPECT_EQ(a->notifications()[1], std::vector<std::uint8_t>{3});

    // A ready report while nobody waits is stale for the next transfer: no room and no ready
    // callback give 14 after 5 s, nothing sent.
    sim->readyToUpdate();
    settle();
    sim->setTransmitRoom(0);
    const double before = sim->clock().now();
    EXPECT_EQ(pm->sendData(h, NspGatt::kNotifyCharUuid, {4}), 14);
    EXPECT_GE(sim->clock().now() - before, 5.0);
    EXPECT_EQ(a->notifications().size(), 2u);
    sim->setPeripheralState(Ble::kStatePoweredOff);
    settle();
    EXPECT_EQ(pm->sendData(h, NspGatt::kNotifyCharUuid, {5}), 14);
}

TEST_F(PManagerTest, PowerOffReportsTheCentralLostAndForgetsEverything)
{
    startNspService();
    const int h = accept(sim->addCentral(kDeviceA));
    pm->deviceFound(12, kDeviceB);
    sim->setPeripheralState(Ble::kStatePoweredOff);
    settle();
    EXPECT_FALSE(pm->isConnected());
    EXPECT_TRUE(pm->prospectHandles().empty());
    EXPECT_EQ(partner.events().back(), "lost " + std::to_string(h) + " 1111");
    // Back on: the service is set up and advertised again.
    sim->setPeripheralState(Ble::kStatePoweredOn);
    settle();
    EXPECT_TRUE(pm->isServicing());
}

TEST_F(PManagerTest, StopServiceForgetsWithoutReports)
{
    startNspService();
    const int h = accept(sim->addCentral(kDeviceA));
    const auto reported = partner.events().size();
    pm->stopService();
    EXPECT_FALSE(pm->isConnected(h));
    EXPECT_FALSE(pm->isServicing());
    EXPECT_EQ(partner.events().size(), reported);
    EXPECT_TRUE(sim->publishedServices().empty());
}

TEST_F(PManagerTest, ReadValuesOnlyForCharacteristicsWithoutTheReadBit)
{
    pm = PManager::sharedManager();
    pm->setService("x", NspGatt::kServiceUuid, std::vector<std::string>{NspGatt::kNotifyCharUuid},
                   std::nullopt, std::vector<std::string>{kDeviceC});
    settle();
    pm->startService();
    settle();
    pm->setData(kDeviceC, {1, 2});
    pm->setData(NspGatt::kNotifyCharUuid, {3});
    EXPECT_TRUE(pm->getCharacteristicByCBUUID(kDeviceC)->value.empty());
    EXPECT_EQ(pm->getCharacteristicByCBUUID(NspGatt::kNotifyCharUuid)->value, std::vector<std::uint8_t>{3});
}
