// The entry point's dump sequence in-process: library start-up from a scratch directory, real
// discovery of the NSP simulator over TCP through a mapping entry naming a test device class,
// event-log saving and the EEPROM dump to "dump.dat".
#include "zib/DumpSequence.h"
#include "zib/LogCommands.h"

#include "tests/zib/ZibTestUtil.h"

#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/NspEndDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Storage/LogLibrary.h"
#include "tests/sim/NspSimEndpoint.h"

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

// An NSP watch whose EEPROM size is the simulator's; event logs are the base's (not
// implemented) unless `s_eventLogsOk`.
class ZibSimWatch : public NspEndDevice
{
  public:
    ZibSimWatch(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
        : NspEndDevice(std::move(host), cache)
    {
    }
    static EndDevice* create(void* host, DeviceInfoCache& cache)
    {
        return new ZibSimWatch(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)),
                               cache);
    }
    std::string getDeviceFamily() override { return "ZibSim"; }
    std::uint32_t getEepromSize() override { return 64 * 1024; }
    DeviceResult loadEventLogs() override
    {
        return s_eventLogsOk ? DEVICE_RESULT_OK : EndDevice::loadEventLogs();
    }
    static inline bool s_eventLogsOk = false;
};

const DeviceAdder<ZibSimWatch> s_watchAdder("ZibSimWatch");

std::atomic<int> s_discoveryStarts{0};
void countDiscoveryStart()
{
    ++s_discoveryStarts;
}

class DumpSequenceTest : public FrontEndTest
{
  protected:
    ScratchDir dir;

    void writeConfig(std::uint16_t port, bool withDevices = true)
    {
        fs::copy_file(fs::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml", "ServiceAdapter.xml");
        writeText("VermilaSettings.xml",
                  "<vermila><settings><debugLevel>LOG_LEVEL_ERROR</debugLevel>"
                  "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks></settings></vermila>");
        if (!withDevices)
            return;
        writeText("Devices.xml",
                  "<devices>\n"
                  "  <device name=\"Sim Watch\" type=\"ZibSimWatch\" model=\"TCP\">\n"
                  "    <port type=\"NETWORK\"><match><type>network</type></match>\n"
                  "      <options><tcpaddress>127.0.0.1</tcpaddress><tcpport>" +
                      std::to_string(port) +
                      "</tcpport></options></port>\n"
                      "    <host type=\"NspHost\"><match><device>SimWatch</device></match></host>\n"
                      "    <protocols><protocol type=\"SerialFrame\"/><protocol type=\"NSP\"/></protocols>\n"
                      "  </device>\n"
                      "</devices>\n");
    }

    int runZib(std::vector<std::string> args, std::string& out, std::string& err)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int r = zib_main(static_cast<int>(args.size()), argv.data());
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return r;
    }
};

TEST_F(DumpSequenceTest, DumpsTheSimulatedEepromAndReportsMissingEventLogs)
{
    auto sim = std::make_shared<Sim::NspSimDevice>();
    Sim::NspSimTcpServer server(sim, Sim::NspSimTcpServer::Options{0, {"SerialFrame"}, false});
    server.start();
    writeConfig(server.port());

    std::string out, err;
    const int r = runZib({"zib"}, out, err);
    DeviceManager::appInstance()->stop();
    EXPECT_EQ(r, -1) << out << err;
    EXPECT_TRUE(contains(out, "Waiting for device connect...\n")) << out;
    EXPECT_TRUE(contains(out, "Loading event logs...Failed: DEVICE_RESULT_NOT_IMPLEMENTED\n")) << out;
    EXPECT_TRUE(contains(out, "\nReading 65536 bytes from device\n")) << out;
    EXPECT_TRUE(contains(out, "Done. (")) << out;
    EXPECT_EQ(err, "");
    sim->saveImage(Sim::SimArea::Eeprom, (dir.path() / "eeprom.bin").string());
    EXPECT_EQ(std::system("cmp -s dump.dat eeprom.bin"), 0);
    EXPECT_EQ(readFile("dump.dat").size(), 65536u);
    EXPECT_TRUE(fs::exists(dir.path() / "data" / "tuvaroapp.log"));
    DeviceManager::appInstance()->reset();
}

