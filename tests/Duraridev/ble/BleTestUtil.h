// Shared pieces of the Bluetooth LE tests: the simulated radio installed before any manager is
// made, devices that offer the NSP GATT service, and counters of the device manager's wake-ups.
#pragma once

#include "Common/debug.h"
#include "Duraridev/Port/BLE/BleHandles.h"
#include "tests/TestSupport.h"
#include "tests/sim/SimRadio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
//
// TearDown ends every thread the radio and the managers run (SimRadio::shutdown): what is still
// under way ends before the test does, instead of going on, on virtual time, once the test's
// thread stops holding time. A fixture that overrides TearDown calls this one last.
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
    void TearDown() override { sim->shutdown(); }
    void settle() { sim->clock().settle(); }
    void runFor(double seconds) { sim->clock().runFor(seconds); }

    std::shared_ptr<Ble::SimRadio> sim;
    // Released with the fixture, on the test's thread (gtest makes, runs and destroys a fixture
    // on one thread).
    std::optional<Ble::VirtualClock::Scope> testThread;
};

// Forces one interleaving of the test's thread with a manager's queue: the first line containing
// `text` that another thread logs holds that thread up for 50 ms (of real time, with the log
// locked), and reached() tells the test that it is being held. Every line is kept in
// TestSupport::CapturedLog. One at a time; the log callback is removed with it.
class HeldLogLine
{
  public:
    explicit HeldLogLine(std::string text)
    {
        auto& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.text = std::move(text);
            s.owner = std::this_thread::get_id();
            s.reached = s.released = false;
        }
        TestSupport::CapturedLog::clear();
        Vermila::setDebugLevel(LOG_LEVEL_TRACE);
        Vermila::setDebugLogCallback(&onLine);
    }
    ~HeldLogLine() { Vermila::setDebugLogCallback(nullptr); }
    HeldLogLine(const HeldLogLine&) = delete;
    HeldLogLine& operator=(const HeldLogLine&) = delete;

    // Waits until the line is being held; false when it was not logged within a minute.
    bool reached()
    {
        auto& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        return s.condition.wait_for(lock, std::chrono::minutes(1), [&] { return s.reached; });
    }
    // True once the held thread has gone on (returned from logging the line).
    bool released() const
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.released;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable condition;
        std::string text;
        std::thread::id owner;
        bool reached = false;
        bool released = false;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    static bool onLine(LogLevel level, const char* line)
    {
        TestSupport::CapturedLog::captureLine(level, line);
        auto& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.reached || std::this_thread::get_id() == s.owner ||
                std::string_view(line).find(s.text) == std::string_view::npos)
                return false;
            s.reached = true;
        }
        s.condition.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(s.mutex);
        s.released = true;
        return false;
    }
};

} // namespace BleTest
