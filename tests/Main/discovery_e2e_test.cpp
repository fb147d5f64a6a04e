// End to end over TCP loopback: a configuration directory whose "Devices.xml" names the NSP
// simulator's address, a device class registered by the test, library start-up, and the
// device manager reporting the device found and, once the simulator stops, lost.
#include "Common/debug.h"
#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/NspEndDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Main/Vermila.h"
#include "tests/sim/NspSimEndpoint.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace fs = boost::filesystem;
using namespace std::chrono;

namespace
{

// The device class the mapping entry names.
class SimWatch : public NspEndDevice
{
  public:
    // Takes the NSP host by shared pointer and passes it and the cache on to NspEndDevice
    // unchanged.
    SimWatch(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
        : NspEndDevice(std::move(host), cache)
    {
    }
    static EndDevice* create(void* host, DeviceInfoCache& cache)
    {
        // Wraps the raw host pointer in a new shared_ptr, so the device object takes over
        // ownership of the host it is given.
        return new SimWatch(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)),
                            cache);
    }
    // This is the family name that the Devices.xml host matches give in their device element.
    std::string getDeviceFamily() override { return "SimWatch"; }
};

// The callbacks on the manager's worker and the test thread share this state; every access holds
// the mutex, and changed wakes the waiting test.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<EndDevice> found;
    std::shared_ptr<EndDevice> lost;
    steady_clock::time_point foundAt;
};

// Both run on the manager's worker with its device-list mutex held: they only record.
void onFound(void* context, std::shared_ptr<EndDevice> device)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->found = device;
    e->foundAt = steady_clock::now();
    e->changed.notify_all();
}
void onLost(void* context, std::shared_ptr<EndDevice> device)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->lost = device;
    e->changed.notify_all();
}

// Overwrites the file with the text, and the file is closed when the stream goes out of scope.
void write(const fs::path& path, const std::string& text)
{
    std::ofstream out(path.string());
    out << text;
}

