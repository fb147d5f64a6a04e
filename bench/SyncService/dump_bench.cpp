// The device dump of a 1 MiB external flash through the sync engine (512-byte reads through the
// device's NSP host over TCP loopback, update-mode switch and final reset with their restart
// waits, file write) against the simulator's raw 1 MiB read: the same 512-byte external-flash
// reads through the same NSP host and connection, without the engine's update-mode switch,
// restarts and file. Run both in one process and compare.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "Duraridev/Port/NetworkPort.h"
#include "Duraridev/Port/NetworkPortHost.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Tasks/TaskSettings.h"
#include "bench/BenchSmoke.h"
#include "tests/sim/NspSimEndpoint.h"
#include "tests/sim/NspSimSync.h"

#include <benchmark/benchmark.h>
#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace
{

using namespace std::chrono_literals;

// The same size goes to the simulator's config and to `BenchWatch::getExtFlashSize`, so the engine
// dump and the raw read cover the same span. The raw loop steps by 512, and both choices of size
// are multiples of 512.
const std::uint32_t kFlash = ZibBench::smokeSize<std::uint32_t>(1024 * 1024, 64 * 1024);
// The same layer list is used by the server and by each client connection, so both ends frame
// alike.
const std::vector<std::string> kFraming = {"UsbFrame"};

// A Kestiva device over a given host, with fixed memory sizes. Its settings and device load and
// save report success without doing anything.
class BenchWatch : public KestivaDevice
{
  public:
    explicit BenchWatch(std::shared_ptr<Duraridev::NspHost> host) : KestivaDevice(std::move(host)) {}
    std::uint32_t getRamSize() override { return 64 * 1024; }
    std::uint32_t getFlashSize() override { return 256 * 1024; }
    std::uint32_t getExtFlashSize() override { return kFlash; }
    DeviceResult loadSettings(boost::property_tree::ptree&) override { return DEVICE_RESULT_OK; }
    DeviceResult saveSettings(const boost::property_tree::ptree&) override { return DEVICE_RESULT_OK; }
    DeviceResult loadDevice() override { return DEVICE_RESULT_OK; }
    DeviceResult saveDevice() override { return DEVICE_RESULT_OK; }
};

// One TCP connection to the simulator server per announced watch. The constructor connects the
// socket, opens the port, stacks the framing layers on it and attaches the host. The destructor
// releases the host, drops the layers and closes the port.
struct Connection {
    explicit Connection(std::uint16_t serverPort)
        : info(false, "127.0.0.1", serverPort), host(std::make_shared<Duraridev::NspHost>())
    {
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), serverPort});
        // Disables Nagle's algorithm, so small request frames are sent at once instead of being
        // held back to coalesce.
        socket->set_option(boost::asio::ip::tcp::no_delay(true));
        port = std::make_shared<Duraridev::NetworkPort>(&info, socket);
        port->open();
        nsp = Sim::stackLayers(port, kFraming);
        host->initForPort(port);
    }
    ~Connection()
    {
        host->releasePort();
        port->deleteProtocols();
        port->close();
    }
    Duraridev::NetworkPortInfo info;
    boost::asio::io_context io;
    std::shared_ptr<Duraridev::NetworkPort> port;
    std::shared_ptr<Duraridev::NspProtocol> nsp;
    std::shared_ptr<Duraridev::NspHost> host;
};

// Every notification is ignored, and `getUser` reports that no user is available.
class QuietClient : public ISyncClient
{
  public:
    std::string getAppName() override { return "bench"; }
    std::string getAppVersion() override { return "1"; }
    bool getUser(std::string&, std::string&, const std::string&) override { return false; }
    void startFirmwareUpdateNow(const std::string&, const std::string&) override {}
    void deviceConnectingSoon(const std::string&) override {}
    void deviceConnected(const std::string&, const std::string&, const std::string&,
                         const std::vector<std::string>&) override
    {
    }
    void deviceDisconnected(const std::string&) override {}
    void firmwareUpdateProgress(int) override {}
    void firmwareUpdateFinished(int) override {}
    void transferStepProgress(int) override {}
    void transferStepCompleted(TransferSteps, Vermila::SyncResultCode, int) override {}
    void pendingMoveSendingProgress() override {}
    void pendingMoveSendingFinished(Vermila::SyncResultCode, int) override {}
    void notifySettingsChangedInServer() override {}
};

