// Shared pieces of the Bluetooth LE tests: the simulated radio installed before any manager is
// made, devices that offer the NSP GATT service, and counters of the device manager's wake-ups.
#pragma once

#include "Common/debug.h"
#include "Duraridev/Port/BLE/BleHandles.h"
#include "tests/sim/SimRadio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace BleTest
{

inline const std::string kDeviceA = "11111111-2222-3333-4444-555555555555";
inline const std::string kDeviceB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
inline const std::string kDeviceC = "01234567-89AB-CDEF-0123-456789ABCDEF";

// A device offering the NSP GATT service with both characteristics.
inline Ble::SimDeviceConfig nspDevice(const std::string& id, const std::string& name)
{
    Ble::SimDeviceConfig c;
    c.identifier = id;
    c.name = name;
    c.services = {Ble::Service{*Ble::canonicalUuid(Duraridev::NspGatt::kServiceUuid),
                               {Ble::Characteristic{*Ble::canonicalUuid(Duraridev::NspGatt::kNotifyCharUuid),
                                                    Ble::kPropNotify, false},
                                Ble::Characteristic{*Ble::canonicalUuid(Duraridev::NspGatt::kWriteCharUuid),
                                                    Ble::kPropWriteWithoutResponse, false}}}};
    return c;
}

inline std::string upper(const char* uuid)
{
    return *Ble::canonicalUuid(uuid);
}

inline std::atomic<int>& foundWakes()
{
    static std::atomic<int> n{0};
    return n;
}
inline std::atomic<int>& lostWakes()
{
    static std::atomic<int> n{0};
    return n;
}

// Installs a fresh simulated radio (each test runs in a process of its own, so the managers
// are made with it) and counts the device manager's wake-ups.
//
// The test's thread is tracked by the virtual clock from SetUp until the fixture is destroyed:
// time moves only while it waits through the clock (a manager's wait, sleepFor, runFor). So a
// waiting call such as connectPeripheral starts its wait at the virtual time of its request,
// however long the thread takes to get there, and settle() runs what is due without moving time.
class SimRadioTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // BLE_DEBUG=1 shows the managers' log lines.
        if (std::getenv("BLE_DEBUG"))
            Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        sim = std::make_shared<Ble::SimRadio>();
        Ble::setRadio(sim);
        testThread.emplace(sim->clock());
        Duraridev::setBleDeviceEventHandlers([] { ++foundWakes(); }, [] { ++lostWakes(); });
    }
    void settle() { sim->clock().settle(); }
    void runFor(double seconds) { sim->clock().runFor(seconds); }

    std::shared_ptr<Ble::SimRadio> sim;
    // Released with the fixture, on the test's thread (gtest makes, runs and destroys a fixture
    // on one thread).
    std::optional<Ble::VirtualClock::Scope> testThread;
};

} // namespace BleTest
