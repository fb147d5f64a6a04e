// The rig of the device-job tests: a sync engine started on a temporary data directory, the
// web-service stand-in, and the simulated watch served over TCP on 127.0.0.1 that restarts on a
// reset or a switch into update mode. The test plays the device manager: when the watch drops
// off its port the engine hears that the device was lost, and when it comes back a new device
// object on a new connection is found, in update mode under a mapping entry with
// "firmware.upload", otherwise under one with "firmware.bootupdate".
//
// The watch leaves its port only once its answer to the restart command has reached the task
// that sent it. A host whose task thread is slower than that (a loaded machine) would see the
// port lost while the answer still waits in its queue; the command then ends with a port error
// and the job fails, so the outcome would depend on the machine's speed.
#pragma once

#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "Duraridev/Port/NetworkPort.h"
#include "Duraridev/Port/NetworkPortHost.h"
#include "Duraridev/Protocol/NspHost.h"
#include "QoveloStandin.h"
#include "Storage/LogLibrary.h"
#include "Tasks/TaskSettings.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimEndpoint.h"
#include "tests/sim/NspSimSync.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace JobTest
{

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// What the engine told the host.
class RecordingClient : public ISyncClient
{
  public:
    std::string getAppName() override { return "zibtest"; }
    std::string getAppVersion() override { return "1.0"; }
    bool getUser(std::string&, std::string&, const std::string&) override { return false; }
    void startFirmwareUpdateNow(const std::string&, const std::string&) override {}
    void deviceConnectingSoon(const std::string&) override {}
    void deviceConnected(const std::string&, const std::string&, const std::string&,
                         const std::vector<std::string>&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++connected;
        connectedChanged.notify_all();
    }
    void deviceDisconnected(const std::string&) override {}
    void firmwareUpdateProgress(int percent) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        progress.push_back(percent);
    }
    void firmwareUpdateFinished(int result) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back(result);
    }
    void transferStepProgress(int) override {}
    void transferStepCompleted(TransferSteps, Vermila::SyncResultCode, int) override {}
    void pendingMoveSendingProgress() override {}
    void pendingMoveSendingFinished(Vermila::SyncResultCode, int) override {}
    void notifySettingsChangedInServer() override {}
    void deviceRecoveryStep(const std::string&, RecoverySteps step) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(static_cast<int>(step));
    }

    std::vector<int> takeProgress()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(progress, {});
    }
    std::vector<int> takeFinished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(finished, {});
    }
    std::vector<int> recoverySteps()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }
    // Waits until the engine has told `count` connections in all: its worker has then finished
    // the exchanges it starts with a new current device (time, firmware check, move status).
    bool waitConnected(int count, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return connectedChanged.wait_for(lock, limit, [&] { return connected >= count; });
    }

    std::mutex mutex;
    std::condition_variable connectedChanged;
    int connected = 0;
    std::vector<int> progress;
    std::vector<int> finished;
    std::vector<int> steps;
};

// The watch as the engine sees it: a member of the watch family whose settings and state
// transfers the test controls (the simulator has no settings of its own for it).
class SyncWatch : public KestivaDevice
{
  public:
    SyncWatch(std::shared_ptr<Duraridev::NspHost> host, std::uint32_t extFlashSize)
        : KestivaDevice(std::move(host)), mExtFlashSize(extFlashSize)
    {
        setModel("Synco");
    }
    std::uint32_t getRamSize() override { return 64 * 1024; }
    std::uint32_t getFlashSize() override { return 256 * 1024; }
    std::uint32_t getExtFlashSize() override { return mExtFlashSize; }
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override
    {
        if (failSettings)
            return DEVICE_RESULT_ERROR;
        tree.put("tml.DeviceSettings.Name", "backup of " + getSerialNumber());
        return DEVICE_RESULT_OK;
    }
    DeviceResult saveSettings(const boost::property_tree::ptree&) override { return DEVICE_RESULT_OK; }
    DeviceResult loadDevice() override { return DEVICE_RESULT_OK; }
    DeviceResult saveDevice() override
    {
        saved = getDeviceTree();
        return DEVICE_RESULT_OK;
    }

    // The family's base accepts satellite data without writing it; the test keeps what came.
    DeviceResult updateSgee(const std::uint8_t* data, std::size_t length) override
    {
        sgeeWrites.emplace_back(data, data + length);
        return DEVICE_RESULT_OK;
    }
    DeviceResult updateGlonass(const std::uint8_t* data, std::size_t length) override
    {
        glonassWrites.emplace_back(data, data + length);
        return DEVICE_RESULT_OK;
    }

    bool failSettings = false;
    std::vector<Bytes> sgeeWrites;
    std::vector<Bytes> glonassWrites;
    // The tree written by the latest saveDevice (the restore after an update).
    boost::property_tree::ptree saved;

  private:
    std::uint32_t mExtFlashSize;
};