TEST(DiscoveryEndToEnd, SimulatorOverTcpIsFoundAndLost)
{
    auto simDevice = std::make_shared<Sim::NspSimDevice>();
    Sim::NspSimTcpServer::Options options;
    options.framing = {"SerialFrame"};
    // With once set, the server is expected to accept a single connection; the connection count
    // checked at the end relies on this.
    options.once = true;
    Sim::NspSimTcpServer server(simDevice, options);
    server.start();

    const fs::path root = fs::temp_directory_path() / fs::unique_path("zib-e2e-%%%%-%%%%");
    const fs::path config = root / "config";
    fs::create_directories(config);
    fs::copy_file(fs::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml", config / "ServiceAdapter.xml");
    // Short task time-outs: a missing answer fails fast instead of waiting 5 seconds.
    write(config / "VermilaSettings.xml",
          "<vermila><settings><debugLevel>LOG_LEVEL_DEBUG</debugLevel>"
          "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks></settings></vermila>");
    // Both entries point at the simulator's port and differ only in the software-version match,
    // less than or at least 2.0.0. The device is expected to match "Sim Watch" with model TCP, so
    // only the second entry may apply.
    write(config / "Devices.xml",
          "<devices>\n"
          "  <device name=\"Old SimWatch\" type=\"SimWatch\" model=\"Old\">\n"
          "    <port type=\"NETWORK\"><match><type>network</type></match>\n"
          "      <options><tcpaddress>127.0.0.1</tcpaddress><tcpport>" +
              std::to_string(server.port()) +
              "</tcpport></options></port>\n"
              "    <host type=\"NspHost\"><match><device>SimWatch</device>"
              "<swVersion op=\"lt\">2.0.0</swVersion></match></host>\n"
              "    <protocols><protocol type=\"SerialFrame\"/><protocol type=\"NSP\"/></protocols>\n"
              "  </device>\n"
              "  <device name=\"Sim Watch\" type=\"SimWatch\" model=\"TCP\">\n"
              "    <port type=\"NETWORK\"><match><type>network</type></match>\n"
              "      <options><tcpaddress>127.0.0.1</tcpaddress><tcpport>" +
              std::to_string(server.port()) +
              "</tcpport></options></port>\n"
              "    <host type=\"NspHost\"><match><device>SimWatch</device>"
              "<swVersion op=\"gte\">2.0.0</swVersion></match></host>\n"
              "    <protocols><protocol type=\"SerialFrame\"/><protocol type=\"NSP\"/></protocols>\n"
              "  </device>\n"
              "</devices>\n");

    // The device class is registered before library start-up so that the type the mapping names
    // can be created.
    DeviceAdder<SimWatch>("SimWatch");
    Vermila::setPaths(root / "data", config, root / "tmp");
    Vermila::init(0);

    Events events;
    DeviceManager* manager = DeviceManager::appInstance();
    // The callbacks are installed before start so that a device found at once is not missed.
    manager->setDeviceFoundCallback(&onFound, &events);
    manager->setDeviceLostCallback(&onLost, &events);
    const auto started = steady_clock::now();
    manager->start();

    {
        std::unique_lock<std::mutex> lock(events.mutex);
        // The predicate guards against spurious wake-ups, and the wait fails the test after 5
        // seconds.
        ASSERT_TRUE(events.changed.wait_for(lock, seconds(5), [&] { return events.found != nullptr; }));
        // Discovery must finish within 2 seconds of start; the 1-second task time-out set above
        // keeps a missed answer from stretching it.
        EXPECT_LE(duration_cast<milliseconds>(events.foundAt - started).count(), 2000);
        EXPECT_EQ(events.found->getFriendlyName(), "Sim Watch");
        EXPECT_EQ(events.found->getModel(), "TCP");
        EXPECT_EQ(events.found->getName(), "SimWatch");
        EXPECT_FALSE(events.lost);
    }

    server.stop();
    {
        std::unique_lock<std::mutex> lock(events.mutex);
        ASSERT_TRUE(events.changed.wait_for(lock, seconds(5), [&] { return events.lost != nullptr; }));
        // Loss is reported for the very object that was found, not for a copy.
        EXPECT_EQ(events.lost, events.found);
    }
    // A closed TCP connection is not made again: nothing is found anew.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_TRUE(manager->getActiveDevices().empty());
    EXPECT_EQ(server.connections(), 1u);

    // The log file in the data directory shows that start-up used the paths that were set.
    manager->reset();
    EXPECT_TRUE(fs::exists(root / "data" / "tuvaroapp.log"));
    boost::system::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at the end of the test.
    fs::remove_all(root, ec);
}

// A device that never answers, or answers every request with "retry", keeps the matcher's
// tasks waiting for their full time-outs (5 s a try, many tries); stopping the manager, which
// Ctrl+C ends in, must end those waits at once. The bound is generous; the figure is printed.
TEST(DiscoveryEndToEnd, StopEndsTheWaitsOfASilentOrRetryingDevice)
{
    // Two fault scripts: one drops the identity request (id 0) and the other answers it with
    // retry, both without a limit on how many times.
    for (const char* script : {"id=0 times=0 drop", "id=0 times=0 error=retry"}) {
        SCOPED_TRACE(script);
        auto simDevice = std::make_shared<Sim::NspSimDevice>();
        simDevice->setFaults(Sim::parseFaultScript(script));
        Sim::NspSimTcpServer::Options options;
        options.framing = {"SerialFrame"};
        // Without once, the server keeps accepting connections until it is stopped.
        Sim::NspSimTcpServer server(simDevice, options);
        server.start();

        const fs::path root = fs::temp_directory_path() / fs::unique_path("zib-e2e-%%%%-%%%%");
        const fs::path config = root / "config";
        fs::create_directories(config);
        fs::copy_file(fs::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml",
                      config / "ServiceAdapter.xml");
        // The production time-outs: no NSPTasks.defaultTimeout.
        write(config / "VermilaSettings.xml",
              "<vermila><settings><debugLevel>LOG_LEVEL_DEBUG</debugLevel></settings></vermila>");
        write(config / "Devices.xml",
              "<devices>\n"
              "  <device name=\"Sim Watch\" type=\"SimWatch\" model=\"TCP\">\n"
              "    <port type=\"NETWORK\"><match><type>network</type></match>\n"
              "      <options><tcpaddress>127.0.0.1</tcpaddress><tcpport>" +
                  std::to_string(server.port()) +
                  "</tcpport></options></port>\n"
                  "    <host type=\"NspHost\"><match><device>SimWatch</device></match></host>\n"
                  "    <protocols><protocol type=\"SerialFrame\"/><protocol type=\"NSP\"/></protocols>\n"
                  "  </device>\n"
                  "</devices>\n");
        DeviceAdder<SimWatch>("SimWatch");
        Vermila::setPaths(root / "data", config, root / "tmp");
        Vermila::init(0);

        DeviceManager* manager = DeviceManager::appInstance();
        manager->start();
        // Wait until the identity query is under way.
        const auto deadline = steady_clock::now() + seconds(10);
        // Polls for up to 10 seconds until the simulator has seen at least one identity request.
        while (simDevice->requestCount(0) == 0 && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_GT(simDevice->requestCount(0), 0u);
        // The short pause lets the task settle into its wait, so stop has a wait to end.
        std::this_thread::sleep_for(milliseconds(200));

        const auto stopping = steady_clock::now();
        manager->stop();
        const auto ms = duration_cast<milliseconds>(steady_clock::now() - stopping).count();
        std::cout << "[" << script << "] stop took " << ms << " ms" << std::endl;
        // The 4-second bound is below one 5-second task time-out, so the stop must end the waits
        // instead of letting them run out.
        EXPECT_LT(ms, 4000);
        EXPECT_TRUE(manager->getActiveDevices().empty());

        // The manager is reset before the server stops, so the device is not lost while the
        // manager is still running.
        manager->reset();
        server.stop();
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }
}

} // namespace