TEST_F(DumpSequenceTest, SucceedsWhenTheDeviceLoadsItsEventLogs)
{
    ZibSimWatch::s_eventLogsOk = true;
    auto sim = std::make_shared<Sim::NspSimDevice>();
    Sim::NspSimTcpServer server(sim, Sim::NspSimTcpServer::Options{0, {"SerialFrame"}, false});
    server.start();
    writeConfig(server.port());

    std::string out, err;
    const int r = runZib({"./zib", "-q"}, out, err);
    DeviceManager::appInstance()->stop();
    EXPECT_EQ(r, 0) << out << err;
    // Quiet: only the progress bars are drawn.
    EXPECT_FALSE(contains(out, "Waiting")) << out;
    EXPECT_FALSE(contains(out, "Done")) << out;
    EXPECT_EQ(readFile("dump.dat"), sim->image(Sim::SimArea::Eeprom));
    // The stored logs (none) were collected into the device's tree.
    DeviceManager::appInstance()->reset();
}

// The device goes away in the middle of the dump, and no later pass comes to notice it. The
// stop at the end handles the loss as a pass would: the device is dropped and its host released,
// which joins the host's ended poll thread (otherwise a thread left unjoined at exit).
TEST_F(DumpSequenceTest, ADeviceLostInTheDumpIsReleasedAtTheStop)
{
    auto sim = std::make_shared<Sim::NspSimDevice>();
    sim->setFaults(Sim::parseFaultScript("id=6 sub=0 n=2 portloss"));
    Sim::NspSimTcpServer server(sim, Sim::NspSimTcpServer::Options{0, {"SerialFrame"}, false});
    server.start();
    writeConfig(server.port());
    DeviceManager::appInstance()->setPassInterval(std::chrono::minutes(10));

    std::string out, err;
    EXPECT_NE(runZib({"zib"}, out, err), 0) << out << err;
    const auto devices = DeviceManager::appInstance()->getActiveDevices();
    ASSERT_EQ(devices.size(), 1u) << out;
    const auto host = devices.front()->getHost();
    ASSERT_TRUE(host);
    // The host's reader thread marks the loss when it sees the connection close, which on a
    // loaded machine can come after the failed command has returned.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!host->isPortLost() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(host->isPortLost()) << out << err;
    ASSERT_NE(host->getPort(), nullptr);

    DeviceManager::appInstance()->stop();
    EXPECT_TRUE(DeviceManager::appInstance()->getActiveDevices().empty());
    EXPECT_EQ(host->getPort(), nullptr);
    DeviceManager::appInstance()->reset();
}

TEST_F(DumpSequenceTest, MissingDevicesFileFailsLibraryStart)
{
    writeConfig(0, false);
    setDiscoveryStarter(&countDiscoveryStart);
    std::string out, err;
    EXPECT_EQ(runZib({"zib"}, out, err), -1);
    EXPECT_EQ(err.rfind("Error: Vermila failed to initialize: ", 0), 0u) << err;
    EXPECT_TRUE(contains(err, "Devices.xml file is missing.")) << err;
    EXPECT_EQ(s_discoveryStarts.load(), 0);
    EXPECT_FALSE(fs::exists("dump.dat"));
    setDiscoveryStarter(nullptr);
}

TEST_F(DumpSequenceTest, MissingAdapterFileFailsLibraryStart)
{
    writeConfig(1);
    fs::remove("ServiceAdapter.xml");
    setDiscoveryStarter(&countDiscoveryStart);
    std::string out, err;
    EXPECT_EQ(runZib({"zib"}, out, err), -1);
    EXPECT_EQ(err, "Error: Vermila failed to initialize: " +
                       (fs::current_path() / "ServiceAdapter.xml").string() + " file is missing.\n");
    EXPECT_EQ(s_discoveryStarts.load(), 0);
    setDiscoveryStarter(nullptr);
}

TEST_F(DumpSequenceTest, RejectedCommandLineRunsNothing)
{
    std::string out, err;
    EXPECT_EQ(runZib({"zib", "--no-such-option"}, out, err), -1);
    EXPECT_EQ(out.rfind("invalid parameters: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists("data"));
}

// The configuration directory is the program's own when "Devices.xml" lies there; the data
// directory stays "data" below the current directory.
TEST_F(DumpSequenceTest, ProgramDirectoryHoldsTheConfiguration)
{
    fs::create_directories("bin");
    fs::current_path("bin");
    writeConfig(0, false);
    writeText("Devices.xml", "<devices/>");
    fs::current_path("..");
    fs::create_directories("work");
    fs::current_path("work");
    setDiscoveryStarter(+[] { throw std::runtime_error("stop here"); });
    std::string out, err;
    EXPECT_EQ(runZib({(dir.path() / "bin" / "zib").string(), "-q"}, out, err), -1);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(contains(out, "\nCaught exception: stop here\n")) << out;
    EXPECT_TRUE(fs::exists(dir.path() / "work" / "data" / "tuvaroapp.log"));
    setDiscoveryStarter(nullptr);
}

} // namespace