// The library's NSP host, telling the rig when an answer to a restart command (a reset or the
// switch into update mode) has been handed to the task that waits for it. That happens inside
// the task thread's poll, under its queue lock: a loss of the port after the notice can no
// longer change what that poll reports.
class RigNspHost : public Duraridev::NspHost
{
  public:
    bool routePacket(NspPacket& packet) override
    {
        const bool routed = NspHost::routePacket(packet);
        if (packet.getId() == NSP_MSG_ID_SYSTEM &&
            (packet.getSubId() == NSP_MSG_SUBID_RESET || packet.getSubId() == NSP_MSG_SUBID_UPDATE_MODE)) {
            std::lock_guard<std::mutex> lock(mMutex);
            mRestartAnswered = true;
            mChanged.notify_all();
        }
        return routed;
    }
    // Waits until a restart answer was handed over, `limit` has passed or stopWaiting was
    // called; true in the first case.
    bool waitRestartAnswered(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, limit, [this] { return mRestartAnswered || mStopped; });
        return mRestartAnswered;
    }
    void stopWaiting()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopped = true;
        mChanged.notify_all();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mRestartAnswered = false;
    bool mStopped = false;
};

// One TCP connection to the simulator with the library's NSP host on it. Kept until the rig
// ends: the engine may still hold the device object made on it.
struct SimConnection {
    SimConnection(std::uint16_t serverPort, const std::vector<std::string>& framing)
        : info(false, "127.0.0.1", serverPort), host(std::make_shared<RigNspHost>())
    {
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), serverPort});
        socket->set_option(boost::asio::ip::tcp::no_delay(true));
        port = std::make_shared<Duraridev::NetworkPort>(&info, socket);
        port->open();
        nsp = Sim::stackLayers(port, framing);
        host->initForPort(port);
    }
    ~SimConnection()
    {
        host->releasePort();
        port->deleteProtocols();
        port->close();
    }
    Duraridev::NetworkPortInfo info;
    boost::asio::io_context io;
    std::shared_ptr<Duraridev::NetworkPort> port;
    std::shared_ptr<Duraridev::NspProtocol> nsp;
    std::shared_ptr<RigNspHost> host;
};

inline std::string base64(const Bytes& data)
{
    std::string out(boost::beast::detail::base64::encoded_size(data.size()), '\0');
    out.resize(boost::beast::detail::base64::encode(out.data(), data.data(), data.size()));
    return out;
}

inline Bytes patternBytes(std::size_t n, unsigned seed = 7)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
    return bytes;
}

// A satellite-prediction file whose issue date sits at file offsets 6..9 (device-buffer offsets
// 10..13).
inline Bytes sgeeFile(unsigned year, unsigned month, unsigned day, std::size_t size = 200)
{
    Bytes file = patternBytes(size, 3);
    if (size >= 10) {
        file[6] = static_cast<std::uint8_t>(year >> 8);
        file[7] = static_cast<std::uint8_t>(year);
        file[8] = static_cast<std::uint8_t>(month);
        file[9] = static_cast<std::uint8_t>(day);
    }
    return file;
}

struct RigOptions {
    Sim::NspSimConfig sim;
    // Options of the mapping entry of a device that is not in update mode.
    std::vector<std::string> appOptions{"firmware.bootupdate"};
    std::chrono::milliseconds returnDelay{100};
    std::chrono::milliseconds restartWait{std::chrono::seconds(60)};
    // The longest the restarting watch stays on its port for the host to take its answer (a
    // task that gave up never takes it).
    std::chrono::milliseconds answerWait{std::chrono::seconds(60)};
    // The device object made for each connection (also after a restart); none: a SyncWatch.
    std::function<std::shared_ptr<KestivaDevice>(std::shared_ptr<Duraridev::NspHost>)> makeWatch;
};

