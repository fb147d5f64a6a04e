// The entry point's dump sequence in-process against the ACW simulator on a pseudo-terminal:
// real discovery through the serial port host, an ACWDevice (counting its EEPROM reads) created
// through the identity cache and named by start, and the EEPROM dump to "dump.dat".
#include "zib/DumpSequence.h"

#include "tests/zib/ZibTestUtil.h"
#include "zib/DeviceWait.h"

#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/DiveZar/ACWDevice/ACWDevice.h"
#include "Duraridev/Port/SerialPortHost.h"
#include "Duraridev/PortManager.h"
#include "tests/TestSupport.h"
#include "tests/sim/DiveSimRig.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

std::mutex s_readsMutex;
std::vector<std::pair<std::uint32_t, std::uint32_t>> s_reads;
std::string s_startedName;

class CountingAcw : public ACWDevice
{
  public:
    using ACWDevice::ACWDevice;
    static EndDevice* create(void* host, DeviceInfoCache& cache)
    {
        return new CountingAcw(std::shared_ptr<Duraridev::AcwHost>(static_cast<Duraridev::AcwHost*>(host)),
                               cache);
    }
    void start() override
    {
        ACWDevice::start();
        std::lock_guard<std::mutex> lock(s_readsMutex);
        s_startedName = getName() + "/" + getFriendlyName();
    }
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override
    {
        {
            std::lock_guard<std::mutex> lock(s_readsMutex);
            s_reads.emplace_back(address, length);
        }
        return ACWDevice::readEeprom(address, buffer, length);
    }
};

const DeviceAdder<CountingAcw> s_acwAdder("CountingAcw");

class AcwDumpSequenceTest : public FrontEndTest
{
  protected:
    ScratchDir dir;
};

TEST_F(AcwDumpSequenceTest, DumpDatIsTheSimulatorsEepromIn18Reads)
{
    Sim::AcwSimConfig config;
    config.modelCode = 22;
    Sim::AcwSimDevice sim(config);
    Sim::DiveSimPty pty(sim);
    fs::copy_file(fs::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml", "ServiceAdapter.xml");
    writeText("VermilaSettings.xml",
              "<vermila><settings><debugLevel>LOG_LEVEL_ERROR</debugLevel>"
              "<DiveTasks><timeoutPercent>100</timeoutPercent><acwPacketPause>0</acwPacketPause></DiveTasks>"
              "</settings></vermila>");
    // The ACW layer is registered as "ACWProt"; an entry naming another layer is refused when
    // the mapping loads, and discovery then has nothing to match.
    writeText("Devices.xml", "<devices>\n"
                             "  <device name=\"Sim ACW\" type=\"CountingAcw\" model=\"ACW\">\n"
                             "    <port type=\"SERIAL\"><match><type>serial</type>"
                             "<description>Tuvaro USB Serial Port</description></match>\n"
                             "      <options><baudrate>115200</baudrate></options></port>\n"
                             "    <host type=\"AcwHost\"><match><device>ACW</device></match></host>\n"
                             "    <protocols><protocol type=\"ACWProt\"/></protocols>\n"
                             "  </device>\n"
                             "</devices>\n");
    Duraridev::PortManager::appInstance()->addPortHost(std::make_shared<PtySerialPortHost>(pty.path()));

    // Should discovery never match, the wait for a device would not end: a watchdog cancels it
    // after four minutes, so the test fails instead of hanging.
    setCancelAction(+[] {});
    std::atomic<bool> finished{false};
    std::thread watchdog([&finished] {
        for (int i = 0; i < 2400 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished)
            userCancel(SIGINT);
    });
    std::vector<std::string> args = {"zib"};
    std::vector<char*> argv = {args[0].data(), nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = zib_main(1, argv.data());
    finished = true;
    watchdog.join();
    setCancelAction(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The ACW dive computers have no event logs: the sequence says so, dumps all the same and
    // ends with the event-log failure.
    EXPECT_TRUE(contains(out, "Loading event logs...Failed: DEVICE_RESULT_NOT_IMPLEMENTED")) << out << err;
    EXPECT_EQ(r, -1);
    DeviceManager::appInstance()->stop();
    EXPECT_TRUE(contains(out, "\nReading 8192 bytes from device\n")) << out << err;
    EXPECT_TRUE(contains(out, "Done. (")) << out;
    {
        std::lock_guard<std::mutex> lock(s_readsMutex);
        EXPECT_EQ(s_startedName, "Pindel/Tuvaro PINDEL");
        // The dump's reads: the last 18, 17 of 480 bytes and one of 32, from address 0 on.
        ASSERT_GE(s_reads.size(), 18u);
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> dump(s_reads.end() - 18, s_reads.end());
        for (std::size_t i = 0; i < 18; ++i) {
            EXPECT_EQ(dump[i].first, i * 480u);
            EXPECT_EQ(dump[i].second, i < 17 ? 480u : 32u);
        }
    }
    sim.saveEeprom((dir.path() / "eeprom.bin").string());
    if (TestSupport::haveTool("cmp")) {
        EXPECT_EQ(std::system("cmp -s dump.dat eeprom.bin"), 0);
    }
    EXPECT_EQ(readFile("dump.dat"), sim.eeprom());
    DeviceManager::appInstance()->reset();
}

} // namespace