// One engine, simulator and restarting watch for the process. Nothing answers on the web
// service's address: the engine's own satellite-data downloads fail at once.
struct DumpRig {
    // Order matters here. The simulator and its server come first, then the config files the
    // engine reads, then the engine with its timing, then the restarter whose hooks use the server
    // and the engine. The constructor returns only once the engine has a current device.
    DumpRig()
    {
        Sim::NspSimConfig config;
        config.extFlashSize = kFlash;
        sim = std::make_shared<Sim::NspSimDevice>(config);
        server =
            std::make_unique<Sim::NspSimTcpServer>(sim, Sim::NspSimTcpServer::Options{0, kFraming, false});
        server->start();
        // Tasks without a timeout of their own get 3000 from this provider.
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(3000); });
        dir = std::filesystem::temp_directory_path() / ("zib-dump-bench-" + std::to_string(::getpid()));
        const auto config_ = dir / "config";
        std::filesystem::create_directories(config_);
        std::filesystem::copy_file(std::filesystem::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml",
                                   config_ / "ServiceAdapter.xml",
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(config_ / "VermilaSettings.xml")
            << "<vermila><settings><debugLevel>LOG_LEVEL_ERROR</debugLevel></settings></vermila>";
        std::ofstream(config_ / "Devices.xml") << "<devices>\n</devices>\n";
        engine = std::make_unique<Vermila::SyncServiceImplementation>(
            (dir / "data").string(), config_.string(), (dir / "tmp").string());
        Vermila::SyncTiming timing;
        // Shortens the settle wait after a restart to 1 ms.
        timing.bootSettle = 1ms;
        engine->setTiming(timing);
        engine->init(&client, "bench-key", Qovelo::unknown, "http://127.0.0.1:9");
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        // When the simulator restarts, the first hook drops the server's port and reports the
        // current watch lost. The second hook announces a new connection and watch, in update mode
        // when the simulator boots into update mode.
        restarter = std::make_unique<Sim::NspSimRestarter>(
            *sim, 1ms,
            Sim::NspSimRestarter::Hooks{
                [this](Sim::SimBootMode) {
                    server->losePort();
                    Vermila::SyncServiceImplementation::deviceLostCB(engine.get(), latest());
                },
                [this](Sim::SimBootMode mode) { announce(mode == Sim::SimBootMode::Update); }});
        // The first watch is announced in normal mode. The loop then polls every 1 ms until the
        // engine has taken it as current.
        announce(false);
        while (!engine->getCurrentDevice())
            std::this_thread::sleep_for(1ms);
    }
    // The restarter goes first so that no hook fires into a destroyed engine. The engine then goes
    // before the connections its watches use, and the server stops last.
    ~DumpRig()
    {
        restarter.reset();
        engine.reset();
        connections.clear();
        server->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // `announce` replaces `device` under the same mutex, from the constructor and from the
    // restarter's hooks.
    std::shared_ptr<EndDevice> latest()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return device;
    }
    // Each announce keeps its connection in `connections` until the rig is destroyed, so the host
    // of every earlier watch stays valid. The option key is `firmware.upload` in update mode and
    // `firmware.bootupdate` otherwise, each with an empty value.
    void announce(bool updateMode)
    {
        auto connection = std::make_unique<Connection>(server->port());
        auto watch = std::make_shared<BenchWatch>(connection->host);
        boost::property_tree::ptree options;
        options.put(updateMode ? "firmware.upload" : "firmware.bootupdate", "");
        watch->setOptionBlock(options);
        {
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(std::move(connection));
            device = watch;
        }
        // Called after the lock is released.
        Vermila::SyncServiceImplementation::deviceFoundCB(engine.get(), watch);
    }

    QuietClient client;
    std::shared_ptr<Sim::NspSimDevice> sim;
    std::unique_ptr<Sim::NspSimTcpServer> server;
    std::filesystem::path dir;
    std::unique_ptr<Vermila::SyncServiceImplementation> engine;
    std::unique_ptr<Sim::NspSimRestarter> restarter;
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> connections;
    std::shared_ptr<EndDevice> device;
};

// Built on the first call, which each benchmark makes before its loop, so the simulator start and
// the first device detection are never timed.
DumpRig& rig()
{
    static DumpRig r;
    return r;
}

void BM_EngineDump1MiB(benchmark::State& state)
{
    DumpRig& r = rig();
    const std::string path = (r.dir / "dump.bin").string();
    for (auto _ : state) {
        // Each iteration writes the dump to the same path.
        if (r.engine->takeDeviceDump(path, false) != Vermila::SyncResultOk) {
            state.SkipWithError("dump failed");
            return;
        }
    }
    // Credits `kFlash` bytes per dump; for 1 MiB that is 1048576 bytes per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFlash);
}
BENCHMARK(BM_EngineDump1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The simulator's raw read, on the watch the last dump left current.
void BM_SimulatorRawRead1MiB(benchmark::State& state)
{
    DumpRig& r = rig();
    const auto device = r.latest();
    std::vector<std::uint8_t> buffer(512);
    std::vector<std::uint8_t> all;
    for (auto _ : state) {
        all.clear();
        // Reads run from address 0 up to `kFlash` in 512-byte steps, each appended to `all`. For 1
        // MiB that is 2048 reads, and `all` ends at `kFlash` bytes.
        for (std::uint32_t address = 0; address < kFlash; address += 512) {
            if (device->readExtFlash(address, buffer.data(), 512) != DEVICE_RESULT_OK) {
                state.SkipWithError("read failed");
                return;
            }
            all.insert(all.end(), buffer.begin(), buffer.end());
        }
        // Keeps the collected bytes from being optimized away.
        benchmark::DoNotOptimize(all.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFlash);
}
// Real time, as for the engine dump, so time spent waiting on the socket counts in both.
BENCHMARK(BM_SimulatorRawRead1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