class DeviceJobRig
{
  public:
    explicit DeviceJobRig(RigOptions options = {})
        : mOptions(std::move(options)), mSim(std::make_shared<Sim::NspSimDevice>(mOptions.sim)),
          mServer(mSim, Sim::NspSimTcpServer::Options{0, kFraming, false})
    {
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(3000); });
        mServer.start();
        const std::filesystem::path config = mDir.path() / "config";
        std::filesystem::create_directories(config);
        std::filesystem::copy_file(std::filesystem::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml",
                                   config / "ServiceAdapter.xml");
        std::ofstream(config / "VermilaSettings.xml")
            << "<vermila><settings><debugLevel>LOG_LEVEL_DEBUG</debugLevel></settings></vermila>";
        // The watch is announced by the test, not found through a mapping entry.
        std::ofstream(config / "Devices.xml") << "<devices>\n</devices>\n";

        engine = std::make_unique<Vermila::SyncServiceImplementation>(
            (mDir.path() / "data").string(), config.string(), (mDir.path() / "tmp").string());
        Vermila::SyncTiming timing;
        timing.bootSettle = 50ms;
        timing.restartWait = mOptions.restartWait;
        timing.progressInterval = 20ms;
        timing.firmwareRestoreDuration = std::chrono::seconds(1);
        timing.uploadStartRetry = 10ms;
        // Far in the future: the worker downloads no satellite data of its own.
        timing.localNow = [] { return boost::posix_time::ptime(boost::gregorian::date(2000, 1, 1)); };
        engine->setTiming(timing);
    }
    ~DeviceJobRig()
    {
        {
            // A restart waiting for its answer to be taken ends now.
            std::lock_guard<std::mutex> lock(mMutex);
            for (const auto& connection : mConnections)
                connection->host->stopWaiting();
        }
        mRestarter.reset();
        engine.reset();
        mConnections.clear();
        mServer.stop();
        Task::setDefaultTimeoutProvider({});
    }

    // Starts the engine against the stand-in; false when the stand-in could not start.
    bool start()
    {
        if (!standin.running())
            return false;
        EXPECT_TRUE(engine->init(&client, zibtest::QoveloStandin::kAppKey, Qovelo::unknown, standin.base()));
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        return true;
    }

    // Restarts of the watch drop its port and bring it back as a new device object.
    void restartable()
    {
        mRestarter = std::make_unique<Sim::NspSimRestarter>(
            *mSim, mOptions.returnDelay,
            Sim::NspSimRestarter::Hooks{
                [this](Sim::SimBootMode) { drop(); },
                [this](Sim::SimBootMode mode) { announce(mode == Sim::SimBootMode::Update); }});
    }

    // A new connection and device object; the engine finds it and makes it current.
    std::shared_ptr<SyncWatch> announce(bool updateMode)
    {
        return std::dynamic_pointer_cast<SyncWatch>(announceWatch(updateMode));
    }
    std::shared_ptr<KestivaDevice> announceWatch(bool updateMode)
    {
        auto connection = std::make_unique<SimConnection>(mServer.port(), kFraming);
        std::shared_ptr<KestivaDevice> device =
            mOptions.makeWatch
                ? mOptions.makeWatch(connection->host)
                : std::make_shared<SyncWatch>(connection->host, mSim->areaSize(Sim::SimArea::ExtFlash));
        boost::property_tree::ptree options;
        for (const std::string& option :
             updateMode ? std::vector<std::string>{"firmware.upload"} : mOptions.appOptions)
            options.put(option, "");
        device->setOptionBlock(options);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mConnections.push_back(std::move(connection));
            mDevice = device;
        }
        Vermila::SyncServiceImplementation::deviceFoundCB(engine.get(), device);
        return device;
    }

    // Waits until the device object is the engine's current device.
    bool waitCurrent(const std::shared_ptr<EndDevice>& device, std::chrono::milliseconds limit = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (engine->getCurrentDevice() != device) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Announces a watch and waits until it is current.
    std::shared_ptr<SyncWatch> connect(bool updateMode = false)
    {
        return std::dynamic_pointer_cast<SyncWatch>(connectWatch(updateMode));
    }
    std::shared_ptr<KestivaDevice> connectWatch(bool updateMode = false)
    {
        auto device = announceWatch(updateMode);
        EXPECT_TRUE(waitCurrent(device));
        return device;
    }

    std::shared_ptr<SyncWatch> latestDevice() { return std::dynamic_pointer_cast<SyncWatch>(latestWatch()); }
    std::shared_ptr<KestivaDevice> latestWatch()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDevice;
    }
    Sim::NspSimDevice& sim() { return *mSim; }
    Sim::NspSimRestarter& restarter() { return *mRestarter; }
    const std::filesystem::path& dir() const { return mDir.path(); }

    static inline const std::vector<std::string> kFraming{"UsbFrame"};

    RecordingClient client;
    zibtest::QoveloStandin standin;
    std::unique_ptr<Vermila::SyncServiceImplementation> engine;

  private:
    // The watch leaves its port once the host has taken its answer to the restart command: the
    // host side sees the connection end and the device lost.
    void drop()
    {
        std::shared_ptr<KestivaDevice> lost;
        std::shared_ptr<RigNspHost> host;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            lost = mDevice;
            if (!mConnections.empty())
                host = mConnections.back()->host;
        }
        if (host)
            host->waitRestartAnswered(mOptions.answerWait);
        mServer.losePort();
        if (lost)
            Vermila::SyncServiceImplementation::deviceLostCB(engine.get(), lost);
    }

    RigOptions mOptions;
    TestSupport::TempDir mDir{"zib-sync-jobs-"};
    std::shared_ptr<Sim::NspSimDevice> mSim;
    Sim::NspSimTcpServer mServer;
    std::unique_ptr<Sim::NspSimRestarter> mRestarter;
    std::mutex mMutex;
    std::vector<std::unique_ptr<SimConnection>> mConnections;
    std::shared_ptr<KestivaDevice> mDevice;
};

} // namespace JobTest
